// `quarn disasm` on source programs: the golden listings of tests/data/bytecode/disasm (each
// <case>.qrn beside its expected <case>.disasm, rewritten with QUARN_UPDATE_GOLDEN=1), the opcode
// coverage of the every-opcode program, and a seeded fuzz of mutated programs that must always end
// in an ordinary success or failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kCases = fs::path(QUARN_SOURCE_DIR) / "tests" / "data" / "bytecode" / "disasm";

// The directory iterator gives entries in no fixed order, so the sort is what keeps the test order
// and the fuzz corpus the same from run to run. Subdirectories are not searched, and a missing
// directory throws.
std::vector<fs::path> sources_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".qrn") out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Binary mode writes the bytes unchanged, which the byte-for-byte golden comparison and the
// mutated programs both need. The stream closes on return, so a process started afterwards reads
// the complete text.
void write_all(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class DisasmGolden : public testing::TestWithParam<fs::path> {};

TEST_P(DisasmGolden, ListingMatchesExpected) {
    const fs::path source = GetParam();
    // Running in the case's own directory with a bare file name keeps the path of the checkout out
    // of the command line, and so out of the title line checked below.
    const auto result = quarn_test::run_quarn({"disasm", source.filename().string()}, {}, source.parent_path());
    ASSERT_TRUE(result.status.exited) << result.status.text();
    EXPECT_EQ(result.status.code, 0) << result.err.bytes;
    EXPECT_EQ(result.err.bytes, "");
    fs::path expected = source;
    expected.replace_extension(".disasm");
    // Setting the variable to any value, even 0 or an empty one, rewrites the expected file, and
    // the return skips the checks below.
    if (std::getenv("QUARN_UPDATE_GOLDEN") != nullptr) {
        write_all(expected, result.out.bytes);
        return;
    }
    EXPECT_EQ(result.out.bytes, quarn_test::read_fixture(expected));
    // The listing is titled with the file name and ends without a line break.
    EXPECT_TRUE(result.out.bytes.starts_with("== " + source.filename().string() + " ==\nentry slots="));
    EXPECT_NE(result.out.bytes.back(), '\n');
}

// The file stem becomes the test name, so it must be unique and made of letters, digits and
// underscores. A new .qrn file in the directory becomes a case without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, DisasmGolden, testing::ValuesIn(sources_in(kCases)),
                         [](const testing::TestParamInfo<fs::path>& info) { return info.param.stem().string(); });

TEST(DisasmCoverage, TheEveryOpcodeProgramListsEachOpcodeASourceCanReach) {
    const auto result = quarn_test::run_quarn({"disasm", "every_opcode.qrn"}, {}, kCases);
    ASSERT_EQ(result.status.code, 0) << result.err.bytes;
    // INTRINSIC is missing: the runtime intrinsics are reserved for the versioned runtime
    // module, which a user program cannot be; the hand-built listing test covers it.
    const std::vector<std::string> words{
        " CONST_UNIT\n", " CONST_I64 ", " CONST_SIZE type#", " CONST_ALIGN type#", " CONST_F64 ",
        " CONST_BOOL ", " CONST_STRING ", " CONST_BYTES ", " CONST_NULL\n", " LOAD_LOCAL ", " LOAD_GLOBAL ",
        " FUNCTION ", " MAKE_LIST ", " ADD_", " UNARY_", " CAST type#", " BITCAST type#", " LENGTH\n",
        " CALL_DIRECT ", " CALL_INDIRECT ", " HOST_CALL ", " FORMAT ", " MAKE_STRUCT ", " MAKE_ENUM ",
        " RESOLVE_PLACE ", " READ_PLACE ", " BORROW_PLACE\n", " BORROW_MUT_PLACE\n", " STORE_PLACE\n",
        " CLEAR_PLACE\n", " STORE_LOCAL ", " STORE_GLOBAL ", " POP\n", " JUMP ", " JUMP_IF_FALSE ",
        " RESULT_UNWRAP ", " ITER_BEGIN ", " ITER_NEXT ", " ITER_END ", " MATCH_DISPATCH ", " MATCH_RESTORE\n",
        " MAKE_CLOSURE ", " RETURN\n", " HALT\n",
    };
    // The added line break lets a word such as " HALT\n" match on the last line as well.
    const std::string listing = result.out.bytes + "\n";
    // The space or line break after a name marks where it ends, so JUMP_IF_FALSE does not satisfy
    // " JUMP ". " ADD_" stays open because the operand type follows, as in ADD_I64.
    for (const std::string& word : words) EXPECT_NE(listing.find(word), std::string::npos) << word;
}

// ---------------------------------------------------------------------------------------------
// Mutated programs: whatever the bytes, disasm lists the program (0) or reports why not (1).

std::string mutate(std::string text, std::mt19937_64& random) {
    // Gives an index from 0 to bound - 1, or 0 for an empty range, where the modulo would divide
    // by zero.
    const auto pick = [&](std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(random() % bound); };
    const int edits = 1 + static_cast<int>(random() % 4);
    static const std::string kFragments[] = {"(", ")", ":", "\n", "    ", "?", "fn ", "[", "]", "borrow ", "match ",
                                          "break\n", "for x in ", "0", "-", "*", "\"", "\xff", "let ", "return "};
    for (int e = 0; e < edits; ++e) {
        switch (random() % 4) {
            case 0: {  // delete a run of bytes
                const std::size_t at = pick(text.size());
                // The run is 1 to 12 bytes, cut at the end of the text: with 10 bytes and `at` 8,
                // a run of 5 erases 2. On an empty text this erases nothing.
                text.erase(at, std::min<std::size_t>(1 + pick(12), text.size() - at));
                break;
            }
            case 1: {  // insert a fragment of syntax
                // The bound is size + 1 so that a fragment can also land after the last byte.
                text.insert(pick(text.size() + 1), kFragments[pick(std::size(kFragments))]);
                break;
            }
            case 2: {  // duplicate a line
                const std::size_t at = pick(text.size());
                const std::size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
                // A failed find returns npos, which exceeds the text size, so min turns it into
                // the end of the text.
                const std::size_t end = std::min(text.find('\n', at), text.size());
                text.insert(start, text.substr(start, end - start) + "\n");
                break;
            }
            default: {  // overwrite one byte
                // Earlier deletions may have emptied the text, and then there is no byte to
                // overwrite.
                if (!text.empty()) text[pick(text.size())] = static_cast<char>(random() & 0xff);
                break;
            }
        }
    }
    return text;
}

TEST(DisasmFuzz, MutatedProgramsEndWithStatusZeroOrOne) {
    std::vector<std::string> corpus;
    for (const fs::path& source : sources_in(kCases)) corpus.push_back(quarn_test::read_fixture(source));
    // The round number is taken modulo the corpus size below, so an empty corpus must stop the
    // test here.
    ASSERT_FALSE(corpus.empty());
    // The process id keeps test processes that run at the same time from overwriting each other's
    // fuzz.qrn.
    const fs::path dir = fs::temp_directory_path() / ("quarn_disasm_fuzz_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The fixed seed makes a failing round repeatable. The generator is shared by the rounds, so a
    // round's mutation depends on the draws made before it.
    std::mt19937_64 random(0x51a7e5);
    for (int round = 0; round < 48; ++round) {
        const std::string text = mutate(corpus[static_cast<std::size_t>(round) % corpus.size()], random);
        write_all(dir / "fuzz.qrn", text);
        const auto result = quarn_test::run_quarn({"disasm", "fuzz.qrn"}, {}, dir);
        // Stopping here leaves the directory and the offending program on disk. After a wrong
        // status code the loop goes on and overwrites the file, so the printed text is what
        // remains of that program.
        ASSERT_TRUE(result.status.exited) << "round " << round << ": " << result.status.text() << "\n" << text;
        EXPECT_TRUE(result.status.code == 0 || result.status.code == 1)
            << "round " << round << ": status " << result.status.code << "\n" << result.err.bytes << "\n" << text;
    }
    fs::remove_all(dir);
}

}  // namespace
