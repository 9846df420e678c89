// The `pack-user` command of quarnc: small i686 user programs, each under a name, become one
// QRUP1 bundle.
//
//   [pack-user] NAME=ELF... -o|--output <programs.qrup>
//
// Only the canonical compact form that `build` writes for i686-quarn-user with --emit elf is
// accepted: an ELF32 executable of at most 4096 bytes with two loadable segments back to back and
// no section headers. Argument errors stop before any file is read; the first failing program
// ends the command, and nothing is written unless the whole bundle was built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn_build/cli_error.hpp"

namespace quarn_native::cli {

// A program file is read up to this bound (plus one byte, which the compact test then refuses).
inline constexpr std::size_t kMaxUserProgramBytes = 4096;

struct PackUserOptions {
    std::vector<std::pair<std::string, std::string>> programs;  // (name, ELF path), in order
    std::optional<std::string> output;
};

// Whether `elf` is a canonical compact i686 user program (every field little-endian):
//   - 32 to 4096 bytes;
//   - e_phoff 52, e_shoff 0, e_flags 0, e_phentsize 32, e_phnum 2, e_shentsize 0, e_shnum 0,
//     e_shstrndx 0; e_entry in [0x400000, 0x800000);
//   - two loadable program headers, flags 5 then 6, alignment 1, p_paddr = p_vaddr, the first at
//     file offset 116 and the second right after it, each inside the file, p_filesz <= p_memsz,
//     p_vaddr >= 0x400000 and p_vaddr + p_memsz <= 0x800000 without 32-bit overflow;
//   - the first segment at 0x400000, not empty in memory, holding the entry;
//   - the file ending exactly where the second segment's bytes end.
bool is_compact_user_elf(std::span<const std::uint8_t> elf);

// The options of an argument list (a first word "pack-user" is dropped), or the first Argument
// error.
std::expected<PackUserOptions, CliError> parse_pack_user_args(const std::vector<std::string>& args);

// Runs the whole command on the argument list (without the program name).
std::expected<void, CliError> run_pack_user_args(const std::vector<std::string>& args);

}  // namespace quarn_native::cli
