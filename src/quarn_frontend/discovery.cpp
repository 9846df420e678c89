// Finding the front-end program and proving it is the one the manifest describes.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "quarn_frontend/client.hpp"
#include "quarn_frontend/manifest.hpp"
#include "support/file.hpp"
#include "support/sha256.hpp"
#include "support/utf8.hpp"

namespace quarn_frontend {
namespace {

constexpr std::size_t kHashReadBlock = 16 * 1024;

// The error_code overload returns false instead of throwing, so a missing file, a directory and a
// path that cannot be examined all count as "not there". Symbolic links are followed: a link to a
// regular file passes.
bool names_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The last component as text; empty when there is none or it is not UTF-8.
std::string last_component(const std::filesystem::path& path) {
    // A path ending in a slash has an empty file name, and "." and ".." name directories, so all
    // three come back as "" and fail the name comparison in resolve_and_validate.
    const std::string name = path.filename().string();
    if (name == "." || name == ".." || !quarn_support::is_valid_utf8(name)) return "";
    return name;
}

// Keeps unset and empty apart: an unset variable gives nullopt, while one set to "" gives a
// present, empty path. from_environment counts the second as set.
std::optional<std::filesystem::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(std::string(value));
}

FrontendError cannot_open(const std::filesystem::path& path, const std::string& why) {
    return FrontendError::discovery("cannot open frontend " + display_path(path) + ": " + why);
}

FrontendError cannot_hash(const std::filesystem::path& path, const std::error_code& error) {
    return FrontendError::discovery("cannot hash frontend " + display_path(path) + ": " + error.message());
}

// Opens the program once and hashes it through that descriptor; the same descriptor is later
// executed, so the bytes that were checked are the bytes that run.
std::expected<std::pair<quarn_support::UniqueFd, std::string>, FrontendError> open_and_hash(
    const std::filesystem::path& path) {
    // O_NONBLOCK makes opening a FIFO that has no writer return at once, so the type check below
    // gets to refuse it. O_CLOEXEC keeps the descriptor from staying open in programs started by
    // other code in this process.
    quarn_support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // errno is turned into text before cannot_open builds its message, since the work done there
    // could overwrite it.
    if (!fd.valid()) return std::unexpected(cannot_open(path, std::error_code(errno, std::generic_category()).message()));
    // The path was a regular file a moment ago; refuse anything else swapped in since (a FIFO or
    // a device could block or never end).
    struct stat info;
    // Asks the descriptor and not the path, so the answer is about the very file that gets hashed.
    // A failing fstat is reported in the same words.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::unexpected(cannot_open(path, "not a regular file"));
    }
    // Read through a small block on the stack rather than a fresh 64 KiB one on the heap: hashing
    // then touches a few pages that are in use anyway instead of one new page per 4 KiB of the
    // program (each a page fault, on every request).
    std::array<char, kHashReadBlock> block;
    auto digest = quarn_support::sha256_fd(fd.get(), block);
    if (!digest) return std::unexpected(cannot_hash(path, digest.error()));
    // Ownership of the open descriptor passes to the caller together with the digest taken through
    // it.
    return std::pair{std::move(fd), std::move(*digest)};
}

// Folds only A to Z, whatever the locale, so "AB12" equals "ab12". Strings of different length are
// unequal before any character is read, which also keeps b[i] in range.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::expected<FrontendConfig, FrontendError> FrontendConfig::from_environment() {
    auto path = environment_path(kEnvExplicitPath);
    auto manifest = environment_path(kEnvExplicitManifest);
    // True when exactly one variable is set. With neither set, both fields stay empty and
    // resolve_and_validate falls back to default discovery.
    if (path.has_value() != manifest.has_value()) {
        return std::unexpected(FrontendError::discovery(
            "explicit frontend override requires both QUARN_FRONTEND_EXPLICIT_PATH and "
            "QUARN_FRONTEND_EXPLICIT_MANIFEST"));
    }
    return FrontendConfig{std::move(path), std::move(manifest)};
}

// With current directory /w, "bin/../x" becomes "/w/bin/../x": dots and links are left as they
// stand. An empty path becomes "/w/", a directory, which resolve_and_validate then reports as
// missing.
std::expected<std::filesystem::path, FrontendError> absolute(const std::filesystem::path& path) {
    if (path.is_absolute()) return path;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(FrontendError::discovery("cannot resolve frontend path: " + ec.message()));
    return cwd / path;
}

// Opens the path by itself and keeps no descriptor, so the digest says nothing about what a later
// open of the same path finds. resolve_and_validate uses open_and_hash for that reason.
std::expected<std::string, FrontendError> sha256_file(const std::filesystem::path& path) {
    auto hashed = quarn_support::sha256_file(path);
    if (hashed) return std::move(*hashed);
    const auto& failure = hashed.error();
    if (failure.stage == quarn_support::HashFileError::Stage::Open) {
        return std::unexpected(cannot_open(path, failure.error.message()));
    }
    return std::unexpected(cannot_hash(path, failure.error));
}

// The checks run from cheap to costly: both files exist, the manifest parses, its fields match
// this toolchain, and only then is the whole program read and hashed. The first failure ends the
// request. File system trouble is a Discovery error; a manifest or program that was read but does
// not fit is an Identity error.
std::expected<ResolvedSidecar, FrontendError> resolve_and_validate(const FrontendConfig& config) {
    // Where the program and its manifest are.
    std::filesystem::path program;
    if (config.explicit_path) {
        // The namespace must be spelled out: the argument's type also brings in
        // std::filesystem::absolute, and an unqualified call would be ambiguous.
        auto made = quarn_frontend::absolute(*config.explicit_path);
        if (!made) return std::unexpected(std::move(made.error()));
        program = std::move(*made);
    } else {
        std::error_code ec;
        // The kernel's link names the running executable whatever the current directory or argv[0]
        // says. An executable at /opt/q/bin/tool leads to /opt/q/bin/quarn-frontend.
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(FrontendError::discovery("cannot locate current executable: " + ec.message()));
        // The root directory is its own parent, which the second test catches; a bare name without
        // a directory fails the first.
        if (!self.has_parent_path() || self.parent_path() == self) {
            return std::unexpected(FrontendError::discovery("current executable has no parent directory"));
        }
        program = self.parent_path() / kExecutableName;
    }
    std::filesystem::path manifest_path;
    if (config.explicit_manifest) {
        auto made = quarn_frontend::absolute(*config.explicit_manifest);
        if (!made) return std::unexpected(std::move(made.error()));
        manifest_path = std::move(*made);
    } else {
        // Taken from the program's directory, so a config holding only an explicit path looks for
        // the manifest beside that program and not beside the running executable.
        manifest_path = program.parent_path() / kManifestName;
    }

    // Tested before the manifest, so when both files are absent the message names the program.
    if (!names_regular_file(program)) {
        return std::unexpected(FrontendError::discovery("self-hosted frontend is missing: " + display_path(program)));
    }
    if (!names_regular_file(manifest_path)) {
        return std::unexpected(
            FrontendError::discovery("self-hosted frontend manifest is missing: " + display_path(manifest_path)));
    }

    // The manifest is read with its bound: one byte past the limit is enough to refuse it.
    auto bytes = quarn_support::read_file_bounded(manifest_path, kManifestLimit);
    // Only read failures stop here. An oversized manifest goes on to the next step and becomes an
    // Identity error.
    if (!bytes && bytes.error().kind == quarn_support::ReadFileError::Kind::Io) {
        return std::unexpected(FrontendError::discovery("cannot read frontend manifest " + display_path(manifest_path) +
                                                        ": " + bytes.error().error.message()));
    }
    // The oversize case gets the same error type and wording as parse gives, so one branch below
    // reports both.
    auto parsed = bytes ? manifest::parse(*bytes) : std::unexpected(std::string("manifest exceeds 64 KiB"));
    if (!parsed) {
        return std::unexpected(
            FrontendError::identity("invalid frontend manifest " + display_path(manifest_path) + ": " + parsed.error()));
    }
    FrontendManifest& m = *parsed;

    // The schema comes first, so a manifest of another format is named as such before its other
    // fields are judged.
    if (m.schema != kManifestSchema) {
        return std::unexpected(FrontendError::identity("unsupported frontend manifest schema: " + m.schema));
    }
    if (m.quarn_version != kToolchainVersion) {
        return std::unexpected(FrontendError::identity("frontend version mismatch: toolchain=" +
                                                       std::string(kToolchainVersion) + ", frontend=" + m.quarn_version));
    }
    if (m.host_triple != kHostTriple) {
        return std::unexpected(FrontendError::identity("frontend platform mismatch: host=" + std::string(kHostTriple) +
                                                       ", frontend=" + m.host_triple));
    }
    // Three names must agree: the path's last component, the manifest's entry and the built-in
    // constant. A copy renamed to "fe" is refused even if its bytes are right. For a symbolic
    // link, the link's own name counts, not its target's.
    const std::string name = last_component(program);
    if (name != m.executable || name != kExecutableName) {
        return std::unexpected(FrontendError::identity("frontend executable identity mismatch: expected " +
                                                       std::string(kExecutableName) + ", manifest " + m.executable +
                                                       ", path " + name));
    }
    if (m.source_protocol != kSourceProtocol || m.token_protocol != kTokenProtocol) {
        return std::unexpected(FrontendError::identity("frontend protocol version mismatch"));
    }
    if (m.bootstrap_tag != kBootstrapReleaseTag || m.bootstrap_commit != kBootstrapCommit) {
        return std::unexpected(FrontendError::identity("frontend bootstrap provenance mismatch"));
    }
    // Checked before hashing, so a badly written digest gets its own message instead of appearing
    // as a mismatch after the whole program was read.
    if (!quarn_support::is_sha256_hex(m.executable_sha256)) {
        return std::unexpected(FrontendError::identity("frontend executable SHA-256 is malformed"));
    }
    // Each of these four entries must be present and have the form of a digest. The values are not
    // compared with anything here, and further entries in the map are ignored.
    for (const char* key : {"lexer", "decimal64", "unicode", "platform"}) {
        auto it = m.source_sha256.find(key);
        if (it == m.source_sha256.end() || !quarn_support::is_sha256_hex(it->second)) {
            return std::unexpected(FrontendError::identity(std::string("missing or malformed source hash: ") + key));
        }
    }

    auto opened = open_and_hash(program);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto& [file, digest] = *opened;
    // The computed digest is in lower case; the comparison lets the manifest's letters differ in
    // case.
    if (!equal_ignoring_ascii_case(digest, m.executable_sha256)) {
        return std::unexpected(FrontendError::identity("frontend executable hash mismatch: expected " +
                                                       m.executable_sha256 + ", found " + digest));
    }
    // The moves come last because the messages above still use these values. The open descriptor
    // leaves with the result and has to stay open until the program has been started from it.
    return ResolvedSidecar{std::move(program), std::move(digest), std::move(manifest_path), std::move(m),
                           std::move(file)};
}

}  // namespace quarn_frontend
