// Data-file tests: every tests/data/parser/<name>.qrn is lexed with the reference lexer and
// parsed; the result must equal tests/data/parser/<name>.ast byte for byte. The expected text is
// the structural dump followed by a line feed (what the `ast` command prints), or for a source
// that must fail, "error L:C message" and a line feed.
//
// QUARN_UPDATE_GOLDEN=1 rewrites the expected files from the current output instead of
// comparing; review the diff before committing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/common/test_support.hpp"
#include "parse_helpers.hpp"

namespace parser_test {
namespace {

namespace fs = std::filesystem;

std::string render(const std::string& source) {
    auto tokens = quarn_lexer::tokenize(source);
    if (!tokens) {
        return "lex error " + std::to_string(tokens.error().line) + ":" + std::to_string(tokens.error().column) +
               " " + tokens.error().message + "\n";
    }
    auto program = quarn_parser::parse_program(std::move(*tokens));
    if (!program) {
        return error_text(program.error()) + "\n";
    }
    return dump(*program) + "\n";
}

// The statement kinds of a dump's top level and of every nested body, from the variant names
// that open a line.
std::set<std::string> statement_kinds_in(const std::string& dump_text) {
    static const char* const kKinds[] = {"Comptime", "Let", "Assign", "Store", "FnDef", "Return", "If",
                                         "While", "For", "Import", "StructDef", "EnumDef", "Match", "Defer",
                                         "Break", "Continue", "Const", "Static", "Expr"};
    std::set<std::string> found;
    std::istringstream lines(dump_text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) {
            continue;
        }
        const std::string_view rest = std::string_view(line).substr(start);
        for (const char* kind : kKinds) {
            const std::string_view name(kind);
            if (rest.starts_with(name) && rest.size() > name.size() &&
                (rest.substr(name.size()) == " {" || rest.substr(name.size()) == "(")) {
                found.insert(kind);
            }
        }
    }
    return found;
}

TEST(ParserGolden, DataFiles) {
    const fs::path dir = fs::path(QUARN_SOURCE_DIR) / "tests/data/parser";
    const bool update = std::getenv("QUARN_UPDATE_GOLDEN") != nullptr;
    std::set<std::string> kinds;
    std::vector<fs::path> sources;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".qrn") {
            sources.push_back(entry.path());
        }
    }
    ASSERT_FALSE(sources.empty()) << "no .qrn files in " << dir;
    for (const fs::path& source : sources) {
        fs::path expected_path = source;
        expected_path.replace_extension(".ast");
        const std::string actual = render(quarn_test::read_fixture(source));
        if (update) {
            std::ofstream(expected_path, std::ios::binary) << actual;
        } else {
            ASSERT_TRUE(fs::exists(expected_path)) << expected_path << " is missing (QUARN_UPDATE_GOLDEN=1 writes it)";
            EXPECT_EQ(actual, quarn_test::read_fixture(expected_path)) << source.filename();
        }
        const auto in_file = statement_kinds_in(actual);
        kinds.insert(in_file.begin(), in_file.end());
    }
    // The data files together show every statement form at least once.
    EXPECT_EQ(kinds.size(), 19u) << "some statement form has no data file";
}

}  // namespace
}  // namespace parser_test
