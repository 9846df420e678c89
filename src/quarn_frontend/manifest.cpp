/*
 * Turns the manifest's bytes into a FrontendManifest through a small recursive parser for a subset
 * of JSON whose values are strings and objects only. The parser's methods share one read position:
 * value looks at the next byte and hands over to string or object, and object calls value again
 * for each member. parse then takes the known fields out of the resulting tree one by one, so
 * whatever is left over is an unknown field. Errors travel upwards as plain text, and the first
 * one ends the parse.
 */
#include "quarn_frontend/manifest.hpp"

#include <cstdio>
#include <optional>

#include "support/utf8.hpp"

namespace quarn_frontend::manifest {

void Parser::skip_whitespace() {
    while (pos_ < bytes_.size()) {
        const char c = bytes_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++pos_;
    }
}

// The buffer holds two hexadecimal digits and the terminator, enough because an unsigned char
// never needs more. Positions count from 0: for `{"a" 1}` the missing colon is reported as
// "expected JSON byte 0x3a at byte 5".
std::string Parser::expected_byte(unsigned char byte) const {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    return "expected JSON byte 0x" + std::string(hex) + " at byte " + std::to_string(pos_);
}

// Skips whitespace before the value but not after it; the caller does that. Numbers, arrays, true,
// false and null are refused here, so `{"a":1}` fails at byte 5.
std::expected<Value, std::string> Parser::value() {
    skip_whitespace();
    if (at_end() || (bytes_[pos_] != '"' && bytes_[pos_] != '{')) {
        return std::unexpected("expected JSON string or object at byte " + std::to_string(pos_));
    }
    if (bytes_[pos_] == '"') {
        auto text = string();
        if (!text) return std::unexpected(std::move(text.error()));
        return Value{std::move(*text)};
    }
    return object();
}

std::expected<Value, std::string> Parser::object() {
    // Each nested object is another round of recursion, so this bound limits stack use on deeply
    // nested input. It is tested before the brace is consumed, so an empty object counts as a
    // level too.
    if (depth_ >= kMaxDepth) {
        return std::unexpected("manifest nesting exceeds " + std::to_string(kMaxDepth) + " levels at byte " +
                               std::to_string(pos_));
    }
    ++pos_;  // the opening brace
    skip_whitespace();
    Value result{Object{}};
    Object& members = result.object();
    // An empty object returns before depth_ is raised, so the count stays balanced. The error
    // returns below leave it raised, which is harmless because parse gives up on the first error.
    if (!at_end() && bytes_[pos_] == '}') {
        ++pos_;
        return result;
    }
    ++depth_;
    for (;;) {
        skip_whitespace();
        // A key is required after every comma, so a trailing comma fails: in `{"a":"b",}` a quote
        // is expected at byte 9.
        auto key = string();
        if (!key) return std::unexpected(std::move(key.error()));
        skip_whitespace();
        if (at_end() || bytes_[pos_] != ':') return std::unexpected(expected_byte(':'));
        ++pos_;
        auto member = value();
        if (!member) return std::unexpected(std::move(member.error()));
        // Keys are compared after their escapes are decoded, so "a\/b" and "a/b" are duplicates.
        // When nothing is inserted, `it` points to the earlier member, whose key gives the message
        // its name.
        auto [it, inserted] = members.try_emplace(std::move(*key), std::move(*member));
        if (!inserted) return std::unexpected("duplicate manifest field: " + it->first);
        skip_whitespace();
        if (!at_end() && bytes_[pos_] == '}') {
            ++pos_;
            break;
        }
        if (at_end() || bytes_[pos_] != ',') return std::unexpected(expected_byte(','));
        ++pos_;
    }
    --depth_;
    return result;
}

std::expected<std::string, std::string> Parser::string() {
    if (at_end() || bytes_[pos_] != '"') return std::unexpected(expected_byte('"'));
    ++pos_;
    std::string out;
    for (;;) {
        if (at_end()) return std::unexpected("unterminated JSON string");
        // Unsigned, so bytes of 0x80 and above, which belong to UTF-8 sequences, do not turn
        // negative and get caught by the control byte test below.
        const auto c = static_cast<unsigned char>(bytes_[pos_]);
        if (c == '"') {
            ++pos_;
            break;
        }
        if (c == '\\') {
            // A backslash as the very last byte has no partner; this test keeps the next read
            // inside the input.
            if (pos_ + 1 >= bytes_.size()) return std::unexpected("truncated JSON escape");
            const char e = bytes_[pos_ + 1];
            char decoded;
            switch (e) {
                case '"': decoded = '"'; break;
                case '\\': decoded = '\\'; break;
                case '/': decoded = '/'; break;
                case 'b': decoded = '\b'; break;
                case 'f': decoded = '\f'; break;
                case 'n': decoded = '\n'; break;
                case 'r': decoded = '\r'; break;
                case 't': decoded = '\t'; break;
                default: return std::unexpected("unsupported or invalid JSON escape");
            }
            out.push_back(decoded);
            pos_ += 2;
            continue;
        }
        if (c < 0x20) return std::unexpected("control byte in JSON string");
        out.push_back(static_cast<char>(c));
        ++pos_;
    }
    // parse has already checked the whole input, but this keeps the promise for any other user of
    // the parser.
    if (!quarn_support::is_valid_utf8(out)) return std::unexpected("manifest string is not valid UTF-8");
    return out;
}

namespace {

// Removes `key` from `object` and returns its value, when it was there.
std::optional<Value> take(Object& object, std::string_view key) {
    // Extracting the node moves the value out without a copy and shrinks the object, which the
    // unknown field check in parse relies on.
    auto node = object.extract(std::string(key));
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

}  // namespace

std::expected<std::string, std::string> take_string(Object& object, std::string_view key) {
    auto value = take(object, key);
    if (!value) return std::unexpected("manifest is missing " + std::string(key));
    if (!value->is_string()) return std::unexpected("manifest field " + std::string(key) + " must be a string");
    return std::move(value->string());
}

std::expected<FrontendManifest, std::string> parse(std::string_view bytes) {
    // Exactly 65536 bytes still pass. The bound holds for callers that did not limit their read.
    if (bytes.size() > kManifestLimit) return std::unexpected("manifest exceeds 64 KiB");
    if (!quarn_support::is_valid_utf8(bytes)) return std::unexpected("manifest is not UTF-8");
    Parser parser(bytes);
    auto root = parser.value();
    if (!root) return std::unexpected(std::move(root.error()));
    // From here on the root is known to be an object, as the parser yields no third kind of value.
    if (root->is_string()) return std::unexpected("manifest root must be an object");
    parser.skip_whitespace();
    if (!parser.at_end()) return std::unexpected("manifest has trailing data");

    Object& object = root->object();
    FrontendManifest manifest;
    // Pairs each key with the member that receives it. A new string field needs an entry here, or
    // a manifest that carries it is refused as unknown.
    const std::pair<std::string_view, std::string FrontendManifest::*> fields[] = {
        {"schema", &FrontendManifest::schema},
        {"quarn_version", &FrontendManifest::quarn_version},
        {"host_triple", &FrontendManifest::host_triple},
        {"executable", &FrontendManifest::executable},
        {"executable_sha256", &FrontendManifest::executable_sha256},
        {"source_protocol", &FrontendManifest::source_protocol},
        {"token_protocol", &FrontendManifest::token_protocol},
        {"bootstrap_tag", &FrontendManifest::bootstrap_tag},
        {"bootstrap_commit", &FrontendManifest::bootstrap_commit},
    };
    // The order of the table decides which gap is reported first: `{}` gives "manifest is missing
    // schema".
    for (const auto& [key, field] : fields) {
        auto text = take_string(object, key);
        if (!text) return std::unexpected(std::move(text.error()));
        manifest.*field = std::move(*text);
    }

    auto digests = take(object, "source_sha256");
    if (!digests) return std::unexpected("manifest is missing source_sha256");
    if (digests->is_string()) return std::unexpected("source_sha256 must be an object");
    // Any key is accepted here, even an empty object; resolve_and_validate demands the entries it
    // needs.
    for (auto& [key, value] : digests->object()) {
        if (!value.is_string()) return std::unexpected("source_sha256 values must be strings");
        manifest.source_sha256.emplace(key, std::move(value.string()));
    }

    // Must stay after every take, since a field not yet removed would be reported as unknown.
    if (!object.empty()) return std::unexpected("unknown manifest field: " + object.begin()->first);
    return manifest;
}

}  // namespace quarn_frontend::manifest
