// The front-end manifest reader: a strict subset of JSON (objects and strings only), whose every
// message names the 0-based byte offset where reading stopped. A general JSON reader would
// accept numbers, literals and unicode escapes that a manifest must not contain.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "quarn_frontend/client.hpp"

namespace quarn_frontend::manifest {

// Objects deeper than this are refused, so that input cannot drive the recursion arbitrarily
// deep; a real manifest nests two levels.
inline constexpr std::size_t kMaxDepth = 64;

// A text or an object (keys unique, sorted in byte order).
struct Value {
    using Object = std::map<std::string, Value>;
    std::variant<std::string, Object> data;

    bool is_string() const { return data.index() == 0; }
    const std::string& string() const { return std::get<0>(data); }
    std::string& string() { return std::get<0>(data); }
    const Object& object() const { return std::get<1>(data); }
    Object& object() { return std::get<1>(data); }
};
using Object = Value::Object;

// The reader's cursor over the manifest bytes.
class Parser {
public:
    explicit Parser(std::string_view bytes) : bytes_(bytes) {}

    // Skips whitespace, then reads one string or object.
    std::expected<Value, std::string> value();
    // Reads one string starting exactly at the cursor (no whitespace is skipped).
    std::expected<std::string, std::string> string();
    // Skips space, tab, line feed and carriage return.
    void skip_whitespace();

    std::size_t position() const { return pos_; }
    bool at_end() const { return pos_ >= bytes_.size(); }

private:
    std::expected<Value, std::string> object();
    std::string expected_byte(unsigned char byte) const;

    std::string_view bytes_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

// Removes `key` from `object` and returns its text.
std::expected<std::string, std::string> take_string(Object& object, std::string_view key);

// Parses and checks the manifest bytes; the message is the reader's text.
std::expected<FrontendManifest, std::string> parse(std::string_view bytes);

}  // namespace quarn_frontend::manifest
