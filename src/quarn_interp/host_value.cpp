/*
 * Names and compares host values by kind, checks the arguments host functions receive, and checks
 * that a read stays inside a length. Each expect helper first gets a pointer to the argument by
 * position, then asks the variant for the wanted alternative, and turns a mismatch into a message.
 * Failures travel as strings inside std::expected, so a caller holds either a usable result or the
 * finished text. Text and byte results are views into the argument list, which must therefore
 * outlive them.
 */
#include "quarn_interp/host_value.hpp"

#include "quarn_interp/host_io.hpp"

#include <array>

namespace quarn_interp {

namespace {


// Argument `index`, or the "missing argument" failure.
std::expected<const Value*, std::string> argument(std::span<const Value> arguments, std::size_t index) {
    if (index >= arguments.size()) return std::unexpected(host_io::join("missing argument ", index + 1));
    return &arguments[index];
}

// Marked cold since it runs only on failure, which lets the success path stay compact. The index
// comes in 0-based: an int at index 0 where text is wanted gives "expected str argument 1, found
// int".
[[gnu::cold]] std::string wrong_kind(std::string_view expected, std::size_t index, const Value& found) {
    return host_io::join("expected ", expected, " argument ", index + 1, ", found ", found.type_name());
}

}  // namespace

std::string_view type_name(Value::Kind kind) noexcept {
    switch (kind) {
        case Value::Kind::Int: return "int";
        case Value::Kind::Float: return "float";
        case Value::Kind::Bool: return "bool";
        case Value::Kind::Str: return "str";
        case Value::Kind::Bytes: return "bytes";
        case Value::Kind::Buffer: return "buffer";
        case Value::Kind::List: return "list";
        case Value::Kind::Null: return "null";
        case Value::Kind::Void: return "void";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so
    // compiler warnings can point out a new kind without a name.
    return "void";
}

std::string_view Value::type_name() const noexcept { return quarn_interp::type_name(kind()); }

bool operator==(const Value& a, const Value& b) {
    // Must come first: once the kinds match, every get_if below returns a non-null pointer. It
    // also makes Int 1 and Float 1.0 unequal.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::Int: return a.get_if<Value::Int>()->value == b.get_if<Value::Int>()->value;
        // Floating-point rules apply: NaN differs from itself, and 0.0 equals -0.0.
        case Value::Kind::Float: return a.get_if<Value::Float>()->value == b.get_if<Value::Float>()->value;
        case Value::Kind::Bool: return a.get_if<Value::Bool>()->value == b.get_if<Value::Bool>()->value;
        case Value::Kind::Str: return a.get_if<Value::Str>()->text == b.get_if<Value::Str>()->text;
        case Value::Kind::Bytes: return a.get_if<Value::Bytes>()->bytes == b.get_if<Value::Bytes>()->bytes;
        case Value::Kind::Buffer: return same(a.get_if<Value::Buffer>()->buffer, b.get_if<Value::Buffer>()->buffer);
        // Compares the sizes, then calls this operator for each pair of items, so recursion goes
        // as deep as the lists nest.
        case Value::Kind::List: return a.get_if<Value::List>()->items == b.get_if<Value::List>()->items;
        case Value::Kind::Null:
        case Value::Kind::Void: return true;
    }
    return false;
}

std::expected<std::int64_t, std::string> expect_int(std::span<const Value> arguments, std::size_t index) {
    auto value = argument(arguments, index);
    if (!value) return std::unexpected(std::move(value.error()));
    // Nothing is converted: a Bool or Float argument fails here.
    if (const auto* i = (*value)->get_if<Value::Int>()) return i->value;
    return std::unexpected(wrong_kind("int", index, **value));
}

std::expected<std::string_view, std::string> expect_str(std::span<const Value> arguments, std::size_t index) {
    auto value = argument(arguments, index);
    if (!value) return std::unexpected(std::move(value.error()));
    // The view borrows the argument's own string and dangles once that value is destroyed or its
    // text changes.
    if (const auto* s = (*value)->get_if<Value::Str>()) return std::string_view(s->text);
    return std::unexpected(wrong_kind("str", index, **value));
}

std::expected<std::string_view, std::string> expect_bytes(std::span<const Value> arguments, std::size_t index) {
    auto value = argument(arguments, index);
    if (!value) return std::unexpected(std::move(value.error()));
    if (const auto* b = (*value)->get_if<Value::Bytes>()) return std::string_view(b->bytes);
    return std::unexpected(wrong_kind("bytes", index, **value));
}

std::expected<quarn_interp::Buffer, std::string> expect_buffer(std::span<const Value> arguments,
                                                               std::size_t index) {
    auto value = argument(arguments, index);
    if (!value) return std::unexpected(std::move(value.error()));
    if (const auto* b = (*value)->get_if<Value::Buffer>()) return b->buffer;
    return std::unexpected(wrong_kind("buffer", index, **value));
}

std::expected<void, std::string> require_len(std::uint64_t length, std::uint64_t offset, std::uint64_t needed) {
    // Testing `needed` first keeps the subtraction from wrapping. With length 10 and needed 4,
    // offset 6 passes and 7 fails; with needed 0, offset 10 still passes.
    if (needed > length || offset > length - needed) {
        return std::unexpected(
            host_io::join("read out of range: need ", needed, " bytes at offset ", offset, ", but length is ", length));
    }
    return {};
}

}  // namespace quarn_interp
