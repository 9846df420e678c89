// Internal to the ELF64 image writers: early-return helpers and the shared header writer.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#define ELF64_TRY(var, expr)                                         \
    auto var##_result = (expr);                                      \
    if (!var##_result) return std::unexpected(var##_result.error()); \
    const auto var = *var##_result

#define ELF64_CHECK(expr)                                                \
    do {                                                                 \
        auto check_result = (expr);                                      \
        if (!check_result) return std::unexpected(check_result.error()); \
    } while (false)

namespace quarn_native::elf64::detail {

// The identification and the ELF header of an x86-64 ET_EXEC file with two program headers at 64.
std::expected<void, std::string> write_executable_header(std::span<std::uint8_t> buffer, std::uint64_t entry,
                                                         std::uint64_t section_table, std::uint16_t section_entry_size,
                                                         std::uint16_t section_count, std::uint16_t names_index);

}  // namespace quarn_native::elf64::detail
