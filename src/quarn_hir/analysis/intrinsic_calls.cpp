// Admission and operand checks of intrinsic calls.
//
// A call of an intrinsic passes through, in order: the profile gate (does the profile admit the
// module word), the target gate (rows that need x86_64-quarn-none), the capability gate (rows
// reserved for functions of the versioned runtime, by name suffix), the operands of its group
// (scalar rows, raw view constructors, host memory operations), and the context and constant
// rules. Only a wrong argument count of a view or memory row, or an unusable view pointer, makes
// the call fail; every other finding is reported and the call still yields its row's result.
#include <cstddef>
#include <optional>
#include <string>

#include <utility>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/integer_semantics.hpp"

namespace quarn_hir {

namespace {

IntrinsicProfile intrinsic_profile(Profile profile) {
    return static_cast<IntrinsicProfile>(static_cast<std::uint8_t>(profile));
}

TypeId integer_id(Analyzer& analyzer, IntrinsicInteger kind) {
    return analyzer.interner.intern(integer_type(static_cast<IntegerType>(static_cast<std::uint8_t>(kind))));
}

TypeId mut_pointer_to_u8(Analyzer& analyzer) {
    const TypeId u8 = analyzer.interner.intern(integer_type(IntegerType::U8));
    return analyzer.interner.intern(CanonicalType::Pointer{true, u8});
}

// The type an operand expects, where it names one (Addr and the view pointers do not).
std::optional<TypeId> operand_type(Analyzer& analyzer, IntrinsicOperand operand) {
    if (const auto kind = operand_integer(operand)) return integer_id(analyzer, *kind);
    if (operand == IntrinsicOperand::Bool) return analyzer.interner.intern(CanonicalType::Bool{});
    if (operand == IntrinsicOperand::MutPointerToU8) return mut_pointer_to_u8(analyzer);
    return std::nullopt;
}

// The result of a row whose result does not depend on its arguments.
TypeId fixed_result_type(Analyzer& analyzer, IntrinsicResult result) {
    if (const auto kind = result_integer(result)) return integer_id(analyzer, *kind);
    switch (result) {
        case IntrinsicResult::Bool: return analyzer.interner.intern(CanonicalType::Bool{});
        case IntrinsicResult::MutPointerToU8: return mut_pointer_to_u8(analyzer);
        case IntrinsicResult::StringView: return analyzer.interner.intern(CanonicalType::StringView{});
        default: return analyzer.interner.intern(CanonicalType::Unit{});
    }
}

// Whether a type is usable as a pointer-sized scalar: any integer, a legacy string or a pointer.
bool is_pointer_sized_scalar(const Analyzer& analyzer, TypeId id) {
    const CanonicalType& type = analyzer.interner.at(id);
    return type.is<CanonicalType::Integer>() || type.is<CanonicalType::LegacyStr>() ||
           type.is<CanonicalType::Pointer>();
}

// A raw view constructor: exactly a data pointer and a length; the pointer's type decides the
// result.
CheckResult check_view_operands(Analyzer& analyzer, HirIntrinsic intrinsic, const std::vector<quarn_ast::Expr>& args,
                                quarn_ast::Span span, const GenericEnv& env, Ownership& ownership) {
    if (args.size() != 2) {
        analyzer.diagnostic("E_ARGUMENT_COUNT", span, "raw view construction expects pointer and length");
        return CheckResult::failed();
    }
    const CheckResult pointer = analyzer.check_expr(args[0], env, ownership, UseMode::NonMoving);
    const TypeId usize = integer_id(analyzer, IntrinsicInteger::Usize);
    analyzer.check_expr_expected(args[1], usize, env, ownership, UseMode::NonMoving);

    auto refuse = [&] {
        analyzer.diagnostic("E_TYPE_MISMATCH", args[0].span(), "raw view pointer has an incompatible canonical type");
        return CheckResult::failed();
    };
    if (!pointer.ok) return refuse();
    const auto* ptr = analyzer.interner.at(pointer.ty).get_if<CanonicalType::Pointer>();
    if (ptr == nullptr) return refuse();
    switch (intrinsic) {
        case HirIntrinsic::RuntimeSliceFromRaw:
            return CheckResult::typed(analyzer.interner.intern(CanonicalType::Slice{false, ptr->pointee}));
        case HirIntrinsic::RuntimeMutSliceFromRaw:
            if (!ptr->is_mutable) return refuse();
            return CheckResult::typed(analyzer.interner.intern(CanonicalType::Slice{true, ptr->pointee}));
        default: {
            const auto* pointee = analyzer.interner.at(ptr->pointee).get_if<CanonicalType::Integer>();
            if (pointee == nullptr || pointee->kind != IntegerType::U8) return refuse();
            return CheckResult::typed(analyzer.interner.intern(CanonicalType::StringView{}));
        }
    }
}

// A host memory operation: exactly the row's operands, each read (not moved) with its type
// expected.
bool check_memory_operands(Analyzer& analyzer, const IntrinsicInfo& row, const std::vector<quarn_ast::Expr>& args,
                           quarn_ast::Span span, const GenericEnv& env, Ownership& ownership) {
    if (args.size() != row.arity()) {
        analyzer.diagnostic("E_ARGUMENT_COUNT", span,
                            "runtime memory operation expects " + std::to_string(row.arity()) + " arguments, found " +
                                std::to_string(args.size()));
        return false;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto saved = std::exchange(analyzer.unconverted_operand, &args[i]);
        analyzer.check_expr_expected(args[i], operand_type(analyzer, row.operands[i]), env, ownership,
                                     UseMode::NonMoving);
        analyzer.unconverted_operand = saved;
    }
    return true;
}

// Every other row: a count mismatch is reported and every present argument is still checked, as
// a moving use, against its operand (an address, or a surplus argument, must be a pointer-sized
// scalar).
void check_scalar_operands(Analyzer& analyzer, const IntrinsicInfo& row, const std::vector<quarn_ast::Expr>& args,
                           quarn_ast::Span span, const GenericEnv& env, Ownership& ownership) {
    if (args.size() != row.arity()) {
        analyzer.diagnostic("E_ARGUMENT_COUNT", span,
                            "resolved intrinsic expects " + std::to_string(row.arity()) + " arguments, found " +
                                std::to_string(args.size()));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::optional<TypeId> expected =
            i < row.arity() ? operand_type(analyzer, row.operands[i]) : std::nullopt;
        const auto saved = std::exchange(analyzer.unconverted_operand, &args[i]);
        const CheckResult arg = analyzer.check_expr_expected(args[i], expected, env, ownership, UseMode::Moving);
        analyzer.unconverted_operand = saved;
        if (!arg.ok) continue;
        const std::string position = std::to_string(i + 1);
        if (expected) {
            if (!analyzer.types_compatible(arg.ty, *expected)) {
                analyzer.diagnostic("E_TYPE_MISMATCH", args[i].span(),
                                    "intrinsic argument " + position + " has the wrong canonical type");
            }
        } else if (!is_pointer_sized_scalar(analyzer, arg.ty)) {
            analyzer.diagnostic("E_TYPE_MISMATCH", args[i].span(),
                                "intrinsic argument " + position + " must be a pointer-sized scalar");
        }
    }
}

void report(Analyzer& analyzer, quarn_ast::Span span, const std::optional<IntrinsicDiagnosticText>& text) {
    if (text) analyzer.diagnostic(text->code, span, text->message);
}

// The rules on the calling function and on constant operands, applied after the operands.
void check_context_and_constants(Analyzer& analyzer, const IntrinsicInfo& row,
                                 const std::vector<quarn_ast::Expr>& args, quarn_ast::Span span) {
    if (!context_admits(analyzer.current_interrupt, row.intrinsic)) {
        report(analyzer, span, diagnostic_text(row.context_rule));
    }
    const quarn_ast::Span first = args.empty() ? span : args.front().span();
    switch (row.constant_rule) {
        case IntrinsicConstantRule::None: break;
        case IntrinsicConstantRule::TaskBlockTrapKind: {
            const auto kind = args.empty() ? std::nullopt : constant_integer_expression(args.front());
            if (!kind || !is_task_block_trap_kind(*kind)) report(analyzer, first, diagnostic_text(row.constant_rule));
            break;
        }
        case IntrinsicConstantRule::MsrIndex:
            if (args.empty() || !constant_integer_expression(args.front())) {
                report(analyzer, first, diagnostic_text(row.constant_rule));
            }
            break;
        case IntrinsicConstantRule::Selectors:
            for (const auto& arg : args) {
                if (!constant_integer_expression(arg)) {
                    report(analyzer, span, diagnostic_text(row.constant_rule));
                    break;
                }
            }
            break;
    }
}

}  // namespace

CheckResult Analyzer::check_intrinsic_call(std::string_view module_word, HirIntrinsic intrinsic,
                                           const std::vector<quarn_ast::Expr>& args, quarn_ast::Span span,
                                           const GenericEnv& env, Ownership& ownership) {
    const IntrinsicInfo& row = info(intrinsic);
    const IntrinsicProfile gate_profile = intrinsic_profile(profile);

    // 1. Profile gate.
    if (!profile_admits(gate_profile, intrinsic)) {
        diagnostic(kProfileCapabilityCode, span, profile_gate_message(name(profile), module_word));
    }
    // 2. Target gate, independent of the first.
    if (!target_admits(gate_profile, intrinsic)) report(*this, span, diagnostic_text(row.target_gate));
    // 3. Capability gate: a suffix test on the calling function's merged name.
    const std::optional<std::string_view> caller =
        current_function_name ? std::optional<std::string_view>(*current_function_name) : std::nullopt;
    if (!capability_admits(caller, intrinsic)) report(*this, span, diagnostic_text(row.capability_gate));

    // 4. Operands, by group.
    std::optional<TypeId> result;
    switch (row.operand_rule) {
        case IntrinsicOperandRule::View: {
            const CheckResult view = check_view_operands(*this, intrinsic, args, span, env, ownership);
            if (!view.ok) return view;
            result = view.ty;
            break;
        }
        case IntrinsicOperandRule::Memory:
            if (!check_memory_operands(*this, row, args, span, env, ownership)) return CheckResult::failed();
            break;
        case IntrinsicOperandRule::Scalar: check_scalar_operands(*this, row, args, span, env, ownership); break;
    }

    // 5. Context and constant rules.
    check_context_and_constants(*this, row, args, span);

    // 6. The row's result, whatever was reported above.
    return CheckResult::typed(result ? *result : fixed_result_type(*this, row.result));
}

}  // namespace quarn_hir
