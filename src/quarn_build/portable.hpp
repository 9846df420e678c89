// The strict portable validator: decides whether a loaded project means the same thing on every
// target. A syntax walk first refuses every construct whose representation or behaviour is
// target-specific (legacy int, float and container types, usize, addresses, indexing, target
// namespaces, layout queries, C ABI, interrupt handlers, unexpanded comptime). A clean project is
// then analysed under ten fixed profile/layout pairs; the checked expressions must have no
// target-specific type and the public interface must be the same under all ten.
//
// Positions are merged positions (module n's lines moved up by n * 1,000,000), as the analysis
// reports them, so that the caller maps every finding back to its own module and line.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/executable/project.hpp"

namespace quarn_hir::portable {

// One analysis the portable contract runs.
struct ProfilePair {
    Profile profile = Profile::Hosted;
    TargetDataLayout layout;
};

inline constexpr TargetDataLayout kLayout4{4, 4, 4, 4};
inline constexpr TargetDataLayout kLayout8{8, 8, 8, 8};

// The ten pairs, in the order they are analysed.
inline constexpr std::array<ProfilePair, 10> kPortablePairs = {{
    {Profile::Hosted, kLayout4},
    {Profile::Hosted, kLayout8},
    {Profile::Vm, kLayout4},
    {Profile::Vm, kLayout8},
    {Profile::I686None, kLayout4},
    {Profile::I686User, kLayout4},
    {Profile::X86_64None, kLayout8},
    {Profile::X86_64User, kLayout8},
    {Profile::X86_64Linux, kLayout8},
    {Profile::X86_64Windows, kLayout8},
}};

// A passing project: how many pairs were analysed (always 10) and the fingerprint they agree on.
struct PortableReport {
    std::uint32_t profiles = 0;
    std::uint64_t fingerprint = 0;
    friend bool operator==(const PortableReport&, const PortableReport&) = default;
};

// The whole validation; a failure is the finished list (sorted, without repeats).
std::expected<PortableReport, Diagnostics> validate_portable_project(const executable::ProjectInput& project);

// The syntax walk: each appends its findings in walk order.
void validate_statements(const std::vector<quarn_ast::Stmt>& statements, Diagnostics& out);
void validate_expr(const quarn_ast::Expr& expr, Diagnostics& out);
void validate_type(const quarn_ast::TypeAnnotation& type, std::uint64_t line, std::uint64_t column, Diagnostics& out);

// "user", "native", "linux", "windows" or "__quarn_runtime" when the expression is that
// identifier or a chain of member accesses rooted at it; otherwise nothing.
std::optional<std::string_view> target_namespace(const quarn_ast::Expr& expr);

// Appends one diagnostic.
void push(Diagnostics& out, std::string_view code, std::string_view message, std::uint64_t line, std::uint64_t column);

// Sorts stably by line, column, code and message (bytes) and drops every diagnostic equal to its
// predecessor in all four.
void finish(Diagnostics& diagnostics);

// One analysis diagnostic of one pair as an E_PORTABLE_PROFILE finding at the same position.
Diagnostic profile_diagnostic(const ProfilePair& pair, const Diagnostic& diagnostic);

// The findings for every expression fact of a checked program whose type is target-specific.
void check_expression_types(const HirProgram& program, Diagnostics& out);

// The agreed fingerprint: the smallest of the set (0 when it is empty); two or more different
// fingerprints are E_PORTABLE_INTERFACE_DRIFT at 1:1.
std::expected<std::uint64_t, Diagnostic> agreed_fingerprint(const std::set<std::uint64_t>& fingerprints);

}  // namespace quarn_hir::portable
