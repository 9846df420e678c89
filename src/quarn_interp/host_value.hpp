// The host value: what the host functions of the standard modules take and return. It is a small,
// self-contained value model shared by both executors: lists hold values directly (no value
// cells), text is checked UTF-8, and a buffer is the program's own shared buffer, so a change a
// host function makes to it is seen by every holder in the program.
//
// Host functions read their arguments with the helpers below; a missing or wrongly typed argument
// becomes the helper's failure message, with positions counted from 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarn_interp/buffer.hpp"

namespace quarn_interp {

class Value {
public:
    struct Int {
        std::int64_t value = 0;
    };
    struct Float {
        double value = 0.0;
    };
    struct Bool {
        bool value = false;
    };
    // Owned text; always valid UTF-8.
    struct Str {
        std::string text;
    };
    // Owned bytes.
    struct Bytes {
        std::string bytes;
    };
    // The shared, mutable bytes: every copy of the value refers to the same buffer.
    struct Buffer {
        quarn_interp::Buffer buffer;
    };
    struct List {
        std::vector<Value> items;
    };
    struct Null {};
    // The result of a host function that returns nothing.
    struct Void {};

    // The nine kinds, in the order of the alternatives.
    enum class Kind : std::uint8_t { Int, Float, Bool, Str, Bytes, Buffer, List, Null, Void };

    using Data = std::variant<Int, Float, Bool, Str, Bytes, Buffer, List, Null, Void>;

    Value() : data_(Void{}) {}
    Value(Int v) : data_(v) {}
    Value(Float v) : data_(v) {}
    Value(Bool v) : data_(v) {}
    Value(Str v) : data_(std::move(v)) {}
    Value(Bytes v) : data_(std::move(v)) {}
    Value(Buffer v) : data_(std::move(v)) {}
    Value(List v) : data_(std::move(v)) {}
    Value(Null v) : data_(v) {}
    Value(Void v) : data_(v) {}

    static Value make_int(std::int64_t value) { return Value(Int{value}); }
    static Value make_str(std::string text) { return Value(Str{std::move(text)}); }
    static Value make_bytes(std::string bytes) { return Value(Bytes{std::move(bytes)}); }
    static Value make_buffer(quarn_interp::Buffer buffer) { return Value(Buffer{std::move(buffer)}); }
    static Value make_list(std::vector<Value> items) { return Value(List{std::move(items)}); }

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is(Kind kind) const noexcept { return this->kind() == kind; }
    // "int", "float", "bool", "str", "bytes", "buffer", "list", "null" or "void".
    std::string_view type_name() const noexcept;

    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&data_);
    }
    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&data_);
    }
    const Data& data() const noexcept { return data_; }
    Data& data() noexcept { return data_; }

    // Equal kinds and equal contents; two buffers are equal only when they are the same buffer.
    friend bool operator==(const Value& a, const Value& b);

private:
    Data data_;
};

// The type name of a kind, as argument errors print it.
std::string_view type_name(Value::Kind kind) noexcept;

// What a host function gives back: a value, or a failure message without a position.
using HostResult = std::expected<Value, std::string>;

// Argument `index` (0-based) of `arguments` as an integer, text, bytes or buffer. A missing
// argument fails with "missing argument {index + 1}"; another kind fails with "expected int
// argument {index + 1}, found {type name}" (and the str, bytes and buffer forms).
std::expected<std::int64_t, std::string> expect_int(std::span<const Value> arguments, std::size_t index);
std::expected<std::string_view, std::string> expect_str(std::span<const Value> arguments, std::size_t index);
std::expected<std::string_view, std::string> expect_bytes(std::span<const Value> arguments, std::size_t index);
// A new holder of the argument's shared buffer.
std::expected<quarn_interp::Buffer, std::string> expect_buffer(std::span<const Value> arguments,
                                                               std::size_t index);

// Fails with "read out of range: need {needed} bytes at offset {offset}, but length is {length}"
// when `offset + needed` exceeds `length` (computed without overflow).
std::expected<void, std::string> require_len(std::uint64_t length, std::uint64_t offset, std::uint64_t needed);

}  // namespace quarn_interp
