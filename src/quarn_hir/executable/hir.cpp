/*
 * Gives each variant tag of the executable tree its printed name, copies lists of nodes, and
 * answers two questions about an expression from its shape alone. The names come from tables
 * indexed by tag number, so the tables have to follow the order of the `Tag` enumerations. The two
 * predicates switch on the tag and answer false for kinds they do not list; one looks only at the
 * outermost node, the other recurses into operands, place bases and indexes.
 */
#include "quarn_hir/executable/hir.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace quarn_hir::executable {

namespace {

template <std::size_t N, class Tag>
std::string_view name_in(const std::array<std::string_view, N>& names, Tag value) {
    const auto index = static_cast<std::size_t>(value);
    // A variant left valueless by an exception has index `variant_npos`, which the 8-bit `Tag`
    // narrows to 255; that is past the end of each table and throws here.
    if (index >= N) throw std::out_of_range("variant number outside its enumeration");
    return names[index];
}

// Position is the tag number: `Call` is 18, so it must stay the nineteenth entry. A missing entry
// at the end still compiles and leaves an empty name.
constexpr std::array<std::string_view, 32> kExprNames = {
    "Unit",     "Int",          "Layout",    "Length",    "Float",       "Bool",
    "String",   "Bytes",        "Null",      "Local",     "Global",      "Constant",
    "Function", "List",         "Binary",    "Unary",     "Cast",        "Bitcast",
    "Call",     "CallIndirect", "Intrinsic", "HostCall",  "Format",      "InterruptAddress",
    "TaskAddress", "StructInit", "Variant",  "Read",      "Borrow",      "Try",
    "Drop",     "Closure",
};
constexpr std::array<std::string_view, 12> kStatementNames = {
    "Let", "Assign", "Expr", "Return", "If", "While", "For", "Match", "Defer", "Break", "Continue", "RunDeferred",
};
constexpr std::array<std::string_view, 3> kPlaceBaseNames = {"Local", "Global", "Expr"};
constexpr std::array<std::string_view, 3> kProjectionNames = {"Field", "EnumPayload", "Index"};
constexpr std::array<std::string_view, 2> kFormatPartNames = {"Literal", "Expr"};

}  // namespace

std::string_view name(HirExprKind::Tag value) { return name_in(kExprNames, value); }
std::string_view name(HirStatement::Tag value) { return name_in(kStatementNames, value); }
std::string_view name(HirPlaceBase::Tag value) { return name_in(kPlaceBaseNames, value); }
std::string_view name(HirProjection::Tag value) { return name_in(kProjectionNames, value); }
std::string_view name(HirFormatPart::Tag value) { return name_in(kFormatPartNames, value); }

std::vector<HirExpr> HirExpr::to_vec(const std::vector<HirExpr>& expressions) {
    return expressions;
}

std::vector<HirProjection> HirProjection::to_vec(const std::vector<HirProjection>& projections) {
    return projections;
}

std::vector<HirStatement> HirStatement::to_vec(const std::vector<HirStatement>& statements) {
    return statements;
}

// Only the outermost kind counts: a `Read` whose index is a call still answers false.
bool makes_value(const HirExpr& e) {
    switch (e.tag()) {
        case HirExprKind::Tag::Call:
        case HirExprKind::Tag::CallIndirect:
        case HirExprKind::Tag::StructInit:
        case HirExprKind::Tag::Variant:
        case HirExprKind::Tag::Try: return true;
        default: return false;
    }
}

bool is_repeatable(const HirExpr& e) {
    switch (e.tag()) {
        case HirExprKind::Tag::Int:
        case HirExprKind::Tag::Bool:
        case HirExprKind::Tag::Local: return true;
        case HirExprKind::Tag::Binary: {
            // Never null, since the tag is the index of the alternative held.
            const auto* binary = e.kind.get_if<HirExprKind::Binary>();
            return is_repeatable(*binary->lhs) && is_repeatable(*binary->rhs);
        }
        case HirExprKind::Tag::Read: {
            const HirPlace& place = e.kind.get_if<HirExprKind::Read>()->place;
            // A base expression is evaluated again with the place, so a dereferenced call result
            // would repeat the call. Local and global bases have nothing to evaluate.
            if (const auto* base = place.base.get_if<HirPlaceBase::Expr>(); base != nullptr && !is_repeatable(*base->expr)) {
                return false;
            }
            return std::ranges::all_of(place.projections, [](const HirProjection& step) {
                // Field and payload steps hold no expression and pass: `xs[i + 1].f` is
                // repeatable, `xs[next()].f` is not.
                const auto* index = step.get_if<HirProjection::Index>();
                return index == nullptr || is_repeatable(*index->index);
            });
        }
        // The cautious answer, also given for a `Cast` or `Unary` over a repeatable operand.
        default: return false;
    }
}

}  // namespace quarn_hir::executable
