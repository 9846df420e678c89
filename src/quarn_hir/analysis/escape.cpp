// The escape check: what `check` accepts never outlives what it points at.
//
// Native code has no guard at run time, so this pass is the guard. The rule, in full:
//
// * Owners. A value may point at owners: a binding (a `let`, a parameter, a `for` or match
//   binding, a capture inside a closure's body, a temporary), known by its declaration and never
//   by its spelling; the parameters of a frame (whatever the caller passed); "static" (globals);
//   and the frame itself (the environment of a closure made there lives in that frame).
// * Origins. A value's origins are the set of owners it may point at. `borrow p` points at the
//   owner of the place p (the binding at its root, or, past a dereference of a view, the view's
//   own origins). Reading a binding gives what was ever stored in it; a field, an element, a
//   dereference, a match or `for` binding carries its base's origins; a struct, array, enum
//   payload or call result carries the union of its parts' (a call's result: of its arguments,
//   its receiver and its callee value, whatever the callee's declaration order or generics);
//   a closure carries what it captures, and its frame when it captures anything. A value whose
//   type can hold no view and no closure has no origins. Joins (`if`, `match`, loops, `break`)
//   are unions: a binding's origins only grow, and a body is walked again until they stop
//   growing, so a loop's later statements reach its earlier ones.
// * Stores. A value stored into a place must outlive the place's owners: a global takes only
//   static origins; a place reached through a parameter (`*p`, `p.f`, `p[i]` of a borrowed
//   parameter) takes only parameters' or static origins; a binding takes only origins at least
//   as old as it (declared in the same block or an enclosing one, parameters, static, the
//   frame). A call that receives a mutable view stores its other arguments there, as far as the
//   check knows, and is checked as that store.
// * Returns. A returned value takes only parameters' or static origins.
// * A closure that captures anything keeps its frame among its origins, so it never leaves
//   that frame by any route: E_CLOSURE_ESCAPE. Every other finding is E_BORROW_ESCAPE.
//
// Recursion follows the nesting of statements and expressions, which the parser bounds.
#include "quarn_hir/analysis/escape.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_hir/analysis/analyzer.hpp"

namespace quarn_hir {
namespace {

using quarn_ast::Expr;
using quarn_ast::Span;
using quarn_ast::Stmt;

struct Owner {
    enum class Kind : std::uint8_t { Static, Param, Frame, Binding };
    Kind kind = Kind::Static;
    std::uint32_t id = 0;  // the frame (Param, Frame) or the binding (Binding)
    friend auto operator<=>(const Owner&, const Owner&) = default;
};
using OwnerSet = std::set<Owner>;

// A binding's depth: its block's nesting in its frame (parameters 0). A temporary dies at the
// end of its statement, before any binding.
constexpr std::uint32_t kTemporaryDepth = std::numeric_limits<std::uint32_t>::max();

struct BindingInfo {
    std::string name;
    std::uint32_t frame = 0;
    std::uint32_t depth = 0;
    bool outer = false;  // a capture inside a closure's body: it stands for a binding of the maker
};

// What a finding says about the value stored or returned.
enum class Carried : std::uint8_t { View, Closure };

class EscapeChecker {
public:
    explicit EscapeChecker(const Analyzer& analyzer) : a_(analyzer) {
        for (const HirExpression& fact : analyzer.expressions) {
            if (fact.callee_depth != 0) continue;
            facts_.emplace(std::tuple(fact.span.line, fact.span.col, fact.expr_kind), fact.ty);
        }
    }

    void run(const std::vector<Stmt>& statements) {
        std::vector<const Stmt*> top_level;
        for (const Stmt& statement : statements) {
            if (const auto* fn = std::get_if<quarn_ast::FnDefStmt>(&statement.node)) {
                if (!fn->body.empty()) to_fixpoint([&] { function(*fn); });
                continue;
            }
            switch (statement.kind()) {
                case quarn_ast::StmtKind::Import:
                case quarn_ast::StmtKind::StructDef:
                case quarn_ast::StmtKind::EnumDef:
                case quarn_ast::StmtKind::Const:
                case quarn_ast::StmtKind::Static:
                    break;
                default:
                    top_level.push_back(&statement);
            }
        }
        if (!top_level.empty()) {
            to_fixpoint([&] {
                enter_frame(&statements);
                push_scope();
                for (const Stmt* statement : top_level) this->statement(*statement);
                leave_frame();
            });
        }
    }

    std::vector<Diagnostic> take() { return std::move(found_); }

private:
    // ---- Walking to a fixpoint ---------------------------------------------------------------

    // Walks until no binding's origins grow, then once more to report.
    template <class Walk>
    void to_fixpoint(Walk walk) {
        reporting_ = false;
        do {
            changed_ = false;
            walk();
        } while (changed_);
        reporting_ = true;
        walk();
        reporting_ = false;
    }

    // ---- Frames, scopes and bindings ---------------------------------------------------------

    struct Frame {
        std::uint32_t id = 0;
        std::vector<std::map<std::string, std::uint32_t, std::less<>>> scopes;
    };

    void enter_frame(const void* key) { frames_.push_back(Frame{id_of(frame_ids_, key), {}}); }
    void leave_frame() { frames_.pop_back(); }
    Frame& frame() { return frames_.back(); }
    void push_scope() { frame().scopes.emplace_back(); }
    void pop_scope() { frame().scopes.pop_back(); }

    static std::uint32_t id_of(std::map<const void*, std::uint32_t>& ids, const void* key) {
        const auto [it, inserted] = ids.emplace(key, static_cast<std::uint32_t>(ids.size()));
        return it->second;
    }

    // The binding declared at `key` (stable across walks), bound to `name` in the innermost scope.
    std::uint32_t declare(const void* key, const std::string& name, bool outer = false) {
        const std::uint32_t id =
            binding_for(key, name, static_cast<std::uint32_t>(frame().scopes.size() - 1), outer);
        frame().scopes.back().insert_or_assign(name, id);
        return id;
    }

    std::uint32_t binding_for(const void* key, const std::string& name, std::uint32_t depth, bool outer = false) {
        const std::uint32_t id = id_of(binding_ids_, key);
        if (id == bindings_.size()) {
            bindings_.push_back(BindingInfo{name, frame().id, depth, outer});
            contents_.emplace_back();
        }
        return id;
    }

    std::optional<std::uint32_t> lookup(std::string_view name) const {
        const auto& scopes = frames_.back().scopes;
        for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
            if (const auto found = scope->find(name); found != scope->end()) return found->second;
        }
        return std::nullopt;
    }

    void add(std::uint32_t binding, const OwnerSet& origins) {
        for (const Owner& owner : origins) {
            if (contents_[binding].insert(owner).second) changed_ = true;
        }
    }

    Owner parameters() { return Owner{Owner::Kind::Param, frame().id}; }

    // ---- Types -------------------------------------------------------------------------------

    std::optional<TypeId> type_of(const Expr& expr) const {
        const Span span = expr.span();
        const auto found = facts_.find(std::tuple(span.line, span.col, static_cast<std::uint8_t>(expr.node.index())));
        if (found == facts_.end()) return std::nullopt;
        return found->second;
    }

    template <class T>
    bool type_is(const Expr& expr) const {
        const auto ty = type_of(expr);
        return ty && a_.interner.at(*ty).is<T>();
    }

    bool is_view(const Expr& expr) const {
        return type_is<CanonicalType::Borrow>(expr) || type_is<CanonicalType::Slice>(expr) ||
               type_is<CanonicalType::StringView>(expr);
    }

    // Whether a value of the type can hold a view or a closure (`closures_only`: a closure). A
    // type parameter can.
    bool holds(TypeId id, bool closures_only = false) {
        auto& memo = closures_only ? holds_closure_ : holds_;
        if (const auto found = memo.find(id); found != memo.end()) return found->second;
        memo.emplace(id, false);  // a type that reaches itself adds nothing through that path
        const CanonicalType& type = a_.interner.at(id);
        bool answer = false;
        if (type.is<CanonicalType::ClosureShape>() || type.is<CanonicalType::GenericParam>()) {
            answer = true;
        } else if (type.is<CanonicalType::Borrow>() || type.is<CanonicalType::Slice>() ||
                   type.is<CanonicalType::StringView>()) {
            answer = !closures_only;
        } else if (const auto* array = type.get_if<CanonicalType::Array>()) {
            answer = holds(array->element, closures_only);
        } else if (const auto* list = type.get_if<CanonicalType::LegacyList>()) {
            answer = holds(list->element, closures_only);
        } else if (const auto* named = type.get_if<CanonicalType::Struct>()) {
            answer = nominal_holds(named->symbol, named->args, closures_only);
        } else if (const auto* named = type.get_if<CanonicalType::Enum>()) {
            answer = nominal_holds(named->symbol, named->args, closures_only);
        }
        memo[id] = answer;
        return answer;
    }

    bool nominal_holds(SymbolId symbol, const std::vector<TypeId>& args, bool closures_only) {
        for (const TypeId arg : args) {
            if (holds(arg, closures_only)) return true;
        }
        std::set<std::string> visiting;
        return definition_holds(a_.find_type_def(symbol), visiting, closures_only);
    }

    // Whether a definition's written field or payload types hold a view or a closure of their
    // own (its type parameters are answered by the arguments).
    bool definition_holds(const TypeDef* def, std::set<std::string>& visiting, bool closures_only) {
        if (def == nullptr || !visiting.insert(def->name).second) return false;
        const auto written = [&](const quarn_ast::TypeAnnotation& annotation) {
            return annotation_holds(annotation, *def, visiting, closures_only);
        };
        if (const auto* fields = def->kind.as_struct()) {
            for (const FieldDef& field : fields->fields) {
                if (written(field.annotation)) return true;
            }
        } else if (const auto* variants = def->kind.as_enum()) {
            for (const VariantDef& variant : variants->variants) {
                for (const auto& payload : variant.payload) {
                    if (written(payload)) return true;
                }
            }
        }
        return false;
    }

    bool annotation_holds(const quarn_ast::TypeAnnotation& annotation, const TypeDef& owner,
                          std::set<std::string>& visiting, bool closures_only) {
        return std::visit(
            [&](const auto& node) -> bool {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, quarn_ast::ClosureType>) {
                    return true;
                } else if constexpr (std::is_same_v<T, quarn_ast::BorrowType> ||
                                     std::is_same_v<T, quarn_ast::SliceType> ||
                                     std::is_same_v<T, quarn_ast::MutSliceType> ||
                                     std::is_same_v<T, quarn_ast::StringViewType>) {
                    return !closures_only;
                } else if constexpr (std::is_same_v<T, quarn_ast::ArrayType> || std::is_same_v<T, quarn_ast::ListType>) {
                    return annotation_holds(*node.element, owner, visiting, closures_only);
                } else if constexpr (std::is_same_v<T, quarn_ast::NamedType>) {
                    for (const std::string& param : owner.generic_params) {
                        if (param == node.name) return false;  // answered by the argument
                    }
                    return definition_holds(definition_named(node.name), visiting, closures_only);
                } else if constexpr (std::is_same_v<T, quarn_ast::GenericType>) {
                    for (const auto& arg : node.args) {
                        if (annotation_holds(arg, owner, visiting, closures_only)) return true;
                    }
                    return definition_holds(definition_named(node.base), visiting, closures_only);
                } else {
                    return false;
                }
            },
            annotation.node);
    }

    const TypeDef* definition_named(std::string_view name) const {
        for (const TypeDef& def : a_.type_defs) {
            if (def.name == name) return &def;
        }
        return nullptr;
    }

    // A value whose type can hold nothing has no origins; one that can hold no closure keeps no
    // closure's frame.
    OwnerSet typed(const Expr& expr, OwnerSet origins) {
        if (origins.empty()) return origins;
        const auto ty = type_of(expr);
        if (!ty) return origins;
        if (!holds(*ty)) return {};
        if (!holds(*ty, true)) std::erase_if(origins, [](const Owner& o) { return o.kind == Owner::Kind::Frame; });
        return origins;
    }

    // ---- Origins of expressions --------------------------------------------------------------

    static void join(OwnerSet& into, const OwnerSet& more) { into.insert(more.begin(), more.end()); }

    OwnerSet value(const Expr& expr) {
        OwnerSet origins = std::visit([&](const auto& node) { return value_of(node, expr); }, expr.node);
        return typed(expr, std::move(origins));
    }

    OwnerSet value_of(const quarn_ast::IdentExpr& node, const Expr&) {
        if (const auto binding = lookup(node.name)) return contents_[*binding];
        if (a_.first_global_named(node.name) != nullptr) return {Owner{}};
        return {};
    }
    OwnerSet value_of(const quarn_ast::BorrowExpr& node, const Expr&) {
        OwnerSet origins = place(*node.expr, true);
        join(origins, value(*node.expr));
        return origins;
    }
    OwnerSet value_of(const quarn_ast::MemberExpr& node, const Expr&) { return value(*node.object); }
    OwnerSet value_of(const quarn_ast::IndexExpr& node, const Expr&) {
        value(*node.index);
        return value(*node.target);
    }
    OwnerSet value_of(const quarn_ast::UnaryExpr& node, const Expr&) { return value(*node.expr); }
    OwnerSet value_of(const quarn_ast::BinaryExpr& node, const Expr&) {
        OwnerSet origins = value(*node.left);
        join(origins, value(*node.right));
        return origins;
    }
    OwnerSet value_of(const quarn_ast::GenericApplyExpr& node, const Expr&) { return value(*node.target); }
    OwnerSet value_of(const quarn_ast::TryExpr& node, const Expr&) { return value(*node.expr); }
    OwnerSet value_of(const quarn_ast::CastExpr& node, const Expr&) { return value(*node.expr); }
    OwnerSet value_of(const quarn_ast::BitcastExpr& node, const Expr&) { return value(*node.expr); }
    OwnerSet value_of(const quarn_ast::DropExpr& node, const Expr&) {
        value(*node.expr);
        return {};
    }
    OwnerSet value_of(const quarn_ast::ListExpr& node, const Expr&) {
        OwnerSet origins;
        for (const Expr& element : node.elements) join(origins, value(element));
        return origins;
    }
    OwnerSet value_of(const quarn_ast::CallExpr& node, const Expr& whole) {
        std::vector<const Expr*> args;
        for (const Expr& arg : node.args) args.push_back(&arg);
        OwnerSet origins = call(whole, args, nullptr, a_.first_function_named(node.name) != nullptr);
        if (const auto binding = lookup(node.name)) join(origins, typed(whole, contents_[*binding]));  // a closure called
        return origins;
    }
    OwnerSet value_of(const quarn_ast::MemberCallExpr& node, const Expr& whole) {
        std::vector<const Expr*> args;
        for (const Expr& arg : node.args) args.push_back(&arg);
        // `Enum.Variant(...)`, `module.f(...)`: the object is a name, no value.
        const auto* ident = std::get_if<quarn_ast::IdentExpr>(&node.object->node);
        const bool named_object = (ident != nullptr && !lookup(ident->name) && a_.first_global_named(ident->name) == nullptr) ||
                                  std::holds_alternative<quarn_ast::GenericApplyExpr>(node.object->node);
        return call(whole, args, named_object ? nullptr : node.object.get(), false);
    }
    OwnerSet value_of(const quarn_ast::InvokeExpr& node, const Expr& whole) {
        std::vector<const Expr*> args;
        for (const Expr& arg : node.args) args.push_back(&arg);
        for (const auto& named : node.named_args) args.push_back(&named.value);
        OwnerSet origins = call(whole, args, nullptr, true);
        join(origins, value(*node.callee));  // a closure value called
        return origins;
    }
    OwnerSet value_of(const quarn_ast::ClosureExpr& node, const Expr&) { return closure(node); }
    template <class T>
    OwnerSet value_of(const T&, const Expr&) {
        return {};  // literals and interpolated text
    }

    // The owners of the place `expr` names: its root binding, or past a dereference the origins
    // of the view or pointer dereferenced. A value that is no place is a temporary when it is
    // borrowed, and owned by nothing otherwise.
    OwnerSet place(const Expr& expr, bool borrowed) {
        if (const auto* ident = std::get_if<quarn_ast::IdentExpr>(&expr.node)) {
            if (const auto binding = lookup(ident->name)) {
                if (is_view(expr)) return contents_[*binding];  // a view is borrowed again
                return {Owner{Owner::Kind::Binding, *binding}};
            }
            if (a_.first_global_named(ident->name) != nullptr) return {Owner{}};
            return {};
        }
        if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&expr.node)) {
            if (type_is<CanonicalType::Borrow>(*member->object) || type_is<CanonicalType::Pointer>(*member->object)) {
                return value(*member->object);
            }
            return place(*member->object, borrowed);
        }
        if (const auto* element = std::get_if<quarn_ast::IndexExpr>(&expr.node)) {
            value(*element->index);
            if (is_view(*element->target) || type_is<CanonicalType::Pointer>(*element->target)) {
                return value(*element->target);
            }
            return place(*element->target, borrowed);
        }
        if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&expr.node);
            unary != nullptr && unary->op == quarn_ast::UnaryOp::Deref) {
            return value(*unary->expr);
        }
        if (const auto* apply = std::get_if<quarn_ast::GenericApplyExpr>(&expr.node)) return place(*apply->target, borrowed);
        value(expr);
        if (!borrowed) return {};
        return {Owner{Owner::Kind::Binding, binding_for(&expr, "a temporary", kTemporaryDepth)}};
    }

    // A call's result carries the origins of its arguments, its receiver and (for a library
    // call, which may view an owned argument it takes by reference) the owners of its owned
    // arguments. A mutable view among them receives the others.
    OwnerSet call(const Expr& whole, const std::vector<const Expr*>& args, const Expr* receiver, bool user_function) {
        struct Part {
            const Expr* expr;
            OwnerSet origins;
            OwnerSet targets;  // owners of the place it lets the callee write, if any
        };
        std::vector<Part> parts;
        const auto owned = [&](const Expr& e) {
            const auto ty = type_of(e);
            return ty && !holds(*ty);
        };
        for (const Expr* arg : args) {
            Part part{arg, value(*arg), {}};
            if (!user_function && owned(*arg)) join(part.origins, place(*arg, false));
            if (mutable_view(*arg)) {
                const auto* borrow = std::get_if<quarn_ast::BorrowExpr>(&arg->node);
                part.targets = borrow != nullptr ? place(*borrow->expr, true) : value(*arg);
            }
            parts.push_back(std::move(part));
        }
        if (receiver != nullptr) {
            Part part{receiver, value(*receiver), {}};
            if (owned(*receiver)) join(part.origins, place(*receiver, false));
            if (mutable_view(*receiver)) {
                part.targets = value(*receiver);
            } else if (const auto ty = type_of(*receiver); ty && holds(*ty) && !is_view(*receiver)) {
                part.targets = place(*receiver, false);  // a method may store into its receiver
            }
            parts.push_back(std::move(part));
        }
        OwnerSet result;
        for (const Part& part : parts) join(result, part.origins);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i].targets.empty()) continue;
            OwnerSet others;
            for (std::size_t j = 0; j < parts.size(); ++j) {
                if (j != i) join(others, parts[j].origins);
            }
            store(parts[i].targets, others, "`" + place_name(*parts[i].expr) + "` through the call",
                  whole.span(), Carried::View);
        }
        return typed(whole, std::move(result));
    }

    // A mutable view whose target can hold a view or a closure.
    bool mutable_view(const Expr& expr) {
        const auto ty = type_of(expr);
        if (!ty) return false;
        const CanonicalType& type = a_.interner.at(*ty);
        if (const auto* borrow = type.get_if<CanonicalType::Borrow>()) return borrow->is_mutable && holds(borrow->pointee);
        if (const auto* slice = type.get_if<CanonicalType::Slice>()) return slice->is_mutable && holds(slice->element);
        return false;
    }

    // A closure carries what it captures, and its frame when it captures anything. Its body is a
    // frame of its own, where the captures and parameters stand for what outlives the body.
    OwnerSet closure(const quarn_ast::ClosureExpr& node) {
        OwnerSet origins;
        if (!node.captures.empty()) origins.insert(Owner{Owner::Kind::Frame, frame().id});
        for (const quarn_ast::Capture& capture : node.captures) {
            const auto binding = lookup(capture.name);
            if (!binding) continue;
            if (capture.mode != quarn_ast::CaptureMode::Move) origins.insert(Owner{Owner::Kind::Binding, *binding});
            join(origins, contents_[*binding]);
        }
        enter_frame(&node);
        push_scope();
        for (const quarn_ast::Capture& capture : node.captures) add(declare(&capture, capture.name, true), {parameters()});
        for (const quarn_ast::Param& param : node.params) add(declare(&param, param.name), {parameters()});
        block(node.body);
        leave_frame();
        return origins;
    }

    // ---- Statements --------------------------------------------------------------------------

    void function(const quarn_ast::FnDefStmt& fn) {
        enter_frame(&fn);
        push_scope();
        for (const quarn_ast::Param& param : fn.params) add(declare(&param, param.name), {parameters()});
        block(fn.body);
        leave_frame();
    }

    void block(const std::vector<Stmt>& statements) {
        push_scope();
        for (const Stmt& s : statements) statement(s);
        pop_scope();
    }

    void statement(const Stmt& stmt) {
        std::visit([&](const auto& node) { check(node); }, stmt.node);
    }

    void check(const quarn_ast::LetStmt& s) {
        const OwnerSet origins = value(s.value);
        add(declare(&s, s.name), origins);
    }

    void check(const quarn_ast::AssignStmt& s) {
        const OwnerSet origins = value(s.value);
        const Carried carried = type_is<CanonicalType::ClosureShape>(s.value) ? Carried::Closure : Carried::View;
        if (const auto binding = lookup(s.name)) {
            store({Owner{Owner::Kind::Binding, *binding}}, origins, "`" + s.name + "`", s.span, carried);
        } else if (a_.first_global_named(s.name) != nullptr) {
            store({Owner{}}, origins, "global `" + s.name + "`", s.span, carried);
        }
    }

    void check(const quarn_ast::StoreStmt& s) {
        const OwnerSet targets = place(s.target, false);
        const OwnerSet origins = value(s.value);
        const Carried carried = type_is<CanonicalType::ClosureShape>(s.value) ? Carried::Closure : Carried::View;
        store(targets, origins, place_description(s.target), s.span, carried);
    }

    void check(const quarn_ast::ReturnStmt& s) {
        if (!s.value) return;
        const OwnerSet origins = value(*s.value);
        const bool closure_value = type_is<CanonicalType::ClosureShape>(*s.value);
        for (const Owner& owner : origins) {
            if (owner.kind == Owner::Kind::Frame) {
                report("E_CLOSURE_ESCAPE", s.value->span(), "capturing closures cannot escape in v12.0");
                return;
            }
        }
        for (const Owner& owner : origins) {
            if (owner.kind != Owner::Kind::Binding) continue;
            if (closure_value) {
                report("E_CLOSURE_ESCAPE", s.value->span(), "capturing closures cannot escape in v12.0");
            } else {
                report("E_BORROW_ESCAPE", s.value->span(), "returned view outlives its lexical owner");
            }
            return;
        }
    }

    void check(const quarn_ast::IfStmt& s) {
        value(s.cond);
        block(s.then_body);
        if (s.else_body) block(*s.else_body);
    }
    void check(const quarn_ast::WhileStmt& s) {
        value(s.cond);
        block(s.body);
    }
    void check(const quarn_ast::ForStmt& s) {
        const OwnerSet origins = value(s.iterable);
        push_scope();
        add(declare(&s, s.var), origins);
        block(s.body);
        pop_scope();
    }
    void check(const quarn_ast::MatchStmt& s) {
        OwnerSet origins = value(s.value);
        if (s.mode != quarn_ast::MatchMode::Move) join(origins, place(s.value, true));
        for (const quarn_ast::MatchArm& arm : s.arms) {
            push_scope();
            if (const auto* pattern = std::get_if<quarn_ast::VariantPattern>(&arm.pattern.node)) {
                for (const std::string& name : pattern->bindings) add(declare(&name, name), origins);
            }
            block(arm.body);
            pop_scope();
        }
    }
    void check(const quarn_ast::DeferStmt& s) { block(s.body); }
    void check(const quarn_ast::ExprStmt& s) { value(s.expr); }
    template <class T>
    void check(const T&) {}  // declarations, imports, `break`, `continue`

    // ---- Stores ------------------------------------------------------------------------------

    // Whether what `origin` points at lives at least as long as `target`.
    bool outlives(const Owner& origin, Owner target) const {
        // A capture stands for a binding of the frame that made the closure, which outlives
        // the closure's body as a parameter does.
        if (target.kind == Owner::Kind::Binding && bindings_[target.id].outer) target = Owner{Owner::Kind::Param, 0};
        switch (target.kind) {
            case Owner::Kind::Static:
                return origin.kind == Owner::Kind::Static;
            case Owner::Kind::Param:
                return origin.kind == Owner::Kind::Static || origin.kind == Owner::Kind::Param;
            case Owner::Kind::Frame:
            case Owner::Kind::Binding:
                break;
        }
        if (origin.kind != Owner::Kind::Binding) return true;
        const BindingInfo& from = bindings_[origin.id];
        if (from.depth == kTemporaryDepth) return target.kind == Owner::Kind::Binding && bindings_[target.id].depth == kTemporaryDepth;
        if (target.kind == Owner::Kind::Frame) return from.frame != target.id;
        const BindingInfo& into = bindings_[target.id];
        return from.frame != into.frame || from.depth <= into.depth;
    }

    void store(const OwnerSet& targets, const OwnerSet& origins, const std::string& target_text, Span span,
               Carried carried) {
        std::optional<Owner> frame_escape;
        std::optional<Owner> view_escape;
        for (const Owner& target : targets) {
            for (const Owner& origin : origins) {
                if (outlives(origin, target)) continue;
                if (origin.kind == Owner::Kind::Frame) {
                    frame_escape = origin;
                } else if (!view_escape) {
                    view_escape = origin;
                }
            }
            if (target.kind == Owner::Kind::Binding) add(target.id, origins);
        }
        if (frame_escape) {
            report("E_CLOSURE_ESCAPE", span, "capturing closure stored in " + target_text + " leaves the frame that made it");
        } else if (view_escape && carried == Carried::Closure) {
            report("E_CLOSURE_ESCAPE", span,
                   "closure capturing " + owner_text(*view_escape) + " stored in " + target_text + " outlives it");
        } else if (view_escape) {
            report("E_BORROW_ESCAPE", span,
                   "view of " + owner_text(*view_escape) + " stored in " + target_text + " outlives its lexical owner");
        }
    }

    std::string owner_text(const Owner& owner) const {
        switch (owner.kind) {
            case Owner::Kind::Static:
                return "a global";
            case Owner::Kind::Param:
                return "a parameter";
            case Owner::Kind::Frame:
                return "a closure's environment";
            case Owner::Kind::Binding:
                break;
        }
        const BindingInfo& binding = bindings_[owner.id];
        return binding.depth == kTemporaryDepth ? binding.name : "`" + binding.name + "`";
    }

    // How a finding names a written place: `v` for a local, "global `G`", "the place of `out`"
    // past a dereference.
    std::string place_description(const Expr& target) const {
        const Expr* root = &target;
        bool through = false;
        while (true) {
            if (const auto* member = std::get_if<quarn_ast::MemberExpr>(&root->node)) {
                through = through || type_is<CanonicalType::Borrow>(*member->object) ||
                          type_is<CanonicalType::Pointer>(*member->object);
                root = member->object.get();
            } else if (const auto* element = std::get_if<quarn_ast::IndexExpr>(&root->node)) {
                through = through || is_view(*element->target) || type_is<CanonicalType::Pointer>(*element->target);
                root = element->target.get();
            } else if (const auto* unary = std::get_if<quarn_ast::UnaryExpr>(&root->node);
                       unary != nullptr && unary->op == quarn_ast::UnaryOp::Deref) {
                through = true;
                root = unary->expr.get();
            } else {
                break;
            }
        }
        const auto* ident = std::get_if<quarn_ast::IdentExpr>(&root->node);
        if (ident == nullptr) return "a place";
        if (through) return "the place of `" + ident->name + "`";
        const bool local = lookup(ident->name).has_value();
        if (!local && a_.first_global_named(ident->name) != nullptr) return "global `" + ident->name + "`";
        return "`" + ident->name + "`";
    }

    std::string place_name(const Expr& expr) const {
        const Expr* root = &expr;
        if (const auto* borrow = std::get_if<quarn_ast::BorrowExpr>(&root->node)) root = borrow->expr.get();
        const auto* ident = std::get_if<quarn_ast::IdentExpr>(&root->node);
        return ident != nullptr ? ident->name : std::string("an argument");
    }

    void report(std::string_view code, Span span, std::string message) {
        if (!reporting_) return;
        if (!reported_.emplace(std::string(code), span, message).second) return;
        found_.push_back(make_diagnostic(code, span, std::move(message)));
    }

    const Analyzer& a_;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t>, TypeId> facts_;
    std::map<TypeId, bool> holds_;
    std::map<TypeId, bool> holds_closure_;
    std::map<const void*, std::uint32_t> frame_ids_;
    std::map<const void*, std::uint32_t> binding_ids_;
    std::vector<BindingInfo> bindings_;
    std::vector<OwnerSet> contents_;
    std::vector<Frame> frames_;
    bool changed_ = false;
    bool reporting_ = false;
    std::set<std::tuple<std::string, Span, std::string>> reported_;
    std::vector<Diagnostic> found_;
};

}  // namespace

std::vector<Diagnostic> check_escapes(const Analyzer& analyzer, const std::vector<quarn_ast::Stmt>& statements) {
    EscapeChecker checker(analyzer);
    checker.run(statements);
    return checker.take();
}

}  // namespace quarn_hir
