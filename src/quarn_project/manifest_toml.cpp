// The manifest's TOML reading: the only place that knows the TOML library. Every node type is
// checked here by hand, so a value of the wrong type is a parse failure rather than a silent
// absence.
#include <toml++/toml.h>

#include "quarn_project/project.hpp"

namespace quarn_project {
namespace {

std::unexpected<ProjectError> parse_failure() {
    return std::unexpected(ProjectError{ProjectError::Kind::ManifestParse, {}});
}

// A present value must be a string; its text is kept exactly as written.
bool read_text(const toml::node* node, std::optional<std::string>& out) {
    if (node == nullptr) return true;
    const auto* text = node->as_string();
    if (text == nullptr) return false;
    out = text->get();
    return true;
}

// The deepest structure a manifest may describe: dotted components of one key or table header,
// and arrays and inline tables inside one another. The TOML library descends recursively into
// both, so a text within the size bound could otherwise exhaust the stack.
constexpr std::size_t kMaxKeyComponents = 64;
constexpr std::size_t kMaxNesting = 64;

// Bytes of a bare key; bytes from 0x80 up count too, so that a reader accepting Unicode keys
// cannot see a longer key than this pass does.
bool is_bare_key_byte(char c) {
    return static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The end of the string that starts at `at` (a quote): one past its closing delimiter, or the end
// of its line (of the text, for a multi-line string) when it is not closed there. Basic strings
// skip an escaped byte; literal strings have no escapes.
std::size_t skip_string(std::string_view text, std::size_t at) {
    const char quote = text[at];
    const bool basic = quote == '"';
    const bool multi_line = text.substr(at, 3) == std::string_view(basic ? "\"\"\"" : "'''");
    std::size_t i = at + (multi_line ? 3 : 1);
    while (i < text.size()) {
        const char c = text[i];
        if (basic && c == '\\' && (multi_line || (i + 1 < text.size() && text[i + 1] != '\n'))) {
            i += 2;
            continue;
        }
        if (!multi_line && c == '\n') return i;
        if (c == quote && (!multi_line || text.substr(i, 3) == std::string_view(basic ? "\"\"\"" : "'''"))) {
            // A multi-line string may end with up to two more quotes inside it.
            std::size_t end = i + (multi_line ? 3 : 1);
            while (multi_line && end < text.size() && text[end] == quote && end - i < 5) ++end;
            return end;
        }
        ++i;
    }
    return text.size();
}

// One linear pass over the text, before the library sees it: whether every key and table header
// has at most kMaxKeyComponents dotted components and brackets and braces nest at most
// kMaxNesting deep. Strings and comments are skipped. The pass needs no knowledge of where keys
// stand: a run of bare words and quoted strings joined by dots is counted wherever it occurs, and
// any such run in a value longer than a few components is no valid TOML anyway, so nothing valid
// within the bounds is refused.
bool within_structure_bounds(std::string_view text) {
    std::size_t components = 0;  // of the current dotted run
    bool after_dot = false;      // the run's last token was a dot
    std::size_t depth = 0;
    auto component = [&] {
        components = after_dot ? components + 1 : 1;
        after_dot = false;
        return components <= kMaxKeyComponents;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            if (!component()) return false;
            i = skip_string(text, i);
        } else if (is_bare_key_byte(c)) {
            if (!component()) return false;
            while (i < text.size() && is_bare_key_byte(text[i])) ++i;
        } else if (c == '.') {
            after_dot = components > 0;
            if (!after_dot) components = 0;
            ++i;
        } else if (c == ' ' || c == '\t') {
            ++i;
        } else {
            components = 0;
            after_dot = false;
            if (c == '#') {
                while (i < text.size() && text[i] != '\n') ++i;
                continue;
            }
            if (c == '[' || c == '{') {
                if (++depth > kMaxNesting) return false;
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            }
            ++i;
        }
    }
    return true;
}

}  // namespace

std::expected<RawManifest, ProjectError> parse_manifest(std::string_view text) {
    if (!within_structure_bounds(text)) return parse_failure();
    toml::table document;
    try {
        document = toml::parse(text);
    } catch (const toml::parse_error&) {
        return parse_failure();
    }
    RawManifest manifest;
    const toml::node* package = document.get("package");
    if (package == nullptr) return manifest;

    RawPackage fields;
    if (const auto* table = package->as_table()) {
        if (!read_text(table->get("name"), fields.name) || !read_text(table->get("version"), fields.version) ||
            !read_text(table->get("entry"), fields.entry)) {
            return parse_failure();
        }
    } else if (const auto* array = package->as_array()) {
        // The short form: name, version and entry as the first three elements, in that order.
        if (array->size() < 3) return parse_failure();
        if (!read_text(array->get(0), fields.name) || !read_text(array->get(1), fields.version) ||
            !read_text(array->get(2), fields.entry)) {
            return parse_failure();
        }
    } else {
        return parse_failure();
    }
    manifest.package = std::move(fields);
    return manifest;
}

}  // namespace quarn_project
