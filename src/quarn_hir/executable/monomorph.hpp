// Monomorphisation: the analysed program in executable form becomes the concrete program, one
// body per function instance, with every type closed, size and alignment queries folded, drop
// glue filled for the types that were still open, and field offsets and element strides of
// places computed for the concrete types.
//
// The run, in short:
//   roots        public non-generic functions, `user_main` / `kernel_main`, drop functions of
//                public types; every instance the entry block or a global initialiser names
//                (initialisers run before the entry block and may call functions of their own);
//                every closed specialisation the analyser recorded;
//   worklist     the smallest pending FunctionInstanceKey goes next (by symbol, then by the type
//                arguments), so a key found later may be numbered before one found earlier;
//   per instance type pre-pass (every analysed type substituted under the instance's bindings,
//                failures dropped: this fixes the numbering of new TypeIds), substitution of
//                parameters, locals, result and body, the mutable borrow types drop glue needs,
//                materialisation, then the instances the finished body calls join the worklist;
//   validation   no open type is left in any instance's parameters, locals or result.
// The entry block and the global initialisers are copied unchanged: a size query there stays a
// Layout expression, which the executors evaluate themselves.
//
// The run stops at its first failure and returns exactly one diagnostic. Besides the failures of
// substitution, layout, drop glue and validation, it ends with E_HIR_INSTANTIATION_LIMIT when
//   - an instance's discovery chain from its root holds more than kMaxInstanceChain generic
//     instances ("generic instantiation of `{}` nests deeper than {} instances", at the
//     function's span), as polymorphic recursion through two functions does;
//   - more than kMaxGenericInstances instances of generic functions are needed
//     ("monomorphisation needs more than {} generic function instances", at the span of the
//     function whose instance is one too many): counted as the keys are found, so the run ends
//     before it makes them; plain functions are not counted, however many the program has;
//   - the type table would pass kMaxConcreteTypes entries ("monomorphisation needs more than {}
//     types", at 1:1);
//   - a substituted type nests deeper than kMaxTypeNesting levels ("instantiated type nests
//     deeper than 512 levels", at the span being substituted).
//
// Hosted-only types: a field offset or an element stride whose owner or element type has no
// native layout (E_LAYOUT_UNAVAILABLE: a struct holding a `list` or `str`, a list of lists)
// keeps the builder's value, and the drop glue of such a type is built part by part with the
// offsets and strides it cannot know left at 0; the hosted engines do not read them and native
// lowering refuses such types itself. Every other layout failure ends the run.
//
// Materialisation gives the dropped place of a Drop its concrete offsets and strides too, and the
// collection of called instances enters that place, so that a glue copied from it starts from
// concrete steps and a call in its index expressions has an instance.
//
// Materialisation reads a DropGlueView over the growing table and the analysed definitions; no
// copy of the analysed program is made per instance or per query, and the result holds exactly
// one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/executable/drop_glue.hpp"
#include "quarn_hir/executable/hir.hpp"
#include "quarn_hir/executable/project.hpp"

namespace quarn_hir::executable {

template <class T>
using MonoResult = std::expected<T, Diagnostic>;

// Generic instances one discovery chain may hold before the run gives up.
inline constexpr std::uint32_t kMaxInstanceChain = 256;

// The type arguments of one generic instance: parameter i of `owner` stands for args[i].
struct InstanceBindings {
    GenericDefId owner;
    std::vector<TypeId> args;
    friend bool operator==(const InstanceBindings&, const InstanceBindings&) = default;
};

// ---------------------------------------------------------------------------------------------
// The growing type table of one run

// Starts as a copy of the analysed table, so every analysed TypeId keeps its meaning; entries are
// only ever appended.
class TypeSubstituter {
public:
    // Equal entries in `types` are a broken invariant (std::logic_error).
    explicit TypeSubstituter(std::vector<CanonicalType> types);

    // The concrete form of `type` under `bindings` (none for a non-generic instance):
    //   list, pointer, borrow, slice, array    the element or pointee substituted, flags kept
    //   struct, enum                           each type argument substituted
    //   function, closure shape                each parameter, then the result
    //   generic parameter                      the bound argument, as it is
    //   anything else                          itself
    // each composite interned. E_HIR_OPEN_GENERIC at `span`: "open generic type reached concrete
    // HIR" (no bindings), "foreign generic parameter reached concrete HIR" (another owner),
    // "generic substitution is missing a canonical argument" (index past the arguments);
    // E_HIR_INSTANTIATION_LIMIT "instantiated type nests deeper than 512 levels". The first
    // failing part ends the substitution (parts interned before it stay). A TypeId outside the
    // table is a broken invariant (std::out_of_range).
    MonoResult<TypeId> substitute(TypeId type, const InstanceBindings* bindings, quarn_ast::Span span);
    MonoResult<TypeId> substitute(TypeId type, const std::optional<InstanceBindings>& bindings,
                                  quarn_ast::Span span) {
        return substitute(type, bindings ? &*bindings : nullptr, span);
    }

    // The id of `type`, appended when it is new.
    TypeId intern(CanonicalType type);
    // Whether the entry still mentions a generic parameter.
    bool is_open(TypeId type) const;

    const std::vector<CanonicalType>& types() const { return interner_.types(); }
    const Interner& interner() const { return interner_; }
    std::size_t size() const { return interner_.size(); }
    // Moves the table out; the substituter is empty afterwards.
    std::vector<CanonicalType> take_types();

private:
    MonoResult<TypeId> substitute_at(TypeId type, const InstanceBindings* bindings, quarn_ast::Span span,
                                     std::size_t level);
    void note_entry(TypeId id);
    void select_bindings(const InstanceBindings* bindings);

    Interner interner_;
    std::vector<bool> open_;             // per entry: mentions a generic parameter
    std::vector<std::uint32_t> depth_;   // per entry: levels of nesting (a scalar is 1)
    // Successful substitutions under the bindings last used (TypeId + 1, 0 when not known).
    std::vector<std::uint32_t> memo_;
    std::vector<std::uint32_t> memo_touched_;  // the entries of memo_ that are set
    std::optional<InstanceBindings> memo_bindings_;
};

// ---------------------------------------------------------------------------------------------
// The steps, each usable on its own

// Rewrite every type of an expression, statement list or place in place (see the top of this
// file); the first failure ends the walk.
MonoResult<void> substitute_expr(HirExpr& expr, const InstanceBindings* bindings, TypeSubstituter& types);
MonoResult<void> substitute_block(std::vector<HirStatement>& block, const InstanceBindings* bindings,
                                  TypeSubstituter& types);
MonoResult<void> substitute_place(HirPlace& place, const InstanceBindings* bindings, TypeSubstituter& types);

// Adds `Borrow { mutable: true }` of every struct or enum of the table (from entry `first` on)
// whose symbol some drop function destroys, where the table lacks it.
void intern_concrete_drop_borrow_types(TypeSubstituter& types, std::span<const FunctionDef> functions,
                                       std::size_t first = 0);

// Folds Layout expressions to Int literals, fills empty drop glue of types that need one,
// recomputes field offsets and element strides of places. Reads `view` only.
MonoResult<void> materialize_concrete_drop_expr(HirExpr& expr, const DropGlueView& view);
MonoResult<void> materialize_concrete_drop_block(std::vector<HirStatement>& block, const DropGlueView& view);
MonoResult<void> materialize_concrete_drop_place(HirPlace& place, const DropGlueView& view);

// Adds the key of every function an expression or statement list calls or names (Call,
// Function, InterruptAddress, TaskAddress), entering everything that is evaluated.
void collect_called_instances_expr(const HirExpr& expr, std::set<FunctionInstanceKey>& called);
void collect_called_instances_block(const std::vector<HirStatement>& block, std::set<FunctionInstanceKey>& called);

// "__quarn_mono_{name}" + "_t{id}" per type argument; the plain name without type arguments. A
// name that itself ends in "_t" and digits is written "{length}_{name}", so that no two instances
// share a name (`f[i64, bool]` and `f_t6[bool]` would otherwise both end "f_t6_t9").
std::string instance_name(const std::string& function_name, const std::vector<TypeId>& type_args);

// ---------------------------------------------------------------------------------------------
// The operations

// The concrete program of an analysed program in executable form; one diagnostic on failure.
MonoResult<ConcreteHirProgram> monomorphize(const ExecutableHirProgram& program);

// E_HIR_OPEN_GENERIC "open generic type reached concrete function `{}` slot `{}`" for the first
// instance whose parameter, local (by name) or result ("return") type is open, at its span.
MonoResult<void> validate_concrete(const ConcreteHirProgram& program);

}  // namespace quarn_hir::executable
