// The analyser's ownership state: scopes, closure captures and value origins.
//
// Who may give a value away. A value whose type has a drop function has exactly one owner, which
// drops it when it ends: a local or parameter binding, a temporary, a field or element of its
// owner, a static, a closure's or deferred block's capture. A move hands the value to a new
// owner, so it may only take a value from an owner that then holds nothing to drop: a whole
// local or parameter binding (which is marked moved), or a temporary. A move out of any place
// that another owner drops is refused at the move, with E_USE_AFTER_MOVE, for every kind of
// place alike:
//   - a field or element of a local, a parameter or a static (the owner drops it later);
//   - anything reached through a borrow: `*p`, `p.f`, `p[i]`, a slice's element (the borrowed
//     value's owner drops it);
//   - a static itself (it keeps its value for the program's whole run);
//   - a `for` item (the iterated value still holds it);
//   - a closure's or deferred block's capture, whatever its mode (a closure may run again; what
//     it captured by `move` it drops itself, what it borrowed its owner drops);
//   - a payload bound by a match by move of an enum with a drop function of its own (that
//     function runs on the whole value later).
// A closure is such a value too, whatever it captured: it has one owner, which releases it (and
// what it owns) when it ends. A closure in a field or an element is called where it lies
// (`r.run(x)`, `cs[i](x)`); moving it out of a place another owner holds is refused as above. A
// `move` capture of a name that is already a closure's or deferred block's capture is such a
// move out of the capture.
// Only raw memory is outside the rule: a place reached through a raw pointer has no owner here.
// A value of a type that mentions an open type parameter counts as one that needs a drop; a value
// of a type parameter itself taken from such a place makes the parameter Copy instead, as using a
// moved binding of it does.
#include "quarn_hir/analysis/ownership.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/drop_needs.hpp"
#include "quarn_hir/analysis/messages.hpp"

namespace quarn_hir {
namespace {

// Appends to an origin list and gives the new entry's position; a list that would outgrow the
// 32-bit ids is a broken invariant.
template <class T>
std::uint32_t append_position(std::vector<T>& list, const T& value) {
    if (list.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("origin list is full");
    list.push_back(value);
    return static_cast<std::uint32_t>(list.size() - 1);
}

}  // namespace

void Ownership::push_scope() { scopes.emplace_back(); }

void Ownership::pop_scope() {
    if (!scopes.empty()) scopes.pop_back();
}

Binding* Ownership::find(std::string_view name) {
    for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
        auto found = scope->find(name);
        if (found != scope->end()) return &found->second;
    }
    return nullptr;
}

const Binding* Ownership::find(std::string_view name) const {
    return const_cast<Ownership*>(this)->find(name);
}

Binding& Ownership::bind(std::string name, Binding binding) {
    if (scopes.empty()) push_scope();
    auto& slot = scopes.back()[std::move(name)];
    slot = binding;
    return slot;
}

// ---- Captures ------------------------------------------------------------------------------

void Analyzer::check_captures(const std::vector<quarn_ast::Capture>& captures, Ownership& enclosing) {
    std::set<std::string_view> seen;
    for (const quarn_ast::Capture& capture : captures) {
        if (!seen.insert(capture.name).second) {
            diagnostic("E_DUPLICATE_CAPTURE", capture.span, message_of("duplicate capture `{}`", capture.name));
            continue;
        }
        Binding* binding = enclosing.find(capture.name);
        if (binding == nullptr) {
            diagnostic("E_UNKNOWN_SYMBOL", capture.span, message_of("unknown capture `{}`", capture.name));
            continue;
        }
        // Whether a capture conflicts with another view of the binding is the loan check's
        // (escape.cpp): a capture's loan lasts while the closure may still be called or used.
        if (binding->moved) {
            if (capture.mode == quarn_ast::CaptureMode::Move) {
                diagnostic("E_CAPTURE_CONFLICT", capture.span, message_of("cannot move capture `{}`", capture.name));
            } else {
                // A view of a moved value would read what is no longer there.
                diagnostic("E_USE_AFTER_MOVE", capture.span,
                           message_of("cannot borrow moved binding `{}`", capture.name));
            }
        } else if (capture.mode == quarn_ast::CaptureMode::Move) {
            if (binding->holds == Binding::Holds::Capture && value_has_one_owner(binding->ty)) {
                // The closure or deferred block that holds it may run again, and drops it itself.
                diagnostic("E_USE_AFTER_MOVE", capture.span,
                           message_of("cannot move capture `{}` out of the closure or deferred block that holds it",
                                      capture.name));
            } else if (!is_copy(binding->ty)) {
                binding->moved = true;
            }
        }
    }
}

// ---- Moves out of places another owner drops ------------------------------------------------

bool Analyzer::value_needs_drop(TypeId ty) const {
    const DropGlueView view{interner.types(), type_defs, functions, layout, &interner, &definition_index()};
    return type_may_need_drop(view, ty);
}

bool Analyzer::value_has_one_owner(TypeId ty) const { return value_needs_drop(ty) || !is_copy(ty); }

void Analyzer::check_move_source(const quarn_ast::Expr& moved, TypeId ty, const Ownership& ownership) {
    if (!value_has_one_owner(ty)) return;
    const quarn_ast::Span at = moved.span();
    const auto refuse = [&](std::string message) {
        // A type parameter's value taken from a place that keeps it is a copy: the parameter
        // must be Copy, as for a binding used after its move.
        if (const auto* param = interner[ty].get_if<CanonicalType::GenericParam>()) {
            capabilities[{param->owner, param->index}].insert(BuiltinCapability::Copy);
            return;
        }
        diagnostic("E_USE_AFTER_MOVE", at, std::move(message));
    };
    if (const auto* ident = std::get_if<quarn_ast::IdentExpr>(&moved.node)) {
        if (const Binding* binding = ownership.find(ident->name)) {
            if (binding->holds == Binding::Holds::LoopItem) {
                refuse(message_of("cannot move loop item `{}` out of the value the loop walks, which drops it later",
                                  ident->name));
            } else if (binding->holds == Binding::Holds::Capture) {
                refuse(message_of("cannot move capture `{}` out of the closure or deferred block that holds it",
                                  ident->name));
            }
        } else if (first_global_named(ident->name) != nullptr) {
            refuse(message_of("cannot move out of static `{}`, which keeps its value", ident->name));
        }
        return;
    }
    // A place below a root: walk from the moved node down to the root. Facts that do not line up
    // leave the move as it is (nothing is known of the place).
    const std::vector<PlaceLink> chain = place_chain(*this, moved);
    if (chain.size() < 2 || sub_place(*chain.back().node) != nullptr) return;
    bool through_borrow = false;
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
        const CanonicalType& inner = interner[chain[k + 1].fact->ty];
        if (inner.is<CanonicalType::Pointer>()) return;  // raw memory
        if (inner.is<CanonicalType::Borrow>() || inner.is<CanonicalType::Slice>()) through_borrow = true;
    }
    const auto* root = std::get_if<quarn_ast::IdentExpr>(&chain.back().node->node);
    const std::string root_name = root != nullptr ? root->name : std::string("a borrowed value");
    if (through_borrow) {
        refuse(message_of("cannot move out of a place reached through the borrow `{}`; its owner drops the value later",
                          root_name));
        return;
    }
    if (root == nullptr) return;  // a part of a temporary: nothing else drops it
    const bool local = ownership.find(root->name) != nullptr;
    if (!local && first_global_named(root->name) == nullptr) return;
    const char* owner = local ? "" : "static ";
    if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&moved.node)) {
        refuse(message_of("cannot move field `{}` out of {}`{}`, which is dropped later", member->property, owner,
                          root->name));
    } else {
        refuse(message_of("cannot move an element out of {}`{}`, which is dropped later", owner, root->name));
    }
}

void Analyzer::check_payload_move(TypeId matched, TypeId payload, quarn_ast::Span pattern) {
    const auto* enumeration = interner[matched].get_if<CanonicalType::Enum>();
    if (enumeration == nullptr || !value_needs_drop(payload)) return;
    const bool own_drop = std::ranges::any_of(functions, [&](const FunctionDef& function) {
        return function.kind == quarn_ast::FunctionKind::Drop && function.drop_target == enumeration->symbol;
    });
    if (!own_drop) return;
    diagnostic("E_USE_AFTER_MOVE", pattern,
               message_of("cannot move a payload out of `{}`, whose drop function runs on the whole value later",
                          type_name(matched)));
}

Ownership Analyzer::capture_environment(const std::vector<quarn_ast::Capture>& captures, const Ownership& enclosing) {
    Ownership environment;
    environment.push_scope();
    for (const quarn_ast::Capture& capture : captures) {
        const Binding* binding = enclosing.find(capture.name);
        if (binding == nullptr) continue;
        // A repeated capture keeps the first one's binding.
        if (environment.scopes.back().contains(capture.name)) continue;
        Binding captured{capture.span, binding->ty};
        captured.holds = Binding::Holds::Capture;
        environment.bind(capture.name, captured);
    }
    return environment;
}

// ---- Origins -------------------------------------------------------------------------------

namespace {

constexpr SymbolId kTopLevelFunction{0xFFFFFFFFu};

bool names_global(const Analyzer& analyzer, const quarn_ast::Expr& expr) {
    const auto* ident = std::get_if<quarn_ast::IdentExpr>(&expr.node);
    if (ident == nullptr) return false;
    for (const GlobalDef& global : analyzer.globals) {
        if (global.name == ident->name) return true;
    }
    return false;
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
    for (const std::string_view ending : endings) {
        if (name.ends_with(ending)) return true;
    }
    return false;
}

}  // namespace

Origins Analyzer::expression_origins(const quarn_ast::Expr& expr) {
    return std::visit(
        [&](const auto& node) -> Origins {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, quarn_ast::IdentExpr>) {
                Origins origins;
                if (const auto found = local_allocator_origins.find(node.name); found != local_allocator_origins.end()) {
                    origins.allocator = found->second;
                }
                if (const auto found = local_borrow_origins.find(node.name); found != local_borrow_origins.end()) {
                    origins.borrow = found->second;
                }
                return origins;
            } else if constexpr (std::is_same_v<T, quarn_ast::CallExpr>) {
                std::vector<const quarn_ast::Expr*> args;
                args.reserve(node.args.size());
                for (const auto& arg : node.args) args.push_back(&arg);
                return call_origins(node.name, args, node.span);
            } else if constexpr (std::is_same_v<T, quarn_ast::MemberCallExpr>) {
                std::vector<const quarn_ast::Expr*> args;
                args.reserve(node.args.size());
                for (const auto& arg : node.args) args.push_back(&arg);
                // A variant holds its payloads.
                if (const TypeDef* named = aggregate_named(*node.object); named != nullptr && named->kind.as_enum()) {
                    return aggregate_origins(args, node.span);
                }
                return call_origins(node.property, args, node.span);
            } else if constexpr (std::is_same_v<T, quarn_ast::InvokeExpr>) {
                std::vector<const quarn_ast::Expr*> args;
                args.reserve(node.args.size() + node.named_args.size());
                for (const auto& arg : node.args) args.push_back(&arg);
                for (const auto& named : node.named_args) args.push_back(&named.value);
                // A struct holds its fields.
                if (const TypeDef* named = aggregate_named(*node.callee); named != nullptr && named->kind.as_struct()) {
                    return aggregate_origins(args, node.span);
                }
                const auto* callee = std::get_if<quarn_ast::IdentExpr>(&node.callee->node);
                if (callee == nullptr) return Origins{};
                return call_origins(callee->name, args, node.span);
            } else if constexpr (std::is_same_v<T, quarn_ast::ListExpr>) {
                std::vector<const quarn_ast::Expr*> elements;
                elements.reserve(node.elements.size());
                for (const auto& element : node.elements) elements.push_back(&element);
                return aggregate_origins(elements, node.span);
            } else if constexpr (std::is_same_v<T, quarn_ast::BorrowExpr>) {
                Origins origins;
                origins.allocator = expression_origins(*node.expr).allocator;
                const auto* ident = std::get_if<quarn_ast::IdentExpr>(&node.expr->node);
                if (ident != nullptr) {
                    if (const auto found = local_borrow_origins.find(ident->name); found != local_borrow_origins.end()) {
                        origins.borrow = found->second;
                        return origins;
                    }
                }
                if (ident != nullptr && names_global(*this, *node.expr)) {
                    origins.borrow = intern_borrow_origin(BorrowOrigin::Static{});
                } else {
                    origins.borrow = intern_borrow_origin(
                        BorrowOrigin::Lexical{current_function.value_or(kTopLevelFunction), node.span});
                }
                return origins;
            } else {
                return Origins{};
            }
        },
        expr.node);
}

const TypeDef* Analyzer::aggregate_named(const quarn_ast::Expr& callee) const {
    const quarn_ast::Expr* target = &callee;
    if (const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&callee.node)) target = apply->target.get();
    const auto* ident = std::get_if<quarn_ast::IdentExpr>(&target->node);
    if (ident == nullptr || first_function_named(ident->name) != nullptr) return nullptr;
    return first_type_named(ident->name);
}

Origins Analyzer::aggregate_origins(const std::vector<const quarn_ast::Expr*>& parts, quarn_ast::Span span) {
    Origins joined;
    for (const quarn_ast::Expr* part : parts) {
        const Origins origins = expression_origins(*part);
        joined.allocator = join_allocator_origin(joined.allocator, origins.allocator, span);
        joined.borrow = join_borrow_origin(joined.borrow, origins.borrow, span);
    }
    return joined;
}

Origins Analyzer::call_origins(std::string_view callee, const std::vector<const quarn_ast::Expr*>& args,
                               quarn_ast::Span span) {
    const SymbolId function = current_function.value_or(kTopLevelFunction);
    // Raw views built inside a function with one borrowed parameter view that parameter.
    if (callee == "slice_from_raw" || callee == "mut_slice_from_raw" || callee == "string_view_from_raw") {
        std::optional<BorrowOriginId> only;
        std::size_t count = 0;
        for (const auto& [name, id] : local_borrow_origins) {
            const auto* parameter = std::get_if<BorrowOrigin::Parameter>(&borrow_origins.at(id.value).node);
            if (parameter != nullptr && parameter->function == function) {
                ++count;
                only = id;
            }
        }
        if (count == 1) return Origins{std::nullopt, only};
    }
    if (ends_with_any(callee, {"arena_initialize", "fixed_initialize", "kernel_initialize"})) {
        bool static_system = false;
        if (!args.empty()) {
            const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&args.front()->node);
            static_system = unary != nullptr && unary->op == quarn_ast::UnaryOp::AddressOf &&
                            names_global(*this, *unary->expr);
        }
        const AllocatorOriginId id = static_system
                                         ? intern_allocator_origin(AllocatorOrigin::StaticSystem{})
                                         : intern_allocator_origin(AllocatorOrigin::Lexical{function, span});
        return Origins{id, std::nullopt};
    }
    if (const FunctionDef* found = first_function_named(callee)) {
        const FunctionDef& definition = *found;
        Origins mapped;
        if (const auto found = function_allocator_origins.find(definition.symbol);
            found != function_allocator_origins.end()) {
            const AllocatorOrigin origin = allocator_origins.at(found->second.value);
            if (std::holds_alternative<AllocatorOrigin::StaticSystem>(origin.node)) {
                mapped.allocator = found->second;
            } else if (const auto* parameter = std::get_if<AllocatorOrigin::Parameter>(&origin.node)) {
                if (parameter->index < args.size()) mapped.allocator = expression_origins(*args[parameter->index]).allocator;
            }
        }
        if (const auto found = function_borrow_origins.find(definition.symbol); found != function_borrow_origins.end()) {
            const BorrowOrigin origin = borrow_origins.at(found->second.value);
            if (std::holds_alternative<BorrowOrigin::Static>(origin.node)) {
                mapped.borrow = found->second;
            } else if (const auto* parameter = std::get_if<BorrowOrigin::Parameter>(&origin.node)) {
                if (parameter->index < args.size()) mapped.borrow = borrow_origin_from_argument(*args[parameter->index]);
            }
        }
        if (mapped.allocator || mapped.borrow) return mapped;
    }
    Origins named;
    if (!args.empty()) {
        if (callee.ends_with("clone") ) {
            named.allocator = expression_origins(*args.front()).allocator;
        } else if (ends_with_any(callee, {"with_allocator", "with_capacity", "from_view", "clone_in"})) {
            named.allocator = expression_origins(*args.back()).allocator;
        }
        if (ends_with_any(callee, {"as_view", "as_slice", "as_mut_slice", "get_mut"})) {
            named.borrow = borrow_origin_from_argument(*args.front());
        }
    }
    return named;
}

BorrowOriginId Analyzer::borrow_origin_from_argument(const quarn_ast::Expr& arg) {
    if (const auto own = expression_origins(arg).borrow) return *own;
    if (names_global(*this, arg)) return intern_borrow_origin(BorrowOrigin::Static{});
    return intern_borrow_origin(BorrowOrigin::Lexical{current_function.value_or(kTopLevelFunction), arg.span()});
}

BorrowOriginId Analyzer::intern_borrow_origin(const BorrowOrigin& origin) {
    for (std::size_t i = 0; i < borrow_origins.size(); ++i) {
        const BorrowOrigin& existing = borrow_origins[i];
        if (existing.node.index() != origin.node.index()) continue;
        const bool same = std::visit(
            [&](const auto& value) -> bool {
                using T = std::decay_t<decltype(value)>;
                const T& other = std::get<T>(origin.node);
                if constexpr (std::is_same_v<T, BorrowOrigin::Static>) {
                    return true;
                } else if constexpr (std::is_same_v<T, BorrowOrigin::Parameter>) {
                    return value.function == other.function && value.index == other.index;
                } else {
                    return value.function == other.function && value.span == other.span;
                }
            },
            existing.node);
        if (same) return BorrowOriginId{static_cast<std::uint32_t>(i)};
    }
    return BorrowOriginId{append_position(borrow_origins, origin)};
}

const LexicalOwner* Analyzer::lexical_owner(BorrowOriginId origin) const {
    if (origin.value >= borrow_origins.size()) return nullptr;
    const auto* lexical = std::get_if<BorrowOrigin::Lexical>(&borrow_origins[origin.value].node);
    if (lexical == nullptr || lexical->function != current_function.value_or(kTopLevelFunction)) return nullptr;
    const auto found = lexical_owners.find(lexical->span);
    return found != lexical_owners.end() ? &found->second : nullptr;
}

std::optional<BorrowOriginId> Analyzer::join_borrow_origin(std::optional<BorrowOriginId> a,
                                                           std::optional<BorrowOriginId> b, quarn_ast::Span at) {
    if (!a || a == b) return b;
    if (!b) return a;
    const auto kind = [&](BorrowOriginId id) { return borrow_origins.at(id.value).node.index(); };
    constexpr std::size_t kStatic = 0, kLexical = 2;
    static_assert(std::is_same_v<std::variant_alternative_t<kLexical, decltype(BorrowOrigin::node)>, BorrowOrigin::Lexical>);
    if (kind(*a) == kLexical && kind(*b) == kLexical) {
        // The owner that ends first is kept. Of two locals both in scope, the one declared later
        // is declared in the same scope or a deeper one.
        const auto declared = [&](BorrowOriginId id) -> std::optional<quarn_ast::Span> {
            const LexicalOwner* owner = lexical_owner(id);
            return owner != nullptr ? std::optional(owner->declared) : std::nullopt;
        };
        return declared(*b) > declared(*a) ? b : a;
    }
    if (kind(*a) == kLexical) return a;
    if (kind(*b) == kLexical) return b;
    if (kind(*a) == kStatic) return b;
    if (kind(*b) == kStatic) return a;
    return intern_borrow_origin(BorrowOrigin::Lexical{current_function.value_or(kTopLevelFunction), at});
}

std::optional<AllocatorOriginId> Analyzer::join_allocator_origin(std::optional<AllocatorOriginId> a,
                                                                 std::optional<AllocatorOriginId> b,
                                                                 quarn_ast::Span at) {
    if (!a || a == b) return b;
    if (!b) return a;
    const auto lexical = [&](AllocatorOriginId id) {
        return std::holds_alternative<AllocatorOrigin::Lexical>(allocator_origins.at(id.value).node);
    };
    const auto system = [&](AllocatorOriginId id) {
        return std::holds_alternative<AllocatorOrigin::StaticSystem>(allocator_origins.at(id.value).node);
    };
    if (lexical(*a)) return a;
    if (lexical(*b)) return b;
    if (system(*a)) return b;
    if (system(*b)) return a;
    return intern_allocator_origin(AllocatorOrigin::Lexical{current_function.value_or(kTopLevelFunction), at});
}

LocalOrigins Analyzer::join_local_origins(const LocalOrigins& a, const LocalOrigins& b, quarn_ast::Span at) {
    LocalOrigins joined = a;
    for (const auto& [name, id] : b.allocator) {
        const auto found = a.allocator.find(name);
        const auto mine = found != a.allocator.end() ? std::optional(found->second) : std::nullopt;
        joined.allocator.insert_or_assign(name, *join_allocator_origin(mine, id, at));
    }
    for (const auto& [name, id] : b.borrow) {
        const auto found = a.borrow.find(name);
        const auto mine = found != a.borrow.end() ? std::optional(found->second) : std::nullopt;
        joined.borrow.insert_or_assign(name, *join_borrow_origin(mine, id, at));
    }
    return joined;
}

AllocatorOriginId Analyzer::intern_allocator_origin(const AllocatorOrigin& origin) {
    // Parameter origins are entered once per parameter by body checking; the other two kinds
    // are shared by every call that makes them.
    if (!std::holds_alternative<AllocatorOrigin::Parameter>(origin.node)) {
        for (std::size_t i = 0; i < allocator_origins.size(); ++i) {
            const AllocatorOrigin& existing = allocator_origins[i];
            if (existing.node.index() != origin.node.index()) continue;
            const auto* lexical = std::get_if<AllocatorOrigin::Lexical>(&existing.node);
            const auto* wanted = std::get_if<AllocatorOrigin::Lexical>(&origin.node);
            if (lexical == nullptr || (lexical->function == wanted->function && lexical->span == wanted->span)) {
                return AllocatorOriginId{static_cast<std::uint32_t>(i)};
            }
        }
    }
    return AllocatorOriginId{append_position(allocator_origins, origin)};
}

}  // namespace quarn_hir
