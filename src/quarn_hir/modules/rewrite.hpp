// Name rewriting of one module's statements into the merged program's names.
//
// References to the module's own top-level declarations get their merged names, alias.member
// references to other modules get the merged names of what they denote, host-module aliases
// get their host alias names, structure construction written as a call becomes a call with
// named arguments, and an index the parser read as a type application (v[i]) becomes an index.
// Local names (parameters, loop variables, match bindings, nested lets) shadow module names and
// are never rewritten.
//
// Lookup order of a plain name: the open scopes from the innermost, then the host aliases, then
// the module's own declaration table; anything else passes through unchanged. A declaration's
// type parameters are in scope over its signature and body, so a type parameter spelled like
// one of the module's types means the parameter.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/module_id.hpp"

namespace quarn_hir::project {

// The name an interpolation of a formatted string reads: the text between the braces without
// the spaces and tabs around it, when that is an identifier; nothing for any other text.
std::optional<std::string_view> interpolated_name(std::string_view text);

// One program-wide top-level declaration of a module.
struct Decl {
    std::string merged_name;
    std::string declared_name;
    // Present only for a structure: its field names in declaration order.
    std::optional<std::vector<std::string>> field_names;
    bool is_pub = false;
    // A let, const or static (as opposed to a function or a type).
    bool is_value = false;
};

// Declared name -> declaration, one table per module.
using DeclTable = std::map<std::string, Decl, std::less<>>;

class Rewriter {
public:
    // `tables` is indexed by ModuleId and must outlive the Rewriter. The module's id and every
    // import target must name a table; anything else is a broken caller guarantee
    // (std::logic_error).
    Rewriter(const std::vector<DeclTable>& tables, std::map<std::string, ModuleId, std::less<>> imports,
             std::map<std::string, std::string, std::less<>> host_aliases, ModuleId module,
             ModuleId root);

    // `top_level` is true only for a module's own top-level statements.
    quarn_ast::Stmt statement(quarn_ast::Stmt stmt, bool top_level);
    quarn_ast::Expr expression(quarn_ast::Expr expr);
    // `span` only positions diagnostics (annotations carry none).
    quarn_ast::TypeAnnotation annotation(quarn_ast::TypeAnnotation ty, quarn_ast::Span span);
    // A nested body in a fresh empty scope.
    std::vector<quarn_ast::Stmt> block(std::vector<quarn_ast::Stmt> body);
    quarn_ast::MatchArm match_arm(quarn_ast::MatchArm arm);
    // Rewrites the parameters' types; names stay.
    std::vector<quarn_ast::Param> params(std::vector<quarn_ast::Param> params);

    std::string local_name(std::string_view name) const;
    // The merged name of `member` of the module imported as `alias`; absent (silently) when
    // `alias` is no import, absent with a diagnostic when the member is private or missing.
    std::optional<std::string> imported_name(std::string_view alias, std::string_view member,
                                             quarn_ast::Span span);
    // A type name, possibly written alias.Type.
    std::string resolve_type_name(std::string_view name, quarn_ast::Span span);

    const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
    std::vector<Diagnostic> take_diagnostics() { return std::move(diagnostics_); }

private:
    bool in_scope(std::string_view name) const;
    const DeclTable& own_table() const { return (*tables_)[module_]; }
    const Decl* own_decl(std::string_view name) const;
    const Decl* imported_decl(std::string_view alias, std::string_view member) const;
    bool denotes_value(const quarn_ast::Expr& target) const;
    // The module's private function a local in scope spells, or null.
    const Decl* function_behind_local(std::string_view name) const;
    // Whether a plain name is a local or one of the module's values.
    bool names_a_value(std::string_view name) const;
    std::vector<quarn_ast::Stmt> body_in_scope(std::vector<quarn_ast::Stmt> body,
                                               std::set<std::string, std::less<>> names);
    quarn_ast::Expr construct(std::string callee, std::string_view written_name,
                              const std::vector<std::string>& fields,
                              std::vector<quarn_ast::Expr> args, quarn_ast::Span span);
    quarn_ast::Expr rewrite_call(quarn_ast::CallExpr call);
    quarn_ast::Expr rewrite_member(quarn_ast::MemberExpr member);
    quarn_ast::Expr rewrite_member_call(quarn_ast::MemberCallExpr call);
    quarn_ast::Expr rewrite_generic_apply(quarn_ast::GenericApplyExpr apply);
    void report(std::string_view code, quarn_ast::Span span, std::string message);

    std::vector<std::set<std::string, std::less<>>> scopes_;
    std::vector<Diagnostic> diagnostics_;
    const std::vector<DeclTable>* tables_;
    std::map<std::string, ModuleId, std::less<>> imports_;
    std::map<std::string, std::string, std::less<>> host_aliases_;
    ModuleId module_;
    ModuleId root_;
};

}  // namespace quarn_hir::project
