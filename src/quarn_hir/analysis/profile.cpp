// Pass 9: the profile's rules over the syntax tree.
//
// A purely syntactic walk: it refuses what the chosen profile does not admit (interrupt
// functions, C linkage, unexpanded comptime blocks, machine-level built-ins in user programs and
// constant pointers into the kernel range of 32-bit user programs) and never stops early. The
// parser bounds the nesting of the tree, which bounds the recursion here.
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/integer_semantics.hpp"

namespace quarn_hir {

namespace {

// The highest address a 32-bit user program may name with a constant pointer.
constexpr std::int64_t kI686UserAddressLimit = 0xBFFF'FFFF;

bool admits_interrupt_functions(Profile profile) {
    switch (profile) {
        case Profile::I686None:
        case Profile::X86_64None:
        case Profile::X86_64Linux:
        case Profile::X86_64Windows: return true;
        default: return false;
    }
}

bool admits_c_linkage(Profile profile) {
    return profile == Profile::I686None || profile == Profile::X86_64Linux ||
           profile == Profile::X86_64Windows;
}

bool is_user_profile(Profile profile) {
    return profile == Profile::I686User || profile == Profile::X86_64User;
}

bool is_pointer_annotation(const quarn_ast::TypeAnnotation& annotation) {
    return std::holds_alternative<quarn_ast::PointerType>(annotation.node) ||
           std::holds_alternative<quarn_ast::ConstPointerType>(annotation.node);
}

}  // namespace

void Analyzer::validate_profile_statement(const quarn_ast::Stmt& statement) {
    auto walk_block = [this](const std::vector<quarn_ast::Stmt>& body) {
        for (const auto& inner : body) validate_profile_statement(inner);
    };
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, quarn_ast::ComptimeStmt>) {
                diagnostic("E_CTFE_UNEXPANDED", s.span, "comptime must expand before canonical analysis");
            } else if constexpr (std::is_same_v<S, quarn_ast::LetStmt> || std::is_same_v<S, quarn_ast::AssignStmt> ||
                                 std::is_same_v<S, quarn_ast::ConstStmt>) {
                validate_profile_expression(s.value);
            } else if constexpr (std::is_same_v<S, quarn_ast::StoreStmt>) {
                validate_profile_expression(s.target);
                validate_profile_expression(s.value);
            } else if constexpr (std::is_same_v<S, quarn_ast::FnDefStmt>) {
                const std::string_view profile_name = name(profile);
                if (s.interrupt && !admits_interrupt_functions(profile)) {
                    diagnostic("E_PROFILE_CAPABILITY", s.span,
                               std::string(profile_name) + " profile does not admit interrupt functions");
                }
                if (s.call_convention == quarn_ast::CallConvention::C && !admits_c_linkage(profile)) {
                    diagnostic("E_PROFILE_CAPABILITY", s.span,
                               std::string(profile_name) + " profile does not admit extern C linkage");
                }
                walk_block(s.body);
            } else if constexpr (std::is_same_v<S, quarn_ast::ReturnStmt>) {
                if (s.value) validate_profile_expression(*s.value);
            } else if constexpr (std::is_same_v<S, quarn_ast::IfStmt>) {
                validate_profile_expression(s.cond);
                walk_block(s.then_body);
                if (s.else_body) walk_block(*s.else_body);
            } else if constexpr (std::is_same_v<S, quarn_ast::WhileStmt>) {
                validate_profile_expression(s.cond);
                walk_block(s.body);
            } else if constexpr (std::is_same_v<S, quarn_ast::ForStmt>) {
                validate_profile_expression(s.iterable);
                walk_block(s.body);
            } else if constexpr (std::is_same_v<S, quarn_ast::MatchStmt>) {
                validate_profile_expression(s.value);
                for (const auto& arm : s.arms) walk_block(arm.body);
            } else if constexpr (std::is_same_v<S, quarn_ast::DeferStmt>) {
                walk_block(s.body);
            } else if constexpr (std::is_same_v<S, quarn_ast::StaticStmt>) {
                if (s.value) validate_profile_expression(*s.value);
            } else if constexpr (std::is_same_v<S, quarn_ast::ExprStmt>) {
                validate_profile_expression(s.expr);
            }
            // Import, StructDef, EnumDef, Break and Continue hold nothing to check.
        },
        statement.node);
}

void Analyzer::validate_profile_expression(const quarn_ast::Expr& expr) {
    const bool user = is_user_profile(profile);
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, quarn_ast::ListExpr>) {
                for (const auto& element : e.elements) validate_profile_expression(element);
            } else if constexpr (std::is_same_v<E, quarn_ast::BinaryExpr>) {
                validate_profile_expression(*e.left);
                validate_profile_expression(*e.right);
            } else if constexpr (std::is_same_v<E, quarn_ast::IndexExpr>) {
                validate_profile_expression(*e.target);
                validate_profile_expression(*e.index);
            } else if constexpr (std::is_same_v<E, quarn_ast::UnaryExpr> || std::is_same_v<E, quarn_ast::BorrowExpr> ||
                                 std::is_same_v<E, quarn_ast::TryExpr> || std::is_same_v<E, quarn_ast::DropExpr>) {
                validate_profile_expression(*e.expr);
            } else if constexpr (std::is_same_v<E, quarn_ast::CallExpr>) {
                if (user && (e.name == "task_address" || e.name == "interrupt_address" ||
                             e.name.starts_with("native."))) {
                    diagnostic("E_PROFILE_CAPABILITY", e.span, "user profile does not admit `" + e.name + "`");
                }
                for (const auto& arg : e.args) validate_profile_expression(arg);
            } else if constexpr (std::is_same_v<E, quarn_ast::MemberCallExpr>) {
                if (user) {
                    const auto* receiver = std::get_if<quarn_ast::IdentExpr>(&e.object->node);
                    if (receiver && receiver->name == "native") {
                        diagnostic("E_PROFILE_CAPABILITY", e.span,
                                   "user profile does not admit `native." + e.property + "`");
                    }
                }
                for (const auto& arg : e.args) validate_profile_expression(arg);
                validate_profile_expression(*e.object);
            } else if constexpr (std::is_same_v<E, quarn_ast::MemberExpr>) {
                validate_profile_expression(*e.object);
            } else if constexpr (std::is_same_v<E, quarn_ast::GenericApplyExpr>) {
                validate_profile_expression(*e.target);
            } else if constexpr (std::is_same_v<E, quarn_ast::InvokeExpr>) {
                validate_profile_expression(*e.callee);
                for (const auto& arg : e.args) validate_profile_expression(arg);
                for (const auto& named : e.named_args) validate_profile_expression(named.value);
            } else if constexpr (std::is_same_v<E, quarn_ast::ClosureExpr>) {
                for (const auto& statement : e.body) validate_profile_statement(statement);
            } else if constexpr (std::is_same_v<E, quarn_ast::CastExpr>) {
                if (profile == Profile::I686User && is_pointer_annotation(e.ty)) {
                    const auto value = constant_integer_expression(*e.expr);
                    if (value && *value > kI686UserAddressLimit) {
                        diagnostic("E_PROFILE_CAPABILITY", e.span,
                                   "i686 user profile rejects constant pointers into the kernel range");
                    }
                }
                validate_profile_expression(*e.expr);
            } else if constexpr (std::is_same_v<E, quarn_ast::BitcastExpr>) {
                validate_profile_expression(*e.expr);
            }
            // Literals, format strings and names have no children the walk enters.
        },
        expr.node);
}

}  // namespace quarn_hir
