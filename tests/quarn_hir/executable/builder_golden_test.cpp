// Whole programs through analysis and the builder, against expected files: every `.qrn` case of
// tests/data/executable/builder gives the sketch of its functions, globals and entry block (see
// builder_support.hpp), or its diagnostics. Set QUARN_UPDATE_GOLDEN=1 to rewrite the expected
// files after an intended change, then review the diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "builder_support.hpp"

namespace {

using namespace quarn_test::builder;
namespace fs = std::filesystem;

// A failed result gives only its diagnostics, one per line. The text holds raw symbol, local and
// type numbers, so a change in numbering alters the expected files even when the program's
// structure stays the same.
std::string program_text(const std::expected<ExecutableHirProgram, Diagnostics>& result) {
    std::string out;
    if (!result) {
        for (const Diagnostic& d : result.error()) out += to_string(d) + "\n";
        return out;
    }
    for (const HirGlobal& global : result->globals) {
        out += "global " + global.name + " s" + std::to_string(global.symbol.value) + ":t" +
               std::to_string(global.ty.value);
        if (global.initializer) out += " = " + sketch(*global.initializer);
        out += "\n";
    }
    for (const HirFunction& function : result->functions) {
        out += "fn " + function.name + " s" + std::to_string(function.symbol.value) + " (";
        for (std::size_t i = 0; i < function.params.size(); ++i) {
            if (i != 0) out += ", ";
            out += "L" + std::to_string(function.params[i].id.value) + ":t" + std::to_string(function.params[i].ty.value);
        }
        out += ") -> t" + std::to_string(function.result.value) + ", " + std::to_string(function.locals.size()) +
               " locals\n" + sketch_statements(function.body, 1);
    }
    out += "entry\n" + sketch_statements(result->entry, 1);
    out += "types\n";
    // The table comes last and serves as the key to the `t` numbers above: a type's index here is
    // the number that globals, parameters and results print.
    for (std::size_t i = 0; i < result->program.types.size(); ++i) {
        out += "  t" + std::to_string(i) + " " + debug_text(result->program.types[i]) + "\n";
    }
    return out;
}

TEST(BuilderGolden, Programs) {
    const fs::path dir = fs::path(QUARN_SOURCE_DIR) / "tests/data/executable/builder";
    // Only the presence of the variable counts, so setting it to 0 or to nothing also turns on
    // rewriting.
    const bool update = std::getenv("QUARN_UPDATE_GOLDEN") != nullptr;
    std::vector<fs::path> sources;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".qrn") sources.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting makes runs go through the cases in the
    // same order.
    std::sort(sources.begin(), sources.end());
    // Without this check a directory with no cases would let the test pass with nothing compared.
    ASSERT_FALSE(sources.empty());
    for (const fs::path& path : sources) {
        SCOPED_TRACE(path.filename().string());
        const std::string source = quarn_test::read_fixture(path);
        // Each case chooses its own analysis setup through the header of its source.
        const std::string actual = program_text(lower_source(source, quarn_test::setup_from_header(source)));
        fs::path expected = path;
        expected.replace_extension(".out");
        // This comes before the existence check so that a new case can get its first expected
        // file. The `continue` skips the comparison, so an updating run does not report
        // differences.
        if (update) {
            // Binary mode keeps the `\n` line ends as they are on every platform.
            std::ofstream(expected, std::ios::binary) << actual;
            continue;
        }
        // A missing file ends the whole test, while a mismatch below is recorded and the loop goes
        // on to the next case.
        ASSERT_TRUE(fs::exists(expected)) << expected << " is missing (QUARN_UPDATE_GOLDEN=1 writes it)";
        EXPECT_EQ(actual, quarn_test::read_fixture(expected));
    }
}

}  // namespace
