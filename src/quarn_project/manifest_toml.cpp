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

}  // namespace

std::expected<RawManifest, ProjectError> parse_manifest(std::string_view text) {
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
