// The canonical ELF64 and COFF readers copy a symbol's name into every relocation that names it. A
// small file holding one long name and many relocations must end with the readers' own bound error
// instead of asking for gigabytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "object64_support.hpp"

namespace {

using namespace object64_test;

// Symbols: a long name and "s" (sorted by name, so the long one comes first); the data relocations
// all name "s" when written and are then turned to the long name in the file.
constexpr std::size_t kNameBytes = 64 << 10;

ObjectImage image_for(const char* triple, std::size_t relocations) {
    ImageBuilder builder(triple);
    builder.zeros(Section::Data, 8 * relocations, 8).undefined(std::string(kNameBytes, 'n')).undefined("s");
    for (std::size_t i = 0; i < relocations; ++i)
        builder.relocation(Section::Data, 8 * i, "s", RelocationKind::R_X86_64_64);
    return builder.image;
}

// Sets the symbol index of every data relocation of a canonical ELF64 file to the long name's.
void elf_to_long_name(Bytes& file) {
    const std::size_t rela_data = static_cast<std::size_t>(get(file, 40, 8)) + 64 * 7;
    const std::size_t at = static_cast<std::size_t>(get(file, rela_data + 24, 8));
    const std::size_t size = static_cast<std::size_t>(get(file, rela_data + 32, 8));
    for (std::size_t entry = at; entry < at + size; entry += 24) {
        ASSERT_EQ(get(file, entry + 12, 4), 6u);  // "s"
        set(file, entry + 12, 4, 5);
    }
}

// The same for a canonical COFF file: records of 10 bytes, the symbol index at 4.
void coff_to_long_name(Bytes& file) {
    const std::size_t data_header = 20 + 40 * 2;
    const std::size_t at = static_cast<std::size_t>(get(file, data_header + 24, 4));
    const std::size_t count = static_cast<std::size_t>(get(file, data_header + 32, 2));
    for (std::size_t entry = at; entry < at + 10 * count; entry += 10) {
        ASSERT_EQ(get(file, entry + 4, 4), 1u);  // "s"
        set(file, entry + 4, 4, 0);
    }
}

struct ReaderRow {
    const char* format;
    const char* triple;
    std::function<Bytes(const ObjectImage&)> write;
    std::function<void(Bytes&)> to_long_name;
    std::function<std::expected<ObjectImage, std::string>(const Bytes&)> read;
    std::string bound_error;
};

TEST(ObjectNameBound, ManyRelocationsOfOneLongNameAreRefused) {
    const std::vector<ReaderRow> rows{
        {"ELF64", "x86_64-quarn-linux", write_elf, elf_to_long_name,
         [](const Bytes& file) { return parse_relocatable(file); }, "E_OBJECT64_STRTAB: symbol names exceed bound"},
        {"COFF", "x86_64-quarn-windows", write_coff, coff_to_long_name,
         [](const Bytes& file) { return quarn_native::coff64::parse_object(file); },
         "E_COFF_SYMBOL: symbol names exceed bound"},
    };
    for (const ReaderRow& row : rows) {
        SCOPED_TRACE(row.format);
        // 64 KiB of name named 4,500 times: a file of about 180 KB that would hold 281 MiB of names.
        Bytes file = row.write(image_for(row.triple, 4500));
        ASSERT_LT(file.size(), 256u << 10);
        row.to_long_name(file);
        const auto refused = row.read(file);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), row.bound_error);
        // The same name named a few times reads back whole.
        Bytes few = row.write(image_for(row.triple, 4));
        row.to_long_name(few);
        const auto accepted = row.read(few);
        ASSERT_TRUE(accepted.has_value()) << accepted.error();
        ASSERT_EQ(accepted->relocations.size(), 4u);
        EXPECT_EQ(accepted->relocations[3].symbol, std::string(kNameBytes, 'n'));
    }
}

}  // namespace
