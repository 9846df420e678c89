// The real quarn-frontend executable as a process: the bytes it answers with, every exit status
// a request or a failing output can cause, its static linkage and the manifest beside it.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "program_support.hpp"

namespace {

using frontend_test::frame;
using frontend_test::to_hex;
using frontend_test::program_path;
using frontend_test::read_whole_file;
using frontend_test::run_program;
using frontend_test::Stdout;

// Builds the 16-byte request head: eight magic bytes, then the length as eight bytes, lowest
// first, so 5 becomes 05 followed by seven zero bytes. The length is whatever the caller passes
// and is not tied to any source, which lets the failure cases announce more bytes than they send.
std::string head_with_length(std::uint64_t length) {
    std::string head("QRNSRC1\0", 8);
    for (int i = 0; i < 8; ++i) {
        head += static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    return head;
}

// The explicit size of 8 keeps the trailing zero byte; built from the literal alone, the string
// would stop before it.
const std::string kHeader("QRNTOK1\0", 8);

TEST(FrontendProgram, AnswersTheLetterXWithIdentAndEofRecords) {
    // The size 17 is the 16-byte head plus the letter itself. The request is spelled out by hand
    // here, so this test does not depend on the framing helper the later ones use.
    const auto run = run_program(std::string("QRNSRC1\0\x01\0\0\0\0\0\0\0x", 17));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    // 8 header bytes, 15 for the identifier and 14 for the end of input. A token record is a 01
    // byte, a code byte, then line, column and payload length as four bytes each, lowest first,
    // and finally the payload, so it takes 14 bytes plus the payload.
    EXPECT_EQ(run.output.size(), 37u);
    EXPECT_EQ(to_hex(run.output),
              "51524e544f4b3100"
              "012001000000020000000100000078"
              "0145010000000200000000000000");
}

TEST(FrontendProgram, AnswersASemicolonWithOneErrorRecord) {
    const auto run = run_program(frame(";"));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    // 8 header bytes, 13 bytes of fixed error fields and 24 bytes of message (0x18). An error
    // record starts with 02 and has no code byte, hence 13 where a token has 14.
    EXPECT_EQ(run.output.size(), 45u);
    EXPECT_EQ(run.output, kHeader + std::string("\x02\x01\0\0\0\x01\0\0\0\x18\0\0\0", 13) + "unexpected character ';'");
}

TEST(FrontendProgram, AnswersAnEmptySourceWithEofAtLineOneColumnOne) {
    const auto run = run_program(frame(""));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(to_hex(run.output), "51524e544f4b3100" "0145010000000100000000000000");
}

TEST(FrontendProgram, ErrorAnywhereGivesOnlyTheErrorRecord) {
    // The first two lines would give tokens by themselves, yet none of them may appear in the
    // answer. The column is that of the character itself: four spaces, "return", a space, "a" and
    // a space put '$' at 14.
    const auto run = run_program(frame("let a = 1\nfn f():\n    return a $ 2\n"));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(frontend_test::render(run.output), "error@3:14 unexpected character '$'");
}

TEST(FrontendProgram, IgnoresBytesAfterTheSource) {
    const auto plain = run_program(frame("a + b"));
    // The extra bytes hold further names and a byte that is not valid UTF-8, so reading past the
    // announced length would change the tokens or turn the answer into an error.
    const auto trailing = run_program(frame("a + b") + "c d e \xff garbage");
    ASSERT_TRUE(plain.exited && trailing.exited);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(trailing.status, 0);
    EXPECT_EQ(trailing.output, plain.output);
    // An identifier carries the column just past its end (a ends before 2, b before 6), while the
    // plus carries its own column, 3.
    EXPECT_EQ(frontend_test::render(plain.output), "Ident(\"a\")@1:2 Plus@1:3 Ident(\"b\")@1:6 Eof@1:6");
}

// One run of the program and all that may be seen of it afterwards. A size_limit of -1 sets no
// limit; any other value is the number of output bytes that fit before writing fails.
struct StatusCase {
    const char* name;
    std::string input;
    Stdout mode;
    long size_limit;
    int status;
    std::string output;  // exactly what must be on standard output afterwards
};

// The same 37 bytes the first test spells in hexadecimal, kept as raw bytes so that a case can
// take a prefix of them as the expected output of a cut write.
std::string expected_x_response() {
    return kHeader + std::string("\x01\x20\x01\0\0\0\x02\0\0\0\x01\0\0\0x", 15) +
           std::string("\x01\x45\x01\0\0\0\x02\0\0\0\0\0\0\0", 14);
}

TEST(FrontendProgram, ExitStatusesOfRequestAndOutputFailures) {
    // Statuses 11 to 14 are request failures (short head, wrong magic, unusable length, short
    // source) and leave standard output empty; 16 to 18 are failures to write the header, the
    // error record and the token records. substr(8) drops the helper's own magic so that another
    // can stand before the length. Limit 8 lets just the header out, 20 ends 12 bytes into the
    // error record, 30 ends 7 bytes into the Eof record, and 37 is the whole answer.
    const std::vector<StatusCase> cases = {
        {"no input at all", "", Stdout::File, -1, 11, ""},
        {"head of 15 bytes", std::string("QRNSRC1\0\0\0\0\0\0\0\0", 15), Stdout::File, -1, 11, ""},
        {"magic without its zero byte", std::string("QRNSRC11") + head_with_length(0).substr(8), Stdout::File, -1, 12,
         ""},
        {"lower-case magic", std::string("qrnsrc1\0", 8) + head_with_length(0).substr(8), Stdout::File, -1, 12, ""},
        {"response magic in a request", std::string("QRNTOK1\0", 8) + head_with_length(0).substr(8), Stdout::File, -1,
         12, ""},
        {"length 2^64-1", head_with_length(~0ull) + "abc", Stdout::File, -1, 13, ""},
        {"length 2^64-65", head_with_length(~0ull - 64) + "abc", Stdout::File, -1, 13, ""},
        {"length 2^62 cannot be mapped", head_with_length(1ull << 62) + "abc", Stdout::File, -1, 13, ""},
        {"source shorter than its length", head_with_length(5) + "abc", Stdout::File, -1, 14, ""},
        {"source missing entirely", head_with_length(1), Stdout::File, -1, 14, ""},
        {"standard output closed", frame("x"), Stdout::Closed, -1, 16, ""},
        {"header cut short", frame("x"), Stdout::File, 4, 16, "QRNT"},
        {"error record cannot be written", frame(";"), Stdout::File, 8, 17, kHeader},
        {"error record cut short", frame(";"), Stdout::File, 20, 17,
         kHeader + std::string("\x02\x01\0\0\0\x01\0\0\0\x18\0\0", 12)},
        {"token records cannot be written", frame("x"), Stdout::File, 8, 18, kHeader},
        {"token records cut short", frame("x"), Stdout::File, 30, 18, expected_x_response().substr(0, 30)},
        {"everything fits exactly", frame("x"), Stdout::File, 37, 0, expected_x_response()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_program(c.input, c.mode, c.size_limit);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, c.status);
        // Compared as hexadecimal so that a mismatch shows zero and control bytes legibly.
        EXPECT_EQ(to_hex(run.output), to_hex(c.output));
        // The exit status is the only report of a failure; nothing is written on standard error.
        EXPECT_EQ(run.errors, "");
    }
}

TEST(FrontendProgram, EveryMagicByteIsChecked) {
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        std::string input = frame("x");
        // Flips one bit of one byte: a letter changes case, '1' becomes 0x11 and the closing zero
        // becomes a space. The length and source stay correct, so status 12 can come only from the
        // magic.
        input[i] = static_cast<char>(input[i] ^ 0x20);
        const auto run = run_program(input);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 12);
        EXPECT_EQ(run.output, "");
    }
}

// --- Linkage -------------------------------------------------------------------------------------

struct ElfFacts {
    // Set only after all headers and symbols have been read; until then the other fields may be
    // partly filled and prove nothing.
    bool valid = false;
    std::uint16_t type = 0;
    std::uint16_t machine = 0;
    bool has_interpreter = false;
    bool has_dynamic = false;
    std::vector<std::string> section_names;
    std::vector<std::string> undefined_symbols;
};

template <typename T>
bool read_at(const std::string& file, std::uint64_t offset, T& out) {
    // The first test keeps the subtraction from wrapping below zero. Adding sizeof(T) to the
    // offset instead could wrap for a huge offset taken from the file.
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

ElfFacts inspect_elf(const std::string& file) {
    ElfFacts facts;
    Elf64_Ehdr header{};
    // The read comes first, so a file shorter than an ELF header is turned away before its
    // identification bytes are compared.
    if (!read_at(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        return facts;
    }
    facts.type = header.e_type;
    facts.machine = header.e_machine;
    for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (!read_at(file, header.e_phoff + std::uint64_t{i} * header.e_phentsize, ph)) {
            return facts;
        }
        facts.has_interpreter |= ph.p_type == PT_INTERP;
        facts.has_dynamic |= ph.p_type == PT_DYNAMIC;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (std::uint16_t i = 0; i < header.e_shnum; ++i) {
        if (!read_at(file, header.e_shoff + std::uint64_t{i} * header.e_shentsize, sections[i])) {
            return facts;
        }
    }
    // Guards the index used for section names below. A file without section headers has an empty
    // vector and also stops here, still not valid.
    if (header.e_shstrndx >= sections.size()) {
        return facts;
    }
    const auto string_at = [&](const Elf64_Shdr& table, std::uint32_t offset) {
        const std::uint64_t at = table.sh_offset + offset;
        if (at >= file.size()) {
            return std::string();
        }
        // The name runs to the next zero byte; c_str() ends in one, so a name without its own
        // terminator stops at the end of the file.
        return std::string(file.c_str() + at);
    };
    for (const auto& s : sections) {
        facts.section_names.push_back(string_at(sections[header.e_shstrndx], s.sh_name));
        if (s.sh_type != SHT_SYMTAB || s.sh_link >= sections.size() || s.sh_entsize != sizeof(Elf64_Sym)) {
            continue;
        }
        // Starts at the second entry because ELF reserves the first as a null symbol whose section
        // index is also SHN_UNDEF; counting it would report an undefined symbol in every file.
        // With 24-byte entries, a 72-byte table is read at 24 and 48.
        for (std::uint64_t at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= s.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym{};
            if (!read_at(file, s.sh_offset + at, sym)) {
                return facts;
            }
            if (sym.st_shndx == SHN_UNDEF) {
                facts.undefined_symbols.push_back(string_at(sections[s.sh_link], sym.st_name));
            }
        }
    }
    facts.valid = true;
    return facts;
}

// Runs the command through the shell and returns its standard output alone; the exit status is not
// kept.
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    return out;
}

TEST(FrontendProgramLinkage, IsAStaticExecutableWithNothingLeftToResolve) {
    const auto facts = inspect_elf(read_whole_file(program_path()));
    ASSERT_TRUE(facts.valid);
    // ET_EXEC means linked at a fixed address; a position-independent executable, even a static
    // one, would be ET_DYN.
    EXPECT_EQ(facts.type, ET_EXEC);
    EXPECT_EQ(facts.machine, EM_X86_64);
    EXPECT_FALSE(facts.has_interpreter);
    EXPECT_FALSE(facts.has_dynamic);
    // front() is evaluated only when the expectation fails, so it is not called on an empty
    // vector.
    EXPECT_TRUE(facts.undefined_symbols.empty()) << facts.undefined_symbols.front();
    // Nothing may run before main: no constructor tables at all.
    for (const auto& name : facts.section_names) {
        EXPECT_NE(name, ".init_array");
        EXPECT_NE(name, ".ctors");
        EXPECT_NE(name, ".interp");
        EXPECT_NE(name, ".dynamic");
    }
}

TEST(FrontendProgramLinkage, SystemToolsAgree) {
    // The same facts as the binary tools report them, where the tools are installed.
    if (access("/usr/bin/nm", X_OK) == 0) {
        EXPECT_EQ(command_output("/usr/bin/nm -u '" + program_path() + "'"), "");
    }
    if (access("/usr/bin/readelf", X_OK) == 0) {
        const auto headers = command_output("/usr/bin/readelf -l '" + program_path() + "'");
        // Finding LOAD shows that readelf did list the program headers, which gives the absence of
        // INTERP its meaning.
        EXPECT_NE(headers.find("LOAD"), std::string::npos);
        EXPECT_EQ(headers.find("INTERP"), std::string::npos);
    }
    if (access("/usr/bin/file", X_OK) == 0) {
        EXPECT_NE(command_output("/usr/bin/file '" + program_path() + "'").find("statically linked"), std::string::npos);
    }
}

// --- Manifest --------------------------------------------------------------------------------------

std::string module_digest(const std::string& module) {
    const std::string base = std::string(QUARN_SOURCE_DIR) + "/frontend/" + module;
    // The digest covers the header's bytes followed directly by the source's, so the order
    // matters. The platform module is hashed below from its .cpp alone.
    return quarn_support::sha256_hex(read_whole_file(base + ".hpp") + read_whole_file(base + ".cpp"));
}

TEST(FrontendProgramManifest, NamesTheBuiltProgramAndItsSources) {
    const std::string manifest = read_whole_file(program_path() + ".json");
    // The digests are computed from the files as they are when the test runs, so editing a source
    // without renewing the manifest fails here. The comparison is byte for byte, including key
    // order, indentation and the last line feed. The macros join neighbouring literals and must
    // therefore be string literals.
    const std::string expected =
        "{\n"
        "  \"schema\": \"quarn-frontend-manifest-v1\",\n"
        "  \"quarn_version\": \"13.5.0\",\n"
        "  \"host_triple\": \"x86_64-unknown-linux-gnu\",\n"
        "  \"executable\": \"quarn-frontend\",\n"
        "  \"executable_sha256\": \"" + quarn_support::sha256_hex(read_whole_file(program_path())) + "\",\n"
        "  \"source_protocol\": \"QRNSRC1\",\n"
        "  \"token_protocol\": \"QRNTOK1\",\n"
        "  \"bootstrap_tag\": \"" QUARN_BOOTSTRAP_RELEASE_TAG "\",\n"
        "  \"bootstrap_commit\": \"" QUARN_BOOTSTRAP_COMMIT "\",\n"
        "  \"source_sha256\": {\n"
        "    \"decimal64\": \"" + module_digest("decimal64") + "\",\n"
        "    \"lexer\": \"" + module_digest("lexer") + "\",\n"
        "    \"platform\": \"" + quarn_support::sha256_hex(read_whole_file(std::string(QUARN_SOURCE_DIR) + "/frontend/platform.cpp")) +
        "\",\n"
        "    \"unicode\": \"" + module_digest("unicode") + "\"\n"
        "  }\n"
        "}\n";
    EXPECT_EQ(manifest, expected);
}

TEST(FrontendProgramManifest, ProvenanceConstantsHaveTheirFixedForms) {
    const std::string tag = QUARN_BOOTSTRAP_RELEASE_TAG;
    const std::string commit = QUARN_BOOTSTRAP_COMMIT;
    EXPECT_EQ(tag, "v13.5.0");
    ASSERT_EQ(commit.size(), 40u);
    // Only lower-case digits pass, and with the size check above an abbreviated hash is refused
    // too.
    for (char c : commit) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
    }
    // The manifest test writes this triple and version out as literals, so a change of either has
    // to be made in both tests.
    EXPECT_STREQ(QUARN_HOST_TRIPLE, "x86_64-unknown-linux-gnu");
    EXPECT_STREQ(QUARN_VERSION, "13.5.0");
}

}  // namespace
