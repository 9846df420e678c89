// Expression steps of the main loop: a whole integer statement or condition decoded into one step
// (DecodedStep::Kind::Expression) whose operations (ExprOp, machine.hpp) compute on raw 64-bit
// integers in a small scratch array instead of on the operand stack.
//
// A statement qualifies when its instructions, from the first one on, are only
//   LOAD_LOCAL Copy, CONST_I64, integer BINARY,
//   RESOLVE_PLACE of a local's fields and stack indices with READ_PLACE Copy,
//   HOST_CALL of std.buffer `get` or a std.binary read on a local's buffer or bytes,
//   CALL_DIRECT of a function that only hands its parameters to RuntimeMemoryRead8,
// and end in one of
//   RESOLVE_PLACE of a local (or of a local's fields and stack indices) with STORE_PLACE,
//   STORE_LOCAL, a comparison with the JUMP_IF_FALSE after it,
//   HOST_CALL of std.buffer `set` or a std.binary write on a local's buffer, then POP,
//   CALL_DIRECT of a function that only hands its parameters to RuntimeMemoryWrite8, then POP,
// with nothing taken from or left on the operand stack beyond what the statement pushes itself.
//
// Nothing changes before the last operation: every operand is checked when it is read (an Int
// where an integer is expected, a buffer or bytes for the host reads, a path whose every step
// exists), every operator is computed only where it cannot fail, every host or memory access
// only where it succeeds. When any check fails the step gives up and the main loop runs the
// statement's first instruction through `execute`, and the rest instruction by instruction, so
// every failure keeps its message and position. (A path's local becomes a shared cell when the
// path is first resolved, as the instructions themselves do.)
//
// Operators are decoded for their type once (`int` checked on 64 bits, sized types wrapping, a
// remainder by a constant that can never fail without its checks).
//
// Whole loops. A while loop whose condition is such a comparison and whose body is only such
// statements, ending in the jump back to the condition, is one step: its operations go round
// without returning to the main loop until the condition is false. The loop step stands at the
// condition's position; when a statement's check fails, the general route takes over at that
// statement's first instruction, every earlier statement of the round having run, so the
// instructions go on exactly where the loop stopped. A last statement `x = x + constant` with the
// condition `x < bound` is one operation that moves the counter on and tests it.
//
// Paths found once. Within a statement or a loop round, a read or store of a path that was read
// or stored before (indices from the same locals with the same constants added, none of them
// stored in between) goes to the cell found then; a loop remembers the cells of its one-field
// paths, and the cells of the lists its one-index element paths (`xs[j]`, `xs[j + 1]`,
// `xs[j].field`) index, for as long as it runs. This holds because a step only ever replaces
// Ints: a store that finds anything else in place (a local's first value, say) ends the loop step
// after its statement, and the instructions go on from the next one.
//
// An index `local + constant` or `local - constant` is read by its path itself (checked for
// `int`, wrapped for a sized type). An integer comparison with the branch or loop exit after it,
// and `x = y ± constant`, run as one operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarn_vm/machine.hpp"

namespace quarn_vm::canonical {

// Decodes the expression step starting at instruction `index` of `body` into `step` (its
// operations appended to `ops`), if there is one worth fusing; false leaves `step` and `ops` alone.
bool decode_expression_step(const CanonicalBytecodeProject& project, const CanonicalBytecodeBody& body,
                            std::size_t index, DecodedStep& step, std::vector<ExprOp>& ops);

// Runs the expression step `step` on the current frame (`frame_index`, its slots `locals`): the
// position of the next step to run, or -1 - p when the general route must run instead from
// position p (the first instruction of the statement whose check failed; nothing of that
// statement has run). `ops` is the machine's list of operations (a path's fields remember where
// they were found).
std::int64_t run_expression_step(CanonicalVm& vm, LocalSlot* locals, std::uint32_t frame_index, const DecodedStep& step,
                                 ExprOp* ops);

}  // namespace quarn_vm::canonical
