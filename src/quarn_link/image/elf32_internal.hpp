// Internals shared by the ELF32 kernel and user-program writers: the error form, checked
// addition, the ELF header both images begin with, and the early-return macros both use.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quarn_link/image/elf32_kernel.hpp"

namespace quarn_native::elf32 {

inline Diagnostic elf_error(std::string message) {
    return Diagnostic::make(diagnostics::DiagnosticCategory::Elf, message);
}

inline std::expected<std::uint32_t, Diagnostic> checked_add(std::uint32_t a, std::uint32_t b, std::string_view what) {
    const std::uint64_t sum = std::uint64_t{a} + b;
    if (sum > 0xFFFFFFFFull) return std::unexpected(elf_error(std::string(what) + " overflow"));
    return static_cast<std::uint32_t>(sum);
}

// The fields of an i386 executable's ELF header that differ between the images; the program
// headers always follow the 52-byte ELF header.
struct Elf32HeaderFields {
    std::uint32_t entry = 0;
    std::uint32_t section_header_offset = 0;
    std::uint16_t program_header_count = 0;
    std::uint16_t section_header_size = 0;
    std::uint16_t section_count = 0;
    std::uint16_t section_name_index = 0;
};

std::expected<void, Diagnostic> write_elf32_header(std::span<std::uint8_t> file, const Elf32HeaderFields& fields);

}  // namespace quarn_native::elf32

#define ELF32_TRY(expr)                                                                    \
    do {                                                                                   \
        if (auto step_ = (expr); !step_) return std::unexpected(std::move(step_).error()); \
    } while (false)

#define ELF32_ASSIGN(name, expr)                                                    \
    auto name##_result_ = (expr);                                                   \
    if (!name##_result_) return std::unexpected(std::move(name##_result_).error()); \
    const auto name = *name##_result_
