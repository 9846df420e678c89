// The client against the real front-end program built beside the tests (and against a stand-in
// answering with the reference lexer): its tokens must equal the reference lexer's, and its
// lexical errors must keep their own positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "tests/common/test_support.hpp"
#include "quarn_frontend/client.hpp"
#include "sidecar_fixture.hpp"

namespace {

using quarn_frontend::FrontendError;
using quarn_lexer::Token;

// These paths are built from the QUARN_BIN_DIR macro, not from the environment. The program and
// its manifest may be absent, so the tests that need them check for both files first and skip when
// either is missing.
const std::filesystem::path kProgram = std::filesystem::path(QUARN_BIN_DIR) / "quarn-frontend";
const std::filesystem::path kManifest = std::filesystem::path(QUARN_BIN_DIR) / "quarn-frontend.json";
const std::filesystem::path kReferenceFrontend = std::filesystem::path(QUARN_BIN_DIR) / "reference-frontend";

// The span points straight at the caller's token, so nothing is copied and the token has to live
// only until the call returns. Encoding one token at a time lets a mismatch be reported with its
// index.
std::string encode_one(const Token& token) {
    return quarn_frontend::protocol::encode_stage0_tokens(std::span<const Token>(&token, 1));
}

// Both lexers agree the way `frontend compare` judges it: same length and the same bytes for
// every token (kind, position and exact payload), or both fail with the same lexical error.
void expect_agreement(const quarn_frontend::FrontendConfig& config, std::string_view source, const std::string& label) {
    SCOPED_TRACE(label);
    auto program = quarn_frontend::tokenize_with_config(source, config);
    auto reference = quarn_frontend::stage0_tokenize(source);
    // The reference result picks the branch: once it has failed, the program must fail too, and
    // there are no token lists to compare.
    if (!reference) {
        ASSERT_FALSE(program.has_value()) << "the program accepted what the reference lexer refused: "
                                          << reference.error().message;
        // The kind is settled before the position is compared, because a failure of another kind
        // says nothing about the source text.
        ASSERT_EQ(program.error().kind, FrontendError::Kind::Lexical) << program.error().display();
        EXPECT_EQ(program.error().lex.message, reference.error().message);
        EXPECT_EQ(program.error().lex.line, reference.error().line);
        EXPECT_EQ(program.error().lex.column, reference.error().column);
        return;
    }
    ASSERT_TRUE(program.has_value()) << program.error().kind_name() << ": " << program.error().display();
    // The loop below indexes the program's list by the reference's size, so unequal lengths must
    // stop here.
    ASSERT_EQ(program->size(), reference->size());
    for (std::size_t i = 0; i < reference->size(); ++i) {
        EXPECT_EQ(encode_one((*program)[i]), encode_one((*reference)[i]))
            << "token " << i << ": " << quarn_lexer::debug((*program)[i].kind) << " at " << (*program)[i].line << ":"
            << (*program)[i].column << " vs " << quarn_lexer::debug((*reference)[i].kind) << " at "
            << (*reference)[i].line << ":" << (*reference)[i].column;
    }
}

// Parameter "real": the program and manifest built in the binary directory; "reference": the
// stand-in copied into a temporary directory with a matching manifest.
class RealFrontend : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "reference") {
            sidecar_.emplace(kReferenceFrontend);
            config_ = sidecar_->config();
            return;
        }
        if (!std::filesystem::exists(kProgram) || !std::filesystem::exists(kManifest)) {
            GTEST_SKIP() << "the front-end program is not built in " << QUARN_BIN_DIR;
        }
        config_ = {kProgram, kManifest};
    }

    // Filled for "reference" only. It owns the temporary directory that config_ then points into,
    // and gtest builds a new fixture for each test, so the directory lasts exactly as long as the
    // test using it.
    std::optional<quarn_test::Sidecar> sidecar_;
    quarn_frontend::FrontendConfig config_;
};

// Every TEST_P of this fixture runs twice; in the test names the suffix /0 means "real" and /1
// means "reference".
INSTANTIATE_TEST_SUITE_P(Programs, RealFrontend, testing::Values("real", "reference"));

TEST_P(RealFrontend, TokensEqualTheReferenceLexerOnTheLexerCorpus) {
    const auto dir = std::filesystem::path(QUARN_SOURCE_DIR) / "tests/quarn_lexer/data";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".qrn") files.push_back(entry.path());
    }
    // Without this check an empty directory would pass, since the loop below would compare
    // nothing.
    ASSERT_FALSE(files.empty()) << "no corpus in " << dir;
    // directory_iterator gives no fixed order, so sorting keeps the order of failures the same
    // from run to run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) expect_agreement(config_, quarn_test::read_fixture(file), file.filename().string());
}

TEST_P(RealFrontend, TokensEqualTheReferenceLexerOnLiteralsAndLayout) {
    // The escapes in the bytes literal are doubled, so the lexer receives a backslash and "x00" as
    // text. A real NUL in one of these C literals would end the std::string early.
    const std::string sources[] = {
        "",
        "x",
        "let x = 1\n",
        "fn main() -> i64:\n    let s = \"a\\tb\\n\\\"q\\\"\"\n    return 0x7fffffffffffffff\n",
        "let f = 1.5e-3 + 0.1 + 2.0 + 1e308 + 4.9e-324\n",
        "let b = b\"\\x00\\xff abc\"\n",
        "if a:\n\tif b:\n\t\tc\n  d\n",
        "struct P:\n    x: i64\n\n    y: i64\n",
        "caf\xC3\xA9 = \"\xF0\x9F\x98\x80\"\n",
        "a == b != c <= d >= e << f >> g -> h\n{ [ ( ) ] } . ? @ ~ ^ | & % / * - + !\n",
        "\xEF\xBB\xBFlet bom = 1\r\nlet crlf = 2\r\n",
    };
    for (const auto& source : sources) expect_agreement(config_, source, source);
}

TEST_P(RealFrontend, LexicalErrorsKeepTheProgramsOwnPosition) {
    struct Case {
        std::string source;
        std::uint64_t line, column;
    };
    // Columns count from 1: in `let y = 2 ;` the semicolon is the 11th character. The unterminated
    // string is reported at column 10, one past its opening quote at column 9, not at the end of
    // input.
    const Case cases[] = {
        {"let x = 1\nlet y = 2 ;\n", 2, 11},
        {"x\n  \x01", 2, 3},
        {"a $", 1, 3},
        {"let s = \"abc", 1, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        expect_agreement(config_, c.source, c.source);
        // expect_agreement returns nothing, so the source is tokenized again to get an error that
        // can be converted.
        auto tokens = quarn_frontend::tokenize_with_config(c.source, config_);
        ASSERT_FALSE(tokens.has_value());
        const auto lex = tokens.error().into_lex_error();
        EXPECT_EQ(lex.line, c.line);
        EXPECT_EQ(lex.column, c.column);
        EXPECT_FALSE(lex.message.starts_with("E_FRONTEND_")) << lex.message;
    }
}

TEST(RealFrontendDiscovery, DefaultDiscoveryFindsTheProgramBesideThisExecutable) {
    if (!std::filesystem::exists(kProgram) || !std::filesystem::exists(kManifest)) {
        GTEST_SKIP() << "the front-end program is not built in " << QUARN_BIN_DIR;
    }
    // The guard's destructor puts both variables back even when an ASSERT leaves the test early,
    // so later tests in this process see the original environment.
    quarn_test::EnvGuard env;
    env.unset("QUARN_FRONTEND_EXPLICIT_PATH");
    env.unset("QUARN_FRONTEND_EXPLICIT_MANIFEST");
    auto tokens = quarn_frontend::tokenize("let x = 1\n");
    ASSERT_TRUE(tokens.has_value()) << tokens.error().message;
    auto reference = quarn_frontend::stage0_tokenize("let x = 1\n");
    ASSERT_TRUE(reference.has_value());
    ASSERT_EQ(tokens->size(), reference->size());
    EXPECT_EQ(quarn_frontend::protocol::encode_stage0_tokens(*tokens),
              quarn_frontend::protocol::encode_stage0_tokens(*reference));
    EXPECT_EQ(tokens->back().kind.tag, quarn_lexer::TokenTag::Eof);
}

TEST(ReferenceTokenize, NeedsNoProgramOrManifest) {
    quarn_test::EnvGuard env;
    // The path names no existing file and the manifest variable is removed, so a success below
    // shows that stage0_tokenize depends on neither.
    env.set("QUARN_FRONTEND_EXPLICIT_PATH", "/nonexistent/quarn-frontend");
    env.unset("QUARN_FRONTEND_EXPLICIT_MANIFEST");
    auto tokens = quarn_frontend::stage0_tokenize("let x = 1\n");
    ASSERT_TRUE(tokens.has_value());
    ASSERT_EQ(tokens->size(), 6u);  // let, x, =, 1, newline, end
    EXPECT_EQ(tokens->front().kind.tag, quarn_lexer::TokenTag::Let);
    EXPECT_EQ((*tokens)[3].kind.int_value(), 1);
    auto error = quarn_frontend::stage0_tokenize("a $");
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().message, "unexpected character '$'");
    EXPECT_EQ(error.error().column, 3u);
}

}  // namespace
