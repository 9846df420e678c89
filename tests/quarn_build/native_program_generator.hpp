// A generator of well-typed Quarn programs for differential runs of the native back ends.
//
// A program is a handful of structs and enums, functions over integers of every width (calls of
// up to six parameters, structs and enums passed and returned by value, arrays, loops, `match`,
// self-recursion) and one public function `qd_checksum() -> i64` that calls every function with
// fixed arguments and folds all results into one number. Everything it computes is defined on
// every target: divisors are never zero or -1, shift counts stay below the operand's width, array
// indices (of type usize, i64 or u64) are reduced to the array's length, loops and recursion are
// bounded, and `usize` only carries indices, so the checksum must be the same whatever back end
// and optimisation level compiled the program. The same seed always gives the same text.
//
// Aggregates keep their value meaning: each struct has a global of its type and a function that
// changes it, passed and called beside each other in one argument list, and struct, enum and array
// parameters and locals are assigned whole (value_argument, aggregate_assignment).
//
// Returns give the value read at the `return`: deferred blocks and a guard's drop change the
// returned local, parameter, array element, struct or global field on the way out, at the end of
// a function and inside loops (changing_cleanup, returned_value).
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace native_generator {

// splitmix64: small, and the same sequence on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A number in [0, n); n > 0.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // A number in [low, high].
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low) + 1));
    }
    // True with probability percent / 100.
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

enum class Kind { I8, I16, I32, I64, U8, U16, U32, U64, Bool, Struct, Enum };

struct Type {
    Kind kind = Kind::I32;
    std::size_t index = 0;  // of the struct or enum
    friend bool operator==(const Type&, const Type&) = default;
};

inline bool is_integer(Type t) { return t.kind != Kind::Bool && t.kind != Kind::Struct && t.kind != Kind::Enum; }
inline bool is_signed(Type t) { return t.kind == Kind::I8 || t.kind == Kind::I16 || t.kind == Kind::I32 || t.kind == Kind::I64; }
inline unsigned bits(Type t) {
    switch (t.kind) {
        case Kind::I8: case Kind::U8: return 8;
        case Kind::I16: case Kind::U16: return 16;
        case Kind::I32: case Kind::U32: return 32;
        case Kind::I64: case Kind::U64: return 64;
        default: return 0;
    }
}

inline constexpr Kind kIntegerKinds[] = {Kind::I8, Kind::I16, Kind::I32, Kind::I64,
                                         Kind::U8, Kind::U16, Kind::U32, Kind::U64};

struct Field {
    std::string name;
    Type type;
};
struct StructDef {
    std::string name;
    std::vector<Field> fields;
};
struct Variant {
    std::string name;
    std::vector<Type> payload;
};
struct EnumDef {
    std::string name;
    std::vector<Variant> variants;
};
struct FunctionDef {
    std::string name;
    std::vector<Type> params;
    Type result;
    bool recursive = false;  // first parameter is the i32 depth
    std::uint64_t cost = 1;  // a bound on the work of one call
};

// Generates one program from `seed`.
class ProgramGenerator {
public:
    explicit ProgramGenerator(std::uint64_t seed) : rng_(seed) {}

    std::string generate() {
        const std::size_t structs = 1 + rng_.below(3);
        for (std::size_t i = 0; i < structs; ++i) make_struct(i);
        const std::size_t enums = 1 + rng_.below(2);
        for (std::size_t i = 0; i < enums; ++i) make_enum(i);
        for (const auto& s : structs_) emit_struct(s);
        for (const auto& e : enums_) emit_enum(e);
        emit_aggregate_globals();
        const std::size_t functions = 4 + rng_.below(6);
        for (std::size_t i = 0; i < functions; ++i) make_function(i);
        emit_checksum();
        return out_;
    }

    // The type's text in the source.
    std::string type_name(Type t) const {
        switch (t.kind) {
            case Kind::I8: return "i8";
            case Kind::I16: return "i16";
            case Kind::I32: return "i32";
            case Kind::I64: return "i64";
            case Kind::U8: return "u8";
            case Kind::U16: return "u16";
            case Kind::U32: return "u32";
            case Kind::U64: return "u64";
            case Kind::Bool: return "bool";
            case Kind::Struct: return structs_[t.index].name;
            case Kind::Enum: return enums_[t.index].name;
        }
        return "?";
    }

private:
    struct Variable {
        std::string name;
        Type type;
        bool mutable_ = false;
        std::size_t array = 0;  // the length of an array of `type`; 0 for a single value
        bool parameter = false;
    };

    // Work budgets: one call of a generated function stays below kFunctionBudget steps.
    static constexpr std::uint64_t kFunctionBudget = 4000;

    Random rng_;
    std::string out_;
    std::vector<StructDef> structs_;
    std::vector<EnumDef> enums_;
    std::vector<FunctionDef> functions_;
    std::size_t names_ = 0;

    // State of the function being generated.
    std::vector<std::vector<Variable>> scopes_;
    const FunctionDef* current_ = nullptr;
    std::uint64_t multiplier_ = 1;  // product of the bounds of the enclosing loops
    std::uint64_t cost_ = 0;
    std::size_t loop_depth_ = 0;
    std::set<std::string> deferred_;  // the variables a deferred block of this function captures (see changing_cleanup)

    std::string fresh(const char* stem) { return stem + std::to_string(names_++); }

    Type integer_type() {
        // Favour the widths the back ends treat differently: 64-bit values and narrow ones.
        static constexpr Kind weighted[] = {Kind::I8, Kind::I16, Kind::I32, Kind::I32, Kind::I64, Kind::I64,
                                            Kind::U8, Kind::U16, Kind::U32, Kind::U64, Kind::I64, Kind::U64};
        return Type{weighted[rng_.below(std::size(weighted))]};
    }

    Type value_type() {
        const auto roll = rng_.below(10);
        if (roll == 0 && !structs_.empty()) return Type{Kind::Struct, rng_.below(structs_.size())};
        if (roll == 1 && !enums_.empty()) return Type{Kind::Enum, rng_.below(enums_.size())};
        return integer_type();
    }

    void make_struct(std::size_t i) {
        StructDef s{"S" + std::to_string(i), {}};
        const std::size_t fields = 2 + rng_.below(3);
        for (std::size_t f = 0; f < fields; ++f) s.fields.push_back({std::string(1, static_cast<char>('a' + f)), integer_type()});
        structs_.push_back(std::move(s));
    }

    void make_enum(std::size_t i) {
        EnumDef e{"E" + std::to_string(i), {}};
        const std::size_t variants = 2 + rng_.below(2);
        for (std::size_t v = 0; v < variants; ++v) {
            Variant variant{std::string(1, static_cast<char>('A' + v)), {}};
            const std::size_t payload = v + 1 == variants ? 0 : 1 + rng_.below(2);
            for (std::size_t p = 0; p < payload; ++p) variant.payload.push_back(integer_type());
            e.variants.push_back(std::move(variant));
        }
        enums_.push_back(std::move(e));
    }

    void emit_struct(const StructDef& s) {
        out_ += "struct " + s.name + ":\n";
        for (const auto& f : s.fields) out_ += "    " + f.name + ": " + type_name(f.type) + "\n";
        out_ += "\n";
    }

    void emit_enum(const EnumDef& e) {
        out_ += "enum " + e.name + ":\n";
        for (const auto& v : e.variants) {
            out_ += "    " + v.name;
            if (!v.payload.empty()) {
                out_ += "(";
                for (std::size_t i = 0; i < v.payload.size(); ++i) out_ += (i ? ", " : "") + type_name(v.payload[i]);
                out_ += ")";
            }
            out_ += "\n";
        }
        out_ += "\n";
    }

    // ----------------------------------------------------------------------------------------
    // Expressions

    std::string literal(Type t) {
        const unsigned w = bits(t);
        std::int64_t value = 0;
        switch (rng_.below(4)) {
            case 0: value = rng_.between(0, 9); break;
            case 1:
                value = is_signed(t) ? rng_.between(-100, 100) : rng_.between(0, 200);
                break;
            default: {
                // Anywhere in the type's range (the unsigned 64-bit one up to 2^62).
                if (w == 64) {
                    value = static_cast<std::int64_t>(rng_.next() >> 2);
                    if (is_signed(t) && rng_.chance(50)) value = -value;
                } else if (is_signed(t)) {
                    const std::int64_t max = (std::int64_t{1} << (w - 1)) - 1;
                    value = rng_.between(-max, max);
                } else {
                    value = rng_.between(0, (std::int64_t{1} << w) - 1);
                }
            }
        }
        std::string text = std::to_string(value < 0 ? -value : value);
        if (value < 0) return "(-" + text + " as " + type_name(t) + ")";
        return "(" + text + " as " + type_name(t) + ")";
    }

    std::vector<const Variable*> visible(const auto& keep) const {
        std::vector<const Variable*> found;
        for (const auto& scope : scopes_) {
            for (const auto& var : scope) {
                if (keep(var)) found.push_back(&var);
            }
        }
        return found;
    }

    template <class T>
    const T& pick(const std::vector<T>& list) {
        return list[rng_.below(list.size())];
    }

    // An index into an array of `length` (a power of two) as a usize expression, or now and then
    // as a 64-bit one.
    std::string index(std::size_t length, int depth) {
        if (rng_.chance(25)) return wide_index(length, depth);
        if (rng_.chance(30)) return "(" + std::to_string(rng_.below(length)) + " as usize)";
        const Type t = integer_type();
        return "((" + expr(t, depth - 1) + " as usize) % " + std::to_string(length) + ")";
    }

    // An index into an array of `length` (a power of two) of type i64 or u64, wider than a pointer
    // on i686: an unsigned one reduced modulo the length, a signed one masked to it (a remainder
    // could be negative).
    std::string wide_index(std::size_t length, int depth) {
        const Type t{rng_.chance(50) ? Kind::I64 : Kind::U64};
        if (t.kind == Kind::U64) return "(" + expr(t, depth - 1) + " % " + literal_of(t, length) + ")";
        return "(" + expr(t, depth - 1) + " & " + literal_of(t, length - 1) + ")";
    }

    // A call of an earlier function whose result has type `t`, or nothing when none fits the
    // budget.
    std::string call(Type t, int depth) {
        std::vector<const FunctionDef*> candidates;
        for (const auto& f : functions_) {
            if (f.result == t && cost_ + multiplier_ * f.cost <= kFunctionBudget) candidates.push_back(&f);
        }
        if (candidates.empty()) return {};
        const FunctionDef& f = *pick(candidates);
        cost_ += multiplier_ * f.cost;
        std::string text = f.name + "(";
        for (std::size_t i = 0; i < f.params.size(); ++i) {
            if (i) text += ", ";
            if (i == 0 && f.recursive) {
                text += "(" + expr(Type{Kind::I32}, depth - 1) + " & 7)";
            } else {
                text += argument(f.params[i], depth - 1);
            }
        }
        return text + ")";
    }

    std::string argument(Type t, int depth) {
        if (auto text = value_argument(t, depth); !text.empty()) return text;
        if (t.kind == Kind::Struct) {
            auto vars = visible([&](const Variable& v) { return v.type == t && v.array == 0; });
            if (!vars.empty() && rng_.chance(50)) return pick(vars)->name;
            return construct_struct(t, depth);
        }
        if (t.kind == Kind::Enum) {
            auto vars = visible([&](const Variable& v) { return v.type == t && v.array == 0; });
            if (!vars.empty() && rng_.chance(50)) return pick(vars)->name;
            return construct_enum(t, depth);
        }
        return expr(t, depth);
    }

    std::string construct_struct(Type t, int depth) {
        const StructDef& s = structs_[t.index];
        std::string text = s.name + "(";
        for (std::size_t i = 0; i < s.fields.size(); ++i) {
            text += (i ? ", " : "") + s.fields[i].name + "=" + expr(s.fields[i].type, depth - 1);
        }
        return text + ")";
    }

    std::string construct_enum(Type t, int depth) {
        const EnumDef& e = enums_[t.index];
        const Variant& v = pick(e.variants);
        std::string text = e.name + "." + v.name + "(";
        for (std::size_t i = 0; i < v.payload.size(); ++i) text += (i ? ", " : "") + expr(v.payload[i], depth - 1);
        return text + ")";
    }

    std::string condition(int depth) {
        auto bools = visible([](const Variable& v) { return v.type.kind == Kind::Bool && v.array == 0; });
        if (!bools.empty() && rng_.chance(20)) return pick(bools)->name;
        static constexpr const char* ops[] = {"<", "<=", ">", ">=", "==", "!="};
        const Type t = integer_type();
        return "(" + expr(t, depth - 1) + " " + ops[rng_.below(6)] + " " + expr(t, depth - 1) + ")";
    }

    // An expression of integer type `t`.
    std::string expr(Type t, int depth) {
        if (depth <= 0) return leaf(t);
        switch (rng_.below(12)) {
            case 0: case 1: return leaf(t);
            case 2: case 3: case 4: {
                static constexpr const char* ops[] = {"+", "-", "*", "&", "|", "^"};
                return "(" + expr(t, depth - 1) + " " + ops[rng_.below(6)] + " " + expr(t, depth - 1) + ")";
            }
            case 5: {
                // Divisor in [1, 16].
                const char* op = rng_.chance(50) ? "/" : "%";
                return "(" + expr(t, depth - 1) + " " + op + " ((" + expr(t, depth - 1) + " & " + literal_of(t, 15) +
                       ") + " + literal_of(t, 1) + "))";
            }
            case 6: {
                const char* op = rng_.chance(50) ? "<<" : ">>";
                return "(" + expr(t, depth - 1) + " " + op + " (" + expr(t, depth - 1) + " & " +
                       literal_of(t, bits(t) - 1) + "))";
            }
            case 7: {
                const Type from = integer_type();
                return "(" + expr(from, depth - 1) + " as " + type_name(t) + ")";
            }
            case 8: {
                if (is_signed(t) && rng_.chance(50)) return "(-" + expr(t, depth - 1) + ")";
                return "(~" + expr(t, depth - 1) + ")";
            }
            case 9: {
                if (auto c = call(t, depth); !c.empty()) return c;
                return leaf(t);
            }
            default: {
                // A struct field, an array element or an enum's payload through a helper value.
                if (auto text = aggregate_read(t, depth); !text.empty()) return text;
                return leaf(t);
            }
        }
    }

    std::string literal_of(Type t, std::uint64_t value) { return "(" + std::to_string(value) + " as " + type_name(t) + ")"; }

    std::string aggregate_read(Type t, int depth) {
        std::vector<std::string> options;
        for (const auto* var : visible([&](const Variable& v) { return v.type.kind == Kind::Struct; })) {
            const StructDef& s = structs_[var->type.index];
            for (const auto& f : s.fields) {
                if (f.type != t) continue;
                if (var->array != 0) {
                    options.push_back(var->name + "[" + index(var->array, depth) + "]." + f.name);
                } else {
                    options.push_back(var->name + "." + f.name);
                }
            }
        }
        for (const auto* var : visible([&](const Variable& v) { return v.type == t && v.array != 0; })) {
            options.push_back(var->name + "[" + index(var->array, depth) + "]");
        }
        if (options.empty()) return {};
        return pick(options);
    }

    // A variable of type `t`, another integer variable converted to it, or a literal.
    std::string leaf(Type t) {
        auto vars = visible([&](const Variable& v) { return v.type == t && v.array == 0; });
        if (!vars.empty() && rng_.chance(70)) return pick(vars)->name;
        auto others = visible([&](const Variable& v) { return is_integer(v.type) && v.array == 0; });
        if (!others.empty() && rng_.chance(50)) return "(" + pick(others)->name + " as " + type_name(t) + ")";
        return literal(t);
    }

    // ----------------------------------------------------------------------------------------
    // Statements

    void line(int indent, const std::string& text) { out_ += std::string(static_cast<std::size_t>(indent) * 4, ' ') + text + "\n"; }

    void declare(Variable v) { scopes_.back().push_back(std::move(v)); }

    void statements(int indent, int count, int nesting) {
        for (int i = 0; i < count; ++i) statement(indent, nesting);
    }

    void statement(int indent, int nesting) {
        cost_ += multiplier_;
        const int depth = 3;
        if (rng_.chance(8) && aggregate_assignment(indent, depth)) return;
        switch (rng_.below(nesting > 0 ? 13 : 9)) {
            case 0: case 1: {
                const Type t = integer_type();
                const std::string name = fresh("v");
                line(indent, "let " + name + ": " + type_name(t) + " = " + expr(t, depth));
                declare({name, t, true});
                return;
            }
            case 2: case 3: {
                auto vars = visible([](const Variable& v) { return v.mutable_ && v.array == 0 && is_integer(v.type); });
                if (vars.empty()) return statement(indent, nesting);
                const Variable& v = *pick(vars);
                line(indent, v.name + " = " + expr(v.type, depth));
                return;
            }
            case 4: {
                const Type t = integer_type();
                const std::size_t length = std::size_t{1} << (1 + rng_.below(3));
                const std::string name = fresh("a");
                std::string text = "let " + name + ": array[" + type_name(t) + ", " + std::to_string(length) + "] = [";
                for (std::size_t i = 0; i < length; ++i) text += (i ? ", " : "") + expr(t, 1);
                line(indent, text + "]");
                declare({name, t, true, length});
                return;
            }
            case 5: {
                auto arrays = visible([&](const Variable& v) { return v.array != 0 && is_integer(v.type) && !deferred_.contains(v.name); });
                if (arrays.empty()) return statement(indent, nesting);
                const Variable& a = *pick(arrays);
                line(indent, a.name + "[" + index(a.array, 2) + "] = " + expr(a.type, depth));
                return;
            }
            case 6: {
                if (structs_.empty()) return statement(indent, nesting);
                const Type t{Kind::Struct, rng_.below(structs_.size())};
                const std::string name = fresh("s");
                std::string value;
                if (rng_.chance(40)) value = call(t, depth);
                if (value.empty()) value = construct_struct(t, depth);
                line(indent, "let " + name + ": " + type_name(t) + " = " + value);
                declare({name, t, true});
                return;
            }
            case 7: {
                auto vars = visible([](const Variable& v) { return v.mutable_ && v.array == 0 && v.type.kind == Kind::Struct; });
                if (vars.empty()) return statement(indent, nesting);
                const Variable& v = *pick(vars);
                const Field& f = pick(structs_[v.type.index].fields);
                line(indent, v.name + "." + f.name + " = " + expr(f.type, depth));
                return;
            }
            case 8: {
                if (enums_.empty()) return statement(indent, nesting);
                const Type t{Kind::Enum, rng_.below(enums_.size())};
                const std::string name = fresh("e");
                line(indent, "let " + name + ": " + type_name(t) + " = " + argument(t, depth));
                declare({name, t, false});
                return;
            }
            case 9: case 10: return if_statement(indent, nesting);
            case 11: return while_statement(indent, nesting);
            default: return match_statement(indent, nesting);
        }
    }

    // A mutable integer of the enclosing scopes, declared here when there is none.
    const Variable& target_variable(int indent) {
        auto vars = visible([](const Variable& v) { return v.mutable_ && v.array == 0 && is_integer(v.type); });
        if (!vars.empty()) return *pick(vars);
        const Type t = integer_type();
        const std::string name = fresh("v");
        line(indent, "let " + name + ": " + type_name(t) + " = " + literal(t));
        declare({name, t, true});
        return scopes_.back().back();
    }

    void block(int indent, int count, int nesting) {
        scopes_.emplace_back();
        statements(indent, count, nesting);
        // Every block ends in an assignment, so that no block is empty.
        const Variable target = target_variable(indent);
        line(indent, target.name + " = " + expr(target.type, 2));
        scopes_.pop_back();
    }

    void if_statement(int indent, int nesting) {
        line(indent, "if " + condition(2) + ":");
        block(indent + 1, static_cast<int>(rng_.below(3)), nesting - 1);
        if (rng_.chance(60)) {
            line(indent, "else:");
            block(indent + 1, static_cast<int>(rng_.below(3)), nesting - 1);
        }
        if (current_ != nullptr && rng_.chance(10) && is_integer(current_->result)) {
            line(indent, "if " + condition(2) + ":");
            line(indent + 1, "return " + expr(current_->result, 2));
        }
    }

    void while_statement(int indent, int nesting) {
        const std::uint64_t bound = 1 + rng_.below(8);
        if (cost_ + multiplier_ * bound * 8 > kFunctionBudget) return;
        const std::string counter = fresh("w");
        line(indent, "let " + counter + ": i32 = 0");
        line(indent, "while " + counter + " < " + std::to_string(bound) + ":");
        line(indent + 1, counter + " = " + counter + " + 1");
        const std::uint64_t saved = multiplier_;
        multiplier_ *= bound;
        ++loop_depth_;
        scopes_.emplace_back();
        if (rng_.chance(25)) {
            line(indent + 1, "if " + condition(1) + ":");
            line(indent + 2, rng_.chance(50) ? "break" : "continue");
        }
        if (current_ != nullptr && rng_.chance(30)) {
            // A round's deferred change, and a return of what it may change (the loop's earlier
            // rounds have run theirs).
            changing_cleanup(indent + 1);
            line(indent + 1, "if " + condition(1) + ":");
            line(indent + 2, "return " + returned_value(current_->result));
        }
        statements(indent + 1, static_cast<int>(1 + rng_.below(3)), nesting - 1);
        const Variable target = target_variable(indent + 1);
        line(indent + 1, target.name + " = " + expr(target.type, 2));
        scopes_.pop_back();
        --loop_depth_;
        multiplier_ = saved;
    }

    void match_statement(int indent, int nesting) {
        auto vars = visible([](const Variable& v) { return v.type.kind == Kind::Enum && v.array == 0; });
        if (vars.empty()) return statement(indent, nesting);
        const Variable subject = *pick(vars);
        const EnumDef& e = enums_[subject.type.index];
        const Variable target = target_variable(indent);
        deferred_.insert(target.name);  // the arms assign it: no deferred block may borrow it
        line(indent, "match " + subject.name + ":");
        // Some variants by name, the rest through the wildcard.
        const std::size_t named = 1 + rng_.below(e.variants.size());
        for (std::size_t i = 0; i < named && i < e.variants.size(); ++i) {
            const Variant& v = e.variants[i];
            if (v.payload.empty()) continue;
            std::string pattern = "case " + e.name + "." + v.name + "(";
            scopes_.emplace_back();
            for (std::size_t p = 0; p < v.payload.size(); ++p) {
                const std::string name = fresh("m");
                pattern += (p ? ", " : "") + name;
                declare({name, v.payload[p], false});
            }
            line(indent + 1, pattern + "):");
            statements(indent + 2, static_cast<int>(rng_.below(2)), nesting - 1);
            line(indent + 2, target.name + " = " + expr(target.type, 2));
            scopes_.pop_back();
        }
        line(indent + 1, "case _:");
        scopes_.emplace_back();
        line(indent + 2, target.name + " = " + expr(target.type, 2));
        scopes_.pop_back();
    }

    // ----------------------------------------------------------------------------------------
    // Aggregate values across calls and whole assignments

    // Each struct's global `QS<i>` (an array of one, read as `QS<i>[0]`: native code reads an
    // aggregate global through a place) and `qs<i>_bump(x) -> i64`, which changes one of its
    // fields and returns x.
    void emit_aggregate_globals() {
        for (std::size_t i = 0; i < structs_.size(); ++i) {
            const StructDef& st = structs_[i];
            std::string init = st.name + "(";
            for (std::size_t f = 0; f < st.fields.size(); ++f) init += (f ? ", " : "") + st.fields[f].name + "=" + literal(st.fields[f].type);
            out_ += "static mut QS" + std::to_string(i) + ": array[" + st.name + ", 1] = [" + init + ")]\n\n";
            const Field& changed = pick(st.fields);
            const std::string field = "QS" + std::to_string(i) + "[0]." + changed.name;
            out_ += "fn qs" + std::to_string(i) + "_bump(x: i64) -> i64:\n";
            out_ += "    " + field + " = " + field + " ^ (x as " + type_name(changed.type) + ")\n";
            out_ += "    return x\n\n";
        }
        // A guard whose drop changes a field of QS0 (see changing_cleanup).
        const Field& guarded = pick(structs_[0].fields);
        const std::string field = "QS0[0]." + guarded.name;
        out_ += "struct QG:\n    k: i64\n\n";
        out_ += "drop fn qg_release(g: borrow mut QG):\n";
        out_ += "    " + field + " = (" + field + " + (g.k as " + type_name(guarded.type) + ")) ^ " + literal(guarded.type) +
                "\n\n";
    }

    // Sometimes a struct argument is read from its global, and an integer argument is passed
    // through a call that changes a global; empty text otherwise.
    std::string value_argument(Type t, int depth) {
        if (structs_.empty()) return {};
        if (t.kind == Kind::Struct && rng_.chance(20)) return "QS" + std::to_string(t.index) + "[0]";
        if (is_integer(t) && rng_.chance(10)) {
            return "(qs" + std::to_string(rng_.below(structs_.size())) + "_bump(" + expr(Type{Kind::I64}, depth - 1) +
                   ") as " + type_name(t) + ")";
        }
        return {};
    }

    // A struct, enum or array variable (parameters too) assigned whole: from another variable, a
    // global, a literal or a call, after which the source may change. False when none is visible.
    bool aggregate_assignment(int indent, int depth) {
        auto vars = visible([&](const Variable& v) {
            return (v.type.kind == Kind::Struct || v.type.kind == Kind::Enum || (v.array != 0 && is_integer(v.type))) &&
                   !deferred_.contains(v.name);
        });
        if (vars.empty()) return false;
        const Variable target = *pick(vars);
        if (target.array != 0) {
            // From the array's own elements, read while the new value is built.
            std::string text = target.name + " = [";
            for (std::size_t i = 0; i < target.array; ++i) {
                text += (i ? ", " : "") + (rng_.chance(60) ? target.name + "[" + index(target.array, 1) + "]" : expr(target.type, 1));
            }
            line(indent, text + "]");
            return true;
        }
        auto sources = visible([&](const Variable& v) {
            return v.type == target.type && v.array == 0 && v.name != target.name && !deferred_.contains(v.name);
        });
        if (!sources.empty() && rng_.chance(50)) {
            const Variable source = *pick(sources);
            line(indent, target.name + " = " + source.name);
            if (source.type.kind == Kind::Struct && rng_.chance(60)) {
                const Field& f = pick(structs_[source.type.index].fields);
                line(indent, source.name + "." + f.name + " = " + expr(f.type, 2));
            }
            return true;
        }
        if (target.type.kind == Kind::Struct && rng_.chance(30)) {
            line(indent, target.name + " = QS" + std::to_string(target.type.index) + "[0]");
            line(indent, "qs" + std::to_string(target.type.index) + "_bump(" + expr(Type{Kind::I64}, 2) + ")");
            return true;
        }
        line(indent, target.name + " = " + argument(target.type, depth));
        return true;
    }

    // ----------------------------------------------------------------------------------------
    // Values returned while cleanups change their source

    // A change made on the way out of the enclosing block: a deferred block that changes an
    // integer, struct or array local, a parameter or a global's field, or a guard whose drop
    // changes a field of QS0.
    void changing_cleanup(int indent) {
        cost_ += multiplier_;
        // A variable captured `borrow mut` by a deferred block is captured by no other and assigned
        // no more in the function (captures are exclusive, and a borrowed variable keeps its value).
        auto targets = visible([&](const Variable& v) {
            return (v.mutable_ || v.parameter) && ((v.type.kind == Kind::Struct && v.array == 0) || is_integer(v.type)) &&
                   !deferred_.contains(v.name);
        });
        const auto roll = rng_.below(10);
        if (roll < 6 && !targets.empty()) {
            const Variable v = *pick(targets);
            deferred_.insert(v.name);
            for (auto& scope : scopes_) {
                for (auto& held : scope) {
                    if (held.name == v.name) held.mutable_ = false;
                }
            }
            line(indent, "defer [borrow mut " + v.name + "]:");
            if (v.array != 0) {
                const std::string at = v.name + "[(" + std::to_string(rng_.below(v.array)) + " as usize)]";
                line(indent + 1, at + " = (" + at + " + " + literal(v.type) + ") ^ " + literal(v.type));
            } else if (v.type.kind == Kind::Struct) {
                if (rng_.chance(30)) {
                    const StructDef& st = structs_[v.type.index];
                    std::string text = st.name + "(";
                    for (std::size_t i = 0; i < st.fields.size(); ++i) {
                        text += (i ? ", " : "") + st.fields[i].name + "=" + literal(st.fields[i].type);
                    }
                    line(indent + 1, v.name + " = " + text + ")");
                } else {
                    const Field& f = pick(structs_[v.type.index].fields);
                    const std::string at = v.name + "." + f.name;
                    line(indent + 1, at + " = (" + at + " * " + literal(f.type) + ") ^ " + literal(f.type));
                }
            } else {
                line(indent + 1, v.name + " = (" + v.name + " + " + literal(v.type) + ") ^ " + literal(v.type));
            }
            return;
        }
        if (roll < 8) {
            const std::size_t i = rng_.below(structs_.size());
            const Field& f = pick(structs_[i].fields);
            const std::string at = "QS" + std::to_string(i) + "[0]." + f.name;
            line(indent, "defer []:");
            line(indent + 1, at + " = (" + at + " + " + literal(f.type) + ") ^ " + literal(f.type));
            return;
        }
        line(indent, "let " + fresh("g") + " = QG(k=" + std::to_string(rng_.between(1, 1000)) + ")");
    }

    // A return value of type `t` read from storage that cleanups may change: an integer local or
    // parameter, an array element or a field; a struct local or parameter, or a global's element.
    std::string returned_value(Type t) {
        if (t.kind == Kind::Struct) {
            auto vars = visible([&](const Variable& v) { return v.type == t && v.array == 0; });
            if (!vars.empty() && rng_.chance(70)) return pick(vars)->name;
            if (rng_.chance(60)) return "QS" + std::to_string(t.index) + "[0]";
            return construct_struct(t, 2);
        }
        auto vars = visible([&](const Variable& v) { return v.type == t && v.array == 0; });
        if (!vars.empty() && rng_.chance(70)) return pick(vars)->name;
        std::vector<std::string> options;
        for (const auto* var : visible([&](const Variable& v) { return v.type == t && v.array != 0; })) {
            options.push_back(var->name + "[(" + std::to_string(rng_.below(var->array)) + " as usize)]");
        }
        for (std::size_t i = 0; i < structs_.size(); ++i) {
            for (const auto& f : structs_[i].fields) {
                if (f.type == t) options.push_back("QS" + std::to_string(i) + "[0]." + f.name);
            }
        }
        if (!options.empty() && rng_.chance(70)) return pick(options);
        return expr(t, 2);
    }

    // ----------------------------------------------------------------------------------------
    // Functions

    void make_function(std::size_t i) {
        FunctionDef f;
        f.name = "f" + std::to_string(i);
        f.recursive = rng_.chance(20);
        f.result = rng_.chance(15) && !structs_.empty() ? Type{Kind::Struct, rng_.below(structs_.size())} : integer_type();
        if (f.recursive) f.result = integer_type();
        // Up to six parameters; five when the result is returned through a hidden address.
        const std::size_t most = f.result.kind == Kind::Struct ? 5 : 6;
        std::size_t count = rng_.below(most + 1);
        if (rng_.chance(40)) count = most - rng_.below(2);
        if (f.recursive) {
            f.params.push_back(Type{Kind::I32});
            count = std::max<std::size_t>(count, 1);
        }
        while (f.params.size() < count) f.params.push_back(value_type());

        current_ = &f;
        deferred_.clear();
        // The recursion depth only falls: no deferred block changes it.
        if (f.recursive) deferred_.insert("p0");
        cost_ = 1;
        multiplier_ = 1;
        scopes_.assign(1, {});
        std::string header = "fn " + f.name + "(";
        for (std::size_t p = 0; p < f.params.size(); ++p) {
            const std::string name = "p" + std::to_string(p);
            header += (p ? ", " : "") + name + ": " + type_name(f.params[p]);
            declare({name, f.params[p], false, 0, true});
        }
        line(0, header + ") -> " + type_name(f.result) + ":");
        if (f.recursive) {
            line(1, "if p0 <= 0:");
            line(2, "return " + expr(f.result, 2));
        }
        statements(1, static_cast<int>(2 + rng_.below(7)), 2);
        const bool cleanups_at_return = !f.recursive && rng_.chance(40);
        if (cleanups_at_return) {
            const std::size_t count = 1 + rng_.below(3);
            for (std::size_t c = 0; c < count; ++c) changing_cleanup(1);
        }
        if (cleanups_at_return) {
            line(1, "return " + returned_value(f.result));
            f.cost = cost_;
        } else if (f.recursive) {
            // The recursive call counts its own depth below; the body is paid once per level.
            std::string text = "return " + f.name + "(p0 - 1";
            for (std::size_t p = 1; p < f.params.size(); ++p) text += ", " + argument(f.params[p], 2);
            line(1, text + ") " + (rng_.chance(50) ? "+" : "^") + " " + expr(f.result, 2));
            f.cost = cost_ * 9;
        } else if (f.result.kind == Kind::Struct) {
            line(1, "return " + construct_struct(f.result, 3));
            f.cost = cost_;
        } else {
            line(1, "return " + expr(f.result, 3));
            f.cost = cost_;
        }
        out_ += "\n";
        current_ = nullptr;
        functions_.push_back(std::move(f));
    }

    // Folds every function's results, for two argument sets each, into one i64.
    void emit_checksum() {
        out_ += "fn qd_mix(h: i64, value: i64) -> i64:\n";
        out_ += "    return (h * 1099511628211) ^ value\n\n";
        out_ += "pub fn qd_checksum() -> i64:\n";
        scopes_.assign(1, {});
        cost_ = 0;
        multiplier_ = 1;
        line(1, "let h: i64 = 7");
        const std::vector<FunctionDef> list = functions_;
        for (const auto& f : list) {
            for (int round = 0; round < 2; ++round) {
                std::string text = f.name + "(";
                for (std::size_t i = 0; i < f.params.size(); ++i) {
                    if (i) text += ", ";
                    if (i == 0 && f.recursive) {
                        text += std::to_string(rng_.below(8));
                    } else {
                        text += argument(f.params[i], 2);
                    }
                }
                text += ")";
                if (f.result.kind == Kind::Struct) {
                    const std::string name = fresh("r");
                    line(1, "let " + name + ": " + type_name(f.result) + " = " + text);
                    for (const auto& field : structs_[f.result.index].fields) {
                        line(1, "h = qd_mix(h, " + name + "." + field.name + " as i64)");
                    }
                } else {
                    line(1, "h = qd_mix(h, " + text + " as i64)");
                }
            }
        }
        line(1, "return h");
    }
};

// The program of `seed`.
inline std::string generate_program(std::uint64_t seed) { return ProgramGenerator(seed).generate(); }

}  // namespace native_generator
