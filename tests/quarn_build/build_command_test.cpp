// The build command: its option parser, the source pre-read, the link input names of a kernel,
// and whole builds through the real `quarn` program judged by real tools.
#include "quarn_build/build_command.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "quarn_build/source_read.hpp"
#include "tests/common/build_project.hpp"
#include "tests/common/build_command_tools.hpp"
#include "tests/common/test_support.hpp"

namespace {

namespace cli = quarn_native::cli;
namespace fs = std::filesystem;
using cli::CliError;
using cli::EmitKind;
using Words = std::vector<std::string>;
using quarn_native::native_mir::NativeOptimizationLevel;

// The Argument message of a failed parse, or "ok".
std::string parse_message(const Words& words) {
    auto options = cli::parse_build_args(words);
    if (options) return "ok";
    // An error of another kind gives a fixed text that no row expects, so the row fails with a
    // readable message.
    const auto* argument = std::get_if<CliError::Argument>(&options.error().value);
    return argument != nullptr ? argument->message : "not an Argument error";
}

TEST(BuildArgs, Parses) {
    // The spelling exe selects the same kind as elf, and an empty output word is accepted. No
    // --opt-level is given, so the O1 checked below is the default.
    auto options = cli::parse_build_args(Words{"build", "k.qrn", "--emit=exe", "-o", "", "--target=x86_64-quarn-linux",
                                               "--dump-machine-code", "--dump-ir"});
    // This has to be an assertion that ends the test, since reading the options out of a failed
    // result is undefined behavior.
    ASSERT_TRUE(options) << cli::to_string(options.error());
    EXPECT_EQ(options->source, "k.qrn");
    EXPECT_EQ(options->output, "");
    EXPECT_EQ(options->target.triple, "x86_64-quarn-linux");
    EXPECT_EQ(options->emit, EmitKind::Elf);
    EXPECT_EQ(options->level, NativeOptimizationLevel::O1);
    EXPECT_TRUE(options->dumps.ir);
    EXPECT_FALSE(options->dumps.native_mir);
    EXPECT_TRUE(options->dumps.machine_code);

    // Without a leading "build", with an empty source word and the spaced forms.
    options = cli::parse_build_args(Words{"", "--output", "out", "--opt-level", "0", "--emit", "staticlib", "--target",
                                          "i686-quarn-none", "--dump-native-mir"});
    ASSERT_TRUE(options) << cli::to_string(options.error());
    EXPECT_EQ(options->source, "");
    EXPECT_EQ(options->output, "out");
    EXPECT_EQ(options->emit, EmitKind::Staticlib);
    EXPECT_EQ(options->level, NativeOptimizationLevel::O0);
    EXPECT_TRUE(options->dumps.native_mir);
}

TEST(BuildArgs, Refusals) {
    // The rows also fix which error wins. The source word comes first, so an option in its place
    // means a missing source, even when that option lacks its value. A repeated option is reported
    // before its second value is judged, so --emit obj --emit zip complains of the repetition and
    // not of zip. A value starting with a dash counts as absent, while --emit= passes on an empty
    // value that is then refused as a kind. Missing options are reported in the order target,
    // emit, output.
    const std::pair<Words, std::string> cases[] = {
        {{}, "missing source file"},
        {{"build", "build"}, "missing required --target"},
        {{"build", "-o"}, "missing source file"},
        {{"k.qrn", "--target", "a", "--target=b"}, "option '--target' specified more than once"},
        {{"k.qrn", "--emit", "obj", "--emit", "zip"}, "option '--emit' specified more than once"},
        {{"k.qrn", "--opt-level=1", "--opt-level", "x"}, "option '--opt-level' specified more than once"},
        {{"k.qrn", "--dump-ir", "--dump-ir"}, "option '--dump-ir' specified more than once"},
        {{"k.qrn", "--output", "-x"}, "option '--output' requires a value"},
        {{"k.qrn", "--target"}, "option '--target' requires a value"},
        {{"k.qrn", "--emit", "--dump-ir"}, "option '--emit' requires a value"},
        {{"k.qrn", "--emit="}, "unsupported emit kind ''; expected 'elf', 'bin', 'obj', 'staticlib', or 'exe'"},
        {{"k.qrn", "--dump-ir=yes"}, "unknown option '--dump-ir=yes'"},
        {{"k.qrn", "--targets", "x"}, "unknown option '--targets'"},
        {{"k.qrn", ""}, "unexpected argument ''"},
        {{"k.qrn", "--emit", "obj"}, "missing required --target"},
        {{"k.qrn", "--target", "i686-quarn-none"}, "missing required --emit"},
        {{"k.qrn", "--target", "i686-quarn-none", "--emit", "obj"}, "missing required -o/--output"},
        {{"k.qrn", "--target", "I686-quarn-none", "--emit", "obj", "-o", "x"},
         "unsupported target 'I686-quarn-none'; expected 'i686-quarn-none', 'i686-quarn-user', 'x86_64-quarn-none', "
         "'x86_64-quarn-user', 'x86_64-quarn-linux', or 'x86_64-quarn-windows'"},
        // The target is tested after the last word, the level at once.
        {{"k.qrn", "--target", "nope", "--opt-level", "3"},
         "error[E_NATIVE_OPT_LEVEL]: unsupported native optimization level '3'; expected 0 or 1"},
    };
    for (const auto& [words, expected] : cases) {
        EXPECT_EQ(parse_message(words), expected) << ::testing::PrintToString(words);
    }
}

TEST(BuildArgs, KernelLinkInputNamesAvoidStemCollisions) {
    const std::vector<fs::path> distinct{"/p/alpha.qrn", "/p/beta.qrn", "/p/main.qrn"};
    EXPECT_EQ(cli::kernel_link_input_names("main.qrn", distinct), (std::vector<std::string>{"alpha.o", "beta.o", "main.o"}));
    // The first util keeps the plain name and later ones get a counter, giving util.o, util-1.o
    // and util-2.o. The names stay in the order of the paths, so a name can be matched to its
    // module by position.
    const std::vector<fs::path> clashing{"/p/a/util.qrn", "/p/b/util.qrn", "/p/c/util.qrn", "/p/main.qrn"};
    EXPECT_EQ(cli::kernel_link_input_names("main.qrn", clashing),
              (std::vector<std::string>{"util.o", "util-1.o", "util-2.o", "main.o"}));
    // A path ending in a slash has an empty file name and therefore no stem. The first argument
    // only shows up as the prefix of the error message here.
    const std::vector<fs::path> stemless{"/p/"};
    auto refused = cli::kernel_link_input_names("main.qrn", stemless);
    ASSERT_FALSE(refused);
    EXPECT_EQ(cli::to_string(refused.error()), "main.qrn: source module has no UTF-8 file stem");
    const std::vector<fs::path> not_utf8{"/p/\xff.qrn"};
    EXPECT_FALSE(cli::kernel_link_input_names("main.qrn", not_utf8));
}

TEST(SourcePreRead, InputErrorsAndWhatIsLeftToTheLoader) {
    build_test::TempDir dir("quarn-preread");
    const auto text = dir.write("text.qrn", "pub fn kernel_main() -> u32:\n    return 0\n");
    const auto binary = dir.write("binary.qrn", "\xff\xfe");
    // This is 5 * 2^20 = 5242880 bytes. The pre-read lets it pass, and the size error comes later
    // from the loader, as AnOversizedSourceGetsTheLoadersSizeError checks.
    const auto large = dir.write("large.qrn", std::string(5u << 20, ' '));
    fs::create_directory(dir / "folder.qrn");
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo((dir / "fifo.qrn").c_str(), 0600), 0);
    const std::pair<fs::path, std::string> cases[] = {
        {text, "ok"},
        {large, "ok"},
        {dir / "fifo.qrn", "ok"},
        {dir / "missing.qrn", "error[input]: could not read '" + (dir / "missing.qrn").string() + "': NotFound"},
        {dir / "folder.qrn", "error[input]: could not read '" + (dir / "folder.qrn").string() + "': IsADirectory"},
        {binary, "error[input]: could not read '" + binary.string() + "': InvalidData"},
        {"", "error[input]: could not read '': NotFound"},
    };
    for (const auto& [path, expected] : cases) {
        auto read = cli::pre_read_source(path);
        EXPECT_EQ(read ? "ok" : cli::to_string(read.error()), expected) << path;
    }
}

// ---------------------------------------------------------------------------------------------
// Whole builds through the program

constexpr std::string_view kKernel = R"(pub fn kernel_main() -> u32:
    let a: u32 = 40
    return a + 2
)";

using build_test::ProgramRun;
using build_test::quarn;
using build_test::quarn_with_timeout;

std::expected<std::string, std::string> tool(const Words& words) { return build_test::tool(words, "binutils"); }

// The mask drops the file type bits and keeps the permission bits with set-id and sticky. A failed
// stat gives 0, which cannot be mistaken for the expected 0644.
mode_t file_mode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The umask belongs to the whole process and is inherited by the programs it starts. Fixing it at
// 022 makes output modes predictable, since 0666 without the 022 bits is 0644, and TearDown puts
// the old value back for the tests that follow.
class BuildRun : public ::testing::Test {
protected:
    void SetUp() override { saved_umask_ = ::umask(022); }
    void TearDown() override { ::umask(saved_umask_); }
    build_test::TempDir dir_{"quarn-build-run"};
    mode_t saved_umask_ = 0;
};

TEST_F(BuildRun, I686ObjectPassesReadelf) {
    dir_.write("kernel_src.qrn", kKernel);
    const ProgramRun run = quarn({"build", "kernel_src.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", "k.o"}, dir_.root());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    auto header = tool({"readelf", "-h", (dir_ / "k.o").string()});
    ASSERT_TRUE(header) << header.error();
    EXPECT_NE(header->find("REL (Relocatable file)"), std::string::npos) << *header;
    EXPECT_NE(header->find("Intel 80386"), std::string::npos) << *header;
    EXPECT_EQ(file_mode(dir_ / "k.o"), 0644u);
}

TEST_F(BuildRun, I686ArchiveHoldsOneMemberAndIsReproducible) {
    dir_.write("kernel_src.qrn", kKernel);
    // The two builds differ only in the output name, so the byte comparison below fails if that
    // name or the build time gets into the archive.
    for (const char* output : {"first.a", "second.a"}) {
        const ProgramRun run = quarn({"build", "kernel_src.qrn", "--target", "i686-quarn-none", "--emit", "staticlib", "-o", output},
                              dir_.root());
        ASSERT_EQ(run.status, 0) << run.err;
    }
    auto members = tool({"ar", "t", (dir_ / "first.a").string()});
    ASSERT_TRUE(members) << members.error();
    // The member name does not come from the source file kernel_src.qrn.
    EXPECT_EQ(*members, "m0000.o\n");
    EXPECT_EQ(build_test::read_file(dir_ / "first.a"), build_test::read_file(dir_ / "second.a"));
}

TEST_F(BuildRun, DumpsAfterTheReadBack) {
    dir_.write("kernel_src.qrn", kKernel);
    const Words base{"build", "kernel_src.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", "k.o"};
    Words words = base;
    words.push_back("--dump-native-mir");
    ProgramRun run = quarn(words, dir_.root());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("optimization=O1\nnative-mir pointer-bytes=4")) << run.out;
    // The second run adds to the words of the first, so --dump-native-mir is still in force and
    // three dumps are expected. It also replaces the k.o that the first run wrote.
    words.insert(words.end(), {"--opt-level", "0", "--dump-ir", "--dump-machine-code"});
    run = quarn(words, dir_.root());
    ASSERT_EQ(run.status, 0) << run.err;
    // The dumps come in the order ir, native MIR, machine code. For an i686 object the selected
    // program's text and the recomputed one are the same text.
    const auto native_at = run.out.find("optimization=O0\nnative-mir", 1);
    // The search started at index 1 to skip the match at the very beginning, so native_at is where
    // the second block starts and also the length of the first. Without this check, substr would
    // throw when given npos.
    ASSERT_NE(native_at, std::string::npos) << run.out;
    EXPECT_TRUE(run.out.starts_with("optimization=O0\nnative-mir pointer-bytes=4")) << run.out;
    // With a first block of 100 characters, this compares characters 100 to 199 with 0 to 99, and
    // the machine code dump must then start at 200.
    EXPECT_EQ(run.out.substr(native_at, native_at), run.out.substr(0, native_at));
    EXPECT_TRUE(run.out.substr(2 * native_at).starts_with("function kernel_main opt=O0 ")) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n"));
}

TEST_F(BuildRun, ACompileFailureWritesNothingAndPrintsNoDump) {
    dir_.write("kernel_src.qrn", "pub fn kernel_main() -> u32:\n    return undefined_name\n");
    // An earlier product stands in the output place, so the test can tell that a failed build
    // neither truncates nor removes it.
    dir_.write("k.o", "previous");
    const ProgramRun run = quarn({"build", "kernel_src.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", "k.o",
                           "--dump-ir", "--dump-machine-code"},
                          dir_.root());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("kernel_src.qrn: E_")) << run.err;
    EXPECT_EQ(build_test::read_file(dir_ / "k.o"), "previous");
    // No temporary file is left beside the output.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.root())) ++entries;
    // The two entries are the source and the earlier k.o.
    EXPECT_EQ(entries, 2u);
}

// A FIFO is never opened for a blocking read: the loader refuses it and the command ends at once
// (idle in about a tenth of a second; the 60-second limit only tells a blocked build apart).
TEST_F(BuildRun, AFifoSourceEndsPromptlyWithTheLoadersError) {
    ASSERT_EQ(::mkfifo((dir_ / "kernel_src.qrn").c_str(), 0600), 0);
    const ProgramRun run = quarn_with_timeout(
        60, {"build", "kernel_src.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", "k.o"}, dir_.root());
    // Status 124 means that the time limit ran out. It is checked apart from the next line so that
    // a hang is not taken for an ordinary wrong status.
    EXPECT_NE(run.status, 124) << "the build blocked on the FIFO";
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("E_MODULE_NOT_FILE"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "k.o"));
}

TEST_F(BuildRun, AnOversizedSourceGetsTheLoadersSizeError) {
    dir_.write("kernel_src.qrn", std::string(5u << 20, '\n'));
    const ProgramRun run = quarn({"build", "kernel_src.qrn", "--target", "i686-quarn-none", "--emit", "obj", "-o", "k.o"}, dir_.root());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("E_MODULE_SIZE"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "k.o"));
}

// ---------------------------------------------------------------------------------------------
// Hostile sources: every build ends in a product or a CliError.

std::string mutate(std::string text, std::mt19937& random) {
    // The text is a copy, so the caller's seed stays whole for the next round.
    switch (random() % 4) {
        case 0:
            // The remainder runs from 0 to the full size, so the result may be empty or unchanged.
            text.resize(random() % (text.size() + 1));
            break;
        case 1:
            // Any byte value may be written, so the source can stop being valid UTF-8. The empty
            // check also keeps the remainder from dividing by zero.
            for (int i = 0; i < 4 && !text.empty(); ++i) text[random() % text.size()] = static_cast<char>(random() % 256);
            break;
        case 2: {
            // The depth runs from 50 to 449. The parentheses balance, so the parser has to follow
            // the nesting all the way in and out or refuse it.
            const std::size_t depth = 50 + random() % 400;
            text += "pub fn deep() -> u32:\n    return " + std::string(depth, '(') + "1" + std::string(depth, ')') + "\n";
            break;
        }
        default:
            // The literal holds exactly eight characters, matching the remainder by 8. One of them
            // is inserted 1 to 8 times in a row, which disturbs indentation, brackets or line
            // ends.
            text.insert(random() % (text.size() + 1), std::string(1 + random() % 8, static_cast<char>("\t :()[]\n"[random() % 8])));
    }
    return text;
}

// This program must keep compiling, because the fuzz test also builds it unchanged. It mixes a
// struct, a static, a branch, a cast and a loop so that mutations hit varied syntax. The final
// line end matters too, as mutate appends a whole function straight after it.
constexpr std::string_view kFuzzSeed = R"(struct Pair:
    a: u32
    b: i32
static mut total: u32 = 0
fn add(p: Pair) -> u32:
    if p.b < 0:
        return p.a
    else:
        return p.a + (p.b as u32)
pub fn kernel_main() -> u32:
    let i: u32 = 0
    while i < 10:
        total = total + add(Pair(a=i, b=-1))
        i = i + 1
    return total
)";

// The builds run inside the test process, so a crash in the compiler ends the test itself instead
// of coming back as an exit status.
TEST(BuildFuzz, MutatedSourcesEndInAProductOrAnError) {
    build_test::TempDir dir("quarn-build-fuzz");
    // The fixed seed starts the generator from the same state on each run, so a failing round can
    // be repeated.
    std::mt19937 random(20261215);
    const std::vector<std::pair<std::string, std::string>> rows{{"i686-quarn-none", "obj"},
                                                              {"x86_64-quarn-linux", "obj"}};
    int built = 0;
    for (int round = 0; round < 60; ++round) {
        // Each round mutates the original seed anew, so damage does not pile up. The same mutated
        // file then goes through both targets, which makes 120 builds.
        const auto source = dir.write("fuzz_src.qrn", mutate(std::string(kFuzzSeed), random));
        for (const auto& [triple, emit] : rows) {
            const Words words{"build", source.string(), "--target", triple, "--emit", emit, "-o", (dir / "out.o").string()};
            auto result = cli::run_build_args(words);
            // Either outcome is accepted, so a refused source only leaves the count as it is.
            if (result) ++built;
        }
    }
    // The unmutated seed and some mutations still build.
    EXPECT_TRUE(cli::run_build_args(Words{"build", dir.write("seed_src.qrn", kFuzzSeed).string(), "--target", "i686-quarn-none",
                                          "--emit", "obj", "-o", (dir / "seed.o").string()}));
    // Without this check the loop could pass with every mutated source refused, and code
    // generation would go untried on them.
    EXPECT_GT(built, 0);
}

}  // namespace
