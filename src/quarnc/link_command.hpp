// The `link` command of quarnc: relocatable objects and archives written earlier become one
// product, by one of four routes chosen from the target and the flat-image options:
//
//   no target, or an i686 target    the i686 kernel linker; the product must be an ELF32 executable
//   x86-64 with --flat-load-address a flat raw image (x86_64-quarn-none only)
//   x86_64-quarn-windows            a PE32+ console program
//   any other x86-64 target         the ELF64 image of the target (executable only for Linux)
//
//   [link] [--target <triple>] <object.o|archive.a>... -o|--output <output>
//          [--flat-load-address <u64>] [--flat-max-size <u64>] [--flat-section-alignment <u64>]
//          [--entry <symbol>]
//
// Argument errors stop before any file is read, an unreadable input before any link, and nothing
// is written unless the link and the check of its result succeeded. Every input is read through
// the bounded reader: at most 64 MiB (the largest bound of the object and archive readers); a
// FIFO, device or socket is refused at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_build/cli_error.hpp"
#include "quarn_native/mir/target.hpp"

namespace quarn_native::cli {

// The largest link input read.
inline constexpr std::size_t kMaxLinkInputBytes = 64u * 1024u * 1024u;

struct LinkOptions {
    std::optional<quarn_native::target::TargetSpec> target;
    std::vector<std::string> inputs;  // in command-line order
    std::optional<std::string> output;
    std::optional<std::string> entry;
    std::optional<std::uint64_t> flat_load_address;
    std::optional<std::uint64_t> flat_max_size;
    std::optional<std::uint64_t> flat_section_alignment;
};

// Decimal digits, or "0x"/"0X" and hexadecimal digits of either case; one "+" may stand right
// before the digits (after the prefix for hexadecimal). Nothing else, not empty, no "-", and no
// overflow; otherwise Argument "{option} requires a u64 value".
std::expected<std::uint64_t, CliError> parse_u64_option(std::string_view value, std::string_view option);

// The options of an argument list (a first word "link" is dropped), or the first Argument error.
std::expected<LinkOptions, CliError> parse_link_args(const std::vector<std::string>& args);

// Runs the whole command on the argument list (without the program name).
std::expected<void, CliError> run_link_args(const std::vector<std::string>& args);

}  // namespace quarn_native::cli
