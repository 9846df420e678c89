// Reading a `build` product back before it is written.
//
// `build` never writes a product it has not read back with the reader or checker that matches
// its target and emit kind; a failure ends the command with a Compile error about the source and
// nothing is written or printed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "quarn_build/cli_error.hpp"
#include "quarn_native/mir/target.hpp"

namespace quarn_native::cli {

// What `build` emits, in the order of the command line's words: "elf" (also "exe"), "bin", "obj",
// "staticlib".
enum class EmitKind : std::uint8_t { Elf, Bin, Obj, Staticlib };

// Checks `bytes` as the product of `target` and `emit`:
//   i686 elf                         an i386 ELF32 executable header
//   i686 obj                         an i386 ELF32 object header, then the strict object reader
//   i686-quarn-none staticlib        the archive reader ("compiler emitted invalid archive: ...")
//   i686-quarn-none bin              not empty
//   x86_64-quarn-windows elf         the PE32+ inspection
//   x86_64 none/user/linux elf       the ELF64 inspection, and a static ET_EXEC
//   x86_64-quarn-none bin            the ELF64 inspection only
//   x86_64-quarn-windows obj         the COFF reader
//   x86_64 none/user/linux obj       the ELF64 object reader, and its target record equal to `target`
//   x86_64 none/linux/windows staticlib  the archive reader
// A combination `build` refuses has no check (std::logic_error).
std::expected<void, CliError> read_back_product(const target::TargetSpec& target, EmitKind emit,
                                                std::string_view bytes, const std::filesystem::path& source);

}  // namespace quarn_native::cli
