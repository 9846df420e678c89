// The compile-time evaluator: the small, bounded interpreter that `comptime` blocks run on.
//
// It knows three kinds of value (integers, booleans, strings), a handful of operators, the
// conversions `str` and `chr`, and calls of the pure functions a block defines. Every resource
// is bounded by a fixed count kept in one `Budget` that a whole expansion shares; exceeding any
// bound, like every other fault, is one diagnostic with a code beginning "E_CTFE_". Nothing here
// touches anything outside the values it is given.
//
// Native recursion follows the tree being evaluated, and every way into it is bounded by a
// counter that is checked on entry, before anything is evaluated further down: expression depth
// (64), pure-function statement nesting (64) and pure-function call depth (32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/diagnostic.hpp"

namespace quarn_hir::ctfe {

// Fixed limits of one expansion.
inline constexpr std::uint64_t kFuelLimit = 1'000'000;            // steps
inline constexpr std::uint64_t kStringByteLimit = 8'388'608;      // bytes of strings made or copied
inline constexpr std::uint64_t kSourceByteLimit = 1'048'576;      // bytes of generated source
inline constexpr std::uint64_t kDeclarationLimit = 1024;          // generated statements
inline constexpr std::uint64_t kEmitCallLimit = 1024;             // emit_source calls (each may start a child)
inline constexpr std::size_t kExpansionDepthLimit = 16;           // nested expansions of generated source
inline constexpr std::size_t kNestingLimit = 64;                  // statement bodies inside bodies
inline constexpr std::size_t kExpressionDepthLimit = 64;          // expression nodes inside nodes
inline constexpr std::size_t kCallDepthLimit = 32;                // active pure-function calls
inline constexpr std::size_t kFunctionLimit = 128;                // pure functions per block
inline constexpr std::size_t kParameterLimit = 16;                // parameters per pure function

template <class T>
using Result = std::expected<T, std::vector<Diagnostic>>;

enum class ValueKind : std::uint8_t { Int, Bool, Str };

// A comptime value. Values are copied, never shared.
struct Value {
    std::variant<std::int64_t, bool, std::string> data;

    static Value of_int(std::int64_t v) { return Value{v}; }
    static Value of_bool(bool v) { return Value{v}; }
    static Value of_str(std::string v) { return Value{std::move(v)}; }

    ValueKind kind() const { return static_cast<ValueKind>(data.index()); }
    bool same_kind(const Value& other) const { return data.index() == other.data.index(); }

    const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&data); }
    const bool* as_bool() const { return std::get_if<bool>(&data); }
    const std::string* as_str() const { return std::get_if<std::string>(&data); }

    friend bool operator==(const Value&, const Value&) = default;
};

// The counters that bound one whole expansion: the top-level block, its pure-function calls and
// every nested expansion of generated source share one Budget. They only grow.
struct Budget {
    std::uint64_t fuel_used = 0;
    std::uint64_t string_bytes = 0;
    std::uint64_t source_bytes = 0;
    std::uint64_t declarations = 0;
    std::uint64_t emit_calls = 0;

    // Takes one step of fuel: fails with "E_CTFE_FUEL" at `span` once the limit has been used.
    Result<void> take_step(quarn_ast::Span span);

    // Charges `bytes` of string storage; fails with "E_CTFE_MEMORY" at line:column when the total
    // would exceed the limit (or overflow the counter). Exactly the limit is accepted.
    Result<void> allocate(std::uint64_t bytes, std::uint64_t line, std::uint64_t column);

    // Steps still available (0 once the limit is used up).
    std::uint64_t remaining_fuel() const { return fuel_used >= kFuelLimit ? 0 : kFuelLimit - fuel_used; }
};

// Locals of a comptime block or of one pure-function call.
using Locals = std::map<std::string, Value, std::less<>>;
// Registered pure functions of one block, by name.
using FunctionTable = std::map<std::string, quarn_ast::FnDefStmt, std::less<>>;

// The names of the locals bound at one moment; a body run as a scope removes, at its end, every
// local not among the names taken before it ran (assignments to the others stay).
using LocalNames = std::set<std::string, std::less<>>;
LocalNames local_names(const Locals& locals);
void drop_locals_since(Locals& locals, const LocalNames& before);

// One failure as the list of one diagnostic that every operation here returns.
std::unexpected<std::vector<Diagnostic>> fail(std::string_view code, quarn_ast::Span span, std::string_view message);

// Whether `value` fits a parameter or result annotation (`Int`/`I64`, `Bool`, `Str`).
bool fits_signature_type(const quarn_ast::TypeAnnotation& type, const Value& value);
// Whether `value` fits a local declaration: as above, and `Inferred` takes every value.
bool fits_local_type(const quarn_ast::TypeAnnotation& type, const Value& value);

// Evaluates `expr` at the given expression depth and pure-function call depth. Comptime
// statements evaluate at depth 0, call depth 0.
Result<Value> evaluate(const quarn_ast::Expr& expr, const Locals& locals, const FunctionTable& functions,
                       Budget& budget, std::size_t expression_depth, std::size_t call_depth);

// Runs the body of a pure function with the call's locals. Gives the returned value, or nothing
// when the body ends without `return`.
Result<std::optional<Value>> execute_pure_function_body(const std::vector<quarn_ast::Stmt>& body, Locals& locals,
                                                        const FunctionTable& functions, Budget& budget,
                                                        std::size_t nesting, std::size_t call_depth);

// "line:column", the way positions are written inside messages.
std::string position_text(std::uint64_t line, std::uint64_t column);

}  // namespace quarn_hir::ctfe
