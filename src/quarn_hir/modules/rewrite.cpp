/*
 * Walks one module's syntax tree and replaces the names in it with merged names, taking each node
 * by value and handing back its replacement. Statements, expressions and type annotations recurse
 * into one another and look names up through local_name for plain names or imported_name for
 * alias.member. They share the stack of open scopes, which tells a local from a declaration of the
 * module, so a scope must be pushed before the code it covers is rewritten and popped afterwards.
 * Faults in the program are collected as diagnostics and the walk goes on; inconsistent
 * constructor arguments throw instead.
 */
#include "quarn_hir/modules/rewrite.hpp"

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "quarn_lexer/lexer.hpp"
#include "quarn_module/stdlib.hpp"
#include "support/text.hpp"

namespace quarn_hir::project {

using namespace quarn_ast;

using quarn_support::concat;

// Strips spaces and tabs from both ends and accepts what is left only if the lexer counts it as an
// identifier; other text gives nullopt and is then left alone. The result is a view into the
// caller's text, so it must not be used after that text is changed.
std::optional<std::string_view> interpolated_name(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!quarn_lexer::is_identifier_text(text)) return std::nullopt;
    return text;
}

// The tables are held by address, not copied: they must outlive the rewriter and stay unchanged,
// since own_decl and imported_decl hand out pointers into them. The alias maps are owned.
Rewriter::Rewriter(const std::vector<DeclTable>& tables,
                   std::map<std::string, ModuleId, std::less<>> imports,
                   std::map<std::string, std::string, std::less<>> host_aliases, ModuleId module,
                   ModuleId root)
    : tables_(&tables),
      imports_(std::move(imports)),
      host_aliases_(std::move(host_aliases)),
      module_(module),
      root_(root) {
    if (module_ >= tables.size()) {
        throw std::logic_error(concat("rewriter for module ", module_, " of a project of ",
                                        tables.size(), " modules"));
    }
    // Checked once here because imported_decl and imported_name later index the tables with these
    // ids without a bounds check.
    for (const auto& [alias, target] : imports_) {
        if (target >= tables.size()) {
            throw std::logic_error(concat("import `", alias, "` of module ", module_,
                                            " targets module ", target, " of ", tables.size()));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Name resolution

bool Rewriter::in_scope(std::string_view name) const {
    // Says only whether some open scope holds the name, not which one. That is enough, because a
    // local keeps its written name whichever scope it came from.
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
        if (scope->contains(name)) {
            return true;
        }
    }
    return false;
}

// Looks only in this module's table and ignores open scopes, so a caller that cares about
// shadowing must ask in_scope as well. Null means the module declares no such name.
const Decl* Rewriter::own_decl(std::string_view name) const {
    const DeclTable& table = own_table();
    auto found = table.find(name);
    return found == table.end() ? nullptr : &found->second;
}

// The silent counterpart of imported_name: it reports nothing and returns private declarations
// too, so callers must check is_pub themselves or have resolved the name through imported_name
// first.
const Decl* Rewriter::imported_decl(std::string_view alias, std::string_view member) const {
    auto import = imports_.find(alias);
    if (import == imports_.end()) {
        return nullptr;
    }
    const DeclTable& table = (*tables_)[import->second];
    auto found = table.find(member);
    return found == table.end() ? nullptr : &found->second;
}

// The order of the lookups is the shadowing rule: an open scope wins, then a host-module alias,
// then the module's own declaration. In module 2 a private `helper` becomes `__quarn_m2_helper`,
// but inside a function with a parameter `helper` it stays `helper`. A name found nowhere is
// returned unchanged and without a diagnostic.
std::string Rewriter::local_name(std::string_view name) const {
    if (in_scope(name)) {
        return std::string(name);
    }
    if (auto host = host_aliases_.find(name); host != host_aliases_.end()) {
        return host->second;
    }
    if (const Decl* decl = own_decl(name)) {
        return decl->merged_name;
    }
    return std::string(name);
}

// Gives nullopt in two cases: the alias is no import of this module, which is silent, or the
// member is missing or private, which is reported here. Callers need not tell them apart; they
// carry on with the name as written and must not report it again.
std::optional<std::string> Rewriter::imported_name(std::string_view alias, std::string_view member,
                                                   Span span) {
    auto import = imports_.find(alias);
    if (import == imports_.end()) {
        return std::nullopt;
    }
    const DeclTable& table = (*tables_)[import->second];
    auto found = table.find(member);
    if (found == table.end()) {
        report("E_UNRESOLVED_IMPORT_SYMBOL", span,
               concat("module alias `", alias, "` has no symbol `", member, "`"));
        return std::nullopt;
    }
    // Tested after the lookup, so a private member gets its own code instead of being called
    // unresolved.
    if (!found->second.is_pub) {
        report("E_PRIVATE_IMPORT", span,
               concat("TypeError: module '", alias, "' has no public member '", member, "' (`",
                      alias, ".", member, "` is module-private)"));
        return std::nullopt;
    }
    return found->second.merged_name;
}

// A plain name follows the same rules as any other name, so a type parameter in an open scope
// stays as written. A dotted name is split at its first dot, and its alias is looked up among the
// imports without asking the open scopes.
std::string Rewriter::resolve_type_name(std::string_view name, Span span) {
    std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) {
        return local_name(name);
    }
    if (auto merged = imported_name(name.substr(0, dot), name.substr(dot + 1), span)) {
        return *merged;
    }
    // Reached when the import lookup failed; the dotted text is kept so that the rewrite can go
    // on.
    return std::string(name);
}

void Rewriter::report(std::string_view code, Span span, std::string message) {
    diagnostics_.push_back(make_diagnostic(code, span, std::move(message)));
}

// ---------------------------------------------------------------------------------------------
// Scopes and bodies

std::vector<Stmt> Rewriter::body_in_scope(std::vector<Stmt> body,
                                          std::set<std::string, std::less<>> names) {
    // The statements are rewritten in order against this one scope, and each nested let adds its
    // name to it. A name therefore shadows only from its let onwards, and the pop ends it together
    // with the body.
    scopes_.push_back(std::move(names));
    for (Stmt& stmt : body) {
        stmt = statement(std::move(stmt), false);
    }
    scopes_.pop_back();
    return body;
}

// The scope starts empty but is still needed: without it a let inside the block would go into the
// enclosing scope and go on shadowing after the block ends.
std::vector<Stmt> Rewriter::block(std::vector<Stmt> body) {
    return body_in_scope(std::move(body), {});
}

// Rewrites only the types; the parameter names stay as written. Callers open the scope of those
// names afterwards, so a parameter does not hide a type of the same spelling in its own signature.
std::vector<Param> Rewriter::params(std::vector<Param> params) {
    for (Param& param : params) {
        param.ty = annotation(std::move(param.ty), param.span);
    }
    return params;
}

MatchArm Rewriter::match_arm(MatchArm arm) {
    std::set<std::string, std::less<>> bindings;
    if (auto* variant = std::get_if<VariantPattern>(&arm.pattern.node)) {
        // The last dot separates the variant from its enumeration, which may itself be qualified.
        // For `geo.Shape.Circle` the part `geo.Shape` is resolved as a type, and `.Circle` is put
        // back behind the merged name. A path without a dot is left as it is.
        std::size_t dot = variant->path.rfind('.');
        if (dot != std::string::npos) {
            std::string enumeration =
                resolve_type_name(std::string_view(variant->path).substr(0, dot), variant->span);
            variant->path = concat(enumeration, ".", std::string_view(variant->path).substr(dot + 1));
        }
        // The bindings are visible in this arm's body only; a pattern of another kind opens the
        // body with no names.
        bindings.insert(variant->bindings.begin(), variant->bindings.end());
    }
    arm.body = body_in_scope(std::move(arm.body), std::move(bindings));
    return arm;
}

// ---------------------------------------------------------------------------------------------
// Statements

Stmt Rewriter::statement(Stmt stmt, bool top_level) {
    // The node is visited as an rvalue, so each branch may change its parts in place and move them
    // out. The top_level flag decides whether a declaration takes its merged name; body_in_scope
    // passes false, so nested declarations keep theirs.
    return std::visit(
        [this, top_level](auto&& s) -> Stmt {
            using S = std::decay_t<decltype(s)>;
            // A comptime block passes through whole, with the names inside it as written.
            if constexpr (std::is_same_v<S, ComptimeStmt> || std::is_same_v<S, BreakStmt> ||
                          std::is_same_v<S, ContinueStmt>) {
                return std::move(s);
            } else if constexpr (std::is_same_v<S, LetStmt>) {
                // Outside the root module every top-level let becomes a static. In the root only a
                // let with an entry in the declaration table does; the others fall through and
                // remain ordinary lets.
                if (top_level && (module_ != root_ || own_decl(s.name) != nullptr)) {
                    // A module-level let is a program-wide mutable static.
                    StaticStmt global;
                    global.is_pub = s.is_pub;
                    global.is_mut = true;
                    global.name = local_name(s.name);
                    global.ty = annotation(std::move(s.ty), s.span);
                    global.value = expression(std::move(s.value));
                    global.span = s.span;
                    return global;
                }
                s.ty = annotation(std::move(s.ty), s.span);
                // The initialiser still sees the outer meaning of the name.
                s.value = expression(std::move(s.value));
                // At top level no scope is open and there is nothing to record. In a body of
                // module 2 that has a private `x`, `let x = x + 1` reads `__quarn_m2_x` in its
                // initialiser, while later statements find `x` in scope and leave it alone.
                if (!scopes_.empty()) {
                    scopes_.back().insert(s.name);
                }
                return std::move(s);
            } else if constexpr (std::is_same_v<S, AssignStmt>) {
                // The same lookup as for an identifier that is read, so assignments and reads of
                // one variable end up with the same name.
                s.name = local_name(s.name);
                s.value = expression(std::move(s.value));
                return std::move(s);
            } else if constexpr (std::is_same_v<S, StoreStmt>) {
                s.target = expression(std::move(s.target));
                s.value = expression(std::move(s.value));
                return std::move(s);
            } else if constexpr (std::is_same_v<S, FnDefStmt>) {
                if (top_level) {
                    // Done before the type parameters are pushed: local_name returns a name found
                    // in an open scope unchanged, so a type parameter spelled like the function
                    // would keep it from being merged.
                    s.name = local_name(s.name);
                }
                // The type parameters hold over the signature and the body.
                scopes_.emplace_back(s.generic_params.begin(), s.generic_params.end());
                s.params = params(std::move(s.params));
                std::set<std::string, std::less<>> names;
                for (const Param& param : s.params) {
                    names.insert(param.name);
                }
                s.body = body_in_scope(std::move(s.body), std::move(names));
                // The parameter scope is already closed and the type parameter scope still open,
                // so the return type sees the type parameters but is not hidden by a parameter
                // name.
                s.ret_ty = annotation(std::move(s.ret_ty), s.span);
                scopes_.pop_back();
                return std::move(s);
            } else if constexpr (std::is_same_v<S, ReturnStmt>) {
                if (s.value) {
                    s.value = expression(std::move(*s.value));
                }
                return std::move(s);
            } else if constexpr (std::is_same_v<S, IfStmt>) {
                s.cond = expression(std::move(s.cond));
                s.then_body = block(std::move(s.then_body));
                if (s.else_body) {
                    s.else_body = block(std::move(*s.else_body));
                }
                return std::move(s);
            } else if constexpr (std::is_same_v<S, WhileStmt>) {
                s.cond = expression(std::move(s.cond));
                s.body = block(std::move(s.body));
                return std::move(s);
            } else if constexpr (std::is_same_v<S, ForStmt>) {
                // The body first, in the loop variable's scope; the iterable outside it.
                s.body = body_in_scope(std::move(s.body), {s.var});
                s.iterable = expression(std::move(s.iterable));
                return std::move(s);
            } else if constexpr (std::is_same_v<S, ImportStmt>) {
                // Only a standard host-module import is renamed here. The new alias comes from the
                // same map that local_name consults, which keeps the import and its uses in step.
                if (quarn_module::stdlib::is_standard_module_path(s.path)) {
                    if (auto host = host_aliases_.find(s.alias); host != host_aliases_.end()) {
                        s.alias = host->second;
                    }
                }
                return std::move(s);
            } else if constexpr (std::is_same_v<S, StructDefStmt>) {
                if (top_level) {
                    s.name = local_name(s.name);
                }
                // While the fields are rewritten, a type parameter `T` hides a type `T` declared
                // by the module. The structure's own name is merged before this push so that it is
                // not hidden as well.
                scopes_.emplace_back(s.generic_params.begin(), s.generic_params.end());
                for (StructField& field : s.fields) {
                    field.ty = annotation(std::move(field.ty), field.span);
                }
                scopes_.pop_back();
                return std::move(s);
            } else if constexpr (std::is_same_v<S, EnumDefStmt>) {
                if (top_level) {
                    s.name = local_name(s.name);
                }
                scopes_.emplace_back(s.generic_params.begin(), s.generic_params.end());
                for (EnumVariant& variant : s.variants) {
                    for (TypeAnnotation& payload : variant.payload) {
                        payload = annotation(std::move(payload), variant.span);
                    }
                }
                scopes_.pop_back();
                return std::move(s);
            } else if constexpr (std::is_same_v<S, MatchStmt>) {
                s.value = expression(std::move(s.value));
                for (MatchArm& arm : s.arms) {
                    arm = match_arm(std::move(arm));
                }
                return std::move(s);
            } else if constexpr (std::is_same_v<S, DeferStmt>) {
                s.body = block(std::move(s.body));
                return std::move(s);
            } else if constexpr (std::is_same_v<S, ConstStmt>) {
                if (top_level) {
                    s.name = local_name(s.name);
                }
                s.ty = annotation(std::move(s.ty), s.span);
                s.value = expression(std::move(s.value));
                return std::move(s);
            } else if constexpr (std::is_same_v<S, StaticStmt>) {
                if (top_level) {
                    s.name = local_name(s.name);
                }
                s.ty = annotation(std::move(s.ty), s.span);
                if (s.value) {
                    s.value = expression(std::move(*s.value));
                }
                return std::move(s);
            } else {
                // Makes a new kind of statement a compile error until it gets a branch of its own,
                // rather than letting it through with its names unmerged.
                static_assert(std::is_same_v<S, ExprStmt>);
                s.expr = expression(std::move(s.expr));
                return std::move(s);
            }
        },
        std::move(stmt.node));
}

// ---------------------------------------------------------------------------------------------
// Expressions

Expr Rewriter::expression(Expr expr) {
    // Unlike statement, the last branch accepts whatever is not listed and returns it unchanged. A
    // new kind of expression that holds names or subexpressions needs its own branch, since the
    // compiler will not point out that it is missing.
    return std::visit(
        [this](auto&& e) -> Expr {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, IdentExpr>) {
                e.name = local_name(e.name);
                return std::move(e);
            } else if constexpr (std::is_same_v<E, ListExpr>) {
                for (Expr& element : e.elements) {
                    element = expression(std::move(element));
                }
                return std::move(e);
            } else if constexpr (std::is_same_v<E, BinaryExpr>) {
                e.left = expression(std::move(*e.left));
                e.right = expression(std::move(*e.right));
                return std::move(e);
            } else if constexpr (std::is_same_v<E, IndexExpr>) {
                e.target = expression(std::move(*e.target));
                e.index = expression(std::move(*e.index));
                return std::move(e);
            } else if constexpr (std::is_same_v<E, UnaryExpr> || std::is_same_v<E, BorrowExpr> ||
                                 std::is_same_v<E, TryExpr> || std::is_same_v<E, DropExpr>) {
                e.expr = expression(std::move(*e.expr));
                return std::move(e);
            } else if constexpr (std::is_same_v<E, CastExpr> || std::is_same_v<E, BitcastExpr>) {
                e.expr = expression(std::move(*e.expr));
                e.ty = annotation(std::move(e.ty), e.span);
                return std::move(e);
            } else if constexpr (std::is_same_v<E, InvokeExpr>) {
                e.callee = expression(std::move(*e.callee));
                for (Expr& arg : e.args) {
                    arg = expression(std::move(arg));
                }
                for (NamedArgument& arg : e.named_args) {
                    arg.value = expression(std::move(arg.value));
                }
                return std::move(e);
            } else if constexpr (std::is_same_v<E, ClosureExpr>) {
                // The enclosing scopes stay open while the closure is rewritten, so captured
                // locals keep their names. The parameter names are added for the body only, after
                // the parameter types and before the return type are rewritten.
                e.params = params(std::move(e.params));
                std::set<std::string, std::less<>> names;
                for (const Param& param : e.params) {
                    names.insert(param.name);
                }
                e.body = body_in_scope(std::move(e.body), std::move(names));
                e.ret_ty = annotation(std::move(e.ret_ty), e.span);
                return std::move(e);
            } else if constexpr (std::is_same_v<E, CallExpr>) {
                return rewrite_call(std::move(e));
            } else if constexpr (std::is_same_v<E, MemberExpr>) {
                return rewrite_member(std::move(e));
            } else if constexpr (std::is_same_v<E, MemberCallExpr>) {
                return rewrite_member_call(std::move(e));
            } else if constexpr (std::is_same_v<E, GenericApplyExpr>) {
                return rewrite_generic_apply(std::move(e));
            } else if constexpr (std::is_same_v<E, FStrExpr>) {
                // An interpolated name is read as the bare name would be.
                for (FStrPart& part : e.parts) {
                    auto* interp = std::get_if<FStrInterp>(&part.node);
                    if (interp == nullptr) continue;
                    if (const auto name = interpolated_name(interp->text)) {
                        // The text is replaced only when the name really changes, so an unmerged
                        // name keeps its surrounding blanks. In module 2, ` total ` for a private
                        // `total` becomes `__quarn_m2_total`. The merged string is built before
                        // the assignment because `name` is a view into the text being overwritten.
                        if (std::string merged = local_name(*name); merged != *name) interp->text = std::move(merged);
                    }
                }
                return std::move(e);
            } else {
                // Other literals: their texts are never rewritten.
                return std::move(e);
            }
        },
        std::move(expr.node));
}

// A structure built with call syntax becomes a call with the fields named in order. Surplus
// arguments are reported rather than dropped without a word (their side effects would vanish);
// missing fields are left for analysis to report.
Expr Rewriter::construct(std::string callee, std::string_view written_name,
                         const std::vector<std::string>& fields, std::vector<Expr> args,
                         Span span) {
    if (args.size() > fields.size()) {
        report("E_ARGUMENT_COUNT", span,
               concat("struct `", written_name, "` has ", fields.size(), " fields, got ",
                      args.size(), " arguments"));
    }
    InvokeExpr invoke;
    // The callee is already the merged name and the arguments are already rewritten, so the
    // finished node must not go through expression again.
    invoke.callee = Expr{IdentExpr{std::move(callee), span}};
    // Pairs fields and arguments up to the shorter list. With fields x and y, three arguments give
    // the diagnostic above and two named arguments; one argument gives just x.
    std::size_t count = std::min(fields.size(), args.size());
    invoke.named_args.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Read before the argument is moved into the new node, because the span belongs to it.
        Span arg_span = args[i].span();
        invoke.named_args.push_back(NamedArgument{fields[i], std::move(args[i]), arg_span});
    }
    invoke.span = span;
    return invoke;
}

Expr Rewriter::rewrite_call(CallExpr call) {
    // The arguments are rewritten once, ahead of the choice below, so each of the ways out can
    // move them on as they are.
    for (Expr& arg : call.args) {
        arg = expression(std::move(arg));
    }
    if (!in_scope(call.name)) {
        // A declaration with field names is a structure, so the call builds one. A local of the
        // same spelling rules this out, since the check runs only when no open scope holds the
        // name.
        if (const Decl* decl = own_decl(call.name); decl && decl->field_names) {
            return construct(local_name(call.name), call.name, *decl->field_names,
                             std::move(call.args), call.span);
        }
    } else if (const Decl* decl = function_behind_local(call.name)) {
        call.name = decl->merged_name;
        return call;
    }
    call.name = local_name(call.name);
    return call;
}

// Turns `geo.area` into a plain identifier with the merged name, placed at the position of the
// whole member expression. If `geo` is no import, or the member was reported, it remains a member
// access and only the object is rewritten.
Expr Rewriter::rewrite_member(MemberExpr member) {
    // An import alias wins over a local of the same name: open scopes are not consulted.
    if (const auto* object = std::get_if<IdentExpr>(&member.object->node);
        object && imports_.contains(object->name)) {
        if (auto merged = imported_name(object->name, member.property, member.span)) {
            return IdentExpr{std::move(*merged), member.span};
        }
    }
    member.object = expression(std::move(*member.object));
    return member;
}

// With an import alias as object, `geo.area(r)` becomes a plain call of the merged name, or a
// construction if the member is a structure. Otherwise it stays a method call on the rewritten
// object. The arguments are rewritten inside each path, after the alias lookup, so they go through
// expression exactly once.
Expr Rewriter::rewrite_member_call(MemberCallExpr call) {
    if (const auto* object = std::get_if<IdentExpr>(&call.object->node);
        object && imports_.contains(object->name)) {
        if (auto merged = imported_name(object->name, call.property, call.span)) {
            for (Expr& arg : call.args) {
                arg = expression(std::move(arg));
            }
            // imported_name has already found this member and checked that it is public; the
            // declaration is fetched again only for its field names.
            const Decl* decl = imported_decl(object->name, call.property);
            if (decl && decl->field_names) {
                return construct(std::move(*merged),
                                 concat(object->name, ".", call.property),
                                 *decl->field_names, std::move(call.args), call.span);
            }
            return CallExpr{std::move(*merged), std::move(call.args), call.span};
        }
    }
    call.object = expression(std::move(*call.object));
    for (Expr& arg : call.args) {
        arg = expression(std::move(arg));
    }
    return call;
}

// Decides from the names as written, so it must be asked before the target is rewritten: a merged
// name would not be found in the tables. It reports nothing, and a target that is neither an
// identifier nor alias.member counts as no value.
bool Rewriter::denotes_value(const Expr& target) const {
    if (const auto* ident = std::get_if<IdentExpr>(&target.node)) {
        if (in_scope(ident->name)) {
            return true;
        }
        const Decl* decl = own_decl(ident->name);
        return decl && decl->is_value;
    }
    if (const auto* member = std::get_if<MemberExpr>(&target.node)) {
        const auto* object = std::get_if<IdentExpr>(&member->object->node);
        if (!object) {
            return false;
        }
        const Decl* decl = imported_decl(object->name, member->property);
        // A private member does not count as a value. The target then takes the type application
        // path in rewrite_generic_apply, where rewriting it reports the private access.
        return decl && decl->is_pub && decl->is_value;
    }
    return false;
}

// A local of the spelling of one of the module's private functions takes a call only when it
// holds something callable, which analysis decides from the merged name: the call goes on to the
// function otherwise.
const Decl* Rewriter::function_behind_local(std::string_view name) const {
    if (!in_scope(name)) return nullptr;
    const Decl* decl = own_decl(name);
    // Public functions, values and structures do not qualify. Neither does a function whose merged
    // name equals the written one, such as the root's private `user_main`, because there would be
    // nothing to change.
    if (decl && !decl->is_pub && !decl->is_value && !decl->field_names && decl->merged_name != name) return decl;
    return nullptr;
}

// Asks the same question as denotes_value for a bare name, here for the single argument between
// the brackets, which the parser delivered as a type.
bool Rewriter::names_a_value(std::string_view name) const {
    if (in_scope(name)) return true;
    const Decl* decl = own_decl(name);
    return decl && decl->is_value;
}

Expr Rewriter::rewrite_generic_apply(GenericApplyExpr apply) {
    // f[T] where a local spells one of the module's functions f and T names no value: a generic
    // call of the function's merged name, which the local takes only when it holds something
    // callable (as for a plain call).
    if (const auto* target = std::get_if<IdentExpr>(&apply.target->node)) {
        const auto* named = apply.args.size() == 1 ? std::get_if<NamedType>(&apply.args.front().node) : nullptr;
        const Decl* decl = in_scope(target->name) ? own_decl(target->name) : nullptr;
        // With a local `f` and a function `f` of the module, `f[T]` takes this path if `T` is a
        // type, while `f[i]` with a local `i` goes on to the index case below. Several arguments,
        // or one that is not a plain named type, cannot be an index and also stay here.
        if (decl && !decl->is_value && !decl->field_names && !(named && names_a_value(named->name))) {
            apply.target = Expr{IdentExpr{decl->merged_name, target->span}};
            for (TypeAnnotation& arg : apply.args) {
                arg = annotation(std::move(arg), apply.span);
            }
            return apply;
        }
    }
    if (apply.args.size() == 1 && denotes_value(*apply.target)) {
        if (const auto* named = std::get_if<NamedType>(&apply.args.front().node)) {
            // v[i] on a value is an index the parser could not tell from a type application.
            // The index sits one column after the target's position.
            constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
            // The column stops at the largest value instead of wrapping round to 0.
            Span index_span{apply.span.line, apply.span.col == kMax ? kMax : apply.span.col + 1};
            IndexExpr index;
            index.target = expression(std::move(*apply.target));
            // The type name is turned back into an identifier and rewritten as an expression, so
            // it follows the rules for locals and module declarations like any other index.
            index.index = expression(IdentExpr{named->name, index_span});
            index.span = apply.span;
            return index;
        }
    }
    // What remains is a real type application, or a value whose brackets hold something other than
    // one plain name; target and arguments are rewritten in place and the node keeps its kind.
    apply.target = expression(std::move(*apply.target));
    for (TypeAnnotation& arg : apply.args) {
        arg = annotation(std::move(arg), apply.span);
    }
    return apply;
}

// ---------------------------------------------------------------------------------------------
// Type annotations

TypeAnnotation Rewriter::annotation(TypeAnnotation ty, Span span) {
    // Annotations have no position of their own here, so the caller's span is handed down to each
    // nested type and used for its diagnostics.
    return std::visit(
        [this, span](auto&& t) -> TypeAnnotation {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, ListType> || std::is_same_v<T, SliceType> ||
                          std::is_same_v<T, MutSliceType> || std::is_same_v<T, ArrayType>) {
                t.element = annotation(std::move(*t.element), span);
            } else if constexpr (std::is_same_v<T, PointerType> ||
                                 std::is_same_v<T, ConstPointerType> ||
                                 std::is_same_v<T, BorrowType>) {
                t.pointee = annotation(std::move(*t.pointee), span);
            } else if constexpr (std::is_same_v<T, NamedType>) {
                t.name = resolve_type_name(t.name, span);
            } else if constexpr (std::is_same_v<T, GenericType>) {
                // Base and arguments are resolved separately, so in `geo.Box[T]` the base gets its
                // merged name while a type parameter `T` in an open scope stays as written.
                t.base = resolve_type_name(t.base, span);
                for (TypeAnnotation& arg : t.args) {
                    arg = annotation(std::move(arg), span);
                }
            } else if constexpr (std::is_same_v<T, FunctionType> || std::is_same_v<T, ClosureType>) {
                for (TypeAnnotation& param : t.params) {
                    param = annotation(std::move(param), span);
                }
                t.ret = annotation(std::move(*t.ret), span);
            }
            // Kinds without a branch above arrive here unchanged, so a new kind of type that
            // contains names or other types must be added to the chain.
            return std::move(t);
        },
        std::move(ty.node));
}

}  // namespace quarn_hir::project
