// Direct paths of the tree interpreter for texts and host calls.
//
// `execute_direct_host_call` serves a host call of a capability with a direct form
// (quarn_interp/host_fast.hpp) and exactly its argument count: it evaluates the arguments as the
// general call does (left to right, the first failure ends the call) and computes the result
// straight from the argument values. When the direct form declines (an argument of another kind,
// or one the host function would refuse) it makes the general call with the values already
// evaluated, so every failure keeps its usual text and position.
//
// `append_in_place` serves the statement `x = x + s` for a text local x and a text literal or
// text local s. Evaluated the general way it copies x's text, appends to the copy and stores the
// result back; appending to x's own text instead leaves x the same, but when nothing else holds
// those bytes they grow in place, so a text built piece by piece costs amortised constant time
// per byte instead of an allocation per piece.
#pragma once

#include <optional>
#include <span>

#include "quarn_interp/concrete/executor.hpp"

namespace quarn_interp::concrete {

// The host call when `id` has a direct form taking `arguments.size()` arguments, else nothing
// (the caller makes the general call).
std::optional<ValueResult> execute_direct_host_call(Executor& executor, HostCapabilityId id,
                                                    std::span<const HirExpr> arguments, quarn_ast::Span position);

// Runs `assign` when it is `x = x + s` as described above and every step of it would succeed;
// false, with nothing done, otherwise.
bool append_in_place(Executor& executor, const quarn_hir::executable::HirStatement::Assign& assign);

// The byte intrinsic that `function` only hands its parameters to: Read8 when its body is
// `return <read8 of the parameters>`, Write8 when it is `<write8 of the parameters>` alone.
std::optional<quarn_hir::HirIntrinsic> byte_intrinsic_of(const ConcreteHirFunction& function);

}  // namespace quarn_interp::concrete
