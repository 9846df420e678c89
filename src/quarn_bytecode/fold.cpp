// Level-1 constant folding: one linear pass over a finished body.
#include <vector>
#include <utility>

#include "quarn_bytecode/compiler.hpp"
#include "quarn_interp/scalar_ops.hpp"

namespace quarn_compiler::canonical {

namespace {

using quarn_ast::BinOp;
using quarn_hir::IntegerType;
using Op = CanonicalOpcode;

FoldedValue truth(bool value) { return {true, value ? 1 : 0}; }
FoldedValue number(std::int64_t value) { return {false, value}; }

// One flag per instruction index (and one for the end): is some jump or arm aimed at it?
using TargetSet = std::vector<bool>;

bool is_fold_candidate(const std::vector<CanonicalInstruction>& list, std::size_t i, const TargetSet& targets) {
    if (i + 2 >= list.size()) return false;
    if (targets[i + 1] || targets[i + 2]) return false;
    if (!list[i].opcode.is<Op::ConstI64>() || !list[i + 1].opcode.is<Op::ConstI64>()) return false;
    const auto* binary = list[i + 2].opcode.get_if<Op::Binary>();
    return binary != nullptr && binary->operand_type.kind == CanonicalOperandType::Kind::Integer;
}

TargetSet collect_targets(const std::vector<CanonicalInstruction>& list) {
    TargetSet out(list.size() + 1, false);
    const auto insert = [&](std::uint64_t target) {
        if (target < out.size()) out[target] = true;  // a target past the end enters no triple
    };
    for (const CanonicalInstruction& instruction : list) {
        if (const std::uint64_t* target = instruction.opcode.jump_target()) {
            insert(*target);
        } else if (const auto* dispatch = instruction.opcode.get_if<Op::MatchDispatch>()) {
            for (const auto& arm : *dispatch->targets) insert(arm.target);
        }
    }
    return out;
}

// A target past the old end stays past the new end.
std::uint64_t mapped(const std::vector<std::uint64_t>& map, std::uint64_t target) {
    return target < map.size() ? map[target] : target - (map.size() - 1) + map.back();
}

}  // namespace

std::optional<FoldedValue> fold_integer_binary(std::int64_t a, BinOp op, std::int64_t b,
                                               IntegerType type,
                                               const quarn_hir::TargetDataLayout& layout) {
    // Every type folds exactly as the engines compute it: the plain `int` checked on 64 bits, the
    // sized types wrapping at their width. A failure (an overflow, a zero divisor, a shift by 64 or
    // more) is left for the machine to report at run time.
    const auto outcome = type == IntegerType::LegacyInt
                             ? quarn_interp::legacy_integer_op(a, op, b)
                             : quarn_interp::typed_integer_op(static_cast<std::uint64_t>(a), op,
                                                              static_cast<std::uint64_t>(b), type, layout);
    if (!outcome) return std::nullopt;
    return outcome->is_bool ? truth(outcome->bits != 0) : number(static_cast<std::int64_t>(outcome->bits));
}

FoldedBody fold_constants(std::vector<CanonicalInstruction> instructions,
                          const quarn_hir::TargetDataLayout& layout) {
    const TargetSet targets = collect_targets(instructions);

    const std::size_t count = instructions.size();
    FoldedBody folded;
    folded.index_map.assign(count + 1, 0);
    folded.instructions.reserve(count);
    std::size_t i = 0;
    while (i < count) {
        const std::uint64_t here = folded.instructions.size();
        folded.index_map[i] = here;
        if (is_fold_candidate(instructions, i, targets)) {
            const auto& binary = *instructions[i + 2].opcode.get_if<Op::Binary>();
            const auto value = fold_integer_binary(instructions[i].opcode.get_if<Op::ConstI64>()->value,
                                                   binary.op,
                                                   instructions[i + 1].opcode.get_if<Op::ConstI64>()->value,
                                                   binary.operand_type.integer, layout);
            if (value) {
                CanonicalInstruction result;
                if (value->is_bool) {
                    result.opcode = Op::ConstBool{value->value != 0};
                } else {
                    result.opcode = Op::ConstI64{value->value};
                }
                result.line = instructions[i + 2].line;
                result.column = instructions[i + 2].column;
                folded.instructions.push_back(std::move(result));
                folded.index_map[i + 1] = here;
                folded.index_map[i + 2] = here;
                i += 3;
                continue;
            }
        }
        folded.instructions.push_back(std::move(instructions[i]));
        ++i;
    }
    folded.index_map[count] = folded.instructions.size();

    for (CanonicalInstruction& instruction : folded.instructions) {
        if (std::uint64_t* target = instruction.opcode.jump_target()) {
            *target = mapped(folded.index_map, *target);
        } else if (auto* dispatch = instruction.opcode.get_if<Op::MatchDispatch>()) {
            if (dispatch->targets.holds_default()) continue;
            for (auto& arm : dispatch->targets.mutate()) arm.target = mapped(folded.index_map, arm.target);
        }
    }
    return folded;
}

}  // namespace quarn_compiler::canonical
