// Statement and cleanup lowering: the blocks of conditionals, loops and matches, and the cleanup
// lists that the executable form attaches to `return`, `break`, `continue` and `?`. A cleanup list
// is an ordinary statement list, lowered in place where control leaves the scope; it stops at the
// first statement that finds the block terminated.
#include <string>
#include <utility>

#include "quarn_native/lower/function_lowerer.hpp"

namespace quarn_native::native_mir_lower {

using quarn_hir::executable::HirPlaceBase;
using S = HirStatement;

Lowered<void> FunctionLowerer::lower_cleanups(const std::vector<HirBlock>& cleanups) {
    for (const HirBlock& block : cleanups) {
        for (const HirStatement& statement : block.statements) {
            if (current_is_terminated()) break;
            QUARN_LOWER_CHECK(lower_statement(statement));
        }
    }
    return {};
}

Lowered<void> FunctionLowerer::lower_statement(const HirStatement& statement) {
    switch (statement.tag()) {
        case S::Tag::Let: {
            const auto& let = *statement.get_if<S::Let>();
            QUARN_LOWER_TRY(value, lower_expr(let.value));
            return assign_local(let.local, value, let.span);
        }
        case S::Tag::Expr: {
            QUARN_LOWER_CHECK(lower_expr(statement.get_if<S::Expr>()->expr));
            return {};
        }
        case S::Tag::Return: {
            const auto& ret = *statement.get_if<S::Return>();
            QUARN_LOWER_TRY(layout, aggregate_layout(layouts(), function.result, ret.span));
            std::optional<VirtualRegister> value;
            if (ret.value) {
                if (layout) {
                    if (!hidden_result) {
                        return std::unexpected(NativeMirError::make("aggregate return has no hidden result register",
                                                                    "E_NATIVE_MIR_ABI"));
                    }
                    QUARN_LOWER_TRY(built, lower_direct_aggregate_expr_into(*ret.value, *hidden_result));
                    if (built) {
                        value = *built;
                    } else {
                        QUARN_LOWER_TRY(address, lower_expr(*ret.value));
                        value = address;
                    }
                } else {
                    QUARN_LOWER_TRY(scalar, lower_expr(*ret.value));
                    value = scalar;
                }
            }
            QUARN_LOWER_CHECK(lower_cleanups(ret.cleanups));
            const CanonicalType* type = layouts().type(function.result);
            if (type != nullptr && type->is<CanonicalType::Unit>()) return terminate(NativeTerminator::Return{});
            if (layout) {
                if (!value) return std::unexpected(unsupported(ret.span, "missing aggregate return value"));
                return terminate(NativeTerminator::ReturnAggregate{*value, *layout});
            }
            return terminate(NativeTerminator::Return{value});
        }
        case S::Tag::Defer: return {};
        default: return std::unexpected(unsupported(statement.span(), "aggregate/place control flow"));
    }
}

}  // namespace quarn_native::native_mir_lower
