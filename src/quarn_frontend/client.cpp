// One token request: check the program, start it, send the frame, collect both outputs within
// their bounds, wait, and decode.
#include "quarn_frontend/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "quarn_lexer/lexer.hpp"
#include "support/text.hpp"

namespace quarn_frontend {

FrontendError FrontendError::lexical(quarn_lexer::LexError error) {
    FrontendError e;
    e.kind = Kind::Lexical;
    e.lex = std::move(error);
    return e;
}

namespace {

FrontendError with_message(FrontendError::Kind kind, std::string message) {
    FrontendError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) { return quarn_support::escape_controls(path.native()); }

FrontendError FrontendError::discovery(std::string message) { return with_message(Kind::Discovery, std::move(message)); }
FrontendError FrontendError::identity(std::string message) { return with_message(Kind::Identity, std::move(message)); }
FrontendError FrontendError::execution(std::string message) { return with_message(Kind::Execution, std::move(message)); }

FrontendError FrontendError::protocol_error(protocol::ProtocolError error) {
    FrontendError e;
    e.kind = Kind::Protocol;
    e.protocol = error;
    return e;
}

std::string_view FrontendError::kind_name() const {
    switch (kind) {
        case Kind::Lexical: return "lexical";
        case Kind::Discovery: return "discovery";
        case Kind::Identity: return "identity";
        case Kind::Execution: return "execution";
        case Kind::Protocol: return "protocol";
    }
    return "execution";
}

std::string FrontendError::display() const {
    switch (kind) {
        case Kind::Lexical: return lex.message;
        case Kind::Protocol: return protocol::display(protocol);
        default: return message;
    }
}

quarn_lexer::LexError FrontendError::into_lex_error() const {
    if (kind == Kind::Lexical) return lex;
    // ASCII upper case, whatever the locale.
    std::string upper(kind_name());
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return quarn_lexer::LexError{"E_FRONTEND_" + upper + ": " + display(), 1, 1};
}

std::expected<quarn_support::BoundedOutput, std::error_code> read_bounded(int fd, std::size_t bound) {
    quarn_support::UniqueFd owned(fd);
    return quarn_support::read_bounded(owned.get(), bound);
}

FrontendError execution_failure(const std::filesystem::path& executable, const quarn_support::ProcessError& error) {
    using quarn_support::ProcessStage;
    switch (error.stage) {
        case ProcessStage::Start:
            return FrontendError::execution("cannot start self-hosted frontend " + display_path(executable) + ": " +
                                            error.error.message());
        case ProcessStage::Write:
            return FrontendError::execution("cannot send source frame to frontend: " + error.error.message());
        case ProcessStage::Wait:
            return FrontendError::execution("cannot wait for self-hosted frontend: " + error.error.message());
        case ProcessStage::StdoutReader:
            if (error.panicked) return FrontendError::execution("frontend stdout reader panicked");
            return FrontendError::execution("cannot read frontend output: " + error.error.message());
        case ProcessStage::StderrReader:
            if (error.panicked) return FrontendError::execution("frontend stderr reader panicked");
            return FrontendError::execution("cannot read frontend diagnostics: " + error.error.message());
    }
    return FrontendError::execution("cannot start self-hosted frontend " + display_path(executable));
}

namespace {

// The exchange with one child: the frame goes in, standard output is kept (or handed to
// `stdout_sink`) within the bound, and the run is checked (overflow first, then the exit status).
std::expected<quarn_support::ProcessResult, FrontendError> run_sidecar(const std::filesystem::path& executable,
                                                                       int executable_file, std::string_view frame,
                                                                       std::size_t source_length,
                                                                       quarn_support::StreamSink stdout_sink) {
    auto stdout_bound = protocol::response_limit(source_length);
    if (!stdout_bound) return std::unexpected(FrontendError::protocol_error(stdout_bound.error()));

    quarn_support::ProcessSpec spec;
    spec.program = executable;
    spec.program_fd = executable_file;
    spec.input = frame;
    spec.stdout_bound = static_cast<std::size_t>(*stdout_bound);
    spec.stderr_bound = kStderrBound;
    // The front end is heard out whatever it writes on standard error: diagnostics past their
    // bound are dropped, and an answer that follows them still counts. Its answer past the
    // checked bound ends it at once.
    spec.stderr_overflow_kills = false;
    spec.stdout_sink = std::move(stdout_sink);
    auto run = quarn_support::run_process(spec);
    if (!run) return std::unexpected(execution_failure(executable, run.error()));

    // An overflowing child is a protocol failure whatever its exit status.
    if (run->out.overflowed) {
        return std::unexpected(FrontendError::protocol_error({protocol::ProtocolError::Kind::OutputTooLarge}));
    }
    if (!run->status.success()) {
        const std::string diagnostics = quarn_support::utf8_lossy(run->err.bytes);
        return std::unexpected(FrontendError::execution("self-hosted frontend exited with " + run->status.text() +
                                                        ": " + std::string(quarn_support::trim_whitespace(diagnostics))));
    }
    return std::move(*run);
}

// The decoder the standard-output sink feeds, and whether memory ran out while it decoded.
struct DecodingState {
    protocol::ResponseDecoder decoder;
    bool out_of_memory = false;
};

// A standard-output sink that hands the kept bytes to the decoder as they arrive instead of
// keeping them (the runner applies the bound and sets the overflow flag as for kept bytes).
// Running out of memory while decoding is noted (the pipe is still drained) and raised again
// once the child has been reaped.
quarn_support::StreamSink decoding_sink(DecodingState& state) {
    return [&state](std::string_view chunk) -> std::error_code {
        if (state.out_of_memory) return {};
        try {
            state.decoder.feed(chunk);
        } catch (const std::bad_alloc&) {
            state.out_of_memory = true;
        }
        return {};
    };
}

}  // namespace

std::expected<std::string, FrontendError> execute_sidecar(const std::filesystem::path& executable,
                                                          int executable_file, std::string_view frame,
                                                          std::size_t source_length) {
    auto run = run_sidecar(executable, executable_file, frame, source_length, {});
    if (!run) return std::unexpected(std::move(run.error()));
    return std::move(run->out.bytes);
}

std::expected<protocol::TokenRecords, FrontendError> tokenize_records_with_config(std::string_view source,
                                                                                 const FrontendConfig& config) {
    // Refused before anything is read or started.
    if (source.size() > protocol::kMaxSourceBytes) {
        return std::unexpected(FrontendError::protocol_error({protocol::ProtocolError::Kind::SourceTooLarge}));
    }
    auto sidecar = resolve_and_validate(config);
    if (!sidecar) return std::unexpected(std::move(sidecar.error()));
    // Records are checked while the child is still writing; the outcome is taken only after the
    // run has passed its checks, so the order of failures is that of decoding the whole output
    // at the end.
    DecodingState state;
    {
        const std::string frame = protocol::encode_source(source);
        auto run = run_sidecar(sidecar->executable_path, sidecar->executable_file.get(), frame, source.size(),
                               decoding_sink(state));
        if (!run) return std::unexpected(std::move(run.error()));
    }
    if (state.out_of_memory) throw std::bad_alloc();
    auto response = state.decoder.finish_records();
    if (!response) return std::unexpected(FrontendError::protocol_error(response.error()));
    if (auto* error = std::get_if<quarn_lexer::LexError>(&*response)) {
        return std::unexpected(FrontendError::lexical(std::move(*error)));
    }
    return std::move(std::get<protocol::TokenRecords>(*response));
}

std::expected<std::vector<quarn_lexer::Token>, FrontendError> tokenize_with_config(std::string_view source,
                                                                                  const FrontendConfig& config) {
    auto records = tokenize_records_with_config(source, config);
    if (!records) return std::unexpected(std::move(records.error()));
    return std::move(*records).into_tokens();
}

std::expected<protocol::TokenRecords, quarn_lexer::LexError> tokenize_records(std::string_view source) {
    auto config = FrontendConfig::from_environment();
    if (!config) return std::unexpected(config.error().into_lex_error());
    auto records = tokenize_records_with_config(source, *config);
    if (!records) return std::unexpected(records.error().into_lex_error());
    return std::move(*records);
}

std::expected<std::vector<quarn_lexer::Token>, quarn_lexer::LexError> tokenize(std::string_view source) {
    auto tokens = tokenize_detailed(source);
    if (!tokens) return std::unexpected(tokens.error().into_lex_error());
    return std::move(*tokens);
}

std::expected<std::vector<quarn_lexer::Token>, FrontendError> tokenize_detailed(std::string_view source) {
    auto config = FrontendConfig::from_environment();
    if (!config) return std::unexpected(std::move(config.error()));
    return tokenize_with_config(source, *config);
}

std::expected<FrontendStatus, FrontendError> frontend_status() {
    auto config = FrontendConfig::from_environment();
    if (!config) return std::unexpected(std::move(config.error()));
    return frontend_status_with_config(*config);
}

std::expected<FrontendStatus, FrontendError> frontend_status_with_config(const FrontendConfig& config) {
    auto sidecar = resolve_and_validate(config);
    if (!sidecar) return std::unexpected(std::move(sidecar.error()));
    FrontendManifest& m = sidecar->manifest;
    return FrontendStatus{
        display_path(sidecar->executable_path), std::move(sidecar->computed_sha256), display_path(sidecar->manifest_path),
        std::move(m.host_triple),          std::move(m.source_protocol),       std::move(m.token_protocol),
        std::move(m.bootstrap_tag),        std::move(m.bootstrap_commit),
    };
}

std::vector<std::string> frontend_status_lines(const FrontendStatus& status) {
    return {
        "IMPLEMENTATION=self-hosted-sidecar",
        "HOST_TARGET=" + status.host_target,
        "SOURCE_PROTOCOL=" + status.source_protocol,
        "TOKEN_PROTOCOL=" + status.token_protocol,
        "ARTIFACT=" + status.artifact,
        "ARTIFACT_SHA256=" + status.artifact_sha256,
        "MANIFEST=" + status.manifest_path,
        "BOOTSTRAP_TAG=" + status.bootstrap_tag,
        "BOOTSTRAP_COMMIT=" + status.bootstrap_commit,
        "QUARN FRONTEND STATUS: PASS",
    };
}

std::expected<std::vector<quarn_lexer::Token>, quarn_lexer::LexError> stage0_tokenize(std::string_view source) {
    quarn_lexer::Lexer lexer(source);
    return lexer.tokenize();
}

}  // namespace quarn_frontend
