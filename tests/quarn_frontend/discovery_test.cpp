/*
 * Checks how the frontend program and its manifest are found, validated and reported, down to the
 * exact error texts. A Sidecar supplies a matching program and manifest in a directory of its own;
 * a test then breaks one part and passes the paths to resolve_and_validate or to the status
 * functions, either directly or through the environment. Missing or unreadable files give
 * Discovery errors, while a bad manifest or a mismatch with the program gives Identity errors. The
 * environment and the current directory belong to the whole process, so tests hold an EnvGuard or
 * CwdGuard while changing them.
 */
#include <gtest/gtest.h>

#include "quarn_frontend/client.hpp"
#include "sidecar_fixture.hpp"
#include "support/utf8.hpp"

namespace {

using quarn_frontend::FrontendConfig;
using quarn_frontend::FrontendError;
using quarn_frontend::resolve_and_validate;
using quarn_test::CwdGuard;
using quarn_test::EnvGuard;
using quarn_test::expect_error;
using quarn_test::ManifestSpec;
using quarn_test::Sidecar;

const char* const kPathVar = "QUARN_FRONTEND_EXPLICIT_PATH";
const char* const kManifestVar = "QUARN_FRONTEND_EXPLICIT_MANIFEST";
// Shared by the tests below because the same text has to come out of from_environment and, behind
// a code prefix, out of tokenize.
const std::string kBothMessage =
    "explicit frontend override requires both QUARN_FRONTEND_EXPLICIT_PATH and QUARN_FRONTEND_EXPLICIT_MANIFEST";

TEST(FrontendEnvironment, BothVariablesOrNeither) {
    struct Case {
        std::optional<std::string> path, manifest;
        bool ok;
    };
    // Only the presence of the variables matters, not their content: an empty manifest variable
    // alone is refused just like a real path alone, and two relative paths are accepted without
    // looking at the disk.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {"/p/quarn-frontend", std::nullopt, false},
        {std::nullopt, "/p/quarn-frontend.json", false},
        {std::nullopt, "", false},
        {"rel/quarn-frontend", "rel/../m.json", true},
        {"", "", true},  // present but empty counts as set
    };
    for (const auto& c : cases) {
        // A guard for every case, so that one case's settings are not carried over to the next.
        EnvGuard env;
        // The variable is set or explicitly unset in every case; otherwise a value from the
        // environment the tests are started in would decide the result.
        c.path ? env.set(kPathVar, *c.path) : env.unset(kPathVar);
        c.manifest ? env.set(kManifestVar, *c.manifest) : env.unset(kManifestVar);
        auto config = FrontendConfig::from_environment();
        // A fatal check, because the lines below read the value or the error depending on c.ok.
        ASSERT_EQ(config.has_value(), c.ok) << c.path.value_or("<unset>") << " " << c.manifest.value_or("<unset>");
        if (c.ok) {
            // Values are taken unchanged; they are made absolute only when resolved.
            EXPECT_EQ(config->explicit_path, c.path);
            EXPECT_EQ(config->explicit_manifest, c.manifest);
        } else {
            expect_error(config.error(), FrontendError::Kind::Discovery, kBothMessage);
        }
    }
}

TEST(FrontendEnvironment, OneVariableFailsTokenizeAtLineOneBeforeAnyFile) {
    EnvGuard env;
    env.unset(kPathVar);
    // The file does not exist, yet the expected message speaks only of the missing second
    // variable: the pair is checked before any path is opened.
    env.set(kManifestVar, "/nonexistent/quarn-frontend.json");
    auto tokens = quarn_frontend::tokenize("let x = 1\n");
    ASSERT_FALSE(tokens.has_value());
    // tokenize reports in the form of a lexer error, so the kind of failure becomes a code in
    // front of the message. The source text is not at fault, and the position falls back to 1:1.
    EXPECT_EQ(tokens.error().message, "E_FRONTEND_DISCOVERY: " + kBothMessage);
    EXPECT_EQ(tokens.error().line, 1u);
    EXPECT_EQ(tokens.error().column, 1u);
    // The status call reads the same environment but returns the frontend's own error, whose kind
    // is available by name.
    auto status = quarn_frontend::frontend_status();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind_name(), "discovery");
}

TEST(FrontendDiscovery, RelativePathsAreJoinedToTheCurrentDirectoryAsWritten) {
    Sidecar sidecar;
    // The directory must exist: the system resolves "sub/.." by walking through "sub", even though
    // the result is the directory above it.
    std::filesystem::create_directory(sidecar.dir.path / "sub");
    CwdGuard cwd_guard;
    std::filesystem::current_path(sidecar.dir.path);
    // Read back rather than taken from the fixture, because the system may report the directory
    // under another spelling, for example with symlinks resolved.
    const auto cwd = std::filesystem::current_path();

    auto status = quarn_frontend::frontend_status_with_config({"sub/../quarn-frontend", "./quarn-frontend.json"});
    ASSERT_TRUE(status.has_value()) << status.error().display();
    // The reported path still contains "sub/..", and the manifest path its "./": joining adds the
    // directory in front and tidies nothing.
    EXPECT_EQ(status->artifact, (cwd / "sub/../quarn-frontend").string());
    EXPECT_EQ(status->manifest_path, (cwd / "./quarn-frontend.json").string());

    // Nothing called "a" exists here, so the function works on the text of the path alone. Paths
    // compare element by element, so a normalised result would not be equal.
    EXPECT_EQ(quarn_frontend::absolute("a/./b/..").value(), cwd / "a/./b/..");
    // A path that is already absolute comes back unchanged, including its "..".
    EXPECT_EQ(quarn_frontend::absolute("/x/../y").value(), std::filesystem::path("/x/../y"));

    // The empty path resolves to the directory itself, which is not a program file.
    auto empty = resolve_and_validate({std::filesystem::path(""), std::filesystem::path("")});
    ASSERT_FALSE(empty.has_value());
    // Joining an empty path adds a trailing separator, which therefore shows in the message. The
    // directory exists, so being present is not enough; it is reported as missing because it is
    // not a file.
    expect_error(empty.error(), FrontendError::Kind::Discovery, "self-hosted frontend is missing: " + (cwd / "").string());
}

TEST(FrontendDiscovery, ExplicitProgramMustBeNamedQuarnFrontend) {
    Sidecar sidecar(quarn_test::kFakeFrontend, "fake");  // the manifest names "fake" too
    CwdGuard cwd_guard;
    std::filesystem::current_path(sidecar.dir.path);
    // Both paths are relative and go through the environment, so this also covers the way from the
    // variables to a validated program.
    EnvGuard env;
    env.set(kPathVar, "fake");
    env.set(kManifestVar, "quarn-frontend.json");
    auto config = FrontendConfig::from_environment();
    ASSERT_TRUE(config.has_value());
    auto resolved = resolve_and_validate(*config);
    ASSERT_FALSE(resolved.has_value());
    // The manifest and the file agree with each other, but agreement alone is not sufficient: both
    // have to carry the expected name. The message lists all three so that the odd one can be
    // seen.
    expect_error(resolved.error(), FrontendError::Kind::Identity,
                 "frontend executable identity mismatch: expected quarn-frontend, manifest fake, path fake");
}

TEST(FrontendDiscovery, MissingFiles) {
    Sidecar sidecar;
    const auto missing_program = sidecar.dir.path / "nothing" / "quarn-frontend";
    // The manifest given here is valid, so the missing program is the sole reason for the failure.
    auto no_program = resolve_and_validate({missing_program, sidecar.manifest});
    ASSERT_FALSE(no_program.has_value());
    expect_error(no_program.error(), FrontendError::Kind::Discovery,
                 "self-hosted frontend is missing: " + missing_program.string());

    // With only the program explicit, the manifest is looked for beside it.
    std::filesystem::remove(sidecar.manifest);
    auto no_manifest = resolve_and_validate({sidecar.program, std::nullopt});
    ASSERT_FALSE(no_manifest.has_value());
    // The message names the derived path, which shows where the search for the manifest went.
    expect_error(no_manifest.error(), FrontendError::Kind::Discovery,
                 "self-hosted frontend manifest is missing: " + sidecar.manifest.string());

    // A directory is not a manifest file either.
    auto directory = resolve_and_validate({sidecar.program, sidecar.dir.path});
    ASSERT_FALSE(directory.has_value());
    expect_error(directory.error(), FrontendError::Kind::Discovery,
                 "self-hosted frontend manifest is missing: " + sidecar.dir.path.string());
}

TEST(FrontendDiscovery, PathsInMessagesAndReportsAreValidText) {
    // A directory whose name is not UTF-8: every message and report shows its bytes as escapes.
    Sidecar sidecar;
    // The byte ff never occurs in UTF-8, and c3 starts a two-byte sequence that is not finished
    // here, so both have to be escaped.
    const auto odd = sidecar.dir.path / "d\xff\xc3";
    std::filesystem::create_directory(odd);
    // What messages should contain: each odd byte written as a backslash, an x and two hex digits,
    // in plain ASCII.
    const std::string shown = sidecar.dir.path.string() + "/d\\xff\\xc3";
    // Program and manifest are copied as a pair, so the digest still matches and validation
    // succeeds in the odd directory.
    std::filesystem::copy_file(sidecar.program, odd / "quarn-frontend");
    std::filesystem::copy_file(sidecar.manifest, odd / "quarn-frontend.json");
    quarn_test::write_file(odd / "list.json", "[]");

    // Only the program is given, so the manifest path is derived from it; the escaping has to
    // cover that path too.
    auto status = quarn_frontend::frontend_status_with_config({odd / "quarn-frontend", std::nullopt});
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status->artifact, shown + "/quarn-frontend");
    EXPECT_EQ(status->manifest_path, shown + "/quarn-frontend.json");

    struct Case {
        FrontendConfig config;
        std::string message;
    };
    // Three failures that print a path at different points: looking for the program, looking for
    // the manifest and parsing it. An empty JSON list is well-formed, but the manifest parser
    // accepts only strings and objects, hence the complaint at byte 0.
    const Case cases[] = {
        {{odd / "none" / "quarn-frontend", std::nullopt}, "self-hosted frontend is missing: " + shown + "/none/quarn-frontend"},
        {{odd / "quarn-frontend", odd / "none.json"}, "self-hosted frontend manifest is missing: " + shown + "/none.json"},
        {{odd / "quarn-frontend", odd / "list.json"},
         "invalid frontend manifest " + shown + "/list.json: expected JSON string or object at byte 0"},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_and_validate(c.config);
        ASSERT_FALSE(resolved.has_value()) << c.message;
        EXPECT_EQ(resolved.error().display(), c.message);
        // Checked after conversion to a lexer error, because that is the form in which tokenize
        // hands the message on.
        EXPECT_TRUE(quarn_support::is_valid_utf8(resolved.error().into_lex_error().message));
    }
    auto hashed = quarn_frontend::sha256_file(odd / "none");
    ASSERT_FALSE(hashed.has_value());
    EXPECT_EQ(hashed.error().display(), "cannot open frontend " + shown + "/none: No such file or directory");
    // The failure value is built by hand, so the text for a program that cannot be started is
    // checked without starting a process.
    const auto start = quarn_frontend::execution_failure(
        odd / "quarn-frontend", {quarn_support::ProcessStage::Start, std::make_error_code(std::errc::permission_denied)});
    EXPECT_EQ(start.display(), "cannot start self-hosted frontend " + shown + "/quarn-frontend: Permission denied");
}

TEST(FrontendDiscovery, ReadFailuresOfTheManifestAndTheProgramAreDiscoveryErrors) {
    // /proc/self/mem is a regular file whose first bytes cannot be read (nothing is mapped at
    // address 0), so reading it fails after every earlier check has passed.
    Sidecar sidecar;
    const auto unreadable_manifest = sidecar.dir.path / "unreadable.json";
    // The link gives the file a name inside the test directory; checks that follow links see a
    // regular file and let it pass.
    std::filesystem::create_symlink("/proc/self/mem", unreadable_manifest);
    auto manifest = resolve_and_validate({sidecar.program, unreadable_manifest});
    ASSERT_FALSE(manifest.has_value());
    expect_error(manifest.error(), FrontendError::Kind::Discovery,
                 "cannot read frontend manifest " + unreadable_manifest.string() + ": Input/output error");

    // A second directory is needed because the program must be called quarn-frontend, and the
    // sidecar's directory already holds a file of that name.
    quarn_test::TempDir other;
    const auto unreadable_program = other.path / "quarn-frontend";
    std::filesystem::create_symlink("/proc/self/mem", unreadable_program);
    // The manifest is in order here, so validation gets as far as hashing the program. A read
    // error at that point is still a Discovery error and not a mismatch of digests.
    auto program = resolve_and_validate({unreadable_program, sidecar.manifest});
    ASSERT_FALSE(program.has_value());
    expect_error(program.error(), FrontendError::Kind::Discovery,
                 "cannot hash frontend " + unreadable_program.string() + ": Input/output error");
}

TEST(FrontendDiscovery, DefaultLooksBesideTheRunningExecutable) {
    // The link is read because it gives the path of the running test program whatever the current
    // directory is.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto program = self.parent_path() / "quarn-frontend";
    auto status = quarn_frontend::frontend_status_with_config({});
    // Whether a frontend lies beside the test program depends on the build, so both outcomes are
    // accepted, each with exact paths. The manifest is not mentioned when the program is missing,
    // since the program is looked for first.
    if (std::filesystem::exists(program)) {
        ASSERT_TRUE(status.has_value()) << status.error().display();
        EXPECT_EQ(status->artifact, program.string());
        EXPECT_EQ(status->manifest_path, (self.parent_path() / "quarn-frontend.json").string());
    } else {
        ASSERT_FALSE(status.has_value());
        expect_error(status.error(), FrontendError::Kind::Discovery, "self-hosted frontend is missing: " + program.string());
    }
}

TEST(FrontendDiscovery, ManifestSizeBoundAndSyntaxErrorsAreIdentityErrors) {
    Sidecar sidecar;
    std::string text = ManifestSpec::valid(sidecar.digest).render();
    // 65536 bytes are exactly 64 KiB, the largest size accepted. Padding with line feeds changes
    // the size but not the content, so the manifest remains valid.
    text.resize(65536, '\n');
    quarn_test::write_file(sidecar.manifest, text);
    EXPECT_TRUE(resolve_and_validate(sidecar.config()).has_value());

    // One byte more, 65537, is refused because of its size, although the content would still
    // parse.
    text.push_back('\n');
    quarn_test::write_file(sidecar.manifest, text);
    auto too_big = resolve_and_validate(sidecar.config());
    ASSERT_FALSE(too_big.has_value());
    expect_error(too_big.error(), FrontendError::Kind::Identity,
                 "invalid frontend manifest " + sidecar.manifest.string() + ": manifest exceeds 64 KiB");

    // Counting from 0, the brace is byte 0, the quoted key takes bytes 1 to 8, the colon is byte 9
    // and the space byte 10, so the number starts at byte 11. Values have to be strings or
    // objects, and a bare number is neither.
    quarn_test::write_file(sidecar.manifest, "{\"schema\": 1}");
    auto bad = resolve_and_validate(sidecar.config());
    ASSERT_FALSE(bad.has_value());
    expect_error(bad.error(), FrontendError::Kind::Identity,
                 "invalid frontend manifest " + sidecar.manifest.string() +
                     ": expected JSON string or object at byte 11");
}

TEST(FrontendIdentity, ChecksRunInOrderAndTheFirstFailureIsReported) {
    Sidecar sidecar;
    // Every check is broken at first; repairing them one at a time from the front shows each
    // message in turn.
    struct Step {
        // Changes the shared manifest in place, so each repair stays in effect for the steps after
        // it.
        std::function<void(ManifestSpec&)> repair;
        std::string message;
    };
    ManifestSpec broken = ManifestSpec::valid(std::string(64, '0'), "other-frontend");
    broken.field("schema") = "quarn-frontend-manifest-v2";
    broken.field("quarn_version") = "13.4.9";
    broken.field("host_triple") = "i686-unknown-linux-gnu";
    broken.field("token_protocol") = "QRNTOK2";
    // Keeps the length and differs at the end, so comparing only the beginning of the commit would
    // not notice it.
    broken.field("bootstrap_commit") = std::string(QUARN_BOOTSTRAP_COMMIT).substr(0, 39) + "F";
    // The length of 64 is right, but g is not a hex digit, so the digest counts as malformed and
    // not merely as different.
    broken.field("executable_sha256") = std::string(63, '0') + "g";
    broken.erase_source("unicode");
    // A well-formed digest that is certain to be wrong: the first digit becomes 1 if it was 0, and
    // 0 otherwise. It passes the format check, which leaves the final comparison as the one that
    // can refuse it.
    const std::string tampered = std::string(sidecar.digest).replace(0, 1, sidecar.digest[0] == '0' ? "1" : "0");
    // The first step repairs nothing and shows the schema message. Every other step repairs the
    // field that the previous message complained about, so its own message is that of the next
    // check. The digest comparison comes last, after the source hashes.
    const Step steps[] = {
        {[](ManifestSpec&) {}, "unsupported frontend manifest schema: quarn-frontend-manifest-v2"},
        {[](ManifestSpec& m) { m.field("schema") = "quarn-frontend-manifest-v1"; },
         "frontend version mismatch: toolchain=" QUARN_VERSION ", frontend=13.4.9"},
        {[](ManifestSpec& m) { m.field("quarn_version") = QUARN_VERSION; },
         "frontend platform mismatch: host=" QUARN_HOST_TRIPLE ", frontend=i686-unknown-linux-gnu"},
        {[](ManifestSpec& m) { m.field("host_triple") = QUARN_HOST_TRIPLE; },
         "frontend executable identity mismatch: expected quarn-frontend, manifest other-frontend, path quarn-frontend"},
        {[](ManifestSpec& m) { m.field("executable") = "quarn-frontend"; }, "frontend protocol version mismatch"},
        {[](ManifestSpec& m) { m.field("token_protocol") = "QRNTOK1"; }, "frontend bootstrap provenance mismatch"},
        {[](ManifestSpec& m) { m.field("bootstrap_commit") = QUARN_BOOTSTRAP_COMMIT; },
         "frontend executable SHA-256 is malformed"},
        {[&](ManifestSpec& m) { m.field("executable_sha256") = tampered; }, "missing or malformed source hash: unicode"},
        {[](ManifestSpec& m) { m.sources.emplace_back("unicode", quarn_test::kDigestA); },
         "frontend executable hash mismatch: expected " + tampered + ", found " + sidecar.digest},
    };
    // The manifest is written again in every round because validation reads it from disk. All
    // steps fail, including the last, since the digest is still the altered one.
    for (const auto& step : steps) {
        step.repair(broken);
        sidecar.write_manifest(broken);
        auto resolved = resolve_and_validate(sidecar.config());
        ASSERT_FALSE(resolved.has_value()) << step.message;
        expect_error(resolved.error(), FrontendError::Kind::Identity, step.message);
    }
}

TEST(FrontendIdentity, SingleMismatches) {
    Sidecar sidecar;
    struct Case {
        std::function<void(ManifestSpec&)> edit;
        std::string message;
    };
    // Covers the other half of checks that share a message: the source protocol beside the token
    // protocol, and the tag beside the commit. Digests are tried with 65 and 63 characters, and
    // source hashes with the right length but wrong letters, or the reverse. With both lexer and
    // platform removed, the message names lexer.
    const Case cases[] = {
        {[](ManifestSpec& m) { m.field("source_protocol") = "QRNSRC2"; }, "frontend protocol version mismatch"},
        {[](ManifestSpec& m) { m.field("bootstrap_tag") = "V13.5.0"; }, "frontend bootstrap provenance mismatch"},
        {[](ManifestSpec& m) {
             // The commit is compared with its case, so the same digits in capitals are refused.
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values.
             std::string upper = QUARN_BOOTSTRAP_COMMIT;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             m.field("bootstrap_commit") = upper;
         },
         "frontend bootstrap provenance mismatch"},
        {[](ManifestSpec& m) { m.field("executable_sha256") += "0"; }, "frontend executable SHA-256 is malformed"},
        {[](ManifestSpec& m) { m.field("executable_sha256").pop_back(); }, "frontend executable SHA-256 is malformed"},
        {[](ManifestSpec& m) { m.erase_source("lexer"); m.erase_source("platform"); }, "missing or malformed source hash: lexer"},
        {[](ManifestSpec& m) { m.sources[0].second = std::string(64, 'z'); }, "missing or malformed source hash: decimal64"},
        {[](ManifestSpec& m) { m.sources[2].second = std::string(63, 'a'); }, "missing or malformed source hash: platform"},
    };
    for (const auto& c : cases) {
        // Starts from a valid manifest each time, so, unlike in the ordered test above, edits do
        // not add up and the message can only come from the current one.
        auto spec = ManifestSpec::valid(sidecar.digest);
        c.edit(spec);
        sidecar.write_manifest(spec);
        auto resolved = resolve_and_validate(sidecar.config());
        ASSERT_FALSE(resolved.has_value()) << c.message;
        expect_error(resolved.error(), FrontendError::Kind::Identity, c.message);
    }
}

TEST(FrontendIdentity, UpperCaseDigestIsAcceptedAndTheComputedOneStaysLowerCase) {
    Sidecar sidecar;
    std::string upper = sidecar.digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A digest made only of decimal digits would look the same in capitals, and the test would
    // then prove nothing.
    ASSERT_NE(upper, sidecar.digest);
    sidecar.write_manifest(ManifestSpec::valid(upper));
    auto resolved = resolve_and_validate(sidecar.config());
    ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
    // The two digests are compared without regard to case, but neither is rewritten: the computed
    // one stays in lower case and the manifest's stays as it was written.
    EXPECT_EQ(resolved->computed_sha256, sidecar.digest);
    EXPECT_EQ(resolved->manifest.executable_sha256, upper);
    EXPECT_EQ(resolved->executable_path, sidecar.program);
    EXPECT_EQ(resolved->manifest_path, sidecar.manifest);
    // The result carries a valid file object as well as the path.
    EXPECT_TRUE(resolved->executable_file.valid());

    auto status = quarn_frontend::frontend_status_with_config(sidecar.config());
    ASSERT_TRUE(status.has_value());
    // Reports show the computed digest, not the manifest's spelling of it.
    EXPECT_EQ(status->artifact_sha256, sidecar.digest);
}

TEST(FrontendStatus, ReportsTheCheckedProgramWithoutRunningIt) {
    // A file that is no program at all passes, as long as the manifest matches it.
    quarn_test::TempDir scratch;
    const auto not_a_program = scratch.path / "data";
    quarn_test::write_file(not_a_program, "this would not run");
    // Builds the manifest around this file, so its digest matches and the checks have no reason to
    // refuse it.
    Sidecar sidecar(not_a_program);
    auto status = quarn_frontend::frontend_status_with_config(sidecar.config());
    ASSERT_TRUE(status.has_value()) << status.error().display();
    // Compared as a whole, so the order of the lines matters as well as their text. The expected
    // digest is computed from the content itself and not taken from the fixture, which makes it an
    // independent check.
    const std::vector<std::string> expected = {
        "IMPLEMENTATION=self-hosted-sidecar",
        "HOST_TARGET=" QUARN_HOST_TRIPLE,
        "SOURCE_PROTOCOL=QRNSRC1",
        "TOKEN_PROTOCOL=QRNTOK1",
        "ARTIFACT=" + sidecar.program.string(),
        "ARTIFACT_SHA256=" + quarn_support::sha256_hex("this would not run"),
        "MANIFEST=" + sidecar.manifest.string(),
        "BOOTSTRAP_TAG=" QUARN_BOOTSTRAP_RELEASE_TAG,
        "BOOTSTRAP_COMMIT=" QUARN_BOOTSTRAP_COMMIT,
        "QUARN FRONTEND STATUS: PASS",
    };
    EXPECT_EQ(quarn_frontend::frontend_status_lines(*status), expected);
}

TEST(FrontendHash, Sha256FileMessages) {
    Sidecar sidecar;
    // The fixture's digest and the one computed from the file on disk have to agree, as the
    // manifests in the tests above are built on it.
    EXPECT_EQ(quarn_frontend::sha256_file(sidecar.program).value(), sidecar.digest);
    const auto missing = sidecar.dir.path / "missing";
    auto no_file = quarn_frontend::sha256_file(missing);
    ASSERT_FALSE(no_file.has_value());
    expect_error(no_file.error(), FrontendError::Kind::Discovery,
                 "cannot open frontend " + missing.string() + ": No such file or directory");
    // On Linux a directory can be opened for reading, and the failure comes with the first read.
    // That is why the message says "cannot hash" here but "cannot open" for the missing file.
    auto directory = quarn_frontend::sha256_file(sidecar.dir.path);
    ASSERT_FALSE(directory.has_value());
    expect_error(directory.error(), FrontendError::Kind::Discovery,
                 "cannot hash frontend " + sidecar.dir.path.string() + ": Is a directory");
}

}  // namespace
