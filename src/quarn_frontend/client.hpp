// The front-end client: finds the self-hosted `quarn-frontend` program, checks it against its
// manifest, runs it once per source text and turns its response into tokens.
//
// Every source text the toolchain loads reaches tokens through `tokenize`. Nothing is cached:
// each request repeats discovery, the manifest read and the hashing of the program, so a program
// replaced between two requests is checked afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_frontend/protocol.hpp"
#include "quarn_lexer/token.hpp"
#include "support/process.hpp"

namespace quarn_frontend {

// File name of the front-end program; default discovery looks for it and the identity check
// requires it.
inline constexpr std::string_view kExecutableName = "quarn-frontend";
// File name of the manifest, beside the program unless given explicitly.
inline constexpr std::string_view kManifestName = "quarn-frontend.json";
inline constexpr const char* kEnvExplicitPath = "QUARN_FRONTEND_EXPLICIT_PATH";
inline constexpr const char* kEnvExplicitManifest = "QUARN_FRONTEND_EXPLICIT_MANIFEST";
inline constexpr std::string_view kManifestSchema = "quarn-frontend-manifest-v1";
inline constexpr std::string_view kToolchainVersion = QUARN_VERSION;
inline constexpr std::string_view kHostTriple = QUARN_HOST_TRIPLE;
inline constexpr std::string_view kBootstrapReleaseTag = QUARN_BOOTSTRAP_RELEASE_TAG;
inline constexpr std::string_view kBootstrapCommit = QUARN_BOOTSTRAP_COMMIT;
inline constexpr std::string_view kSourceProtocol = "QRNSRC1";
inline constexpr std::string_view kTokenProtocol = "QRNTOK1";
// Largest accepted manifest file.
inline constexpr std::size_t kManifestLimit = 65536;
// Bound on kept standard error of the program.
inline constexpr std::size_t kStderrBound = 65536;
// How long the message of a failing front end may grow once escaped for a terminal: its status and
// all of its kept standard error, each byte of which may become a four-byte escape.
inline constexpr std::size_t kEscapedMessageLimit = 4 * kStderrBound + 1024;

// One failed front-end request.
struct FrontendError {
    enum class Kind : std::uint8_t { Lexical, Discovery, Identity, Execution, Protocol };

    Kind kind = Kind::Discovery;
    // Lexical: the program's own LexError.
    quarn_lexer::LexError lex;
    // Discovery, Identity, Execution: the message.
    std::string message;
    // Protocol: the malformed frame or stream.
    protocol::ProtocolError protocol;

    static FrontendError lexical(quarn_lexer::LexError error);
    static FrontendError discovery(std::string message);
    static FrontendError identity(std::string message);
    static FrontendError execution(std::string message);
    static FrontendError protocol_error(protocol::ProtocolError error);

    // "lexical", "discovery", "identity", "execution" or "protocol".
    std::string_view kind_name() const;
    // Lexical: the message alone (no position); Protocol: the ProtocolError's text; else the
    // message.
    std::string display() const;
    // Lexical errors unchanged; every other kind becomes "E_FRONTEND_<KIND>: <display>" at 1:1.
    quarn_lexer::LexError into_lex_error() const;
};

// Where to find the program. Both absent means default discovery beside the running executable.
struct FrontendConfig {
    std::optional<std::filesystem::path> explicit_path;
    std::optional<std::filesystem::path> explicit_manifest;

    // Reads QUARN_FRONTEND_EXPLICIT_PATH and QUARN_FRONTEND_EXPLICIT_MANIFEST on every call; a
    // variable present with an empty value counts as set. Exactly one set is a Discovery error.
    static std::expected<FrontendConfig, FrontendError> from_environment();
};

// The parsed manifest, one field per key.
struct FrontendManifest {
    std::string schema;
    std::string quarn_version;
    std::string host_triple;
    std::string executable;
    std::string executable_sha256;
    std::string source_protocol;
    std::string token_protocol;
    std::string bootstrap_tag;
    std::string bootstrap_commit;
    std::map<std::string, std::string> source_sha256;
};

// A program that passed every identity check.
struct ResolvedSidecar {
    std::filesystem::path executable_path;
    std::string computed_sha256;  // 64 lower-case hexadecimal digits
    std::filesystem::path manifest_path;
    FrontendManifest manifest;
    // The program file as it was opened for hashing. The request executes this descriptor, so a
    // file swapped in at the path after the check never runs.
    quarn_support::UniqueFd executable_file;
};

// What `frontend status` reports.
struct FrontendStatus {
    std::string artifact;
    std::string artifact_sha256;
    std::string manifest_path;
    std::string host_target;
    std::string source_protocol;
    std::string token_protocol;
    std::string bootstrap_tag;
    std::string bootstrap_commit;
};

// The display form of a path in messages and reports: its bytes with every control character and
// every byte outside UTF-8 written as `\xNN` (quarn_support::escape_controls), so that every
// message stays valid text on one line whatever the file system holds.
std::string display_path(const std::filesystem::path& path);

// A path made absolute by joining it to the current directory, without normalisation.
std::expected<std::filesystem::path, FrontendError> absolute(const std::filesystem::path& path);

// Locates the program and manifest, reads and checks the manifest, hashes the program and
// compares the digest. Reads the file system only.
std::expected<ResolvedSidecar, FrontendError> resolve_and_validate(const FrontendConfig& config);

// SHA-256 of a file as 64 lower-case hexadecimal digits; failures are Discovery errors.
std::expected<std::string, FrontendError> sha256_file(const std::filesystem::path& path);

// Tokens of `source` from the self-hosted program; every failure other than a lexical error
// arrives at 1:1 with a message beginning "E_FRONTEND_".
std::expected<std::vector<quarn_lexer::Token>, quarn_lexer::LexError> tokenize(std::string_view source);

// Tokens of `source` with an explicit configuration; the error keeps its kind. Memory running
// out while the response is decoded raises std::bad_alloc, as it would on the calling thread.
std::expected<std::vector<quarn_lexer::Token>, FrontendError> tokenize_with_config(
    std::string_view source, const FrontendConfig& config);

// The same request with the tokens left in their checked wire form (what `quarn tokens` prints
// from); `tokenize_records` reports failures as `tokenize` does.
std::expected<protocol::TokenRecords, FrontendError> tokenize_records_with_config(std::string_view source,
                                                                                 const FrontendConfig& config);
std::expected<protocol::TokenRecords, quarn_lexer::LexError> tokenize_records(std::string_view source);

// Runs the program once with `frame` on its standard input and returns the standard output of a
// child that exited with status 0. The program runs from `executable_file` when that is an open
// descriptor (the checked file), else from `executable`, which also names it in messages.
// `source_length` sets the output bound: 32 bytes per source byte plus 4096.
std::expected<std::string, FrontendError> execute_sidecar(const std::filesystem::path& executable,
                                                          int executable_file, std::string_view frame,
                                                          std::size_t source_length);

// The message of a failed child run, as the request reports it.
FrontendError execution_failure(const std::filesystem::path& executable, const quarn_support::ProcessError& error);

// Reads the pipe `fd` to its end, keeping at most `bound` bytes; closes `fd` on every path.
std::expected<quarn_support::BoundedOutput, std::error_code> read_bounded(int fd, std::size_t bound);

// `frontend status`: the identity checks without starting the program.
std::expected<FrontendStatus, FrontendError> frontend_status();
std::expected<FrontendStatus, FrontendError> frontend_status_with_config(const FrontendConfig& config);

// The ten lines `frontend status` prints on success.
std::vector<std::string> frontend_status_lines(const FrontendStatus& status);

// `tokenize` with the error kind kept.
std::expected<std::vector<quarn_lexer::Token>, FrontendError> tokenize_detailed(std::string_view source);

// Tokens from the built-in reference lexer; starts no process and reads no file.
std::expected<std::vector<quarn_lexer::Token>, quarn_lexer::LexError> stage0_tokenize(std::string_view source);

}  // namespace quarn_frontend
