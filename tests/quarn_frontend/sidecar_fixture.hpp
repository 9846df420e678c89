// Shared by the client tests: a temporary directory holding a front-end program (the fake, or
// any file) under the name `quarn-frontend` with a manifest that matches it, guards that put
// the environment and the current directory back as they were, and common expectations.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vector>

#include "quarn_frontend/client.hpp"
#include "support/sha256.hpp"

namespace quarn_test {

inline const std::filesystem::path kFakeFrontend = std::filesystem::path(QUARN_BIN_DIR) / "fake-frontend";
inline const std::string kDigestA(64, 'a');

// Sets or unsets environment variables and restores their earlier values (or absence).
class EnvGuard {
public:
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class CwdGuard {
public:
    CwdGuard() : saved_(std::filesystem::current_path()) {}
    ~CwdGuard() {
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
    }

private:
    std::filesystem::path saved_;
};

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quarn-client-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The manifest fields, in the order a manifest writes them; edited by tests before rendering.
struct ManifestSpec {
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::pair<std::string, std::string>> sources;

    static ManifestSpec valid(const std::string& digest, const std::string& executable = "quarn-frontend") {
        ManifestSpec m;
        m.fields = {
            {"schema", "quarn-frontend-manifest-v1"},
            {"quarn_version", QUARN_VERSION},
            {"host_triple", QUARN_HOST_TRIPLE},
            {"executable", executable},
            {"executable_sha256", digest},
            {"source_protocol", "QRNSRC1"},
            {"token_protocol", "QRNTOK1"},
            {"bootstrap_tag", QUARN_BOOTSTRAP_RELEASE_TAG},
            {"bootstrap_commit", QUARN_BOOTSTRAP_COMMIT},
        };
        m.sources = {{"decimal64", kDigestA}, {"lexer", kDigestA}, {"platform", kDigestA}, {"unicode", kDigestA}};
        return m;
    }

    std::string& field(const std::string& key) {
        for (auto& [k, v] : fields) {
            if (k == key) return v;
        }
        throw std::logic_error("no manifest field " + key);
    }

    void erase_source(const std::string& key) {
        std::erase_if(sources, [&](const auto& entry) { return entry.first == key; });
    }

    std::string render() const {
        std::string out = "{\n";
        for (const auto& [k, v] : fields) out += "  \"" + k + "\": \"" + v + "\",\n";
        out += "  \"source_sha256\": {";
        for (std::size_t i = 0; i < sources.size(); ++i) {
            out += (i ? ", " : "") + std::string("\"") + sources[i].first + "\": \"" + sources[i].second + "\"";
        }
        out += "}\n}\n";
        return out;
    }
};

// The error has this kind and display text.
inline void expect_error(const quarn_frontend::FrontendError& error, quarn_frontend::FrontendError::Kind kind,
                         const std::string& message) {
    EXPECT_EQ(error.kind, kind);
    EXPECT_EQ(error.display(), message);
}

// No child of this process is left unreaped.
inline void expect_no_children() {
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A directory with `program_name` (a copy of `program`) and `quarn-frontend.json` describing it.
struct Sidecar {
    TempDir dir;
    std::filesystem::path program;
    std::filesystem::path manifest;
    std::string digest;

    explicit Sidecar(const std::filesystem::path& source = kFakeFrontend, const std::string& program_name = "quarn-frontend") {
        program = dir.path / program_name;
        manifest = dir.path / "quarn-frontend.json";
        std::filesystem::copy_file(source, program);
        digest = quarn_support::sha256_file(program).value();
        write_manifest(ManifestSpec::valid(digest, program_name));
    }

    void write_manifest(const ManifestSpec& spec) const { write_file(manifest, spec.render()); }

    quarn_frontend::FrontendConfig config() const { return {program, manifest}; }
};

}  // namespace quarn_test
