#include "quarn_project/project.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "quarn_ast/text.hpp"
#include "support/file.hpp"
#include "support/path_bytes.hpp"
#include "support/terminal_characters.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace quarn_project {
namespace {

// A manifest is a few lines; anything near this size is not one.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

std::unexpected<ProjectError> fail(ProjectError::Kind kind, std::string detail = {}) {
    return std::unexpected(ProjectError{kind, std::move(detail)});
}

bool is_regular_file_followed(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Braces would turn the name into code inside a Quarn string literal, which has no escape for
// them; a character that every printer escapes (a control or a bidirectional formatting
// character) has no place in a name, in a TOML basic string or in the files made from it.
bool is_acceptable_name(std::string_view name) {
    if (!quarn_support::is_valid_utf8(name)) return false;
    for (std::size_t at = 0; at < name.size();) {
        const auto decoded = quarn_support::decode_utf8(name, at);
        if (!decoded) return false;
        const char32_t c = decoded->value;
        if (c == '{' || c == '}' || quarn_support::is_escaped_character(c)) return false;
        at += decoded->length;
    }
    return true;
}

// The name inside a double-quoted string of the manifest or of a Quarn source: a double quote
// and a backslash are escaped, everything else (already checked) stands for itself.
std::string escape_in_quotes(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Creates or replaces one file with `text`; the error of the first failing call.
std::expected<void, std::error_code> write_whole_file(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::error_code error(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

}  // namespace

std::string to_string(const ProjectError& error) {
    using Kind = ProjectError::Kind;
    switch (error.kind) {
        case Kind::ManifestNotFound: return "Quarn.toml not found";
        case Kind::ManifestRead: return "failed to read Quarn.toml";
        case Kind::ManifestParse: return "failed to parse Quarn.toml";
        case Kind::PackageMissing: return "package not found";
        case Kind::NameMissing: return "package.name not found";
        case Kind::VersionMissing: return "package.version not found";
        case Kind::EntryMissing: return "package.entry not found";
        // A detail comes from a file or the command line: control bytes are shown, never sent,
        // and a long one is cut (a path in its middle, a name at its end).
        case Kind::EntryNotFound: return "entry file not found: " + quarn_support::quoted_path(error.detail);
        case Kind::ProjectExists: return "project already exists: " + quarn_support::quoted_path(error.detail);
        case Kind::CreateFailed: return "failed to create project: " + quarn_support::quoted_path(error.detail);
        case Kind::InvalidName: return "invalid project name: " + quarn_support::quoted_text(error.detail);
        case Kind::EntryPathNul: return "package.entry: " + std::string(quarn_support::kPathNulMessage);
        case Kind::OptionLikeName:
            return "invalid project name: " + quarn_support::quoted_text(error.detail) + ": a name may not begin with `-`";
    }
    return "unknown project error";
}

std::expected<fs::path, ProjectError> find_project_root(const fs::path& start) {
    std::error_code error;
    fs::path directory = fs::canonical(start, error);
    if (error) return fail(ProjectError::Kind::ManifestNotFound);
    while (true) {
        if (is_regular_file_followed(directory / kManifestFileName)) return directory;
        fs::path parent = directory.parent_path();
        if (parent.empty() || parent == directory) return fail(ProjectError::Kind::ManifestNotFound);
        directory = std::move(parent);
    }
}

std::expected<std::string, ProjectError> required_field(const std::optional<std::string>& value,
                                                        ProjectError missing) {
    if (!value || !quarn_support::is_valid_utf8(*value) || quarn_support::trim_whitespace(*value).empty()) {
        return std::unexpected(std::move(missing));
    }
    return *value;
}

std::expected<Manifest, ProjectError> load_manifest(const fs::path& root) {
    auto bytes = quarn_support::read_regular_file_bounded(root / kManifestFileName, kMaxManifestBytes);
    if (!bytes || !quarn_support::is_valid_utf8(*bytes)) return fail(ProjectError::Kind::ManifestRead);
    auto raw = parse_manifest(*bytes);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (!raw->package) return fail(ProjectError::Kind::PackageMissing);
    const RawPackage& package = *raw->package;
    Manifest manifest;
    auto name = required_field(package.name, {ProjectError::Kind::NameMissing, {}});
    if (!name) return std::unexpected(std::move(name.error()));
    auto version = required_field(package.version, {ProjectError::Kind::VersionMissing, {}});
    if (!version) return std::unexpected(std::move(version.error()));
    auto entry = required_field(package.entry, {ProjectError::Kind::EntryMissing, {}});
    if (!entry) return std::unexpected(std::move(entry.error()));
    // The system would take the path cut at a NUL byte and so use another file.
    if (quarn_support::path_has_nul(*entry)) return fail(ProjectError::Kind::EntryPathNul);
    return Manifest{std::move(*name), std::move(*version), std::move(*entry)};
}

std::expected<Project, ProjectError> load_project(const fs::path& start) {
    auto root = find_project_root(start);
    if (!root) return std::unexpected(std::move(root.error()));
    auto manifest = load_manifest(*root);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    // An absolute entry text stands for itself; a relative one is taken from the root.
    fs::path entry = *root / manifest->entry;
    if (!is_regular_file_followed(entry)) return fail(ProjectError::Kind::EntryNotFound, manifest->entry);
    return Project{*root, *root / kManifestFileName, std::move(entry)};
}

std::expected<void, ProjectError> create_project(const fs::path& base, std::string_view name) {
    const std::string_view trimmed =
        quarn_support::is_valid_utf8(name) ? quarn_support::trim_whitespace(name) : name;
    if (trimmed.empty()) return fail(ProjectError::Kind::NameMissing);
    if (!is_acceptable_name(trimmed)) return fail(ProjectError::Kind::InvalidName, quarn_ast::quote_text(trimmed));
    if (trimmed.starts_with('-')) return fail(ProjectError::Kind::OptionLikeName, quarn_ast::quote_text(trimmed));

    const fs::path directory = base / fs::path(std::string(trimmed));
    const std::string shown = directory.string();
    auto create_failed = [&] { return fail(ProjectError::Kind::CreateFailed, shown); };

    // Missing parents first; the project directory itself is made by one mkdir that fails on
    // anything already there, so no check can be overtaken between testing and creating.
    std::error_code error;
    const fs::path parent = directory.parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, error);
        if (error) return create_failed();
    }
    if (::mkdir(directory.c_str(), 0777) != 0) {
        if (errno == EEXIST) return fail(ProjectError::Kind::ProjectExists, shown);
        return create_failed();
    }
    if (::mkdir((directory / "src").c_str(), 0777) != 0 || ::mkdir((directory / "tests").c_str(), 0777) != 0) {
        return create_failed();
    }

    const std::string quoted = escape_in_quotes(trimmed);
    const std::string program = "print(\"hello from " + quoted + "\")\n";
    const std::pair<fs::path, std::string> files[] = {
        {directory / kManifestFileName,
         "[package]\nname = \"" + quoted + "\"\nversion = \"0.1.0\"\nentry = \"src/main.qrn\"\n"},
        {directory / "src" / "main.qrn", program},
        {directory / "tests" / "smoke.qrn", program},
        {directory / "tests" / "smoke.out", "hello from " + std::string(trimmed) + "\n"},
    };
    for (const auto& [path, text] : files) {
        if (!write_whole_file(path, text)) return create_failed();
    }
    return {};
}

}  // namespace quarn_project
