/*
 * Turns generic executable HIR into a program of concrete functions. A worklist of keys (function
 * symbol plus type arguments) starts from the roots; for each key the function is copied, its
 * types are substituted, the mutable borrows its drop glue needs are interned, its layouts and
 * drop glue are filled in, and the calls found in the finished body queue further keys. All
 * instances share one growing type table, held by the substituter, and type ids stay valid as it
 * grows. The order inside an instance matters: interning must be over before a view of the table
 * is taken, and calls are collected last because drop glue adds some.
 */
#include "quarn_hir/executable/monomorph.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/analysis/limits.hpp"
#include "quarn_hir/executable/deferred.hpp"
#include "quarn_hir/executable/open_types.hpp"
#include "quarn_hir/executable/walk.hpp"
#include "support/text.hpp"

namespace quarn_hir::executable {

namespace {

using quarn_ast::Span;
using CT = CanonicalType;
using Tag = HirExprKind::Tag;

// Position of diagnostics that concern no source place, such as a full type table, an unknown
// symbol or a profile mismatch.
constexpr Span kNoPosition{1, 1};

// Leaves the enclosing function with the error of a failed step; a success value is discarded. The
// do/while wrapper makes it one statement, so it can stand as the body of an unbraced `for` or
// `if`, as it does below.
#define MONO_TRY(expression)                                            \
    do {                                                                \
        if (auto mono_try_result = (expression); !mono_try_result) {    \
            return std::unexpected(std::move(mono_try_result.error())); \
        }                                                               \
    } while (false)

// Returns the bare std::unexpected rather than a result, so the same helper serves functions whose
// success types differ: it converts to whichever expected the caller returns.
std::unexpected<Diagnostic> failure(std::string_view code, Span span, std::string message) {
    return std::unexpected(make_diagnostic(code, span, std::move(message)));
}

std::unexpected<Diagnostic> nesting_failure(Span span) {
    return failure("E_HIR_INSTANTIATION_LIMIT", span,
                   quarn_support::concat("instantiated type nests deeper than ", std::to_string(kMaxTypeNesting),
                                         " levels"));
}

// Has no span parameter because the table belongs to the whole program: the instance that passes
// the limit need not be the one that filled it.
std::unexpected<Diagnostic> table_failure() {
    return failure("E_HIR_INSTANTIATION_LIMIT", kNoPosition,
                   quarn_support::concat("monomorphisation needs more than ", std::to_string(kMaxConcreteTypes),
                                         " types"));
}

// Calls `visit` with each type an entry is built from, in order.
template <class Visit>
void for_each_part(const CT& type, Visit&& visit) {
    // A kind without a branch here counts as a leaf. The open flags and depths are computed
    // through this function, so a new kind of type with inner types needs a branch here as well as
    // a case in substitute_at; without it the type would be taken for closed and returned
    // unsubstituted.
    if (const auto* list = type.get_if<CT::LegacyList>()) {
        visit(list->element);
    } else if (const auto* pointer = type.get_if<CT::Pointer>()) {
        visit(pointer->pointee);
    } else if (const auto* borrow = type.get_if<CT::Borrow>()) {
        visit(borrow->pointee);
    } else if (const auto* slice = type.get_if<CT::Slice>()) {
        visit(slice->element);
    } else if (const auto* array = type.get_if<CT::Array>()) {
        visit(array->element);
    } else if (const auto* structure = type.get_if<CT::Struct>()) {
        for (TypeId arg : structure->args) visit(arg);
    } else if (const auto* enumeration = type.get_if<CT::Enum>()) {
        for (TypeId arg : enumeration->args) visit(arg);
    } else if (const auto* function = type.get_if<CT::Function>()) {
        for (TypeId param : function->params) visit(param);
        visit(function->result);
    } else if (const auto* closure = type.get_if<CT::ClosureShape>()) {
        for (TypeId param : closure->params) visit(param);
        visit(closure->result);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TypeSubstituter

TypeSubstituter::TypeSubstituter(std::vector<CanonicalType> types) : interner_(std::move(types)) {
    // Open flags and nesting of the starting table. Entries normally refer only to earlier ones;
    // a table that refers forwards (or in a circle) is still answered: an entry met again on the
    // walk's own path adds nothing, and a walk deeper than any real table counts as open.
    const std::size_t count = interner_.size();
    // Both vectors run parallel to the type table and are indexed by TypeId value. Whatever
    // appends an entry to the table must append to both, which intern does through note_entry.
    open_.assign(count, false);
    depth_.assign(count, 0);
    enum : std::uint8_t { Unknown, Entered, Known };
    std::vector<std::uint8_t> state(count, Unknown);
    // Caps the recursion, so a malformed table with a very long forward chain ends in an answer
    // instead of using up the stack.
    constexpr std::size_t kWalkBound = 4 * kMaxTypeNesting;
    auto walk = [&](auto& self, std::uint32_t id, std::size_t level) -> void {
        if (id >= count) throw std::out_of_range("type id outside the type table");
        if (state[id] != Unknown) return;
        const CT& type = interner_.at(TypeId{id});
        if (level > kWalkBound) {
            open_[id] = true;
            // One more than the limit, so a new entry built on top of this one fails the depth
            // check in substitute_at.
            depth_[id] = static_cast<std::uint32_t>(kMaxTypeNesting + 1);
            state[id] = Known;
            return;
        }
        // Set before the parts are visited: this is what ends the recursion when a part leads back
        // to this entry.
        state[id] = Entered;
        bool open = type.is<CT::GenericParam>();
        std::uint32_t depth = 0;
        for_each_part(type, [&](TypeId part) {
            self(self, part.value, level + 1);
            // A part still marked Entered has no final flag or depth yet, so reading them would
            // use the initial false and 0 as if they were answers.
            if (state[part.value] != Known) return;  // on the current path
            open = open || open_[part.value];
            depth = std::max(depth, depth_[part.value]);
        });
        open_[id] = open;
        // A leaf has depth 1 and each level around it adds one: a pointer to a leaf has 2, and an
        // array of such pointers has 3. For several parts the deepest one counts.
        depth_[id] = depth + 1;
        state[id] = Known;
    };
    // Ascending order means that in a table whose entries refer backwards the parts are already
    // Known, so the recursion goes one step deep and returns.
    for (std::uint32_t id = 0; id < count; ++id) walk(walk, id, 0);
}

// Computes the flag and depth of the entry just appended from those of its parts, without walking
// any deeper. It pushes at the end of both vectors, so it must run exactly once per new entry,
// directly after the entry is added and before the next one.
void TypeSubstituter::note_entry(TypeId id) {
    const CT& type = interner_.at(id);
    bool open = type.is<CT::GenericParam>();
    std::uint32_t depth = 0;
    for_each_part(type, [&](TypeId part) {
        if (part.value >= open_.size()) throw std::out_of_range("type id outside the type table");
        open = open || open_[part.value];
        depth = std::max(depth, depth_[part.value]);
    });
    open_.push_back(open);
    depth_.push_back(depth + 1);
}

// A changed table size is the sign that the type was new; an equal type already present gives back
// its id and leaves the flags alone. New types must come through here and not straight through the
// interner, or the flag vectors would fall out of step with the table.
TypeId TypeSubstituter::intern(CanonicalType type) {
    const std::size_t before = interner_.size();
    const TypeId id = interner_.intern(std::move(type));
    if (interner_.size() != before) note_entry(id);
    return id;
}

bool TypeSubstituter::is_open(TypeId type) const {
    if (type.value >= open_.size()) throw std::out_of_range("type id outside the type table");
    return open_[type.value];
}

// Ends the useful life of the substituter: flags and memo describe ids of the table being moved
// out, so they are dropped with it. Afterwards is_open throws for any id.
std::vector<CanonicalType> TypeSubstituter::take_types() {
    open_.clear();
    depth_.clear();
    memo_.clear();
    memo_touched_.clear();
    memo_bindings_.reset();
    return interner_.take_types();
}

// The memo holds results for one set of bindings at a time, and null bindings are a set of their
// own. The comparison is by value, not by address: two instances may place their bindings at the
// same address with different arguments, and stale results would then be taken for current ones.
void TypeSubstituter::select_bindings(const InstanceBindings* bindings) {
    const bool same = bindings == nullptr ? !memo_bindings_.has_value()
                                          : memo_bindings_.has_value() && *memo_bindings_ == *bindings;
    if (same) return;
    // Only the entries written under the previous bindings are reset: clearing the whole memo per
    // instance would cost the size of the table each time.
    for (std::uint32_t id : memo_touched_) memo_[id] = 0;
    memo_touched_.clear();
    if (bindings == nullptr) {
        memo_bindings_.reset();
    } else {
        // Keeps a copy, since the caller's bindings may be gone by the next call; those of an
        // instance live no longer than its instantiate call.
        memo_bindings_ = *bindings;
    }
}

MonoResult<TypeId> TypeSubstituter::substitute(TypeId type, const InstanceBindings* bindings, Span span) {
    select_bindings(bindings);
    return substitute_at(type, bindings, span, 0);
}

// Rebuilds an open type from the leaves up: parts are substituted first, then the type is interned
// again around the new ids. With parameter 0 bound to t4, a pointer to an array of that parameter
// first gives the array of t4, say t20, and then the pointer to t20. `level` counts the recursion
// depth and stops a table that refers to itself in a circle.
MonoResult<TypeId> TypeSubstituter::substitute_at(TypeId type, const InstanceBindings* bindings, Span span,
                                                  std::size_t level) {
    if (type.value >= interner_.size()) throw std::out_of_range("type id outside the type table");
    // A closed entry's parts are closed too, so substituting it interns nothing new and gives
    // the entry itself.
    if (!open_[type.value]) return type;
    if (level > kMaxTypeNesting) return nesting_failure(span);
    // The memo stores the id plus one, so that 0 can mean no answer yet: a result of TypeId 0 is
    // stored as 1. Ids past the end of the memo have not been answered either, as it grows on
    // demand.
    if (type.value < memo_.size() && memo_[type.value] != 0) return TypeId{memo_[type.value] - 1};

    const CT entry = interner_.at(type);  // a copy: interning below may move the table
    auto part = [&](TypeId inner) { return substitute_at(inner, bindings, span, level + 1); };
    // The limits are tested just when the table grew, so arriving at a type that already exists
    // costs no check and cannot fail. A table of exactly kMaxConcreteTypes entries still passes.
    auto make = [&](CT built) -> MonoResult<TypeId> {
        const std::size_t before = interner_.size();
        const TypeId id = intern(std::move(built));
        if (interner_.size() != before) {
            if (depth_[id.value] > kMaxTypeNesting) return nesting_failure(span);
            if (interner_.size() > kMaxConcreteTypes) return table_failure();
        }
        return id;
    };
    // Keeps the order of the list, which is the order of parameters or arguments, and stops at the
    // first failure.
    auto parts = [&](const std::vector<TypeId>& inner) -> MonoResult<std::vector<TypeId>> {
        std::vector<TypeId> out;
        out.reserve(inner.size());
        for (TypeId id : inner) {
            auto substituted = part(id);
            if (!substituted) return std::unexpected(std::move(substituted.error()));
            out.push_back(*substituted);
        }
        return out;
    };

    // A placeholder: each case below either returns or overwrites it.
    MonoResult<TypeId> result = type;
    switch (entry.kind()) {
        // The leaf where the binding takes effect. The parameter must belong to the definition
        // being instantiated and its index must lie within the arguments; with arguments [t9, t4],
        // index 1 gives t4 and index 2 is an error. The argument is taken as it is and not
        // substituted again, and it bypasses the memo, as the lookup is just as cheap.
        case CT::Kind::GenericParam: {
            const auto& param = *entry.get_if<CT::GenericParam>();
            if (bindings == nullptr) return failure("E_HIR_OPEN_GENERIC", span, "open generic type reached concrete HIR");
            if (param.owner != bindings->owner) {
                return failure("E_HIR_OPEN_GENERIC", span, "foreign generic parameter reached concrete HIR");
            }
            if (param.index >= bindings->args.size()) {
                return failure("E_HIR_OPEN_GENERIC", span, "generic substitution is missing a canonical argument");
            }
            return bindings->args[param.index];
        }
        case CT::Kind::LegacyList: {
            auto element = part(entry.get_if<CT::LegacyList>()->element);
            if (!element) return element;
            result = make(CT::LegacyList{*element});
            break;
        }
        case CT::Kind::Pointer: {
            const auto& pointer = *entry.get_if<CT::Pointer>();
            auto pointee = part(pointer.pointee);
            if (!pointee) return pointee;
            result = make(CT::Pointer{pointer.is_mutable, *pointee});
            break;
        }
        case CT::Kind::Borrow: {
            const auto& borrow = *entry.get_if<CT::Borrow>();
            auto pointee = part(borrow.pointee);
            if (!pointee) return pointee;
            result = make(CT::Borrow{borrow.is_mutable, *pointee});
            break;
        }
        case CT::Kind::Slice: {
            const auto& slice = *entry.get_if<CT::Slice>();
            auto element = part(slice.element);
            if (!element) return element;
            result = make(CT::Slice{slice.is_mutable, *element});
            break;
        }
        case CT::Kind::Array: {
            const auto& array = *entry.get_if<CT::Array>();
            auto element = part(array.element);
            if (!element) return element;
            result = make(CT::Array{*element, array.length});
            break;
        }
        // The symbol stays and just the arguments change, so all instances of one struct share its
        // definition and differ in their argument lists.
        case CT::Kind::Struct: {
            const auto& structure = *entry.get_if<CT::Struct>();
            auto args = parts(structure.args);
            if (!args) return std::unexpected(std::move(args.error()));
            result = make(CT::Struct{structure.symbol, std::move(*args)});
            break;
        }
        case CT::Kind::Enum: {
            const auto& enumeration = *entry.get_if<CT::Enum>();
            auto args = parts(enumeration.args);
            if (!args) return std::unexpected(std::move(args.error()));
            result = make(CT::Enum{enumeration.symbol, std::move(*args)});
            break;
        }
        case CT::Kind::Function: {
            const auto& function = *entry.get_if<CT::Function>();
            auto params = parts(function.params);
            if (!params) return std::unexpected(std::move(params.error()));
            auto output = part(function.result);
            if (!output) return output;
            result = make(CT::Function{function.convention, std::move(*params), *output});
            break;
        }
        case CT::Kind::ClosureShape: {
            const auto& closure = *entry.get_if<CT::ClosureShape>();
            auto params = parts(closure.params);
            if (!params) return std::unexpected(std::move(params.error()));
            auto output = part(closure.result);
            if (!output) return output;
            result = make(CT::ClosureShape{std::move(*params), *output});
            break;
        }
        default:
            return type;
    }
    // Failures are not remembered, so asking again for the same type reports the error again with
    // the span of the new request.
    if (result) {
        // Growth to at least twice the old size keeps the total cost of resizing linear. The new
        // size covers type.value in any case, because the type is an entry of the table and the
        // table size is one of the two bounds.
        if (memo_.size() <= type.value) memo_.resize(std::max<std::size_t>(interner_.size(), 2 * memo_.size()), 0);
        memo_[type.value] = result->value + 1;
        // Lets select_bindings reset just this slot when the bindings change.
        memo_touched_.push_back(type.value);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Substitution through the tree

namespace {

// Visitor for the walk helpers: they find the children of a node and hand them back to expr,
// place, step and block here, which rewrite the type ids in place. Those member names and
// signatures are therefore the contract with the helpers. A failure leaves the tree partly
// rewritten, so the caller must discard it.
struct Substitution {
    TypeSubstituter& types;
    const InstanceBindings* bindings;

    MonoResult<void> type(TypeId& id, Span span) {
        auto substituted = types.substitute(id, bindings, span);
        if (!substituted) return std::unexpected(std::move(substituted.error()));
        id = *substituted;
        return {};
    }

    MonoResult<void> local(HirLocal& local) { return type(local.ty, local.span); }
    MonoResult<void> capture(HirCapture& capture) { return type(capture.ty, capture.span); }

    // List order also decides the order in which new types are interned, and so their ids.
    MonoResult<void> locals(std::vector<HirLocal>& list) {
        for (HirLocal& item : list) MONO_TRY(local(item));
        return {};
    }

    MonoResult<void> type_args(std::vector<TypeId>& args, Span span) {
        for (TypeId& arg : args) MONO_TRY(type(arg, span));
        return {};
    }

    // The expression's own type first, then what its kind holds. The initialiser a constant
    // carries is not entered: it stays as the builder lowered it, as the globals do.
    MonoResult<void> expr(HirExpr& e) {
        // `node` is bound after this call, but the call changes just the type id, so the kind and
        // its tag stay as they were.
        MONO_TRY(type(e.ty, e.span));
        auto& node = e.kind.node;
        switch (e.tag()) {
            case Tag::Layout:
                // The queried type is separate from e.ty, which is the type of the resulting
                // number: a size query on a parameter has that parameter here and an integer type
                // in e.ty.
                return type(std::get<HirExprKind::Layout>(node).ty, e.span);
            case Tag::Constant:
                return {};
            case Tag::Cast:
                MONO_TRY(walk_expr_children(e, *this));
                // The node repeats the target type that the expression already carries. Copying
                // the substituted id keeps the two equal without a second lookup.
                std::get<HirExprKind::Cast>(node).ty = e.ty;
                return {};
            case Tag::Bitcast:
                MONO_TRY(walk_expr_children(e, *this));
                std::get<HirExprKind::Bitcast>(node).ty = e.ty;
                return {};
            case Tag::Function:
                // These arguments become part of an instance key when calls are collected, so they
                // must be concrete by then, even though nothing is called at this point.
                return type_args(std::get<HirExprKind::Function>(node).type_args, e.span);
            case Tag::InterruptAddress:
                return type_args(std::get<HirExprKind::InterruptAddress>(node).type_args, e.span);
            case Tag::TaskAddress:
                return type_args(std::get<HirExprKind::TaskAddress>(node).type_args, e.span);
            case Tag::Call:
                // Done before the argument expressions, which may contain calls with type
                // arguments of their own.
                MONO_TRY(type_args(std::get<HirExprKind::Call>(node).type_args, e.span));
                return walk_expr_children(e, *this);
            default:
                return walk_expr_children(e, *this);
        }
    }

    MonoResult<void> place(HirPlace& p) {
        MONO_TRY(type(p.ty, p.span));
        return walk_place_children(p, *this);
    }

    // The types a projection records, after its index expression.
    MonoResult<void> step(HirProjection& projection, HirPlace& p) {
        // The owner is needed as well as the field's type: the offset is later looked up from the
        // concrete owner, which may be a pointer or a borrow of the struct.
        if (auto* field = projection.get_if<HirProjection::Field>()) {
            MONO_TRY(type(field->owner, p.span));
            return type(field->ty, p.span);
        }
        if (auto* payload = projection.get_if<HirProjection::EnumPayload>()) return type(payload->ty, p.span);
        if (auto* index = projection.get_if<HirProjection::Index>()) return type(index->element, p.span);
        return {};
    }

    MonoResult<void> block(std::vector<HirStatement>& statements) { return walk_statements(statements, *this); }
};

}  // namespace

// Rewrites the tree in place. Null bindings stand for code that is expected to be concrete
// already, so an open type met in it is an error. The memo inside `types` carries over between
// calls with equal bindings.
MonoResult<void> substitute_expr(HirExpr& expr, const InstanceBindings* bindings, TypeSubstituter& types) {
    return Substitution{types, bindings}.expr(expr);
}

MonoResult<void> substitute_block(std::vector<HirStatement>& block, const InstanceBindings* bindings,
                                  TypeSubstituter& types) {
    return Substitution{types, bindings}.block(block);
}

MonoResult<void> substitute_place(HirPlace& place, const InstanceBindings* bindings, TypeSubstituter& types) {
    return Substitution{types, bindings}.place(place);
}

// ---------------------------------------------------------------------------------------------
// The mutable borrows drop glue hands to user drop functions

namespace {

// The types some drop function destroys.
std::set<SymbolId> drop_targets(std::span<const FunctionDef> functions) {
    std::set<SymbolId> targets;
    for (const FunctionDef& function : functions) {
        // A drop function without a recorded target has no type to match and is passed over.
        if (function.kind == quarn_ast::FunctionKind::Drop && function.drop_target) {
            targets.insert(*function.drop_target);
        }
    }
    return targets;
}

// Gives each struct or enum with a user drop function its mutable borrow type, the argument type
// of that function. `first` lets a caller skip entries handled earlier. With s3 a target and a
// table of 13 entries, a scan from 10 that finds s3 at t11 appends the mutable borrow of t11 as
// t13.
void intern_drop_borrows(TypeSubstituter& types, const std::set<SymbolId>& targets, std::size_t first) {
    if (targets.empty()) return;
    // Entries appended here are borrows, never structs or enums: the scan ends where it began.
    const std::size_t end = types.size();
    for (std::size_t id = first; id < end; ++id) {
        const CT& type = types.types()[id];
        // The symbol is copied out of the entry, because the intern below may move the table and
        // leave `type` dangling.
        SymbolId symbol;
        if (const auto* structure = type.get_if<CT::Struct>()) {
            symbol = structure->symbol;
        } else if (const auto* enumeration = type.get_if<CT::Enum>()) {
            symbol = enumeration->symbol;
        } else {
            continue;
        }
        if (!targets.contains(symbol)) continue;
        // Must match the type that glue looks up for its drop call, with the mutable flag set; a
        // shared borrow of the same type would not be found.
        CT borrow = CT::Borrow{true, TypeId{static_cast<std::uint32_t>(id)}};
        if (!types.interner().find(borrow)) types.intern(std::move(borrow));
    }
}

}  // namespace

// Has to run before a DropGlueView over this table is used to build glue: the view can find types
// but not add them, and glue without its borrow type fails with E_HIR_DROP_BORROW. A `first` of 0
// covers the whole table.
void intern_concrete_drop_borrow_types(TypeSubstituter& types, std::span<const FunctionDef> functions,
                                       std::size_t first) {
    intern_drop_borrows(types, drop_targets(functions), first);
}

// ---------------------------------------------------------------------------------------------
// Materialisation

namespace {

// Separates a type that merely has no native layout, which the code below can often work around,
// from real layout errors, which are passed on.
bool layout_unavailable(const Diagnostic& diagnostic) { return diagnostic.code == "E_LAYOUT_UNAVAILABLE"; }

// Drop glue of a type that holds a hosted-only part (a `list` or `str` field, say) somewhere
// inside: the glue of closed types needs their native layout, which such a type lacks. The same
// glue is built part by part instead: the whole value's drop call, struct fields from last to
// first, array elements from last to first, one exhaustive match over an enum's variants; every
// part with a native layout gets the ordinary glue, and an offset or stride without one stays 0
// (the hosted engines do not read it; native lowering refuses such types itself).
class HostedGlue {
public:
    // Keeps a reference to the view, which must outlive this object. The top type serves just to
    // name the dropped value in the limit diagnostics, whichever inner part hits the limit.
    HostedGlue(const DropGlueView& view, TypeId top, Span span)
        : view_(view), layout_(view.layout_view()), top_(top), span_(span) {}

    // Tries the ordinary glue first and builds by hand where that fails for want of a layout;
    // other errors go back unchanged. Recursion runs through part, which comes back here one level
    // deeper, so a struct in an array in a struct uses ordinary glue again from the first part
    // that has a layout. Types that are no struct, enum or array yield an empty glue.
    MonoResult<std::vector<HirStatement>> glue(const HirPlace& place, TypeId type, std::size_t depth) {
        auto ordinary = concrete_drop_block(view_, place, type, span_);
        if (ordinary || !layout_unavailable(ordinary.error())) return ordinary;
        if (depth > kMaxTypeNesting) {
            return failure("E_HIR_DROP_GLUE_LIMIT", span_,
                           quarn_support::concat("drop glue of `", name_of(top_), "` nests more than ",
                                                 std::to_string(kMaxTypeNesting), " levels"));
        }
        std::vector<HirStatement> out;
        const CT& canonical = view_.type(type);
        const CT::Struct* structure = canonical.get_if<CT::Struct>();
        const CT::Enum* enumeration = canonical.get_if<CT::Enum>();
        if (structure != nullptr || enumeration != nullptr) {
            const SymbolId symbol = structure != nullptr ? structure->symbol : enumeration->symbol;
            const std::vector<TypeId>& args = structure != nullptr ? structure->args : enumeration->args;
            // The user's drop function comes before the glue of the parts, since it receives the
            // value while its fields are still whole.
            if (const FunctionDef* function = view_.drop_function(symbol)) {
                const auto borrow = view_.find_type(CT::Borrow{true, type});
                if (!borrow) return failure("E_HIR_DROP_BORROW", span_, "concrete drop glue lacks its mutable borrow type");
                std::vector<HirExpr> call_args;
                call_args.push_back(made(HirExprKind::Borrow{place, true}, *borrow, ValueCategory::RValue,
                                         OwnershipAction::BorrowMut));
                // The type arguments of the value are passed on as those of the drop function, so
                // dropping a generic struct with arguments [t4] calls the drop function with [t4].
                // That call is how the drop instance is later discovered and queued.
                out.push_back(HirStatement::Expr{made(
                    HirExprKind::Call{args, function->symbol, std::move(call_args), quarn_ast::CallConvention::Quarn},
                    TypeId{0}, ValueCategory::RValue, OwnershipAction::Copy)});
            }
            const TypeDef* def = view_.find_type_def(symbol);
            if (def == nullptr) {
                return failure("E_HIR_DROP_TYPE", span_,
                               structure != nullptr ? "drop glue struct definition is missing"
                                                    : "drop glue enum definition is missing");
            }
            GenericBindings bindings;
            // Pairs the definition's parameters with the value's arguments by position and stops
            // at the shorter list, so a mismatch leaves parameters unbound rather than reading
            // past the end.
            for (std::size_t i = 0; i < def->generic_params.size() && i < args.size(); ++i) {
                bindings.insert_or_assign(def->generic_params[i], args[i]);
            }
            if (structure != nullptr) {
                MONO_TRY(struct_parts(place, type, *def, bindings, depth, out));
            } else {
                MONO_TRY(enum_parts(place, type, *def, bindings, depth, out));
            }
        } else if (const auto* array = canonical.get_if<CT::Array>()) {
            MONO_TRY(array_parts(place, *array, depth, out));
        }
        // Tested once for the finished whole; inner levels leave it to this check, apart from
        // arrays, which must stop before they multiply their element's glue.
        if (depth == 0 && count(out) > kMaxDropGlueStatements) return size_failure();
        return out;
    }

private:
    MonoResult<void> struct_parts(const HirPlace& place, TypeId type, const TypeDef& def,
                                  const GenericBindings& bindings, std::size_t depth, std::vector<HirStatement>& out) {
        const StructDefKind* kind = def.kind.as_struct();
        if (kind == nullptr) return {};
        // Zeros stand in until a layout is found. Often none is, because one field without a
        // native layout is enough to deny it to the whole struct.
        std::vector<std::uint32_t> offsets(kind->fields.size(), 0);
        {
            const auto* structure = view_.type(type).get_if<CT::Struct>();
            LayoutVisited visited;
            auto layout = layout_aggregate(layout_, structure->symbol, structure->args, visited);
            // The equal-length test keeps offsets[i] in range for the loop below, which runs over
            // the definition's fields.
            if (layout && layout->field_offsets.size() == offsets.size()) offsets = layout->field_offsets;
        }
        // Counts down without letting the unsigned index pass below zero: for three fields it
        // visits 2, 1, 0, so later fields are dropped before earlier ones.
        for (std::size_t i = kind->fields.size(); i-- > 0;) {
            const FieldDef& field = kind->fields[i];
            // A test on the written annotation, made before the type is resolved: a field that
            // cannot need a drop is skipped and cannot fail to resolve.
            if (!annotation_can_need_drop(view_, field.annotation, bindings)) continue;
            auto field_type = resolved_annotation(layout_, field.annotation, bindings);
            if (!field_type) return std::unexpected(std::move(field_type.error()));
            MONO_TRY(part(place, HirProjection::Field{field.id, type, *field_type, offsets[i]}, *field_type, depth, out));
        }
        return {};
    }

    // Drops the payload of whichever variant is live by matching on the value in place. Each
    // variant gets an arm, with an empty body when its payload needs no drop, since the match is
    // marked exhaustive.
    MonoResult<void> enum_parts(const HirPlace& place, TypeId type, const TypeDef& def, const GenericBindings& bindings,
                                std::size_t depth, std::vector<HirStatement>& out) {
        const EnumDefKind* kind = def.kind.as_enum();
        if (kind == nullptr) return {};
        HirStatement::Match match;
        for (const VariantDef& variant : kind->variants) {
            std::vector<FieldLayout> payloads;
            // Asked variant by variant: one variant may have a layout while another holds a part
            // without one. In the second case the payload types are resolved from the annotations
            // and their offsets stay 0.
            if (auto layout = enum_variant_layout(layout_, type, variant.id)) {
                payloads = std::move(layout->fields);
            } else if (!layout_unavailable(layout.error())) {
                return std::unexpected(std::move(layout.error()));
            } else {
                for (const auto& annotation : variant.payload) {
                    auto payload_type = resolved_annotation(layout_, annotation, bindings);
                    if (!payload_type) return std::unexpected(std::move(payload_type.error()));
                    payloads.push_back(FieldLayout{*payload_type, 0});
                }
            }
            HirMatchArm arm;
            // Last payload first, as for struct fields. The index is also recorded in the
            // projection, so it must be the declared position and not the order of dropping.
            for (std::size_t i = payloads.size(); i-- > 0;) {
                MONO_TRY(part(place,
                              HirProjection::EnumPayload{variant.id, static_cast<std::uint32_t>(i), payloads[i].ty,
                                                         payloads[i].offset},
                              payloads[i].ty, depth, arm.body));
            }
            arm.pattern = HirVariantPattern{def.symbol, variant.id, variant.discriminant};
            arm.span = span_;
            match.arms.push_back(std::move(arm));
        }
        HirExprKind scrutinee = HirExprKind::Read{place};
        // A bare local or global is named directly; a place reached through projections has to be
        // read as a place.
        if (place.projections.empty()) {
            if (const auto* local = place.base.get_if<HirPlaceBase::Local>()) {
                scrutinee = HirExprKind::Local{local->local};
            } else if (const auto* global = place.base.get_if<HirPlaceBase::Global>()) {
                scrutinee = HirExprKind::Global{global->symbol};
            }
        }
        // Borrowed mutably, with the match mode to suit: the arms drop the payloads where they
        // lie, and a move would take the value out of its place first.
        match.scrutinee = made(std::move(scrutinee), type, ValueCategory::LValue, OwnershipAction::BorrowMut);
        match.span = span_;
        match.exhaustive = true;
        match.mode = quarn_ast::MatchMode::BorrowMut;
        out.push_back(std::move(match));
        return {};
    }

    MonoResult<void> array_parts(const HirPlace& place, const CT::Array& array, std::size_t depth,
                                 std::vector<HirStatement>& out) {
        // The constant indices need a type, and the view cannot add one, so usize must already be
        // in the table. This holds even for an array of length 0.
        const auto index_type = view_.find_type(integer_type(IntegerType::Usize));
        if (!index_type) return failure("E_HIR_DROP_INDEX", span_, "canonical usize type is missing");
        std::uint32_t stride = 0;
        {
            LayoutVisited visited;
            if (auto element = layout_of_inner(layout_, array.element, visited)) stride = element->size;
        }
        // Every element's glue is the same but for its index: the last one is built first and
        // the bound is checked before the others are.
        for (std::uint32_t i = array.length; i-- > 0;) {
            HirExpr index = made(HirExprKind::Int{static_cast<std::int64_t>(i)}, *index_type, ValueCategory::RValue,
                                 OwnershipAction::Copy);
            auto each = part(place, HirProjection::Index{std::move(index), array.element, stride}, array.element,
                             depth, out);
            if (!each) return std::unexpected(std::move(each.error()));
            if (*each == 0) break;  // the element needs no drop
            // Since all elements yield equally many statements, the first one decides: 4
            // statements for each of 1000 elements make 4000. The multiplication is done in 64
            // bits, as the product of the count and a 32-bit length could overflow a narrower
            // type.
            if (static_cast<std::uint64_t>(*each) * array.length > kMaxDropGlueStatements) return size_failure();
        }
        return {};
    }

    // Appends the glue of one part, when its type needs a drop; the number of statements added,
    // those in match arms included.
    MonoResult<std::size_t> part(const HirPlace& place, HirProjection step, TypeId type, std::size_t depth,
                                 std::vector<HirStatement>& out) {
        // Filters by the concrete type, which is exact where the annotation test on struct fields
        // just rules some out. A result of 0 means that nothing was appended.
        auto needs = concrete_part_needs_drop(view_, type);
        if (!needs) return std::unexpected(std::move(needs.error()));
        if (!*needs) return 0;
        // Works on a copy, since the caller goes on to use the same place for the next part. The
        // type of the place must follow its last projection.
        HirPlace inner = place;
        inner.projections.push_back(std::move(step));
        inner.ty = type;
        // A closure is released by a single statement; its shape lists parameters and result, not
        // the captured values, so there are no parts to walk here.
        if (view_.type(type).is<CT::ClosureShape>()) {
            out.push_back(closure_release(std::move(inner), span_));
            return 1;
        }
        auto glue = this->glue(inner, type, depth + 1);
        if (!glue) return std::unexpected(std::move(glue.error()));
        // Counted before the statements are moved away: afterwards their match arms may be empty
        // and the total too small.
        const std::size_t added = count(*glue);
        out.insert(out.end(), std::make_move_iterator(glue->begin()), std::make_move_iterator(glue->end()));
        return added;
    }

    // Everything built here carries the span of the drop that asked for it, so later diagnostics
    // point at that drop.
    HirExpr made(HirExprKind kind, TypeId type, ValueCategory category, OwnershipAction ownership) const {
        HirExpr expr;
        expr.kind = std::move(kind);
        expr.ty = type;
        expr.category = category;
        expr.ownership = ownership;
        expr.span = span_;
        return expr;
    }

    // Statements of a glue, those in match arms included.
    static std::size_t count(const std::vector<HirStatement>& statements) {
        std::size_t total = statements.size();
        for (const HirStatement& statement : statements) {
            if (const auto* match = statement.get_if<HirStatement::Match>()) {
                for (const HirMatchArm& arm : match->arms) total += count(arm.body);
            }
        }
        return total;
    }

    std::string name_of(TypeId type) const {
        const CT& canonical = view_.type(type);
        SymbolId symbol;
        if (const auto* structure = canonical.get_if<CT::Struct>()) {
            symbol = structure->symbol;
        } else if (const auto* enumeration = canonical.get_if<CT::Enum>()) {
            symbol = enumeration->symbol;
        } else {
            return canonical.is<CT::Array>() ? "array" : "value";
        }
        const TypeDef* def = view_.find_type_def(symbol);
        return def != nullptr ? def->name : "aggregate";
    }

    std::unexpected<Diagnostic> size_failure() const {
        return failure("E_HIR_DROP_GLUE_LIMIT", span_,
                       quarn_support::concat("drop glue of `", name_of(top_), "` needs more than ",
                                             std::to_string(kMaxDropGlueStatements), " statements"));
    }

    const DropGlueView& view_;
    LayoutView layout_;
    TypeId top_;
    Span span_;
};

// One materialisation over one view. The view does not change while it is used, so layouts
// found once are reused for the rest of the walk.
//
// An instance's body is also where its moves are settled: generic code reads a value of a type
// parameter (or of a type built from one) as a move, since the type may own what it holds; where
// the instance's type is Copy, the read leaves its place whole instead, as the same read written
// for that type does.
class Materializer {
public:
    // `settles_moves` is passed as true just for instances of generic functions; other bodies keep
    // the ownership they were lowered with.
    explicit Materializer(const DropGlueView& view, bool settles_moves = false)
        : view_(view), layout_(view.layout_view()), settles_moves_(settles_moves) {}

    MonoResult<void> expr(HirExpr& e) {
        auto& node = e.kind.node;
        // Limited to reads of a local or of a place, the expressions that would leave a place
        // moved out. It must follow substitution, because e.ty has to be the concrete type.
        if (settles_moves_ && e.ownership == OwnershipAction::Move &&
            (e.tag() == Tag::Local || e.tag() == Tag::Read) && is_copy(e.ty)) {
            e.ownership = OwnershipAction::Copy;
        }
        switch (e.tag()) {
            case Tag::Layout: {
                // A copy, because the assignment to e.kind below destroys the node it comes from.
                const auto query = std::get<HirExprKind::Layout>(node);
                auto layout = layout_of(query.ty);
                if (!layout) return std::unexpected(std::move(layout.error()));
                // The query becomes a plain constant: with size 12 and alignment 4, an alignment
                // query turns into 4. A type without a native layout is an error here, unlike for
                // offsets and strides, because the number would be visible to the program.
                e.kind = HirExprKind::Int{static_cast<std::int64_t>(query.align ? layout->align : layout->size)};
                return {};
            }
            case Tag::Constant:
                return {};  // its initialiser stays as the builder lowered it
            case Tag::Drop:
                return drop(std::get<HirExprKind::Drop>(node), e.span);
            default:
                return walk_expr_children(e, *this);
        }
    }

    MonoResult<void> place(HirPlace& p) { return walk_place_children(p, *this); }

    // A field's offset and an element's stride for the concrete types, after the index expression.
    MonoResult<void> step(HirProjection& projection, HirPlace& p) {
        if (auto* field = projection.get_if<HirProjection::Field>()) return field_offset(*field, p.span);
        if (auto* index = projection.get_if<HirProjection::Index>()) {
            auto element = layout_of(index->element);
            if (element) {
                // When the layout is unavailable the stride keeps its earlier value and the walk
                // goes on.
                index->stride = element->size;
            } else if (!layout_unavailable(element.error())) {
                return std::unexpected(std::move(element.error()));
            }
        }
        return {};
    }

    MonoResult<void> block(std::vector<HirStatement>& statements) { return walk_statements(statements, *this); }

private:
    // Fills an empty glue for a type that needs one; every glue is then materialised like the
    // rest of the body. The dropped place itself gets its offsets and strides too, so that the
    // glue's copies of it start from concrete steps.
    MonoResult<void> drop(HirExprKind::Drop& drop, Span span) {
        // Comes before the glue is built, as the glue copies this place into each of its own
        // steps.
        MONO_TRY(place(drop.place));
        // A glue that is already present is kept. An empty one is ambiguous, either not yet built
        // or not needed, so the type is asked.
        if (drop.glue.empty()) {
            std::set<TypeId> visiting;
            auto needs = concrete_type_needs_drop(view_, drop.place.ty, visiting);
            if (!needs) return std::unexpected(std::move(needs.error()));
            if (*needs) {
                auto glue = HostedGlue(view_, drop.place.ty, span).glue(drop.place, drop.place.ty, 0);
                if (!glue) return std::unexpected(std::move(glue.error()));
                drop.glue = std::move(*glue);
            }
        }
        // Glue is ordinary code with field steps, indices and perhaps layout queries, and it needs
        // the same treatment as the body around it.
        return block(drop.glue);
    }

    // Finds the offset in three steps: strip one pointer or borrow from the owner, find the
    // field's position in the definition by its id, and take the offset at that position. For an
    // owner that is a borrow of t7, the layout looked up is that of t7.
    MonoResult<void> field_offset(HirProjection::Field& field, Span span) {
        TypeId owner = field.owner;
        const CT* owner_type = &view_.type(owner);
        if (const auto* pointer = owner_type->get_if<CT::Pointer>()) {
            owner = pointer->pointee;
            owner_type = &view_.type(owner);
        } else if (const auto* borrow = owner_type->get_if<CT::Borrow>()) {
            owner = borrow->pointee;
            owner_type = &view_.type(owner);
        }
        const auto* structure = owner_type->get_if<CT::Struct>();
        if (structure == nullptr) return failure("E_HIR_FIELD_BASE", span, "concrete field owner is not a struct");
        const TypeDef* def = view_.find_type_def(structure->symbol);
        if (def == nullptr) return failure("E_HIR_FIELD_BASE", span, "concrete field definition is missing");
        const StructDefKind* kind = def->kind.as_struct();
        std::optional<std::size_t> position;
        if (kind != nullptr) {
            for (std::size_t i = 0; i < kind->fields.size(); ++i) {
                // Matched by id, and the position found serves as the index into field_offsets,
                // which are laid out in the order of the definition's fields.
                if (kind->fields[i].id == field.field) {
                    position = i;
                    break;
                }
            }
        }
        if (!position) return failure("E_HIR_UNKNOWN_FIELD", span, "concrete field layout is missing");
        const LayoutResult<StructLayout>& layout = struct_layout(owner, *structure);
        if (!layout) {
            // The offset stays as it was for a struct without a native layout.
            if (layout_unavailable(layout.error())) return {};
            return std::unexpected(layout.error());
        }
        if (*position >= layout->field_offsets.size()) {
            return failure("E_HIR_UNKNOWN_FIELD", span, "concrete field layout is missing");
        }
        field.offset = layout->field_offsets[*position];
        return {};
    }

    // The answer depends just on the type and the view, both fixed for this object, so it is
    // computed once per type.
    bool is_copy(TypeId type) {
        const auto known = copies_.find(type.value);
        if (known != copies_.end()) return known->second;
        return copies_.emplace(type.value, concrete_type_is_copy(view_, type)).first->second;
    }

    // All queries share one visited set to save building it anew each time; it has to be empty of
    // unfinished paths between them, hence the reset after a failure.
    LayoutResult<TypeLayout> layout_of(TypeId type) {
        auto layout = layout_of_inner(layout_, type, visited_);
        if (!layout) visited_ = LayoutVisited{};  // a failed walk may leave its path behind
        return layout;
    }

    // Failures are cached like successes, so a struct without a layout is walked once however many
    // of its fields are used. The reference returned stays valid as more layouts are added,
    // because an unordered_map does not move its elements when it grows.
    const LayoutResult<StructLayout>& struct_layout(TypeId owner, const CT::Struct& structure) {
        auto found = struct_layouts_.find(owner.value);
        if (found != struct_layouts_.end()) return found->second;
        auto layout = layout_aggregate(layout_, structure.symbol, structure.args, visited_);
        if (!layout) visited_ = LayoutVisited{};
        return struct_layouts_.emplace(owner.value, std::move(layout)).first->second;
    }

    const DropGlueView& view_;
    LayoutView layout_;
    LayoutVisited visited_;
    // Keyed by the struct's own id, after a pointer or borrow has been stripped, so access by
    // value and through a pointer share one entry.
    std::unordered_map<std::uint32_t, LayoutResult<StructLayout>> struct_layouts_;
    bool settles_moves_;
    std::unordered_map<std::uint32_t, bool> copies_;  // is_copy's answers
};

}  // namespace

// This entry and the two below build a new Materializer for each call, so layouts found are reused
// within one call and not across calls. They do not settle moves.
MonoResult<void> materialize_concrete_drop_expr(HirExpr& expr, const DropGlueView& view) {
    return Materializer(view).expr(expr);
}

MonoResult<void> materialize_concrete_drop_block(std::vector<HirStatement>& block, const DropGlueView& view) {
    return Materializer(view).block(block);
}

MonoResult<void> materialize_concrete_drop_place(HirPlace& place, const DropGlueView& view) {
    return Materializer(view).place(place);
}

// ---------------------------------------------------------------------------------------------
// Collection of called instances

namespace {

// Visitor that gathers the instances a tree refers to. The set removes repeats and orders the
// keys, so what is queued next does not depend on where in the body a call stands.
struct Collector {
    std::set<FunctionInstanceKey>& called;

    void add(SymbolId symbol, const std::vector<TypeId>& type_args) {
        called.insert(FunctionInstanceKey{symbol, type_args});
    }

    void expr(const HirExpr& e) {
        const auto& node = e.kind.node;
        switch (e.tag()) {
            // Naming a function as a value or taking an address for an interrupt or a task needs
            // the instance just as a call does, since it can be entered later through that value.
            case Tag::Function: {
                const auto& function = std::get<HirExprKind::Function>(node);
                return add(function.symbol, function.type_args);
            }
            case Tag::InterruptAddress: {
                const auto& address = std::get<HirExprKind::InterruptAddress>(node);
                return add(address.symbol, address.type_args);
            }
            case Tag::TaskAddress: {
                const auto& address = std::get<HirExprKind::TaskAddress>(node);
                return add(address.symbol, address.type_args);
            }
            case Tag::Call: {
                const auto& call = std::get<HirExprKind::Call>(node);
                // The call's own key first, then the arguments, which may hold calls too.
                add(call.symbol, call.type_args);
                return walk_expr_children(e, *this);
            }
            default:
                // A drop's place is entered too, for a glue that is still empty.
                return walk_expr_children(e, *this);
        }
    }

    void place(const HirPlace& p) { walk_place_children(p, *this); }
    void block(const std::vector<HirStatement>& statements) { walk_statements(statements, *this); }
};

}  // namespace

// Adds to `called` without clearing it, so a caller can gather several trees into one set.
void collect_called_instances_expr(const HirExpr& expr, std::set<FunctionInstanceKey>& called) {
    Collector{called}.expr(expr);
}

void collect_called_instances_block(const std::vector<HirStatement>& block, std::set<FunctionInstanceKey>& called) {
    Collector{called}.block(block);
}

namespace {

// Whether a name ends as a type argument's part does: "_t" and one or more decimal digits.
bool ends_like_type_argument(std::string_view name) {
    // `f_t6` has one digit after `f_t` and qualifies; `f6` leaves `f`, and `f_t` has no digits, so
    // neither does. A name made of digits alone leaves an empty rest and fails the suffix test.
    std::size_t digits = 0;
    while (digits < name.size() && name[name.size() - 1 - digits] >= '0' && name[name.size() - 1 - digits] <= '9') {
        ++digits;
    }
    return digits > 0 && name.substr(0, name.size() - digits).ends_with("_t");
}

}  // namespace

// `f` with [t3, t12] becomes `__quarn_mono_f_t3_t12`. The ids are those of this run's type table,
// so a name is stable just as far as the numbering of types is; the fixed order of interning
// matters for this reason too.
std::string instance_name(const std::string& function_name, const std::vector<TypeId>& type_args) {
    if (type_args.empty()) return function_name;
    // The name reads back in one way only. A function name that cannot end like a type argument
    // stands as it is: the "_t{id}" parts are what follows its last character that is not one of
    // them. A name that can (`f_t6`, whose `f_t6[bool]` would read as `f[t6, bool]`) is preceded
    // by its length in bytes and "_": no identifier starts with a digit, so such a name never
    // reads as a plain one, and the length says where it ends.
    std::string name = "__quarn_mono_";
    // `f_t6` is 4 bytes long, so with [t1] it becomes `__quarn_mono_4_f_t6_t1`.
    if (ends_like_type_argument(function_name)) {
        name += std::to_string(function_name.size());
        name += '_';
    }
    name += function_name;
    for (TypeId arg : type_args) {
        name += "_t";
        name += std::to_string(arg.value);
    }
    return name;
}

// ---------------------------------------------------------------------------------------------
// The run

namespace {

// Good for one run: run moves the type table and the finished functions out of the object. The
// input is held by reference, and the definitions map points into it, so it must outlive the
// object.
class Monomorphizer {
public:
    explicit Monomorphizer(const ExecutableHirProgram& input)
        : input_(input), program_(input.program), types_(input.program.types) {
        for (std::size_t i = 0; i < input_.functions.size(); ++i) {
            const HirFunction& function = input_.functions[i];
            // try_emplace keeps the first entry for a symbol, so a later duplicate does not
            // replace it.
            functions_by_symbol_.try_emplace(function.symbol, i);
            if (function.generic) functions_by_generic_.try_emplace(*function.generic, i);
        }
        for (const FunctionDef& def : program_.functions) definitions_.try_emplace(def.symbol, &def);
        drop_targets_ = drop_targets(program_.functions);
        index_open_types();
    }

    MonoResult<ConcreteHirProgram> run() {
        MONO_TRY(collect_roots());
        while (!pending_.empty()) {
            // Takes the smallest key, not the oldest. The order of instances, and with it their
            // ids and the numbering of new types, follows from the keys alone and repeats from run
            // to run.
            FunctionInstanceKey key = std::move(pending_.extract(pending_.begin()).value());
            if (done_.contains(key)) continue;
            // Marked before the instance is made: a function that calls itself with the same
            // arguments then finds its key done and is not queued again.
            done_.insert(key);
            MONO_TRY(instantiate(key));
        }

        ConcreteHirProgram out;
        out.program = program_;
        // Replaces the copied original table with the grown one. It has to wait until the last
        // instance is made, since the substituter is empty afterwards.
        out.program.types = types_.take_types();
        out.functions = std::move(functions_);
        // Globals and the entry block are taken over as they are, not substituted; the original
        // type ids in them remain valid because the table was merely extended.
        out.globals = input_.globals;
        out.entry = input_.entry;
        out.entry_ranges = input_.entry_ranges;
        out.instance_types_added = input_.instance_types_added;
        // Runs over the assembled program, once all functions are in their final places.
        number_deferred_blocks(out);
        MONO_TRY(validate_concrete(out));
        return out;
    }

private:
    // Only a type that mentions a parameter of the instance's own definition can add entries
    // when substituted: a closed part is its own concrete form, and a walk that meets a foreign
    // or unbound parameter fails before it interns anything. So the pre-pass of an instance
    // visits exactly the types that mention its definition's parameters, in TypeId order, and
    // numbers new types as a pass over the whole table would.
    void index_open_types() {
        const auto& table = program_.types;
        // Holds the number of the last walk that reached each entry, so starting a new walk costs
        // an increment and not a reset of the whole vector.
        std::vector<std::uint32_t> seen(table.size(), 0);
        std::uint32_t walk = 0;
        std::vector<TypeId> pending;
        for (std::uint32_t id = 0; id < table.size(); ++id) {
            if (!types_.is_open(TypeId{id})) continue;
            ++walk;
            // A set, so a type that mentions the same definition's parameters twice is listed once
            // for it. A type that mentions parameters of two definitions goes into both lists.
            std::set<GenericDefId> owners;
            pending.assign(1, TypeId{id});
            seen[id] = walk;
            while (!pending.empty()) {
                const CanonicalType& type = table[pending.back().value];
                pending.pop_back();
                if (const auto* param = type.get_if<CT::GenericParam>()) owners.insert(param->owner);
                for_each_part(type, [&](TypeId part) {
                    if (part.value >= table.size()) throw std::out_of_range("type id outside the type table");
                    // Closed parts cannot contain a parameter, so the walk does not enter them;
                    // the stamp also ends it on circular tables.
                    if (seen[part.value] == walk || !types_.is_open(part)) return;
                    seen[part.value] = walk;
                    pending.push_back(part);
                });
            }
            for (GenericDefId owner : owners) open_types_[owner].push_back(TypeId{id});
        }
    }

    // Queues a key that is not made yet; `chain` counts the generic instances on its discovery
    // chain, itself included. A generic instance past kMaxGenericInstances fails here, when it is
    // found, before any work is spent on it; plain functions are not counted.
    MonoResult<void> enqueue(const FunctionInstanceKey& key, std::uint32_t chain) {
        // A key that is already waiting is neither counted nor given a new chain length. Keys
        // already done are not recognised here; instantiate filters them out before it calls.
        if (!pending_.insert(key).second) return {};
        chain_.try_emplace(key, chain);
        // The order of the operands matters: for a plain function the first test ends the
        // expression and the counter is not incremented. Exactly kMaxGenericInstances instances
        // are allowed.
        if (key.type_args.empty() || ++generic_instances_ <= kMaxGenericInstances) return {};
        const auto function = functions_by_symbol_.find(key.symbol);
        return failure("E_HIR_INSTANTIATION_LIMIT",
                       function != functions_by_symbol_.end() ? input_.functions[function->second].span : kNoPosition,
                       quarn_support::concat("monomorphisation needs more than ", std::to_string(kMaxGenericInstances),
                                             " generic function instances"));
    }

    MonoResult<void> add_root(const FunctionInstanceKey& key) {
        // A plain root starts its chain at 0 and a generic one at 1, as the count covers generic
        // instances.
        return enqueue(key, key.type_args.empty() ? 0u : 1u);
    }

    MonoResult<void> collect_roots() {
        std::set<SymbolId> public_types;
        for (const TypeDef& def : program_.type_defs) {
            if (def.is_public) public_types.insert(def.symbol);
        }
        for (const HirFunction& function : input_.functions) {
            // A generic function has no arguments to be made with on its own; it enters through
            // calls or through the recorded specialisations below.
            if (function.generic) continue;
            // A drop function of a public type is a root although nothing here may call it,
            // because code outside this program can own such a value.
            const bool root = function.is_public || function.name == "user_main" || function.name == "kernel_main" ||
                              (function.kind == quarn_ast::FunctionKind::Drop && function.drop_target &&
                               public_types.contains(*function.drop_target));
            if (root) MONO_TRY(add_root(FunctionInstanceKey{function.symbol, {}}));
        }
        std::set<FunctionInstanceKey> called;
        collect_called_instances_block(input_.entry, called);
        // A global initialiser runs before the entry block and may call functions of its own.
        for (const HirGlobal& global : input_.globals) {
            if (global.initializer) collect_called_instances_expr(*global.initializer, called);
        }
        for (const FunctionInstanceKey& key : called) MONO_TRY(add_root(key));
        for (const SpecializationKey& specialization : program_.specializations) {
            const bool closed = std::none_of(specialization.args.begin(), specialization.args.end(), [&](TypeId arg) {
                std::set<TypeId> visiting;
                return concrete_type_is_open(std::span<const CanonicalType>(program_.types), arg, visiting);
            });
            // An argument that still mentions a parameter cannot form a concrete key; the concrete
            // version turns up when the enclosing instance is made and its calls are collected.
            if (!closed) continue;
            const auto function = functions_by_generic_.find(specialization.generic);
            if (function == functions_by_generic_.end()) continue;
            MONO_TRY(add_root(FunctionInstanceKey{input_.functions[function->second].symbol, specialization.args}));
        }
        return {};
    }

    // Makes one concrete function. The checks on symbol, argument count and chain length come
    // first, so a bad key fails before anything is copied or interned. After that the order is
    // fixed: substitute, intern drop borrows, refresh the lookups, materialise, collect calls.
    MonoResult<void> instantiate(const FunctionInstanceKey& key) {
        const auto found = functions_by_symbol_.find(key.symbol);
        if (found == functions_by_symbol_.end()) {
            return failure("E_HIR_UNRESOLVED_FUNCTION", kNoPosition,
                           quarn_support::concat("concrete function refers to unknown symbol s",
                                                 std::to_string(key.symbol.value)));
        }
        const HirFunction& function = input_.functions[found->second];

        // Stays 0 for a plain function, so a key that gives it type arguments is refused as well.
        std::size_t expected = 0;
        if (function.generic) {
            const auto def = definitions_.find(function.symbol);
            if (def != definitions_.end()) expected = def->second->generic_params.size();
        }
        if (key.type_args.size() != expected) {
            return failure("E_HIR_OPEN_GENERIC", function.span,
                           quarn_support::concat("function `", function.name, "` requires ", std::to_string(expected),
                                                 " concrete type arguments, found ",
                                                 std::to_string(key.type_args.size())));
        }

        const std::uint32_t chain = chain_.at(key);
        // Stops generic recursion that grows its own argument: if `f[T]` calls `f` with a pointer
        // to T, each instance asks for a new one, with chain lengths 1, 2, 3 and so on, and the
        // worklist would not run dry.
        if (chain > kMaxInstanceChain) {
            return failure("E_HIR_INSTANTIATION_LIMIT", function.span,
                           quarn_support::concat("generic instantiation of `", display_function_name(function.name),
                                                 "` nests deeper than ", std::to_string(kMaxInstanceChain),
                                                 " instances"));
        }

        std::optional<InstanceBindings> bindings;
        if (function.generic) bindings = InstanceBindings{*function.generic, key.type_args};
        // Points into the local optional above, so it is valid until this call returns. Null marks
        // a plain function for all the steps below.
        const InstanceBindings* bound = bindings ? &*bindings : nullptr;

        // The pre-pass: the concrete form of every analysed type that mentions this instance's
        // parameters exists before the body is touched, which fixes the numbering of new types.
        // Closed types add nothing, and without bindings every open type fails at once.
        if (bound != nullptr) {
            const auto mentioning = open_types_.find(bound->owner);
            if (mentioning != open_types_.end()) {
                // The result is dropped because an entry may also mention another definition's
                // parameter and fail without being needed by this body. If the body does use such
                // a type, its own substitution reports the error.
                for (TypeId type : mentioning->second) (void)types_.substitute(type, bound, function.span);
            }
            // Needed because the loop above drops its errors, the one for a full table among them.
            if (types_.size() > kMaxConcreteTypes) return table_failure();
        }

        ConcreteHirFunction instance;
        instance.type_args = key.type_args;
        instance.symbol = key.symbol;
        instance.name = instance_name(function.name, key.type_args);
        instance.params = function.params;
        instance.locals = function.locals;
        // A deep copy is worked on, since the generic body has to stay open for the next set of
        // arguments.
        instance.body = function.body;
        instance.drop_target = function.drop_target;
        instance.span = function.span;
        // The id is the index the instance will have in functions_, so nothing else may be
        // appended before the push at the end.
        instance.id = FunctionInstanceId{static_cast<std::uint32_t>(functions_.size())};
        instance.result = function.result;
        // An instance with type arguments is not public even when its generic function is.
        instance.is_public = function.is_public && key.type_args.empty();
        instance.kind = function.kind;
        instance.convention = function.convention;
        instance.declaration_only = function.declaration_only;
        instance.interrupt = function.interrupt;

        Substitution substitution{types_, bound};
        MONO_TRY(substitution.locals(instance.params));
        MONO_TRY(substitution.locals(instance.locals));
        MONO_TRY(substitution.type(instance.result, function.span));
        MONO_TRY(substitution.block(instance.body));

        // Follows substitution, which may have added struct and enum types, and precedes the view,
        // which cannot add the borrows itself.
        intern_drop_borrows(types_, drop_targets_, borrow_scan_);
        borrow_scan_ = types_.size();

        // The table has its final size for this instance from here on. The view refers to the
        // table directly, and interning while it is in use could move the entries under it.
        lookups_.update(types_.types(), program_.type_defs, program_.functions);
        const DropGlueView view{types_.types(), program_.type_defs, program_.functions, program_.layout,
                                &types_.interner(), &lookups_};
        MONO_TRY(Materializer(view, bound != nullptr).block(instance.body));

        std::set<FunctionInstanceKey> called;
        // Runs on the materialised body, so that the drop functions called by the glue are found
        // along with the calls written in the source.
        collect_called_instances_block(instance.body, called);
        for (const FunctionInstanceKey& next : called) {
            if (done_.contains(next)) continue;
            // A generic callee extends the chain by one and a plain one passes it on: from an
            // instance at 2, a generic callee gets 3 and a plain one 2. Going through a plain
            // function therefore does not reset the count.
            MONO_TRY(enqueue(next, chain + (next.type_args.empty() ? 0u : 1u)));
        }

        functions_.push_back(std::move(instance));
        return {};
    }

    const ExecutableHirProgram& input_;
    const HirProgram& program_;
    // Starts as a copy of the program's table and grows with the instances; the original entries
    // keep their ids, so untouched parts of the input stay valid.
    TypeSubstituter types_;
    // For each generic definition, the analysed types that mention one of its parameters, in
    // TypeId order.
    std::map<GenericDefId, std::vector<TypeId>> open_types_;
    std::map<SymbolId, std::size_t> functions_by_symbol_;       // the first HirFunction per symbol
    std::map<GenericDefId, std::size_t> functions_by_generic_;  // the first HirFunction per generic
    std::map<SymbolId, const FunctionDef*> definitions_;        // the first FunctionDef per symbol
    std::set<FunctionInstanceKey> pending_;
    // Includes the key being made at the moment, not just finished ones.
    std::set<FunctionInstanceKey> done_;
    // Generic instances on each key's discovery chain from its root, the key included.
    std::map<FunctionInstanceKey, std::uint32_t> chain_;
    std::uint32_t generic_instances_ = 0;  // generic keys queued so far
    std::set<SymbolId> drop_targets_;
    DefinitionIndex lookups_;  // of the growing table and the definitions, brought up to date per instance
    std::size_t borrow_scan_ = 0;  // entries before this one have their drop borrows
    std::vector<ConcreteHirFunction> functions_;
};

}  // namespace

MonoResult<ConcreteHirProgram> monomorphize(const ExecutableHirProgram& program) {
    return Monomorphizer(program).run();
}

// Checks the signature and the locals of each function and reports the first open type with the
// name of its slot; expressions in the body are not visited.
MonoResult<void> validate_concrete(const ConcreteHirProgram& program) {
    const std::span<const CanonicalType> types(program.program.types);
    auto open = [&](TypeId type) {
        // A new set for each question, since it records the path of a single walk.
        std::set<TypeId> visiting;
        return concrete_type_is_open(types, type, visiting);
    };
    auto fail = [](const ConcreteHirFunction& function, std::string_view slot) {
        return failure("E_HIR_OPEN_GENERIC", function.span,
                       quarn_support::concat("open generic type reached concrete function `", function.name,
                                             "` slot `", slot, "`"));
    };
    for (const ConcreteHirFunction& function : program.functions) {
        for (const HirLocal& param : function.params) {
            if (open(param.ty)) return fail(function, param.name);
        }
        for (const HirLocal& local : function.locals) {
            if (open(local.ty)) return fail(function, local.name);
        }
        if (open(function.result)) return fail(function, "return");
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// The project doors

std::expected<ConcreteHirProject, Diagnostic> monomorphize_project(const CanonicalHirProject& project) {
    auto program = monomorphize(project.program);
    if (!program) return std::unexpected(std::move(program.error()));
    // The module tables below are copied unchanged: they describe modules and symbols, and
    // instances keep the symbol of the function they were made from.
    MONO_TRY(validate_concrete(*program));
    ConcreteHirProject out;
    out.modules = project.modules;
    out.program = std::move(*program);
    out.module_names = project.module_names;
    out.symbol_modules = project.symbol_modules;
    out.symbol_names = project.symbol_names;
    out.root = project.root;
    return out;
}

std::expected<void, Diagnostic> validate_project_profile(const ConcreteHirProject& project, Profile profile) {
    // The profile is compared first, so a project meant for another backend is refused before its
    // types are looked at.
    if (project.program.program.profile != profile) {
        return failure("E_PROFILE_MISMATCH", kNoPosition,
                       "concrete HIR profile differs from the requested backend profile");
    }
    return validate_concrete(project.program);
}

}  // namespace quarn_hir::executable
