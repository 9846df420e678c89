// Helpers for the x86-64 object tests: a tiny image builder, little-endian field access on file
// bytes, and running the real tools that judge the files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarn_object/coff/coff64.hpp"
#include "quarn_object/elf64/object64.hpp"
#include "support/process.hpp"
#include "tests/common/native_tools.hpp"

namespace object64_test {

using namespace quarn_native::object64;
using Bytes = std::vector<std::uint8_t>;

// The parse result is dereferenced at once, so `triple` must be one that parse_target accepts. A
// name it rejects leaves no value to copy.
inline quarn_native::target::TargetSpec target_named(std::string_view triple) {
    return *quarn_native::target::parse_target(triple);
}

// An empty image for `triple`, with small helpers to add to it.
struct ImageBuilder {
    // Tests may also edit this field directly after the chained calls, for a case the helpers do
    // not cover.
    ObjectImage image;

    explicit ImageBuilder(std::string_view triple = "x86_64-quarn-linux") {
        image.target = target_named(triple);
    }
    // Assignment through `[]` replaces the whole section, so a second call for the same section
    // drops the earlier contents and alignment instead of appending.
    ImageBuilder& bytes(Section section, Bytes contents, std::uint64_t alignment = 16) {
        image.sections[section] = SectionData{FileBytes{std::move(contents)}, alignment};
        return *this;
    }
    ImageBuilder& zeros(Section section, std::size_t count, std::uint64_t alignment = 16) {
        return bytes(section, Bytes(count, 0), alignment);
    }
    // Only a size is stored, as Uninitialized. This differs from zeros(), which stores real zero
    // bytes as FileBytes.
    ImageBuilder& bss(std::uint64_t size, std::uint64_t alignment = 8) {
        image.sections[Section::Bss] = SectionData{Uninitialized{size}, alignment};
        return *this;
    }
    ImageBuilder& defined(std::string name, Section section, std::uint64_t value,
                          SymbolBinding binding = SymbolBinding::Global,
                          SymbolKind kind = SymbolKind::Function, std::uint64_t size = 0) {
        // Symbols are appended in call order and names are not checked for duplicates, so a test
        // can build an image holding the same name twice.
        image.symbols.push_back(
            Symbol{std::move(name), SymbolDefinition{section, value}, size, binding, kind});
        return *this;
    }
    ImageBuilder& undefined(std::string name) {
        // The nullopt definition is what marks the symbol as undefined: it has no section and no
        // value.
        image.symbols.push_back(
            Symbol{std::move(name), std::nullopt, 0, SymbolBinding::Global, SymbolKind::Function});
        return *this;
    }
    ImageBuilder& relocation(Section section, std::uint64_t offset, std::string symbol,
                             RelocationKind kind = RelocationKind::R_X86_64_PC32,
                             std::int64_t addend = 0) {
        // The target is held by name and not looked up here, so a relocation may be added before
        // its symbol, or without one.
        image.relocations.push_back(Relocation{std::move(symbol), offset, addend, kind, section});
        return *this;
    }
    ImageBuilder& entry(EntryAbi abi) {
        image.entry = abi;
        return *this;
    }
};

// Byte i supplies bits 8*i and up, so the bytes 78 56 34 12 read with width 4 give 0x12345678.
// Width must be at most 8, the size of the result; at() throws when the field runs past the end.
inline std::uint64_t get(const Bytes& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= std::uint64_t{bytes.at(at + i)} << (8 * i);
    return value;
}
// The inverse of get(): bits above `width` bytes are dropped, so 0x1234 written with width 1
// stores just 34. The vector never grows; a field past its end throws.
inline void set(Bytes& bytes, std::size_t at, int width, std::uint64_t value) {
    for (int i = 0; i < width; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) {
        // Testing `out` rather than an index puts blanks only between bytes: 0F and A0 give "0F
        // A0", and an empty span gives "".
        if (!out.empty()) out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// ELF64 section header fields of a canonical file.
struct ElfHeaderView {
    // Held by reference, so the bytes must outlive the view, and later edits made with set() show
    // through it.
    const Bytes& file;
    // The ELF64 file header keeps the section table's offset in the 8 bytes at 40, and each
    // section header takes 64 bytes. With the table at 0x200, header 3 starts at 0x200 + 192 =
    // 0x2C0.
    std::size_t at(int index) const { return get(file, 40, 8) + 64 * static_cast<std::size_t>(index); }
    // This is an offset into the section name string table, not the text itself.
    std::uint64_t name(int index) const { return get(file, at(index), 4); }
    std::uint64_t offset(int index) const { return get(file, at(index) + 24, 8); }
    std::uint64_t size(int index) const { return get(file, at(index) + 32, 8); }
    std::uint64_t info(int index) const { return get(file, at(index) + 44, 4); }
    // Use this for sections that have bytes in the file. A section such as .bss has a size but no
    // bytes there, and these iterators are not bounds-checked as get() is.
    Bytes contents(int index) const {
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset(index)),
                     file.begin() + static_cast<std::ptrdiff_t>(offset(index) + size(index)));
    }
};

inline Bytes write_elf(const ObjectImage& image) {
    auto written = write_relocatable(image);
    // The failure is not fatal, so the caller goes on with empty Bytes; a later get() on them
    // throws. The error is read only when the check fails.
    EXPECT_TRUE(written.has_value()) << written.error();
    return written ? written->bytes : Bytes{};
}

inline Bytes write_coff(const ObjectImage& image) {
    auto written = quarn_native::coff64::write_object(image);
    EXPECT_TRUE(written.has_value()) << written.error();
    return written ? written->bytes : Bytes{};
}

// The real tools.

struct ToolRun {
    // Stays false when the tool could not be run; `result` is then just default-constructed, so
    // check this first.
    bool started = false;
    quarn_support::ProcessResult result;
    // Standard output comes first and standard error after it, whatever order the tool wrote them
    // in.
    std::string output() const { return result.out.bytes + result.err.bytes; }
};

// Runs an installed tool; a missing tool fails the test naming it and the package holding it.
inline ToolRun run_tool(const std::string& program, std::vector<std::string> args,
                        std::string_view package,
                        std::optional<std::filesystem::path> cwd = std::nullopt) {
    ToolRun run;
    quarn_test::native::RunOptions options;
    if (cwd) options.working_directory = std::move(*cwd);
    options.stdout_bound = options.stderr_bound = std::size_t{1} << 22;
    auto result = quarn_test::native::run_tool_process(program, package, std::move(args), options);
    if (!result) {
        // Recorded without ending the test, so the caller still receives a ToolRun and must look
        // at `started`.
        ADD_FAILURE() << result.error();
        return run;
    }
    run.started = true;
    run.result = std::move(*result);
    return run;
}

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // ASSERT_TRUE returns from this helper only; the calling test carries on. A failed open is
    // caught here too, since writing to an unopened stream leaves it in a failed state.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

}  // namespace object64_test
