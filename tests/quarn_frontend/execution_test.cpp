/*
 * Runs a client that hands source text to a separate frontend process, and checks which tokens or
 * errors come back. The fixture selects the fake child's behaviour through environment variables,
 * sends one request and then checks that no child process is left over. Later tests go below that
 * path, calling the validation, process launch, bounded read and response decoding steps directly,
 * or checking error texts without a process. The environment is shared by the whole process, so a
 * mode stays in force until it is set again, and it must be set before the request that starts the
 * child.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>

#include "quarn_frontend/client.hpp"
#include "sidecar_fixture.hpp"

namespace {

using quarn_frontend::FrontendError;
using quarn_frontend::tokenize_with_config;
using quarn_lexer::TokenTag;
using quarn_test::EnvGuard;
using quarn_test::expect_error;
using quarn_test::expect_no_children;
using quarn_test::Sidecar;

// The fake's answer: the identifier `x` and end of input, both at 1:2.
void expect_fake_tokens(const std::vector<quarn_lexer::Token>& tokens) {
    // This assertion leaves only the helper, not the calling test, but it keeps the indexing below
    // from reading past a short vector.
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].kind.tag, TokenTag::Ident);
    EXPECT_EQ(tokens[0].kind.text(), "x");
    EXPECT_EQ(tokens[0].line, 1u);
    EXPECT_EQ(tokens[0].column, 2u);
    EXPECT_EQ(tokens[1].kind.tag, TokenTag::Eof);
}

class FakeFrontend : public testing::Test {
protected:
    // The mode goes into the environment first because the child inherits it at launch. The
    // leftover-process check comes before the return, so failed requests must also have reaped
    // their child. Assertions that return early need a void function, so judging the result is
    // left to the caller.
    auto run(const std::string& mode, std::string_view source = "x") {
        env.set("FAKE_FRONTEND_MODE", mode);
        auto result = tokenize_with_config(source, sidecar.config());
        expect_no_children();
        return result;
    }

    // Members are destroyed in reverse order, so the environment guard goes before the sidecar
    // that the configuration points to.
    Sidecar sidecar;
    EnvGuard env;
};

TEST_F(FakeFrontend, ValidResponseGivesTheTokens) {
    auto tokens = run("tokens");
    ASSERT_TRUE(tokens.has_value()) << tokens.error().display();
    expect_fake_tokens(*tokens);
}

// Diagnostics are dropped when the request succeeds. They reach the caller only at the end of an
// exit failure's text, as `boom` does in the table below.
TEST_F(FakeFrontend, NoiseOnStandardErrorIsIgnoredWhenTheAnswerIsGood) {
    auto tokens = run("noise");
    ASSERT_TRUE(tokens.has_value()) << tokens.error().display();
    expect_fake_tokens(*tokens);
}

// Each row pairs a child behaviour with the exact kind and text the client must report. A bad exit
// is an Execution error that ends with the captured diagnostics, which are empty for `kill`.
// `flood` goes over the answer bound, while `fill` stays within it and so gets as far as the
// decoder, which rejects the header. By the formula of 32 bytes per source byte plus 4096, the
// bound for `abc` is 4192.
TEST_F(FakeFrontend, FailureMessages) {
    struct Case {
        std::string mode;
        std::string source;
        FrontendError::Kind kind;
        std::string message;
    };
    // One mebibyte is far more than a pipe holds by default on Linux (64 KiB), so the client is
    // still sending when the child closes its input or answers early. A small source could fit in
    // the pipe whole and never reach those paths.
    const std::string big(1 << 20, 'x');
    const Case cases[] = {
        {"fail", "x", FrontendError::Kind::Execution, "self-hosted frontend exited with exit status: 1: boom"},
        {"kill", "x", FrontendError::Kind::Execution, "self-hosted frontend exited with signal: 9 (SIGKILL): "},
        {"flood", "x", FrontendError::Kind::Protocol, "QRNTOK1 output exceeds its checked bound"},
        // The empty source still allows 4096 bytes of answer, and not one more.
        {"flood", "", FrontendError::Kind::Protocol, "QRNTOK1 output exceeds its checked bound"},
        {"fill", "", FrontendError::Kind::Protocol, "invalid QRNTOK1 header"},
        {"fill", "abc", FrontendError::Kind::Protocol, "invalid QRNTOK1 header"},
        {"close-stdin", big, FrontendError::Kind::Execution, "cannot send source frame to frontend: Broken pipe"},
        // A child that answers before reading its whole request does not deadlock the client.
        {"early", big, FrontendError::Kind::Protocol, "invalid QRNTOK1 header"},
    };
    for (const auto& c : cases) {
        // The trace gives the size instead of the source, which may be a megabyte long.
        SCOPED_TRACE(c.mode + " with " + std::to_string(c.source.size()) + " source bytes");
        auto result = run(c.mode, c.source);
        ASSERT_FALSE(result.has_value());
        expect_error(result.error(), c.kind, c.message);
    }
}

// Diagnostics past their bound end the child at once; whether it had already exited by then is a
// race, so only the kept diagnostics are fixed.
TEST_F(FakeFrontend, DiagnosticsPastTheirBoundAreCutAndTheChildStopped) {
    auto result = run("fail-flood", "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, FrontendError::Kind::Execution);
    const std::string message = result.error().display();
    // Both endings are accepted: the child's own exit with status 2, or the client's SIGKILL
    // arriving first. Failure output is cut to 80 characters because the message is over 64 KiB
    // long.
    EXPECT_TRUE(message.starts_with("self-hosted frontend exited with exit status: 2: <") ||
                message.starts_with("self-hosted frontend exited with signal: 9 (SIGKILL): <"))
        << message.substr(0, 80);
    // The pattern includes the `: <` before the run of letters, so it fixes the exact length: one
    // `e` more or less than 65533 fails.
    EXPECT_TRUE(message.ends_with(": <" + std::string(65536 - 3, 'e'))) << message.substr(0, 80);
    quarn_test::expect_no_children();
}

// A lexical error must keep its own message and position through both entry points: the one given
// a configuration, and the one that finds the program through the environment.
TEST_F(FakeFrontend, LexicalErrorKeepsTheProgramsPosition) {
    auto detailed = run("lexerr", "a\nb\nlet y;");
    ASSERT_FALSE(detailed.has_value());
    ASSERT_EQ(detailed.error().kind, FrontendError::Kind::Lexical);
    EXPECT_EQ(detailed.error().kind_name(), "lexical");
    EXPECT_EQ(detailed.error().display(), "unexpected character ';'");
    const auto lex = detailed.error().into_lex_error();
    EXPECT_EQ(lex.message, "unexpected character ';'");
    EXPECT_EQ(lex.line, 3u);
    EXPECT_EQ(lex.column, 7u);

    // Through the environment, as every caller outside the client gets it.
    env.set("QUARN_FRONTEND_EXPLICIT_PATH", sidecar.program.string());
    env.set("QUARN_FRONTEND_EXPLICIT_MANIFEST", sidecar.manifest.string());
    // The mode is still `lexerr` from the run above. This entry point returns the plain lexer
    // error, so message, line and column are read directly, with no kind to check.
    auto tokens = quarn_frontend::tokenize("a\nb\nlet y;");
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().message, "unexpected character ';'");
    EXPECT_EQ(tokens.error().line, 3u);
    EXPECT_EQ(tokens.error().column, 7u);

    // Only the mode changes; the two explicit paths set above still lead to the same fake.
    env.set("FAKE_FRONTEND_MODE", "tokens");
    auto good = quarn_frontend::tokenize("x");
    ASSERT_TRUE(good.has_value()) << good.error().message;
    expect_fake_tokens(*good);
}

// An ignored signal stays ignored across exec, so without a reset in the child it would inherit
// SIG_IGN from this process. The old disposition is saved before the change and restored before
// the first assertion, because an early return would otherwise leave SIGPIPE ignored for later
// tests.
TEST_F(FakeFrontend, ChildStartsWithDefaultSigpipeEvenWhenTheDriverIgnoresIt) {
    struct sigaction saved;
    ::sigaction(SIGPIPE, nullptr, &saved);
    ::signal(SIGPIPE, SIG_IGN);
    auto result = run("check");
    ::sigaction(SIGPIPE, &saved, nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    expect_fake_tokens(*result);
}

TEST_F(FakeFrontend, SourceOverTheLimitIsRefusedBeforeAnythingIsTouched) {
    // The configuration names nothing that exists: only the size check can answer.
    const quarn_frontend::FrontendConfig nowhere{"/nonexistent/quarn-frontend", "/nonexistent/quarn-frontend.json"};
    // One byte over the limit: 64 * 1024 * 1024 is 67108864.
    std::string source(67108865, 'a');
    auto refused = tokenize_with_config(source, nowhere);
    ASSERT_FALSE(refused.has_value());
    expect_error(refused.error(), FrontendError::Kind::Protocol, "QRNSRC1 source exceeds the protocol limit");
    // Converted to a lexer error, a failure that isn't lexical gains a prefix naming its kind; the
    // display text checked above has none.
    EXPECT_EQ(refused.error().into_lex_error().message, "E_FRONTEND_PROTOCOL: QRNSRC1 source exceeds the protocol limit");

    source.pop_back();  // exactly 64 MiB goes ahead, to discovery
    auto allowed = tokenize_with_config(source, nowhere);
    ASSERT_FALSE(allowed.has_value());
    expect_error(allowed.error(), FrontendError::Kind::Discovery,
                 "self-hosted frontend is missing: /nonexistent/quarn-frontend");
}

// Validation hands back an open descriptor along with the path. A rename replaces only the
// directory entry, so the descriptor still refers to the file that was checked, and running
// through it gives the fake's tokens. `resolved` has to stay alive until the launch, since it
// holds that descriptor.
TEST_F(FakeFrontend, TheCheckedFileRunsEvenIfThePathIsSwappedAfterTheCheck) {
    env.set("FAKE_FRONTEND_MODE", "tokens");
    auto resolved = quarn_frontend::resolve_and_validate(sidecar.config());
    ASSERT_TRUE(resolved.has_value()) << resolved.error().display();

    const auto impostor = sidecar.dir.path / "impostor";
    // The script drains its input before exiting, so the client can finish sending and reports
    // exit status 9, not a broken pipe.
    quarn_test::write_file(impostor, "#!/bin/sh\ncat >/dev/null\necho swapped >&2\nexit 9\n");
    std::filesystem::permissions(impostor, std::filesystem::perms::owner_all);
    // Renaming over the program swaps it in one step and needs both paths on the same filesystem.
    // Writing into the existing file instead would change the very file the descriptor refers to
    // and defeat the test.
    std::filesystem::rename(impostor, sidecar.program);

    const std::string frame = quarn_frontend::protocol::encode_source("x");
    // The last argument is the source length, 1 for `x`, from which the answer bound is worked
    // out. It must match the source inside the frame.
    auto output = quarn_frontend::execute_sidecar(resolved->executable_path, resolved->executable_file.get(), frame, 1);
    ASSERT_TRUE(output.has_value()) << output.error().display();
    auto decoded = quarn_frontend::protocol::decode_response(*output);
    ASSERT_TRUE(decoded.has_value());
    // The decoded response is a variant; `std::get` throws if it holds something other than
    // tokens, which fails the test.
    expect_fake_tokens(std::get<std::vector<quarn_lexer::Token>>(*decoded));

    // Run by path, the swapped-in file is what starts; the next request's check refuses it.
    auto by_path = quarn_frontend::execute_sidecar(sidecar.program, -1, frame, 1);
    ASSERT_FALSE(by_path.has_value());
    expect_error(by_path.error(), FrontendError::Kind::Execution, "self-hosted frontend exited with exit status: 9: swapped");
    auto next = tokenize_with_config("x", sidecar.config());
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().kind, FrontendError::Kind::Identity);
    EXPECT_TRUE(next.error().display().starts_with("frontend executable hash mismatch: expected " + sidecar.digest));
}

// A failed exec must come back to the caller as a start error carrying the system's reason, and
// the process made for the attempt must still be reaped.
TEST(FrontendExecution, ProgramThatCannotStart) {
    quarn_test::TempDir dir;
    const auto not_executable = dir.path / "quarn-frontend";
    quarn_test::write_file(not_executable, "plain data");
    const std::string frame = quarn_frontend::protocol::encode_source("");
    auto result = quarn_frontend::execute_sidecar(not_executable, -1, frame, 0);
    ASSERT_FALSE(result.has_value());
    expect_error(result.error(), FrontendError::Kind::Execution,
                 "cannot start self-hosted frontend " + not_executable.string() + ": Permission denied");
    expect_no_children();
}

TEST(FrontendExecution, CheckedFileThatCannotStart) {
    // The identity checks pass (the manifest describes the file), but the file is no program.
    quarn_test::TempDir scratch;
    const auto data = scratch.path / "data";
    quarn_test::write_file(data, "plain data");
    std::filesystem::permissions(data, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The sidecar is built from the data file, so that its manifest matches these contents.
    Sidecar sidecar(data);
    struct Case {
        std::filesystem::perms perms;
        std::string reason;
    };
    // Changing permissions leaves the contents and their hash alone, so both rows pass validation
    // and fail only at exec. Without an execute bit the system refuses access; with it, the text
    // has no format the kernel can run. Owner read stays set in both because validation has to
    // read the file.
    const Case cases[] = {
        {std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, "Permission denied"},
        {std::filesystem::perms::owner_all, "Exec format error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::filesystem::permissions(sidecar.program, c.perms);
        auto result = tokenize_with_config("x", sidecar.config());
        ASSERT_FALSE(result.has_value());
        expect_error(result.error(), FrontendError::Kind::Execution,
                     "cannot start self-hosted frontend " + sidecar.program.string() + ": " + c.reason);
        expect_no_children();
    }
}

// Builds each process error by hand, since reader failures and a failed wait are hard to provoke
// with a real child. The stage picks the sentence and the flag picks the `panicked` wording, which
// leaves out the error code. The program path appears only in the start message.
TEST(FrontendExecution, ProcessFailureTexts) {
    using quarn_support::ProcessError;
    using quarn_support::ProcessStage;
    const auto eio = std::make_error_code(std::errc::io_error);
    struct Case {
        ProcessError error;
        std::string message;
    };
    const Case cases[] = {
        {{ProcessStage::Start, std::make_error_code(std::errc::no_such_file_or_directory), false},
         "cannot start self-hosted frontend /p/quarn-frontend: No such file or directory"},
        {{ProcessStage::Write, std::make_error_code(std::errc::broken_pipe), false},
         "cannot send source frame to frontend: Broken pipe"},
        {{ProcessStage::Wait, std::make_error_code(std::errc::no_child_process), false},
         "cannot wait for self-hosted frontend: No child processes"},
        {{ProcessStage::StdoutReader, {}, true}, "frontend stdout reader panicked"},
        {{ProcessStage::StdoutReader, eio, false}, "cannot read frontend output: Input/output error"},
        {{ProcessStage::StderrReader, {}, true}, "frontend stderr reader panicked"},
        {{ProcessStage::StderrReader, eio, false}, "cannot read frontend diagnostics: Input/output error"},
    };
    for (const auto& c : cases) {
        expect_error(quarn_frontend::execution_failure("/p/quarn-frontend", c.error), FrontendError::Kind::Execution,
                     c.message);
    }
}

// Lexical errors convert with message and position unchanged, as 4:9 shows. The other kinds have
// no place in the source, so they convert to 1:1 and put `E_FRONTEND_` and the kind in capitals
// before the display text.
TEST(FrontendErrors, KindNamesDisplayAndLexErrors) {
    struct Case {
        FrontendError error;
        std::string kind;
        std::string display;
        std::string lex_message;
        std::uint64_t line, column;
    };
    const Case cases[] = {
        {FrontendError::lexical({"unterminated string", 4, 9}), "lexical", "unterminated string", "unterminated string", 4, 9},
        {FrontendError::discovery("self-hosted frontend is missing: /x"), "discovery", "self-hosted frontend is missing: /x",
         "E_FRONTEND_DISCOVERY: self-hosted frontend is missing: /x", 1, 1},
        {FrontendError::identity("frontend protocol version mismatch"), "identity", "frontend protocol version mismatch",
         "E_FRONTEND_IDENTITY: frontend protocol version mismatch", 1, 1},
        {FrontendError::execution("frontend stdout reader panicked"), "execution", "frontend stdout reader panicked",
         "E_FRONTEND_EXECUTION: frontend stdout reader panicked", 1, 1},
        {FrontendError::protocol_error(quarn_frontend::protocol::ProtocolError::unknown_token(72)), "protocol",
         "unknown QRNTOK1 token 72", "E_FRONTEND_PROTOCOL: unknown QRNTOK1 token 72", 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind_name(), c.kind);
        EXPECT_EQ(c.error.display(), c.display);
        const auto lex = c.error.into_lex_error();
        EXPECT_EQ(lex.message, c.lex_message);
        EXPECT_EQ(lex.line, c.line);
        EXPECT_EQ(lex.column, c.column);
    }
}

// `read_bounded` takes over the descriptor it is given and closes it, so callers must not close it
// again. With six bytes waiting and a limit of 4, it keeps `abcd` and sets the overflow flag.
TEST(FrontendExecution, ReadBoundedClosesThePipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Six bytes fit in the pipe's buffer, so this write returns although nobody is reading yet.
    // Closing the write end afterwards lets a reader reach end of file.
    ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
    ::close(fds[1]);
    auto got = quarn_frontend::read_bounded(fds[0], 4);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, "abcd");
    EXPECT_TRUE(got->overflowed);
    // Cleared so that EBADF below can only come from `fcntl`, which fails this way on a closed
    // descriptor.
    errno = 0;
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace

namespace {

// Responses travel to the child in an environment variable, which cannot hold the zero bytes they
// contain, so they go as two hex digits a byte: `x` (0x78) becomes `78`. The cast to unsigned
// keeps bytes from 0x80 up from giving a negative index where `char` is signed.
std::string hex_digits(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// Lowest byte first, whatever the host's byte order: 9 becomes 09 00 00 00.
std::string u32_bytes(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// Lays out a token record: the byte 1, the token code, position 1:2, the declared payload length,
// then the payload. That is 14 bytes before the payload. The declared length is passed separately
// so that a test can promise more than it sends, as with 9 declared for `abc`.
std::string token_record(std::uint8_t code, std::string_view payload, std::uint32_t declared) {
    return std::string("\x01", 1) + static_cast<char>(code) + u32_bytes(1) + u32_bytes(2) + u32_bytes(declared) +
           std::string(payload);
}

}  // namespace

// The client decodes records while the child is still writing them: a response that arrives a
// few bytes at a time gives the same tokens, and the same failure in the same order of checks,
// as when decoded whole.
TEST_F(FakeFrontend, ResponsesArrivingInSmallPiecesDecodeAsAWhole) {
    // The explicit length keeps the final zero byte, which is part of the eight-byte header; a
    // plain literal would stop at seven.
    const std::string header("QRNTOK1\0", 8);
    const std::string eof = token_record(69, "", 0);
    const std::string ident = token_record(32, "x", 1);
    struct Case {
        const char* name;
        std::string response;
        std::string expected;  // the display of the protocol error, or "" for the tokens of `x`
    };
    // The rows also fix which check wins. Code 99 with 2 of its 5 payload bytes is reported as
    // truncated, and as unknown only when its record is complete. The oversized row holds a full
    // token stream followed by extra bytes, yet the bound is reported, not trailing data: 8 + 15 +
    // 14 + 4092 is 4129, one over 4128.
    const Case cases[] = {
        {"tokens", header + ident + eof, ""},
        {"short header", header.substr(0, 5), "invalid QRNTOK1 header"},
        {"garbage", std::string(40, '\x7f'), "invalid QRNTOK1 header"},
        {"header alone", header, "QRNTOK1 token stream is missing EOF"},
        {"truncated payload", header + ident + token_record(32, "abc", 9), "truncated QRNTOK1 record"},
        {"truncation before unknown kind", header + ident + token_record(99, "ab", 5), "truncated QRNTOK1 record"},
        {"unknown kind", header + ident + token_record(99, "", 0) + eof, "unknown QRNTOK1 token 99"},
        {"unknown record", header + ident + std::string("\x05", 1) + eof, "unknown QRNTOK1 record 5"},
        {"bad payload", header + token_record(33, "1234", 4) + eof, "invalid QRNTOK1 payload"},
        {"missing Eof", header + ident, "QRNTOK1 token stream is missing EOF"},
        {"trailing data", header + ident + eof + "zz", "QRNTOK1 response has trailing data"},
        {"error record cut short", header + "\x02" + u32_bytes(1) + u32_bytes(1) + u32_bytes(9) + "abc",
         "truncated QRNTOK1 record"},
        // 32 * 1 + 4096 bytes are accepted for the one-byte source `x`: one more is too many,
        // whatever the bytes say.
        {"oversized", header + ident + eof + std::string(32 + 4096 - 8 - 15 - 14 + 1, '\x01'),
         "QRNTOK1 output exceeds its checked bound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `run` sets only the mode, so the response must be in place before it starts the child.
        env.set("FAKE_FRONTEND_RESPONSE", hex_digits(c.response));
        auto result = run("trickle");
        if (c.expected.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            ASSERT_EQ(result->size(), 2u);
            EXPECT_EQ(result->front().kind.text(), "x");
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, FrontendError::Kind::Protocol);
        EXPECT_EQ(result.error().display(), c.expected);
        // The same bytes decoded in one call must give the same error. The oversized row is left
        // out because `decode_response` gets no source length and so cannot apply the bound.
        if (c.response.size() <= 32 + 4096) {
            const auto whole = quarn_frontend::protocol::decode_response(c.response);
            ASSERT_FALSE(whole.has_value());
            EXPECT_EQ(quarn_frontend::protocol::display(whole.error()), c.expected);
        }
    }
}
