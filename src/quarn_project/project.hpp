// Projects: a directory holding the manifest "Quarn.toml", whose table [package] names the
// project, its version and its entry source file. Finding the project around a directory,
// reading and checking its manifest, and creating new projects.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_project {

inline constexpr std::string_view kManifestFileName = "Quarn.toml";

// Why a project could not be found, read or created. The system's or the TOML reader's own
// reason is never kept.
struct ProjectError {
    enum class Kind {
        ManifestNotFound,  // "Quarn.toml not found"
        ManifestRead,      // "failed to read Quarn.toml"
        ManifestParse,     // "failed to parse Quarn.toml"
        PackageMissing,    // "package not found"
        NameMissing,       // "package.name not found"
        VersionMissing,    // "package.version not found"
        EntryMissing,      // "package.entry not found"
        EntryNotFound,     // "entry file not found: {entry text as written}"
        ProjectExists,     // "project already exists: {project directory}"
        CreateFailed,      // "failed to create project: {project directory}"
        InvalidName,       // "invalid project name: {quoted trimmed name}"
        EntryPathNul,      // "package.entry: path contains a NUL byte"
        OptionLikeName,    // "invalid project name: {quoted trimmed name}: a name may not begin with `-`"
    };
    Kind kind = Kind::ManifestNotFound;
    // The inserted value of the kinds that carry one (entry text, directory path, quoted name).
    std::string detail;

    bool operator==(const ProjectError&) const = default;
};

// The error's text form, as the command layer prints it after "ProjectError: ".
std::string to_string(const ProjectError& error);

// The package table as written: each value absent or a text, exactly as in the file.
struct RawPackage {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> entry;
};

// The manifest document as read: only `package` is looked at.
struct RawManifest {
    std::optional<RawPackage> package;
};

// A checked manifest: three texts, none blank, kept untrimmed.
struct Manifest {
    std::string name;
    std::string version;
    std::string entry;
};

// A loaded project: the canonical root, its manifest, and the entry file (absolute).
struct Project {
    std::filesystem::path root;
    std::filesystem::path manifest_path;
    std::filesystem::path entry;
};

// Reads manifest text (already known to be UTF-8) as a TOML document. `package` is a table whose
// name, version and entry are texts when present, or an array whose first three elements are
// those texts; anything else, and every reader error, is ManifestParse.
std::expected<RawManifest, ProjectError> parse_manifest(std::string_view text);

// The nearest directory, from `start` (made canonical) upwards, holding a regular file
// "Quarn.toml" (links followed); ManifestNotFound when there is none or `start` cannot be
// made canonical.
std::expected<std::filesystem::path, ProjectError> find_project_root(const std::filesystem::path& start);

// Reads and checks root/Quarn.toml: unreadable or not UTF-8 is ManifestRead, then the document,
// the package and its three fields in order; an entry holding a NUL byte is EntryPathNul.
std::expected<Manifest, ProjectError> load_manifest(const std::filesystem::path& root);

// The value when present and not blank (whitespace only counts as missing), untrimmed; else
// `missing`.
std::expected<std::string, ProjectError> required_field(const std::optional<std::string>& value,
                                                        ProjectError missing);

// The project around `start`: its root, a checked manifest, and an entry that is a regular file.
std::expected<Project, ProjectError> load_project(const std::filesystem::path& start);

// Creates the project `name` (trimmed) in `base`: Quarn.toml, src/main.qrn, tests/smoke.qrn and
// tests/smoke.out. The name is written escaped into the manifest and the sources; a name holding
// a brace or a character that no terminal shows as it is (a control or bidirectional formatting
// character, the one rule of every printer), and a name beginning with `-` (an option mistyped),
// are refused before anything is created. The project directory
// itself is made with one non-recursive mkdir, so an existing path is always ProjectExists.
std::expected<void, ProjectError> create_project(const std::filesystem::path& base, std::string_view name);

}  // namespace quarn_project
