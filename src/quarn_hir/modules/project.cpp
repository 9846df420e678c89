#include "quarn_hir/modules/project.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/modules/locations.hpp"
#include "quarn_hir/modules/walk.hpp"
#include "quarn_module/stdlib.hpp"
#include "support/text.hpp"

namespace quarn_hir::project {

using namespace quarn_ast;

using quarn_support::concat;

std::string private_merged_name(ModuleId module, std::string_view name) {
    return concat("__quarn_m", module, "_", name);
}

std::string public_merged_name(ModuleId module, std::string_view name) {
    return concat("__quarn_pub_m", module, "_", name);
}

std::string host_alias_name(ModuleId module, std::string_view alias) {
    return concat("__quarn_host_m", module, "_", alias);
}

std::vector<ModuleId> initialization_order(const executable::ProjectInput& project) {
    const std::size_t count = project.modules.size();
    std::vector<bool> placed(count, false);
    std::vector<ModuleId> order;
    order.reserve(count);
    const auto ready = [&](const executable::ProjectModuleInput& module) {
        for (const auto& [alias, target] : module.imports) {
            if (target < count && target != module.id && !placed[target]) return false;
        }
        return true;
    };
    // Each pass places the first module, in ModuleId order, whose imports are all placed.
    while (order.size() < count) {
        bool progressed = false;
        for (const executable::ProjectModuleInput& module : project.modules) {
            if (module.id >= count || placed[module.id] || !ready(module)) continue;
            placed[module.id] = true;
            order.push_back(module.id);
            progressed = true;
            break;
        }
        if (progressed) continue;
        for (const executable::ProjectModuleInput& module : project.modules) {
            if (module.id < count && !placed[module.id]) {
                placed[module.id] = true;
                order.push_back(module.id);
            }
        }
        break;
    }
    return order;
}

// ---------------------------------------------------------------------------------------------
// Collectors

namespace {

void referenced_in_all(const std::vector<Expr>& exprs, std::set<std::string>& names) {
    for (const Expr& expr : exprs) {
        collect_referenced_names_in_expression(expr, names);
    }
}

}  // namespace

void collect_host_imports(const std::vector<Stmt>& statements,
                          std::map<std::string, std::string>& imports) {
    // The same statements the loader resolves imports in; closures and comptime blocks hold no
    // import that counts.
    for_each_statement(statements, [&imports](const Stmt& stmt) {
        if (const auto* import = std::get_if<ImportStmt>(&stmt.node);
            import && quarn_module::stdlib::is_standard_module_path(import->path)) {
            imports.try_emplace(import->alias, import->path);  // the first import of an alias wins
        }
    });
}

void collect_declared_names_in_statements(const std::vector<Stmt>& statements,
                                          std::set<std::string>& names) {
    for (const Stmt& stmt : statements) {
        std::visit(
            [&names](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, LetStmt> || std::is_same_v<S, ConstStmt> ||
                              std::is_same_v<S, StaticStmt> || std::is_same_v<S, StructDefStmt> ||
                              std::is_same_v<S, EnumDefStmt>) {
                    names.insert(s.name);
                } else if constexpr (std::is_same_v<S, FnDefStmt>) {
                    names.insert(s.name);
                    for (const Param& param : s.params) {
                        names.insert(param.name);
                    }
                    collect_declared_names_in_statements(s.body, names);
                } else if constexpr (std::is_same_v<S, ForStmt>) {
                    names.insert(s.var);
                    collect_declared_names_in_statements(s.body, names);
                } else if constexpr (std::is_same_v<S, ImportStmt>) {
                    names.insert(s.alias);
                } else if constexpr (std::is_same_v<S, ComptimeStmt> ||
                                     std::is_same_v<S, WhileStmt> || std::is_same_v<S, DeferStmt>) {
                    collect_declared_names_in_statements(s.body, names);
                } else if constexpr (std::is_same_v<S, IfStmt>) {
                    collect_declared_names_in_statements(s.then_body, names);
                    if (s.else_body) {
                        collect_declared_names_in_statements(*s.else_body, names);
                    }
                } else if constexpr (std::is_same_v<S, MatchStmt>) {
                    for (const MatchArm& arm : s.arms) {
                        if (const auto* variant = std::get_if<VariantPattern>(&arm.pattern.node)) {
                            names.insert(variant->bindings.begin(), variant->bindings.end());
                        }
                        collect_declared_names_in_statements(arm.body, names);
                    }
                }
                // Assign, Store, Return, Break, Continue and expression statements declare
                // nothing.
            },
            stmt.node);
    }
}

void collect_referenced_names_in_statements(const std::vector<Stmt>& statements,
                                            std::set<std::string>& names) {
    for (const Stmt& stmt : statements) {
        std::visit(
            [&names](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, LetStmt> || std::is_same_v<S, ConstStmt>) {
                    collect_referenced_names_in_expression(s.value, names);
                } else if constexpr (std::is_same_v<S, StaticStmt> ||
                                     std::is_same_v<S, ReturnStmt>) {
                    if (s.value) {
                        collect_referenced_names_in_expression(*s.value, names);
                    }
                } else if constexpr (std::is_same_v<S, AssignStmt>) {
                    names.insert(s.name);
                    collect_referenced_names_in_expression(s.value, names);
                } else if constexpr (std::is_same_v<S, StoreStmt>) {
                    collect_referenced_names_in_expression(s.target, names);
                    collect_referenced_names_in_expression(s.value, names);
                } else if constexpr (std::is_same_v<S, ExprStmt>) {
                    collect_referenced_names_in_expression(s.expr, names);
                } else if constexpr (std::is_same_v<S, IfStmt>) {
                    collect_referenced_names_in_expression(s.cond, names);
                    collect_referenced_names_in_statements(s.then_body, names);
                    if (s.else_body) {
                        collect_referenced_names_in_statements(*s.else_body, names);
                    }
                } else if constexpr (std::is_same_v<S, WhileStmt>) {
                    collect_referenced_names_in_expression(s.cond, names);
                    collect_referenced_names_in_statements(s.body, names);
                } else if constexpr (std::is_same_v<S, ForStmt>) {
                    collect_referenced_names_in_expression(s.iterable, names);
                    collect_referenced_names_in_statements(s.body, names);
                } else if constexpr (std::is_same_v<S, MatchStmt>) {
                    collect_referenced_names_in_expression(s.value, names);
                    for (const MatchArm& arm : s.arms) {
                        collect_referenced_names_in_statements(arm.body, names);
                    }
                } else if constexpr (std::is_same_v<S, FnDefStmt> ||
                                     std::is_same_v<S, ComptimeStmt> ||
                                     std::is_same_v<S, DeferStmt>) {
                    collect_referenced_names_in_statements(s.body, names);
                }
                // Import, StructDef, EnumDef, Break and Continue refer to no value.
            },
            stmt.node);
    }
}

void collect_referenced_names_in_expression(const Expr& expression, std::set<std::string>& names) {
    std::visit(
        [&names](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, IdentExpr>) {
                names.insert(e.name);
            } else if constexpr (std::is_same_v<E, CallExpr>) {
                names.insert(e.name);
                referenced_in_all(e.args, names);
            } else if constexpr (std::is_same_v<E, ListExpr>) {
                referenced_in_all(e.elements, names);
            } else if constexpr (std::is_same_v<E, BinaryExpr>) {
                collect_referenced_names_in_expression(*e.left, names);
                collect_referenced_names_in_expression(*e.right, names);
            } else if constexpr (std::is_same_v<E, IndexExpr>) {
                collect_referenced_names_in_expression(*e.target, names);
                collect_referenced_names_in_expression(*e.index, names);
            } else if constexpr (std::is_same_v<E, UnaryExpr> || std::is_same_v<E, BorrowExpr> ||
                                 std::is_same_v<E, TryExpr> || std::is_same_v<E, DropExpr> ||
                                 std::is_same_v<E, CastExpr> || std::is_same_v<E, BitcastExpr>) {
                collect_referenced_names_in_expression(*e.expr, names);
            } else if constexpr (std::is_same_v<E, MemberExpr>) {
                collect_referenced_names_in_expression(*e.object, names);
            } else if constexpr (std::is_same_v<E, GenericApplyExpr>) {
                collect_referenced_names_in_expression(*e.target, names);
            } else if constexpr (std::is_same_v<E, MemberCallExpr>) {
                collect_referenced_names_in_expression(*e.object, names);
                referenced_in_all(e.args, names);
            } else if constexpr (std::is_same_v<E, InvokeExpr>) {
                collect_referenced_names_in_expression(*e.callee, names);
                referenced_in_all(e.args, names);
                for (const NamedArgument& arg : e.named_args) {
                    collect_referenced_names_in_expression(arg.value, names);
                }
            } else if constexpr (std::is_same_v<E, ClosureExpr>) {
                // Parameters and captures are not subtracted.
                collect_referenced_names_in_statements(e.body, names);
            } else if constexpr (std::is_same_v<E, FStrExpr>) {
                // An interpolated name refers to what the bare name would.
                for (const FStrPart& part : e.parts) {
                    const auto* interp = std::get_if<FStrInterp>(&part.node);
                    if (interp == nullptr) continue;
                    if (const auto name = interpolated_name(interp->text)) names.insert(std::string(*name));
                }
            }
            // Other literals refer to nothing.
        },
        expression.node);
}

// ---------------------------------------------------------------------------------------------
// Merging

namespace {

// The names a root function refers to where no local of the name is in scope: what the rewriter
// would give a module-level meaning. Parameters, lets (from the statement after them to the end
// of their block), loop variables, match bindings and closure parameters are scoped as the
// rewriter scopes them; the names of the function's nested declarations (constants, statics,
// functions, types, import aliases) hide their spelling in the whole function. Recursion follows
// the tree's nesting, which the parser bounds.
class FreeNames : public TreeContainers<FreeNames> {
public:
    using TreeContainers<FreeNames>::visit;

    FreeNames(const FnDefStmt& fn, std::set<std::string>& into) : used_(into) {
        for_each_statement(fn.body, [this](const Stmt& stmt) {
            std::visit(
                [this](const auto& s) {
                    using S = std::decay_t<decltype(s)>;
                    if constexpr (std::is_same_v<S, ConstStmt> || std::is_same_v<S, StaticStmt> ||
                                  std::is_same_v<S, FnDefStmt> || std::is_same_v<S, StructDefStmt> ||
                                  std::is_same_v<S, EnumDefStmt>) {
                        hidden_.insert(s.name);
                    } else if constexpr (std::is_same_v<S, ImportStmt>) {
                        hidden_.insert(s.alias);
                    }
                },
                stmt.node);
        });
        body(fn.body, names_of(fn.params));
    }

    void visit(const Stmt& stmt) {
        std::visit(
            [this](const auto& s) {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, LetStmt>) {
                    visit(s.value);  // the initialiser still sees the outer meaning
                    scopes_.back().insert(s.name);
                } else if constexpr (std::is_same_v<S, AssignStmt>) {
                    refer(s.name);
                    visit(s.value);
                } else if constexpr (std::is_same_v<S, FnDefStmt>) {
                    body(s.body, names_of(s.params));
                } else if constexpr (std::is_same_v<S, ForStmt>) {
                    visit(s.iterable);
                    body(s.body, {s.var});
                } else if constexpr (std::is_same_v<S, IfStmt>) {
                    visit(s.cond);
                    body(s.then_body, {});
                    if (s.else_body) body(*s.else_body, {});
                } else if constexpr (std::is_same_v<S, WhileStmt>) {
                    visit(s.cond);
                    body(s.body, {});
                } else if constexpr (std::is_same_v<S, ComptimeStmt> || std::is_same_v<S, DeferStmt>) {
                    body(s.body, {});
                } else if constexpr (std::is_same_v<S, MatchStmt>) {
                    visit(s.value);
                    for (const MatchArm& arm : s.arms) {
                        std::set<std::string> bindings;
                        if (const auto* variant = std::get_if<VariantPattern>(&arm.pattern.node)) {
                            bindings.insert(variant->bindings.begin(), variant->bindings.end());
                        }
                        body(arm.body, std::move(bindings));
                    }
                } else if constexpr (std::is_same_v<S, ConstStmt> || std::is_same_v<S, StaticStmt> ||
                                     std::is_same_v<S, ReturnStmt> || std::is_same_v<S, StoreStmt> ||
                                     std::is_same_v<S, ExprStmt>) {
                    for_each_child(s, [this](const auto& child) { visit(child); });
                }
                // Imports, types, break and continue refer to no value.
            },
            stmt.node);
    }
    void visit(const Expr& expr) {
        std::visit(
            [this](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, IdentExpr>) {
                    refer(e.name);
                } else if constexpr (std::is_same_v<E, CallExpr>) {
                    refer(e.name);
                    visit(e.args);
                } else if constexpr (std::is_same_v<E, ClosureExpr>) {
                    body(e.body, names_of(e.params));
                } else if constexpr (std::is_same_v<E, FStrExpr>) {
                    for (const FStrPart& part : e.parts) {
                        const auto* interp = std::get_if<FStrInterp>(&part.node);
                        if (interp == nullptr) continue;
                        if (const auto name = interpolated_name(interp->text)) refer(*name);
                    }
                } else {
                    for_each_child(e, [this](const auto& child) { visit(child); });
                }
            },
            expr.node);
    }
    void visit(const NamedArgument& argument) { visit(argument.value); }

private:
    static std::set<std::string> names_of(const std::vector<Param>& params) {
        std::set<std::string> names;
        for (const Param& param : params) names.insert(param.name);
        return names;
    }
    void body(const std::vector<Stmt>& statements, std::set<std::string> names) {
        scopes_.push_back(std::move(names));
        visit(statements);
        scopes_.pop_back();
    }
    void refer(std::string_view name) {
        if (hidden_.contains(std::string(name))) return;
        for (const auto& scope : scopes_) {
            if (scope.contains(std::string(name))) return;
        }
        used_.insert(std::string(name));
    }

    std::set<std::string>& used_;
    std::set<std::string> hidden_;
    std::vector<std::set<std::string>> scopes_;
};

}  // namespace

std::set<std::string> root_lets_made_static(const executable::ProjectModuleInput& root) {
    std::map<std::string, const Expr*> root_lets;  // a later let of a name replaces an earlier one
    for (const Stmt& stmt : root.statements) {
        if (const auto* let = std::get_if<LetStmt>(&stmt.node)) {
            root_lets[let->name] = &let->value;
        }
    }

    // Names the root functions refer to where no local of the name is in scope.
    std::set<std::string> used;
    for (const Stmt& stmt : root.statements) {
        if (const auto* fn = std::get_if<FnDefStmt>(&stmt.node)) FreeNames(*fn, used);
    }

    std::set<std::string> live;
    for (const auto& [name, value] : root_lets) {
        if (used.contains(name)) {
            live.insert(name);
        }
    }
    // Each pass adds at least one let or ends, so there are at most (number of lets + 1) passes.
    for (;;) {
        std::size_t before = live.size();
        std::set<std::string> referenced;
        for (const std::string& name : live) {
            collect_referenced_names_in_expression(*root_lets.at(name), referenced);
        }
        for (const std::string& name : referenced) {
            if (root_lets.contains(name)) {
                live.insert(name);
            }
        }
        if (live.size() == before) {
            return live;
        }
    }
}


namespace {

using executable::ProjectInput;
using executable::ProjectModuleInput;

struct Declared {
    const std::string* name;
    bool is_pub;
    const std::vector<StructField>* fields;  // for a structure only
    bool is_value;
};

// The program-wide declarations among the statements: the six declaration variants.
std::optional<Declared> declaration_of(const Stmt& stmt) {
    return std::visit(
        [](const auto& s) -> std::optional<Declared> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, LetStmt> || std::is_same_v<S, ConstStmt> ||
                          std::is_same_v<S, StaticStmt>) {
                return Declared{&s.name, s.is_pub, nullptr, true};
            } else if constexpr (std::is_same_v<S, FnDefStmt> || std::is_same_v<S, EnumDefStmt>) {
                return Declared{&s.name, s.is_pub, nullptr, false};
            } else if constexpr (std::is_same_v<S, StructDefStmt>) {
                return Declared{&s.name, s.is_pub, &s.fields, false};
            } else {
                return std::nullopt;
            }
        },
        stmt.node);
}

bool is_entry_name(std::string_view name) {
    return name == "user_main" || name == "kernel_main";
}

// Moves a module-local diagnostic to its merged position, by the shift rule of positions
// (saturating); a diagnostic without a position keeps line 0.
void shift_diagnostic(Diagnostic& diagnostic, std::uint64_t offset) {
    if (diagnostic.span.line == 0) return;
    diagnostic.span.line = shifted_line(diagnostic.span.line, offset);
}

std::expected<MergedProject, std::vector<Diagnostic>> merge_project(const ProjectInput& project,
                                                                    bool merged_positions);

// The spellings a module binds besides its program-wide declarations: parameters, nested lets,
// loop variables, match bindings, closure parameters, captures, type parameters and nested
// declarations. Analysis looks such a name up before the program-wide ones, so a member of
// another module merged under the same spelling would be taken over by it. Recursion follows the
// tree's nesting, which the parser bounds.
class LocalNames : public TreeContainers<LocalNames> {
public:
    using TreeContainers<LocalNames>::visit;
    std::set<std::string>& names;

    explicit LocalNames(std::set<std::string>& into) : names(into) {}

    // A top-level statement: its own name is a program-wide declaration (or, for the root, a
    // let the caller decides about); only what it holds is walked.
    void top_level(const Stmt& stmt) {
        std::visit([&](const auto& node) { inner(node); }, stmt.node);
    }
    void visit(const Stmt& stmt) {
        std::visit(
            [&](const auto& node) {
                using N = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<N, LetStmt> || std::is_same_v<N, ConstStmt> ||
                              std::is_same_v<N, StaticStmt> || std::is_same_v<N, FnDefStmt> ||
                              std::is_same_v<N, StructDefStmt> || std::is_same_v<N, EnumDefStmt>) {
                    names.insert(node.name);
                }
                inner(node);
            },
            stmt.node);
    }
    void visit(const Expr& expr) {
        std::visit([&](const auto& node) { inner(node); }, expr.node);
    }
    void visit(const MatchArm& arm) {
        if (const auto* variant = std::get_if<VariantPattern>(&arm.pattern.node)) {
            names.insert(variant->bindings.begin(), variant->bindings.end());
        }
        visit(arm.body);
    }
    void visit(const Param& param) { names.insert(param.name); }
    void visit(const Capture& capture) { names.insert(capture.name); }
    void visit(const NamedArgument& argument) { visit(argument.value); }

private:
    template <class Node>
    void inner(const Node& n) {
        // A comptime block left nested is not rewritten, so it binds nothing that counts.
        if constexpr (!std::is_same_v<Node, ComptimeStmt>) {
            if constexpr (requires { n.generic_params; }) names.insert(n.generic_params.begin(), n.generic_params.end());
            if constexpr (requires { n.var; }) names.insert(n.var);
            for_each_child(n, [this](const auto& child) { visit(child); });
        }
    }
};

// Whether a name as written (a dotted path or an interpolation's text included) holds a name in
// one of the forms merging gives (names_as_written): such a name would take the merged
// declaration it spells, or be taken by it.
bool holds_merged_form(std::string_view written) {
    if (written.find("__quarn_") == std::string_view::npos) return false;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (merged_prefix_length(written, i) > 0) return true;
    }
    return false;
}

constexpr std::string_view kReservedNameCode = "E_MODULE_RESERVED_NAME";
constexpr std::string_view kReservedNameMessage =
    "names of the forms __quarn_m<n>_*, __quarn_pub_m<n>_* and __quarn_host_m<n>_* are reserved for the "
    "declarations of merged modules";

// Every name a module writes in a merged form, each at the position of the node that writes it:
// declared names, parameters, type parameters, loop variables, import aliases, match bindings and
// paths, captures, named arguments, identifiers, called names, members, type names and the
// interpolations of formatted strings. Recursion follows the tree's nesting, which the parser
// bounds.
class ReservedNames : public TreeContainers<ReservedNames> {
public:
    using TreeContainers<ReservedNames>::visit;
    std::vector<Diagnostic>& found;

    explicit ReservedNames(std::vector<Diagnostic>& into) : found(into) {}

    void visit(const Stmt& stmt) {
        std::visit([&](const auto& node) { fields(node); }, stmt.node);
    }
    void visit(const Expr& expr) {
        std::visit([&](const auto& node) { fields(node); }, expr.node);
    }
    void visit(const MatchArm& arm) {
        if (const auto* variant = std::get_if<VariantPattern>(&arm.pattern.node)) {
            check(variant->path, variant->span);
            for (const std::string& binding : variant->bindings) check(binding, variant->span);
        }
        visit(arm.body);
    }
    void visit(const Param& param) {
        check(param.name, param.span);
        annotation(param.ty, param.span);
    }
    void visit(const Capture& capture) { check(capture.name, capture.span); }
    void visit(const NamedArgument& argument) {
        check(argument.name, argument.span);
        visit(argument.value);
    }
    void visit(const StructField& field) {
        check(field.name, field.span);
        annotation(field.ty, field.span);
    }
    void visit(const EnumVariant& variant) {
        check(variant.name, variant.span);
        for (const TypeAnnotation& payload : variant.payload) annotation(payload, variant.span);
    }

private:
    void check(std::string_view written, Span span) {
        if (holds_merged_form(written)) {
            found.push_back(make_diagnostic(kReservedNameCode, span, std::string(kReservedNameMessage)));
        }
    }

    void annotation(const TypeAnnotation& type, Span span) {
        std::visit(
            [&](const auto& node) {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, NamedType>) {
                    check(node.name, span);
                } else if constexpr (std::is_same_v<T, GenericType>) {
                    check(node.base, span);
                    for (const TypeAnnotation& arg : node.args) annotation(arg, span);
                } else if constexpr (std::is_same_v<T, FunctionType> || std::is_same_v<T, ClosureType>) {
                    for (const TypeAnnotation& param : node.params) annotation(param, span);
                    annotation(*node.ret, span);
                } else if constexpr (requires { node.element; }) {
                    annotation(*node.element, span);
                } else if constexpr (requires { node.pointee; }) {
                    annotation(*node.pointee, span);
                }
            },
            type.node);
    }

    template <class Node>
    void fields(const Node& n) {
        // An expression statement has no position of its own; its expression has.
        if constexpr (std::is_same_v<Node, ExprStmt>) {
            visit(n.expr);
        } else {
            // A comptime block left nested is not expanded; analysis refuses it.
            if constexpr (std::is_same_v<Node, ComptimeStmt>) return;
            const Span span = n.span;
            if constexpr (requires { n.name; }) check(n.name, span);
            if constexpr (requires { n.var; }) check(n.var, span);
            if constexpr (requires { n.alias; }) check(n.alias, span);
            if constexpr (requires { n.property; }) check(n.property, span);
            if constexpr (requires { n.generic_params; }) {
                for (const std::string& param : n.generic_params) check(param, span);
            }
            if constexpr (requires { n.ty; }) annotation(n.ty, span);
            if constexpr (requires { n.ret_ty; }) annotation(n.ret_ty, span);
            if constexpr (std::is_same_v<Node, GenericApplyExpr>) {
                for (const TypeAnnotation& arg : n.args) annotation(arg, span);
            }
            if constexpr (std::is_same_v<Node, FStrExpr>) {
                for (const FStrPart& part : n.parts) {
                    if (const auto* interp = std::get_if<FStrInterp>(&part.node)) check(interp->text, span);
                }
            }
            if constexpr (!std::is_same_v<Node, GenericApplyExpr>) {
                for_each_child(n, [this](const auto& child) { visit(child); });
            } else {
                visit(n.target);
            }
        }
    }
};

// The local names of a module (LocalNames); for the root module also its top-level lets that stay
// local to its top-level code (those not in `live`).
std::set<std::string> local_names(const ProjectModuleInput& module, bool is_root, const std::set<std::string>& live) {
    std::set<std::string> names;
    LocalNames walk(names);
    for (const Stmt& stmt : module.statements) {
        if (const auto* let = std::get_if<LetStmt>(&stmt.node); let && is_root && !live.contains(let->name)) {
            names.insert(let->name);
        }
        walk.top_level(stmt);
    }
    return names;
}

}  // namespace

std::expected<MergedProject, std::vector<Diagnostic>> resolve_project_ast(
    const ProjectInput& project) {
    return merge_project(project, false);
}

std::expected<MergedProject, std::vector<Diagnostic>> resolve_project_ast_at_merged_positions(
    const ProjectInput& project) {
    return merge_project(project, true);
}

namespace {

std::expected<MergedProject, std::vector<Diagnostic>> merge_project(const ProjectInput& project,
                                                                    bool merged_positions) {
    const std::size_t module_count = project.modules.size();
    for (std::size_t index = 0; index < module_count; ++index) {
        const ProjectModuleInput& module = project.modules[index];
        if (module.id != index) {
            throw std::logic_error(concat("module `", module.name, "` has id ", module.id,
                                            " at position ", index));
        }
        for (const auto& [alias, target] : module.imports) {
            if (target >= module_count) {
                throw std::logic_error(concat("import `", alias, "` of module ", module.id,
                                                " targets module ", target, " of ", module_count));
            }
        }
    }

    const ProjectModuleInput* root = nullptr;
    for (const ProjectModuleInput& module : project.modules) {
        if (module.id == project.root) {
            root = &module;
            break;
        }
    }
    const std::set<std::string> live = root ? root_lets_made_static(*root) : std::set<std::string>{};

    auto takes_part = [&](const ProjectModuleInput& module, const Stmt& stmt) {
        std::optional<Declared> declared = declaration_of(stmt);
        if (declared && module.id == project.root && std::holds_alternative<LetStmt>(stmt.node) &&
            !live.contains(*declared->name)) {
            return std::optional<Declared>{};
        }
        return declared;
    };

    // Public declarations of each name across the project. A root module's public let counts
    // whether or not it is live.
    std::map<std::string, std::size_t, std::less<>> public_counts;
    for (const ProjectModuleInput& module : project.modules) {
        for (const Stmt& stmt : module.statements) {
            if (std::optional<Declared> declared = declaration_of(stmt); declared && declared->is_pub) {
                ++public_counts[*declared->name];
            }
        }
    }

    // `alias.member` must name the member in the importing module whatever that module binds
    // itself. A public name that is unique keeps its plain spelling only when no module importing
    // its module binds the same spelling locally; otherwise it takes the module's public merged
    // name, which no local of the importer shares.
    std::vector<std::set<std::string>> locals;
    locals.reserve(module_count);
    for (const ProjectModuleInput& module : project.modules) {
        locals.push_back(local_names(module, module.id == project.root, live));
    }
    std::vector<std::vector<ModuleId>> importers(module_count);
    for (const ProjectModuleInput& module : project.modules) {
        for (const auto& [alias, target] : module.imports) importers[target].push_back(module.id);
    }
    const auto bound_by_an_importer = [&](ModuleId module, const std::string& name) {
        for (const ModuleId importer : importers[module]) {
            if (locals[importer].contains(name)) return true;
        }
        return false;
    };

    MergedProject merged;
    std::vector<DeclTable> tables;
    tables.reserve(module_count);
    for (const ProjectModuleInput& module : project.modules) {
        DeclTable table;
        for (const Stmt& stmt : module.statements) {
            std::optional<Declared> declared = takes_part(module, stmt);
            if (!declared) {
                continue;
            }
            const std::string& name = *declared->name;
            std::string merged_name;
            if (declared->is_pub) {
                // A built-in's spelling calls the built-in wherever it is written, so a public
                // declaration of that spelling takes its module's public merged name: `m.print(1)`
                // then reaches the module's function.
                merged_name = public_counts[name] >= 2 || bound_by_an_importer(module.id, name) ||
                                      is_builtin_call_name(name)
                                  ? public_merged_name(module.id, name)
                                  : name;
            } else if (module.id == project.root && is_entry_name(name)) {
                merged_name = name;
            } else {
                merged_name = private_merged_name(module.id, name);
            }
            merged.symbols.insert_or_assign(merged_name, std::pair{module.id, name});

            Decl decl{.merged_name = std::move(merged_name),
                      .declared_name = name,
                      .field_names = std::nullopt,
                      .is_pub = declared->is_pub,
                      .is_value = declared->is_value};
            if (declared->fields) {
                std::vector<std::string> fields;
                fields.reserve(declared->fields->size());
                for (const StructField& field : *declared->fields) {
                    fields.push_back(field.name);
                }
                decl.field_names = std::move(fields);
            }
            table.insert_or_assign(name, std::move(decl));  // the later declaration wins
        }
        tables.push_back(std::move(table));
    }

    std::vector<Diagnostic> diagnostics;
    std::vector<Stmt>& out = merged.program.stmts;
    // Module after module in the order their globals are set: a module's top-level statements
    // run after those of the modules it imports and before its importer's.
    for (const ModuleId id : initialization_order(project)) {
        const ProjectModuleInput& module = project.modules[id];
        std::map<std::string, ModuleId, std::less<>> imports;
        for (const auto& [alias, target] : module.imports) {
            imports.insert_or_assign(alias, target);
        }
        std::map<std::string, std::string> host_imports;
        collect_host_imports(module.statements, host_imports);
        std::map<std::string, std::string, std::less<>> host_aliases;
        for (const auto& [alias, path] : host_imports) {
            host_aliases.emplace(alias, host_alias_name(module.id, alias));
        }

        Rewriter rewriter(tables, std::move(imports), host_aliases, module.id, project.root);

        // The module's host imports, once each, at its head; they stay at 1:1.
        for (const auto& [alias, path] : host_imports) {
            out.push_back(ImportStmt{path, host_aliases.find(alias)->second, Span{1, 1}});
        }
        const std::uint64_t offset = module_line_offset(module.id);
        std::vector<Diagnostic> reserved;
        ReservedNames reserved_names(reserved);
        for (const Stmt& stmt : module.statements) {
            // A user's name in a merged form is refused, an import's alias included.
            reserved_names.visit(stmt);
            if (std::holds_alternative<ImportStmt>(stmt.node)) {
                continue;
            }
            Stmt rewritten = rewriter.statement(clone(stmt), true);
            shift_statement_span(rewritten, offset);
            out.push_back(std::move(rewritten));
        }
        for (Diagnostic& diagnostic : reserved) {
            if (merged_positions) shift_diagnostic(diagnostic, offset);
            diagnostics.push_back(std::move(diagnostic));
        }
        for (Diagnostic& diagnostic : rewriter.take_diagnostics()) {
            if (merged_positions) shift_diagnostic(diagnostic, offset);
            diagnostics.push_back(std::move(diagnostic));
        }
    }

    if (!diagnostics.empty()) {
        sort_diagnostics(diagnostics);
        return std::unexpected(std::move(diagnostics));
    }
    return merged;
}

}  // namespace

}  // namespace quarn_hir::project
