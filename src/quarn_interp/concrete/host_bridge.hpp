// The tree interpreter's side of a host call: its values to host values (each argument) and a
// host value back (the result). Every failure is a RuntimeError at line 1, column 1; the caller
// moves it to the call's position when it wants to.
#pragma once

#include <expected>
#include <span>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/host_capability.hpp"

#include "quarn_interp/concrete/value.hpp"
#include "quarn_interp/host_value.hpp"
#include "quarn_interp/runtime_error.hpp"

namespace quarn_interp::concrete {

// `value` as a host value (the value is consumed):
//   Unit -> Void; Int, Float, Bool, Null -> the same; Bytes -> Bytes;
//   String -> Str, failing with "host string is not UTF-8" when the bytes are not UTF-8;
//   Buffer -> Buffer holding the same shared buffer;
//   List -> List of the converted copies of its elements, in order; an empty element cell fails
//     with "host list element was moved";
//   Borrow -> the converted copy of the borrowed cell's content (borrows of borrows are
//     followed); an empty cell fails with "host borrow points to dead value";
//   every other kind fails with "host capability received unsupported aggregate".
// The first failure ends the conversion.
std::expected<Value, RuntimeError> to_legacy_value(ConcreteValue value);

// A host value as an interpreter value (the value is consumed): Void -> Unit, Str -> String,
// Buffer -> the same shared buffer, List -> a List of fresh cells holding the converted
// elements, every other kind the same kind. Host values always have an interpreter form, so
// this cannot fail today; the result type keeps the caller's error path in one shape.
std::expected<ConcreteValue, RuntimeError> from_legacy_value(Value value);

// The host function of `id` (neither Print nor EnvArgs) called with `values`, the evaluated
// arguments (consumed): each is converted in order (the first failure is the result, at line 1,
// column 1), the function's failure becomes a RuntimeError at `position`, and its result is
// converted back, a failure at line 1, column 1 of that conversion being moved to `position`.
std::expected<ConcreteValue, RuntimeError> call_host_function(quarn_hir::executable::HostCapabilityId id,
                                                              std::span<ConcreteValue> values,
                                                              quarn_ast::Span position);

}  // namespace quarn_interp::concrete
