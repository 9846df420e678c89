/*
 * Two stages feed one diagnostics list. First a recursive walk over statements, expressions and
 * type annotations appends a finding for each construct it refuses and goes on into most nested
 * parts, so one run reports many problems. If that list is empty, the project is analysed once per
 * profile/layout pair, and each run adds either its own errors or its interface fingerprint plus
 * findings on computed expression types. The list is then sorted and stripped of repeats before it
 * is returned; it must be empty for a report to come back.
 */
#include "quarn_build/portable.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <variant>

#include "quarn_hir/modules/shift.hpp"

namespace quarn_hir::portable {
namespace {

namespace ast = quarn_ast;

// Inherits from every lambda passed in and lifts their call operators into one overload set, so
// std::visit picks the handler by the type of the active alternative. Aggregate deduction works
// out Ts from the braces, so no deduction guide is written.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

void push_at(Diagnostics& out, std::string_view code, std::string_view message, const ast::Span& span) {
    push(out, code, message, span.line, span.col);
}

// Every type in the list is reported at the one position passed in. An enum payload with two usize
// members therefore gives two identical findings, which finish later reduces to one.
void validate_types(const std::vector<ast::TypeAnnotation>& types, std::uint64_t line, std::uint64_t column,
                    Diagnostics& out) {
    for (const auto& type : types) validate_type(type, line, column, out);
}

void validate_exprs(const std::vector<ast::Expr>& exprs, Diagnostics& out) {
    for (const auto& expr : exprs) validate_expr(expr, out);
}

// Has no catch-all lambda, unlike validate_type: a new statement alternative stops std::visit from
// compiling until a case is added here, even if that case is empty like the one for break.
void validate_statement(const ast::Stmt& statement, Diagnostics& out) {
    std::visit(
        Overloaded{
            [&](const ast::ComptimeStmt& s) {
                // Reports once and does not go inside the statement, since what counts for
                // portability is the code that the expansion leaves behind.
                push_at(out, "E_CTFE_UNEXPANDED", "comptime must expand before portable validation", s.span);
            },
            [&](const ast::LetStmt& s) {
                validate_type(s.ty, s.span.line, s.span.col, out);
                validate_expr(s.value, out);
            },
            [&](const ast::ConstStmt& s) {
                validate_type(s.ty, s.span.line, s.span.col, out);
                validate_expr(s.value, out);
            },
            [&](const ast::AssignStmt& s) { validate_expr(s.value, out); },
            [&](const ast::StoreStmt& s) {
                // The target of a store is a full expression, so an index or a dereference on the
                // left-hand side is reported just as it would be in the value.
                validate_expr(s.target, out);
                validate_expr(s.value, out);
            },
            [&](const ast::FnDefStmt& s) {
                // The two checks are independent: an interrupt function with the C convention gets
                // both findings, and its signature and body are still walked afterwards.
                if (s.interrupt) {
                    push_at(out, "E_PORTABLE_INTERRUPT", "interrupt functions are target execution contracts", s.span);
                }
                if (s.call_convention == ast::CallConvention::C) {
                    push_at(out, "E_PORTABLE_C_ABI", "extern C functions are target ABI contracts", s.span);
                }
                // Parameters are reported at their own position, while the return type falls back
                // to that of the whole function.
                for (const auto& param : s.params) validate_type(param.ty, param.span.line, param.span.col, out);
                validate_type(s.ret_ty, s.span.line, s.span.col, out);
                validate_statements(s.body, out);
            },
            [&](const ast::ReturnStmt& s) {
                if (s.value) validate_expr(*s.value, out);
            },
            [&](const ast::IfStmt& s) {
                validate_expr(s.cond, out);
                validate_statements(s.then_body, out);
                if (s.else_body) validate_statements(*s.else_body, out);
            },
            [&](const ast::WhileStmt& s) {
                validate_expr(s.cond, out);
                validate_statements(s.body, out);
            },
            [&](const ast::ForStmt& s) {
                validate_expr(s.iterable, out);
                validate_statements(s.body, out);
            },
            [&](const ast::DeferStmt& s) { validate_statements(s.body, out); },
            [&](const ast::MatchStmt& s) {
                validate_expr(s.value, out);
                for (const auto& arm : s.arms) validate_statements(arm.body, out);
            },
            [&](const ast::StructDefStmt& s) {
                // repr(C) and repr(C, packed) both promise the C layout.
                if (s.repr != ast::Repr::Quarn) {
                    push_at(out, "E_PORTABLE_C_ABI", "repr(C) is a target ABI layout contract", s.span);
                }
                for (const auto& field : s.fields) validate_type(field.ty, field.span.line, field.span.col, out);
            },
            [&](const ast::EnumDefStmt& s) {
                // Payload types are placed at the enum's span, so equal findings from different
                // variants also end up as one.
                for (const auto& variant : s.variants) validate_types(variant.payload, s.span.line, s.span.col, out);
            },
            [&](const ast::StaticStmt& s) {
                validate_type(s.ty, s.span.line, s.span.col, out);
                if (s.value) validate_expr(*s.value, out);
            },
            [&](const ast::ExprStmt& s) { validate_expr(s.expr, out); },
            [](const ast::ImportStmt&) {},
            [](const ast::BreakStmt&) {},
            [](const ast::ContinueStmt&) {},
        },
        statement.node);
}

// Compared with the root identifier of a member chain by target_namespace, which returns views of
// these literals.
constexpr std::string_view kTargetNamespaces[] = {"user", "native", "linux", "windows", "__quarn_runtime"};
constexpr std::string_view kTargetObservations[] = {"size_of", "align_of", "task_address", "interrupt_address"};

// N is deduced from the array, so a name added to a table is picked up without further change. The
// whole name must match, case included.
template <std::size_t N>
bool one_of(std::string_view name, const std::string_view (&names)[N]) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

void push(Diagnostics& out, std::string_view code, std::string_view message, std::uint64_t line, std::uint64_t column) {
    out.push_back(quarn_hir::make_diagnostic(code, ast::Span{line, column}, std::string(message)));
}

// Shared entry for module bodies, function bodies, branches and loops. The walk is mutually
// recursive: statements lead to expressions, and a closure expression leads back here through its
// body, so stack depth follows the nesting of the source.
void validate_statements(const std::vector<ast::Stmt>& statements, Diagnostics& out) {
    for (const auto& statement : statements) validate_statement(statement, out);
}

void validate_expr(const ast::Expr& expr, Diagnostics& out) {
    // Used for the findings on this node and for types written inside it, such as a cast target or
    // generic arguments; nested expressions use their own span.
    const ast::Span span = expr.span();
    std::visit(
        Overloaded{
            [&](const ast::FloatLitExpr&) {
                push_at(out, "E_PORTABLE_LEGACY_FLOAT", "float literals currently use the legacy float representation",
                        span);
            },
            [&](const ast::StrLitExpr&) {
                push_at(out, "E_PORTABLE_LEGACY_REPRESENTATION",
                        "string/bytes literals are outside the strict portable representation set", span);
            },
            [&](const ast::BytesLitExpr&) {
                push_at(out, "E_PORTABLE_LEGACY_REPRESENTATION",
                        "string/bytes literals are outside the strict portable representation set", span);
            },
            // The parts of an f-string are not visited.
            [&](const ast::FStrExpr&) {
                push_at(out, "E_PORTABLE_LEGACY_REPRESENTATION",
                        "string/bytes literals are outside the strict portable representation set", span);
            },
            [&](const ast::NullLitExpr&) {
                push_at(out, "E_PORTABLE_ADDRESS_REPRESENTATION",
                        "null is meaningful only for address-bearing representations", span);
            },
            [&](const ast::UnaryExpr& e) {
                // Other unary operators add nothing themselves, but the operand is visited in each
                // case. Taking the address of a[i] thus gives an address finding for the outer
                // node and an index finding for the inner one.
                if (e.op == ast::UnaryOp::AddressOf || e.op == ast::UnaryOp::Deref) {
                    push_at(out, "E_PORTABLE_ADDRESS_OPERATION",
                            "address-of and dereference are outside strict portable code", span);
                }
                validate_expr(*e.expr, out);
            },
            [&](const ast::BorrowExpr& e) {
                push_at(out, "E_PORTABLE_ADDRESS_OPERATION", "borrowing is outside the first strict portable contract",
                        span);
                validate_expr(*e.expr, out);
            },
            [&](const ast::IndexExpr& e) {
                push_at(out, "E_PORTABLE_INDEX_SEMANTICS",
                        "indexing is excluded until every backend enforces one bounds contract", span);
                validate_expr(*e.target, out);
                validate_expr(*e.index, out);
            },
            [&](const ast::MemberExpr& e) {
                // Tested at each level of a chain. For native.a.b the outer node finds the root
                // native, and the visit to its object native.a finds it again; if both nodes have
                // the same span, finish keeps one. The bare identifier native, with no member
                // access, is not reported.
                if (target_namespace(*e.object)) {
                    push_at(out, "E_PORTABLE_TARGET_CAPABILITY",
                            "target/host namespaces are outside strict portable code", span);
                }
                validate_expr(*e.object, out);
            },
            [&](const ast::MemberCallExpr& e) {
                if (target_namespace(*e.object)) {
                    push_at(out, "E_PORTABLE_TARGET_CAPABILITY",
                            "target/host namespaces are outside strict portable code", span);
                }
                validate_expr(*e.object, out);
                validate_exprs(e.args, out);
            },
            [&](const ast::CallExpr& e) {
                // The decision rests on the called name alone, before any name resolution, so a
                // project function called size_of is refused as well.
                if (one_of(e.name, kTargetObservations)) {
                    push_at(out, "E_PORTABLE_TARGET_OBSERVATION",
                            "target layout/address observation is outside strict portable code", span);
                }
                validate_exprs(e.args, out);
            },
            [&](const ast::GenericApplyExpr& e) {
                validate_expr(*e.target, out);
                validate_types(e.args, span.line, span.col, out);
            },
            [&](const ast::InvokeExpr& e) {
                // The callee may itself be any expression, for instance a closure or a generic
                // application, so it is walked before the positional and the named arguments.
                validate_expr(*e.callee, out);
                validate_exprs(e.args, out);
                for (const auto& named : e.named_args) validate_expr(named.value, out);
            },
            [&](const ast::CastExpr& e) {
                validate_expr(*e.expr, out);
                validate_type(e.ty, span.line, span.col, out);
            },
            [&](const ast::BitcastExpr& e) {
                validate_expr(*e.expr, out);
                validate_type(e.ty, span.line, span.col, out);
            },
            [&](const ast::ClosureExpr& e) {
                // A closure is treated like a function definition: parameter types at their own
                // positions, the return type at the closure's, then the body through
                // validate_statements.
                for (const auto& param : e.params) validate_type(param.ty, param.span.line, param.span.col, out);
                validate_type(e.ret_ty, span.line, span.col, out);
                validate_statements(e.body, out);
            },
            [&](const ast::ListExpr& e) { validate_exprs(e.elements, out); },
            [&](const ast::BinaryExpr& e) {
                validate_expr(*e.left, out);
                validate_expr(*e.right, out);
            },
            [&](const ast::TryExpr& e) { validate_expr(*e.expr, out); },
            [&](const ast::DropExpr& e) { validate_expr(*e.expr, out); },
            [](const ast::UnitLitExpr&) {},
            [](const ast::IntLitExpr&) {},
            [](const ast::BoolLitExpr&) {},
            [](const ast::IdentExpr&) {},
        },
        expr.node);
}

// The line and column are handed down unchanged through the recursion, so a usize nested in an
// array or a generic argument is reported at the position given for the outermost annotation.
void validate_type(const ast::TypeAnnotation& type, std::uint64_t line, std::uint64_t column, Diagnostics& out) {
    auto report = [&](std::string_view code, std::string_view message) { push(out, code, message, line, column); };
    constexpr std::string_view kLegacyRepresentation =
        "legacy container/string representation is outside strict portable code";
    constexpr std::string_view kAddressRepresentation = "address-bearing representation is outside strict portable code";
    // The generic lambda at the end takes each alternative that has no lambda of its own, because
    // overload resolution prefers an exact non-template match. A new annotation type is therefore
    // accepted as portable without a compile error; one that depends on the target needs its own
    // case here.
    std::visit(
        Overloaded{
            [&](const ast::IntType&) { report("E_PORTABLE_LEGACY_INT", "legacy int is outside strict portable code"); },
            [&](const ast::UsizeType&) { report("E_PORTABLE_TARGET_WIDTH", "usize is target-width-dependent"); },
            [&](const ast::FloatType&) {
                report("E_PORTABLE_LEGACY_FLOAT", "legacy float is outside strict portable code");
            },
            [&](const ast::StrType&) { report("E_PORTABLE_LEGACY_REPRESENTATION", kLegacyRepresentation); },
            [&](const ast::BytesType&) { report("E_PORTABLE_LEGACY_REPRESENTATION", kLegacyRepresentation); },
            [&](const ast::BufferType&) { report("E_PORTABLE_LEGACY_REPRESENTATION", kLegacyRepresentation); },
            [&](const ast::ListType&) { report("E_PORTABLE_LEGACY_REPRESENTATION", kLegacyRepresentation); },
            // The element types of address-bearing annotations are not visited.
            [&](const ast::PointerType&) { report("E_PORTABLE_ADDRESS_REPRESENTATION", kAddressRepresentation); },
            [&](const ast::ConstPointerType&) { report("E_PORTABLE_ADDRESS_REPRESENTATION", kAddressRepresentation); },
            [&](const ast::SliceType&) { report("E_PORTABLE_ADDRESS_REPRESENTATION", kAddressRepresentation); },
            [&](const ast::MutSliceType&) { report("E_PORTABLE_ADDRESS_REPRESENTATION", kAddressRepresentation); },
            [&](const ast::BorrowType&) { report("E_PORTABLE_ADDRESS_REPRESENTATION", kAddressRepresentation); },
            [&](const ast::StringViewType&) { report("E_PORTABLE_ADDRESS_REPRESENTATION", kAddressRepresentation); },
            [&](const ast::ArrayType& t) { validate_type(*t.element, line, column, out); },
            [&](const ast::GenericType& t) { validate_types(t.args, line, column, out); },
            [&](const ast::FunctionType& t) {
                // The convention is only one part of the check: parameter and return types are
                // walked too, so a C function type taking usize gives two findings.
                if (t.convention == ast::CallConvention::C) {
                    report("E_PORTABLE_C_ABI", "extern C function types are target ABI contracts");
                }
                validate_types(t.params, line, column, out);
                validate_type(*t.ret, line, column, out);
            },
            [&](const ast::ClosureType& t) {
                validate_types(t.params, line, column, out);
                validate_type(*t.ret, line, column, out);
            },
            [](const auto&) {},  // unit, fixed-width integers, f32, f64, bool, named, inferred
        },
        type.node);
}

std::optional<std::string_view> target_namespace(const ast::Expr& expr) {
    const ast::Expr* at = &expr;
    // Member chains are followed to the identifier at their root (iteratively: chains can be long).
    while (const auto* member = std::get_if<ast::MemberExpr>(&at->node)) at = &*member->object;
    // A chain rooted at something else, such as the result of a call, gives nothing, and so does
    // x.native, because only the root is compared and not the member names.
    if (const auto* ident = std::get_if<ast::IdentExpr>(&at->node)) {
        for (const std::string_view name : kTargetNamespaces) {
            // Returns the view from the static table and not one of the identifier's text, so the
            // result stays valid after the syntax tree is gone.
            if (ident->name == name) return name;
        }
    }
    return std::nullopt;
}

void finish(Diagnostics& diagnostics) {
    // std::tie builds a tuple of references, so comparing two diagnostics copies no strings.
    // Ordering and equality use the same key, which places equal entries side by side.
    auto key = [](const Diagnostic& d) { return std::tie(d.span.line, d.span.col, d.code, d.message); };
    std::stable_sort(diagnostics.begin(), diagnostics.end(),
                     [&](const Diagnostic& a, const Diagnostic& b) { return key(a) < key(b); });
    // std::unique compares neighbours only and so relies on the sort above. A usize expression
    // found under all ten pairs arrives as ten equal entries and leaves as one.
    diagnostics.erase(std::unique(diagnostics.begin(), diagnostics.end(),
                                  [&](const Diagnostic& a, const Diagnostic& b) { return key(a) == key(b); }),
                      diagnostics.end());
}

// The original code moves into the message text, since the finding's own code becomes
// E_PORTABLE_PROFILE. Naming the profile and layout in the text keeps the same error under two
// different pairs from being merged by finish, provided their printed forms differ.
Diagnostic profile_diagnostic(const ProfilePair& pair, const Diagnostic& diagnostic) {
    std::string message = "strict portable source is rejected by ";
    append_debug(message, pair.profile);
    message += '/';
    append_debug(message, pair.layout);
    message += ": " + diagnostic.code + ": " + diagnostic.message;
    // Diagnostic takes the message first and the code second, the reverse of the argument order of
    // make_diagnostic.
    return Diagnostic{std::move(message), "E_PORTABLE_PROFILE", diagnostic.span};
}

// Works on the types the analysis computed, so it also reaches expressions whose type was never
// written down and which the syntax walk could not judge. Only the outermost kind of each type is
// looked at.
void check_expression_types(const HirProgram& program, Diagnostics& out) {
    using Kind = CanonicalType::Kind;
    for (const auto& fact : program.expressions) {
        // An id outside the type table is a broken invariant of the analysis (std::out_of_range).
        const CanonicalType& type = program.type(fact.ty);
        switch (type.kind()) {
            case Kind::Integer: {
                // The pointer from get_if can be dereferenced without a test because this case is
                // entered only for Kind::Integer. Fixed-width integers match neither branch below
                // and pass.
                const IntegerType kind = type.get_if<CanonicalType::Integer>()->kind;
                if (kind == IntegerType::Usize) {
                    push_at(out, "E_PORTABLE_TARGET_WIDTH", "usize is target-width-dependent in strict portable code",
                            fact.span);
                } else if (kind == IntegerType::LegacyInt) {
                    push_at(out, "E_PORTABLE_LEGACY_INT", "legacy int is not admitted by the strict portable contract",
                            fact.span);
                }
                break;
            }
            case Kind::Float:
                push_at(out, "E_PORTABLE_LEGACY_FLOAT", "legacy float is not admitted by the strict portable contract",
                        fact.span);
                break;
            case Kind::LegacyStr:
            case Kind::LegacyBytes:
            case Kind::LegacyBuffer:
            case Kind::LegacyList:
                push_at(out, "E_PORTABLE_LEGACY_REPRESENTATION",
                        "legacy container/string representation is not portable across Quarn backends", fact.span);
                break;
            case Kind::Pointer:
            case Kind::Borrow:
            case Kind::Slice:
            case Kind::StringView:
                push_at(out, "E_PORTABLE_ADDRESS_REPRESENTATION",
                        "address-bearing representation is outside strict portable code", fact.span);
                break;
            default:
                break;
        }
    }
}

// Being a set, the input holds equal fingerprints once: ten runs that all yield 7 leave one
// element and return 7, while runs yielding 7 and 9 leave two and give the error. The error sits
// at 1:1 because it belongs to no single statement.
std::expected<std::uint64_t, Diagnostic> agreed_fingerprint(const std::set<std::uint64_t>& fingerprints) {
    if (fingerprints.size() >= 2) {
        return std::unexpected(Diagnostic{"public interface fingerprint changes across strict portable targets",
                                          "E_PORTABLE_INTERFACE_DRIFT", ast::Span{1, 1}});
    }
    return fingerprints.empty() ? 0 : *fingerprints.begin();
}

std::expected<PortableReport, Diagnostics> validate_portable_project(const executable::ProjectInput& project) {
    Diagnostics found;
    // The syntax walk, module by module; a module's own lines are moved to the merged positions
    // that the analyses report, so that all findings share one coordinate system.
    for (const auto& module : project.modules) {
        Diagnostics local;
        validate_statements(module.statements, local);
        for (auto& diagnostic : local) diagnostic.span.line += quarn_hir::project::module_line_offset(module.id);
        found.insert(found.end(), local.begin(), local.end());
    }
    // Checked after the loop, so findings from every module are returned together. The analyses
    // run only on a project that passed the walk, which keeps the two kinds of finding from
    // appearing in one result.
    if (!found.empty()) {
        finish(found);
        return std::unexpected(std::move(found));
    }

    // Ten analyses; a failing one does not stop the others.
    std::set<std::uint64_t> fingerprints;
    for (const ProfilePair& pair : kPortablePairs) {
        const auto analysed = executable::analyze_project(project, pair.profile, pair.layout);
        if (!analysed) {
            // A pair that fails contributes no fingerprint, so the drift check compares only the
            // pairs whose analysis succeeded. Its findings still make the whole validation fail.
            for (const auto& diagnostic : analysed.error()) found.push_back(profile_diagnostic(pair, diagnostic));
            continue;
        }
        // Refers into analysed, which lives for one iteration; nothing taken from the program may
        // be kept by reference beyond it.
        const HirProgram& program = analysed->program.program;
        fingerprints.insert(interface_fingerprint(program));
        check_expression_types(program, found);
    }
    const auto fingerprint = agreed_fingerprint(fingerprints);
    // Drift joins the other findings instead of returning at once, so the caller sees it together
    // with any profile or type errors.
    if (!fingerprint) found.push_back(fingerprint.error());
    if (!found.empty()) {
        finish(found);
        return std::unexpected(std::move(found));
    }
    // Reading the fingerprint is valid here because its error case has put an entry in found and
    // so has already returned above.
    return PortableReport{static_cast<std::uint32_t>(kPortablePairs.size()), *fingerprint};
}

}  // namespace quarn_hir::portable
