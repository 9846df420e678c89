// Output files and dumps: the transactional replacement, the source-as-output refusal, the ELF32
// header check and the dump texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../common/test_support.hpp"
#include "quarn_build/output.hpp"

namespace {

using namespace quarn_native::cli;
namespace fs = std::filesystem;

// A fresh directory that is the working directory while the object lives.
struct ScratchDir {
    // Declared before `previous`, and both are set before the constructor body runs, so `previous`
    // holds the directory that was current before the change.
    fs::path root = quarn_test::fresh_temp_dir("quarn_output");
    fs::path previous = fs::current_path();
    ScratchDir() { fs::current_path(root); }
    ~ScratchDir() {
        // The error_code overloads keep the destructor from throwing when a directory cannot be
        // entered or removed.
        std::error_code ignored;
        // The working directory moves back before the removal: otherwise the process would stand
        // in a deleted directory, and the next current_path() call would fail.
        fs::current_path(previous, ignored);
        fs::remove_all(root, ignored);
    }
};

// Creates or truncates the file. It returns void because ASSERT_NE needs that, and a failed open
// ends only this helper: the calling test goes on with the failure recorded.
void write(const fs::path& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string read(const fs::path& path) { return quarn_test::read_fixture(path); }

// Names in `dir` that look like temporary outputs.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The part matched is common to both name forms, `.prog.quarnc-PID-N.tmp` and the short
        // `.quarnc-PID-N.tmp`. The search is not recursive, so each directory has to be asked for
        // itself.
        if (name.find(".quarnc-") != std::string::npos) out.push_back(name);
    }
    return out;
}

TEST(OutputReplacement, WritesExactBytesReplacesAndLeavesNoTemporary) {
    ScratchDir dir;
    // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
    // E is one. The explicit length of 7 keeps the bytes from the NUL onward, where a plain C
    // string would end.
    const std::string bytes("\x7f" "ELF\0\x01\xff", 7);
    fs::create_directory("out");
    ASSERT_TRUE(replace_output_transactionally_with_mode("out/k.bin", bytes, false).has_value());
    EXPECT_EQ(read("out/k.bin"), bytes);
    // One byte shorter than the first product, so a tail left over from the old contents would
    // show in the comparison.
    ASSERT_TRUE(replace_output_transactionally_with_mode("out/k.bin", "second", false).has_value());
    EXPECT_EQ(read("out/k.bin"), "second");
    // An empty product is an empty file.
    ASSERT_TRUE(replace_output_transactionally_with_mode("out/empty", "", false).has_value());
    EXPECT_EQ(read("out/empty"), "");
    EXPECT_TRUE(temporaries("out").empty());
    EXPECT_TRUE(temporaries(".").empty());
}

TEST(OutputReplacement, ASymbolicLinkAtTheOutputIsReplacedNotWrittenThrough) {
    ScratchDir dir;
    write("target", "keep");
    fs::create_symlink("target", "link");
    ASSERT_TRUE(replace_output_transactionally_with_mode("link", "new", false).has_value());
    // The link itself must be gone: had the bytes been written through it, `link` would still read
    // as "new", but `target` would have lost "keep".
    EXPECT_FALSE(fs::is_symlink("link"));
    EXPECT_EQ(read("link"), "new");
    EXPECT_EQ(read("target"), "keep");
}

TEST(OutputReplacement, BareFileNameUsesTheWorkingDirectoryAndSkipsTakenNames) {
    ScratchDir dir;
    // The name the next counter value gives is taken by a stray file: it is skipped and kept.
    const std::uint64_t next = TEMP_SEQUENCE.load();
    // Predicting the name works only while nothing else in the process advances TEMP_SEQUENCE
    // between the load above and the replacement below.
    const std::string stray = temporary_output_name("prog", next);
    EXPECT_EQ(stray, ".prog.quarnc-" + std::to_string(::getpid()) + "-" + std::to_string(next) + ".tmp");
    write(stray, "stray");
    ASSERT_TRUE(replace_output_transactionally_with_mode("prog", "bytes", false).has_value());
    EXPECT_EQ(read("prog"), "bytes");
    EXPECT_EQ(read(stray), "stray");
    EXPECT_EQ(temporaries("."), std::vector<std::string>{stray});
    // Both names were tried, and each took a value.
    EXPECT_EQ(TEMP_SEQUENCE.load(), next + 2);
}

// Every name the file system takes can be written: where the temporary name made from it would
// pass the file system's limit, a shorter one without the output's name serves.
TEST(OutputReplacement, EveryNameTheFileSystemTakesIsWritten) {
    ScratchDir dir;
    const std::string pid = std::to_string(::getpid());
    // The third argument is the longest name allowed. With 250 letters, the leading dot and
    // `.quarnc-` alone give 1 + 250 + 8 = 259 bytes, past 255 before the process id is added, so
    // the output's name is left out.
    EXPECT_EQ(temporary_output_name("p", 7, 255), ".p.quarnc-" + pid + "-7.tmp");
    EXPECT_EQ(temporary_output_name(std::string(250, 'n'), 7, 255), ".quarnc-" + pid + "-7.tmp");
    // The long temporary name takes 14 bytes plus the digits of the process id and the counter on
    // top of the output's name. Length 200 therefore fits, 250 and 255 do not, and 236 lies at the
    // edge: 236 + 14 = 250 leaves room for five digits in all.
    for (const std::size_t length : {std::size_t{200}, std::size_t{236}, std::size_t{250}, std::size_t{255}}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'o');
        ASSERT_TRUE(replace_output_transactionally_with_mode(name, "bytes", false).has_value());
        EXPECT_EQ(read(name), "bytes");
        EXPECT_TRUE(temporaries(".").empty());
    }
    // The commands take such a name too.
    const std::string exe(250, 'e');
    // The source path goes through QUARN_SOURCE_DIR because the working directory is the scratch
    // one, while the bare output name is resolved there by the command.
    const auto built = quarn_test::run_quarn({"build", std::string(QUARN_SOURCE_DIR) + "/examples/native/hello_linux.qrn",
                                              "--target", "x86_64-quarn-linux", "--emit", "exe", "-o", exe},
                                             {}, fs::current_path());
    EXPECT_EQ(built.status.code, 0) << built.err.bytes;
    EXPECT_TRUE(fs::is_regular_file(exe));
    EXPECT_TRUE(temporaries(".").empty());
    // Past the file system's limit the name itself is refused, as the system refuses it.
    EXPECT_FALSE(replace_output_transactionally_with_mode(std::string(256, 'o'), "x", false).has_value());
}

TEST(OutputReplacement, FailuresNameTheOutputAsTypedAndLeaveNothingBehind) {
    ScratchDir dir;
    const auto missing = replace_output_transactionally_with_mode("missing/out", "x", false);
    ASSERT_FALSE(missing.has_value());
    // The message gives the path as the caller typed it, not the temporary name whose creation
    // failed. An output failure exits with 1, while the argument errors tested below exit with 2.
    EXPECT_EQ(to_string(missing.error()), "error[output]: could not create temporary output for 'missing/out': NotFound");
    EXPECT_EQ(exit_status(missing.error()), 1);

    fs::create_directory("outdir");
    // The file inside makes the directory non-empty, and reading it afterwards shows that the
    // refusal left the contents alone.
    write("outdir/inner", "old");
    const auto directory = replace_output_transactionally_with_mode("outdir", "x", false);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(to_string(directory.error()), "error[output]: will not replace 'outdir': it is a directory, not a regular file");
    EXPECT_TRUE(temporaries(".").empty());
    EXPECT_EQ(read("outdir/inner"), "old");

    // A file standing where a directory should be.
    write("plain", "old");
    const auto not_dir = replace_output_transactionally_with_mode("plain/out", "x", false);
    ASSERT_FALSE(not_dir.has_value());
    EXPECT_EQ(to_string(not_dir.error()), "error[output]: could not create temporary output for 'plain/out': NotADirectory");
    EXPECT_EQ(read("plain"), "old");
}

TEST(OutputReplacement, PathsWithoutAFileNameAreArgumentErrors) {
    ScratchDir dir;
    // None of these ends in a name a file could have. The directory `a` does not exist here, yet
    // `a/..` is still an argument error and not NotFound.
    for (const char* path : {"", "a/..", "/", "..", "./"}) {
        SCOPED_TRACE(path);
        const auto result = replace_output_transactionally_with_mode(path, "x", false);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CliError::argument("output path must name a file"));
        EXPECT_EQ(exit_status(result.error()), 2);
    }
    EXPECT_TRUE(temporaries(".").empty());
}

TEST(OutputReplacement, ModesFollowTheExecutableFlagAndTheUmask) {
    ScratchDir dir;
    struct Case {
        mode_t umask;
        bool executable;
        mode_t mode;
    };
    // The mode is 0777 for an executable and 0666 for data, less the umask bits: 0777 without 022
    // is 0755, and 0666 without 077 is 0600.
    const Case cases[] = {{022, true, 0755}, {022, false, 0644}, {077, true, 0700}, {077, false, 0600}};
    for (const auto& c : cases) {
        // The umask is printed in decimal, so 022 shows as 18 and 077 as 63 in a failure's trace.
        SCOPED_TRACE(std::to_string(c.umask) + (c.executable ? " executable" : " data"));
        // The umask belongs to the whole process. It is put back right after the call, before an
        // ASSERT can leave the test, so that later tests do not inherit it.
        const mode_t old = ::umask(c.umask);
        // Each round replaces the file of the round before, so the mode must come from the new
        // file: the second round has to turn 0755 into 0644.
        const auto result = replace_output_transactionally_with_mode("product", "x", c.executable);
        ::umask(old);
        ASSERT_TRUE(result.has_value());
        struct stat st {};
        ASSERT_EQ(::stat("product", &st), 0);
        // The mask drops the file type bits of st_mode and keeps the permissions with the setuid,
        // setgid and sticky bits, which must be clear.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

TEST(OutputReplacement, TemporaryOutputRemovesOnlyUncommittedFiles) {
    ScratchDir dir;
    write("a", "1");
    write("b", "2");
    { TemporaryOutput dropped("a"); }
    {
        TemporaryOutput kept("b");
        // The destructor runs at the closing brace and leaves the file in place once this flag is
        // set; the block above leaves it unset, and its file is removed.
        kept.committed = true;
    }
    { TemporaryOutput gone("never-existed"); }  // a failing removal is ignored
    EXPECT_FALSE(fs::exists("a"));
    EXPECT_TRUE(fs::exists("b"));
}

TEST(SourceAsOutput, TheSourceOrALinkToItIsRefused) {
    ScratchDir dir;
    write("main.qrn", "fn main():\n");
    fs::create_symlink("main.qrn", "alias.qrn");
    // `sub` has to exist for `./sub/../main.qrn` to resolve, since the system looks up each
    // directory on the way.
    fs::create_directory("sub");
    // Three spellings of one file: comparing the path texts would catch just the first of them.
    for (const char* output : {"main.qrn", "alias.qrn", "./sub/../main.qrn"}) {
        SCOPED_TRACE(output);
        const auto result = reject_source_as_output("main.qrn", output);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(to_string(result.error()), "error[cli]: source and output paths must be different\n" +
                                                 std::string(kUsage));
        EXPECT_EQ(exit_status(result.error()), 2);
    }
    EXPECT_TRUE(reject_source_as_output("main.qrn", "main.elf").has_value());  // does not exist yet
    write("other", "");
    EXPECT_TRUE(reject_source_as_output("main.qrn", "other").has_value());
    // A missing source passes, because this check answers only whether the two paths are one file.
    EXPECT_TRUE(reject_source_as_output("missing.qrn", "other").has_value());
}

// A valid 52-byte header of the given ELF type.
std::string elf32_header(std::uint16_t type) {
    // Every byte not set below stays zero. That includes the high bytes of the 16-bit and 32-bit
    // fields, which are little-endian and so need just their low byte written.
    std::string h(52, '\0');
    h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F';
    h[4] = 1, h[5] = 1, h[6] = 1;
    h[16] = static_cast<char>(type);
    h[18] = 3;
    h[20] = 1;
    // The header's own size field, equal to the length of the string built here.
    h[40] = 52;
    return h;
}

TEST(Elf32Kind, AcceptsOnlyTheRequestedI386Header) {
    const std::string invalid_exec = "error[elf32]: compiler produced an invalid ELF32/i386 executable";
    EXPECT_TRUE(validate_elf32_kind("k.elf", elf32_header(2), Elf32Kind::Executable, "compiler").has_value());
    EXPECT_TRUE(validate_elf32_kind("k.o", elf32_header(1), Elf32Kind::RelocatableObject, "compiler").has_value());
    // Bytes after the header do not matter to the check.
    EXPECT_TRUE(validate_elf32_kind("k.elf", elf32_header(2) + "tail", Elf32Kind::Executable, "linker").has_value());

    struct Case {
        const char* name;
        std::string bytes;
    };
    // Changes one byte of an otherwise valid executable header, so a refusal can be put down to
    // that field alone.
    auto with = [](std::size_t at, char value) {
        std::string h = elf32_header(2);
        h[at] = value;
        return h;
    };
    const Case cases[] = {
        {"51 bytes", elf32_header(2).substr(0, 51)},
        {"empty", ""},
        {"magic", with(1, 'e')},
        {"class 64", with(4, 2)},
        {"big endian", with(5, 2)},
        {"version", with(6, 0)},
        {"relocatable type", with(16, 1)},
        {"type high byte", with(17, 1)},
        {"machine 62", with(18, 62)},
        {"e_version", with(20, 2)},
        {"e_version high byte", with(23, 1)},
        {"ehsize", with(40, 64)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate_elf32_kind("build/k.elf", c.bytes, Elf32Kind::Executable, "compiler");
        ASSERT_FALSE(result.has_value());
        // The error keeps the path and the message apart, and to_string joins them with a colon,
        // as the next check shows.
        EXPECT_EQ(result.error(), (CliError{CliError::Compile{"build/k.elf", invalid_exec}}));
        EXPECT_EQ(to_string(result.error()), "build/k.elf: " + invalid_exec);
    }
    // A valid executable header is still refused when an object is asked for. The last argument is
    // the producer's name, used in the message.
    const auto object = validate_elf32_kind("a.o", elf32_header(2), Elf32Kind::RelocatableObject, "QRUP1 packer");
    ASSERT_FALSE(object.has_value());
    EXPECT_EQ(to_string(object.error()), "a.o: error[elf32]: QRUP1 packer produced an invalid ELF32/i386 relocatable object");
}

TEST(Elf32Kind, MutatedHeadersAreAcceptedOrRefusedNeverMisread) {
    // The seed is fixed and the engine's values are used directly, without a library distribution,
    // so each run tries the same inputs and a failure can be repeated.
    std::mt19937 random(20261215);
    // 52 header bytes and 12 more make 64, so the random lengths below fall on both sides of the
    // 52-byte minimum.
    const std::string base = elf32_header(2) + std::string(12, '\0');
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = base;
        // Adding 1 lets the full length come up too: the result is 0 to 64 bytes, of which 52 to
        // 64 can be accepted.
        bytes.resize(random() % (bytes.size() + 1));
        const int flips = static_cast<int>(random() % 4);
        // The emptiness test guards the remainder in the body, which would otherwise divide by
        // zero. A write may hit the same byte twice or store the value already there, so a changed
        // header can still be valid.
        for (int i = 0; i < flips && !bytes.empty(); ++i) {
            bytes[random() % bytes.size()] = static_cast<char>(random() % 256);
        }
        const auto result = validate_elf32_kind("f.elf", bytes, Elf32Kind::Executable, "linker");
        if (!result) {
            EXPECT_EQ(to_string(result.error()), "f.elf: error[elf32]: linker produced an invalid ELF32/i386 executable");
        } else {
            // Accepted only when every checked field holds its required value.
            EXPECT_GE(bytes.size(), 52u);
            // The ranges compared are the identification bytes 0 to 6, the type, machine and
            // version at 16 to 23, and the header size at 40 and 41. Changes elsewhere, such as in
            // bytes 7 to 15, may be accepted.
            EXPECT_EQ(bytes.substr(0, 7), base.substr(0, 7));
            EXPECT_EQ(bytes.substr(16, 8), base.substr(16, 8));
            EXPECT_EQ(bytes.substr(40, 2), base.substr(40, 2));
        }
    }
}

TEST(Dumps, AppendJoinsTextsWithSingleLineFeeds) {
    struct Case {
        const char* accumulated;
        const char* text;
        const char* result;
    };
    // A line feed is added after the accumulated text if it has none and is not empty, then after
    // the joined result if that does not end in one. So "a" and "" give "a\n", with no blank line,
    // but two empty texts give "\n".
    const Case cases[] = {
        {"", "x", "x\n"}, {"a", "b", "a\nb\n"}, {"a\n", "", "a\n"}, {"", "", "\n"}, {"a\n", "b\n", "a\nb\n"}, {"a", "", "a\n"},
    };
    for (const auto& c : cases) {
        std::string accumulated = c.accumulated;
        append_dump(accumulated, c.text);
        EXPECT_EQ(accumulated, c.result) << '"' << c.accumulated << "\" + \"" << c.text << '"';
    }
}

// Reads everything from a pipe's reading end.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    // The loop ends at end of file or on an error. End of file comes once every writing end is
    // closed, so callers close their stream first. The `::` picks the system call over this file's
    // own read().
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

TEST(Dumps, WriteDumpEndsEachTextWithOneLineFeed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The stream takes over the descriptor, so fclose closes the pipe's writing end and no
    // separate close is needed.
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_TRUE(write_dump(out, "").has_value());
    ASSERT_TRUE(write_dump(out, "a\n").has_value());
    ASSERT_TRUE(write_dump(out, "b").has_value());
    std::fclose(out);
    EXPECT_EQ(drain(fds[0]), "\na\nb\n");
    ::close(fds[0]);
}

TEST(Dumps, RequestedDumpsComeInTheirOrder) {
    // The second dump text is empty on purpose: when requested it still prints a lone line feed,
    // which is the blank line in the first case.
    const BuildProduct product{"bytes", "ir text", "", "mc text\n"};
    struct Case {
        DumpRequest request;
        const char* printed;
    };
    const Case cases[] = {
        {{true, true, true}, "ir text\n\nmc text\n"},
        {{false, false, true}, "mc text\n"},
        {{true, false, false}, "ir text\n"},
        {{false, false, false}, ""},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::FILE* out = ::fdopen(fds[1], "w");
        ASSERT_TRUE(write_requested_dumps(product, c.request, out).has_value());
        std::fclose(out);
        EXPECT_EQ(drain(fds[0]), c.printed);
        ::close(fds[0]);
    }
}

TEST(Dumps, AClosedReaderEndsTheDumpsQuietly) {
    // The commands ignore SIGPIPE so that a closed reader is an ordinary error.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::FILE* out = ::fdopen(fds[1], "w");
    const BuildProduct product{"", "ir", "mir", "mc"};
    const auto result = write_requested_dumps(product, {true, true, true}, out);
    // Closing may still flush text to the broken pipe, so SIGPIPE stays ignored until after it.
    std::fclose(out);
    std::signal(SIGPIPE, previous);
    // The reader went away: it lost nothing it wanted, and the build goes on.
    EXPECT_TRUE(result.has_value()) << to_string(result.error());
}

// A stream that keeps what it is given and refuses every write after the first `allowed`.
struct FailingSink {
    std::string kept;
    int allowed = 0;
};

ssize_t failing_write(void* cookie, const char* data, std::size_t size) {
    auto* sink = static_cast<FailingSink*>(cookie);
    // The count drops on every call: with `allowed` at 1 the first write passes and the second
    // finds 0 and fails. ENOSPC is what the dump error later reports as StorageFull.
    if (sink->allowed-- <= 0) {
        errno = ENOSPC;
        return -1;
    }
    sink->kept.append(data, size);
    return static_cast<ssize_t>(size);
}

TEST(Dumps, TheFirstFailureStopsTheRest) {
    // One write is allowed, and it is taken by the text "ir". The line feed that ends this text is
    // already a second write and is refused, which is why the sink holds no "\n" at the end.
    FailingSink sink{{}, 1};
    std::FILE* out = ::fopencookie(&sink, "w", cookie_io_functions_t{nullptr, failing_write, nullptr, nullptr});
    ASSERT_NE(out, nullptr);
    // Without buffering each write reaches the sink by itself. A buffer would gather the texts
    // into one write, and the first-failure rule could not be seen.
    ASSERT_EQ(std::setvbuf(out, nullptr, _IONBF, 0), 0);
    const BuildProduct product{"", "ir", "mir", "mc"};
    const auto result = write_requested_dumps(product, {true, true, true}, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()), "error[output]: could not write dump: StorageFull");
    std::fclose(out);
    // Only the first write (the ir text) got through; nothing after the failure was attempted
    // successfully.
    EXPECT_EQ(sink.kept, "ir");
}

}  // namespace
