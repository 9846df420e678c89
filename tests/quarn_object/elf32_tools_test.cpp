// GNU binutils judge the written objects: readelf reads them without complaint, objdump decodes
// the relocation, and ld links the call example with an object from `as --32` and relinks the
// seventeen-section object.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../common/test_support.hpp"
#include "elf32_test_images.hpp"
#include "support/process.hpp"
#include "tests/common/native_tools.hpp"

namespace {

using namespace quarn_test::elf32;

// Runs a binutils program; a missing program fails the test with the package to install.
std::optional<quarn_support::ProcessResult> run_tool(const std::string& tool, std::vector<std::string> args) {
    quarn_test::native::RunOptions options;  // run_process's own bounds
    options.stdout_bound = std::size_t{1} << 20;
    options.stderr_bound = std::size_t{1} << 16;
    auto result = quarn_test::native::run_tool_process(tool, "binutils", std::move(args), options);
    if (!result) {
        // ADD_FAILURE is used because ASSERT macros cannot return from a function that has a
        // result. Callers must stop on nullopt and check the exit status themselves.
        ADD_FAILURE() << result.error();
        return std::nullopt;
    }
    return std::move(*result);
}

std::filesystem::path write_object(const std::filesystem::path& dir, const std::string& name, const ObjectImage& image) {
    const auto artifact = write_relocatable(image);
    EXPECT_TRUE(artifact) << name << ": " << artifact.error().message;
    const auto path = dir / name;
    std::ofstream out(path, std::ios::binary);
    // After a failed write the file is left empty and its path is still returned, so the test goes
    // on with the failure recorded. `out` closes on return, before a tool opens the file.
    if (artifact) out.write(reinterpret_cast<const char*>(artifact->bytes.data()), artifact->bytes.size());
    return path;
}

TEST(ObjectTools, ReadelfObjdumpAndLdAcceptTheWrittenObjects) {
    const auto dir = quarn_test::fresh_temp_dir("quarn_elf32_tools");
    const auto empty = write_object(dir, "empty.o", ObjectImage::empty());
    const auto example = write_object(dir, "example.o", call_example());
    const auto full = write_object(dir, "full.o", full_image());

    for (const auto& object : {empty, example, full}) {
        const auto readelf = run_tool("readelf", {"-W", "-h", "-S", "-s", "-r", object.string()});
        ASSERT_TRUE(readelf);
        EXPECT_TRUE(readelf->status.success()) << object << ": " << readelf->status.text();
        // readelf can print warnings and still exit with success, so its error output must be
        // empty too.
        EXPECT_EQ(readelf->err.bytes, "") << object;
        EXPECT_NE(readelf->out.bytes.find("Intel 80386"), std::string::npos) << object;
    }

    const auto relocations = run_tool("objdump", {"-dr", example.string()});
    ASSERT_TRUE(relocations);
    EXPECT_TRUE(relocations->status.success()) << relocations->err.bytes;
    // objdump names "f" without an addend, since the -4 is stored in the bytes of the call.
    EXPECT_NE(relocations->out.bytes.find("R_386_PC32\tf"), std::string::npos) << relocations->out.bytes;

    const auto f32 = dir / "f32.o";
    const auto as = run_tool("as", {"--32", "-o", f32.string(),
                                    (std::filesystem::path(QUARN_SOURCE_DIR) / "tests/data/native/elf32/f32.s").string()});
    ASSERT_TRUE(as);
    ASSERT_TRUE(as->status.success()) << as->err.bytes;
    const auto linked = dir / "linked";
    // The link succeeds only if f32.o defines "f", which the example leaves undefined. The entry
    // is named because the example has no _start, and the emulation because ld may default to
    // another target.
    const auto ld = run_tool("ld", {"-m", "elf_i386", "-e", "main", "-o", linked.string(), example.string(),
                                    f32.string()});
    ASSERT_TRUE(ld);
    ASSERT_TRUE(ld->status.success()) << ld->err.bytes;
    const auto disassembly = run_tool("objdump", {"-d", linked.string()});
    ASSERT_TRUE(disassembly);
    const std::string& text = disassembly->out.bytes;
    const std::size_t main = text.find("<main>:");
    ASSERT_NE(main, std::string::npos) << text;
    const std::size_t call = text.find("call", main);
    ASSERT_NE(call, std::string::npos) << text;
    // Only the line of the first call after main's label is searched; going on to the end of the
    // text could match the label of "f" itself.
    EXPECT_NE(text.substr(call, text.find('\n', call) - call).find("<f>"), std::string::npos) << text;

    // With -r, ld keeps undefined symbols, so this link can succeed although nothing defines
    // "ext".
    const auto relinked = run_tool("ld", {"-m", "elf_i386", "-r", "-o", (dir / "relinked.o").string(), full.string()});
    ASSERT_TRUE(relinked);
    EXPECT_TRUE(relinked->status.success()) << relinked->err.bytes;

    // A failed ASSERT above returns before this line and leaves the directory in place.
    std::filesystem::remove_all(dir);
}

}  // namespace
