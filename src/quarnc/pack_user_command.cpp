/*
 * Turns NAME=ELF words into one bundle file, testing each program before anything is packed.
 * run_pack_user_args sets the order: parse the words, then for each program compare its path with
 * the output, read it, validate it as an ELF32 executable and test its exact layout, and only then
 * pack and write. Errors travel as CliError values inside std::expected, and the first one ends
 * the run. Programs reach the packer in command-line order.
 */
#include "quarnc/pack_user_command.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "quarn_build/output.hpp"
#include "quarn_link/image/qrup.hpp"
#include "quarn_native/mir/diagnostics.hpp"
#include "support/file.hpp"

namespace quarn_native::cli {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<CliError>;

Fail argument_error(std::string message) { return Fail(CliError::argument(message)); }

constexpr std::string_view kNoInput = "pack-user requires at least one NAME=ELF input";
constexpr std::string_view kNotCompact = "error[elf32]: QRUP1 packer requires the canonical compact i686-quarn-user ELF";

constexpr std::uint32_t kUserBase = 0x400000;
constexpr std::uint32_t kUserEnd = 0x800000;
// 52 bytes of ELF header plus 2 * 32 bytes of program headers.
constexpr std::size_t kFirstPayload = 116;  // the ELF header and two program headers

// Callers check the bounds first.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    // Each byte is widened to 32 unsigned bits before its shift; left as a uint8_t it would
    // promote to int, which cannot hold 0x80 << 24.
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

struct Segment {
    std::uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

Segment segment_at(std::span<const std::uint8_t> b, std::size_t at) {
    return Segment{u32_at(b, at),      u32_at(b, at + 4),  u32_at(b, at + 8),  u32_at(b, at + 12),
                   u32_at(b, at + 16), u32_at(b, at + 20), u32_at(b, at + 24), u32_at(b, at + 28)};
}

// The checks every one of the two segments passes; `offset` is where its bytes must start.
bool segment_fits(const Segment& s, std::uint32_t flags, std::uint64_t offset, std::size_t file_size) {
    // Both sums are taken in 64 bits so that they cannot wrap. With vaddr 0xFFFFF000 and memsz
    // 0x2000 a 32-bit sum would be 0x1000 and pass the kUserEnd test; here it is 0x100001000 and
    // fails.
    const std::uint64_t file_end = std::uint64_t{s.offset} + s.filesz;
    const std::uint64_t memory_end = std::uint64_t{s.vaddr} + s.memsz;
    return s.type == 1 && s.flags == flags && s.align == 1 && s.paddr == s.vaddr && s.offset == offset &&
           file_end <= UINT32_MAX && file_end <= file_size && s.filesz <= s.memsz && s.vaddr >= kUserBase &&
           memory_end <= UINT32_MAX && memory_end <= kUserEnd;
}

std::expected<std::vector<std::uint8_t>, CliError> read_program(const fs::path& path) {
    auto bytes = quarn_support::read_regular_file_bounded(path, kMaxUserProgramBytes);
    if (!bytes) {
        if (bytes.error().kind == quarn_support::ReadFileError::Kind::TooLarge) {
            // The prefix goes on to the checks, which refuse it as a whole file would be refused.
            const std::string& prefix = bytes.error().prefix;
            return std::vector<std::uint8_t>(prefix.begin(), prefix.end());
        }
        return Fail(input_read_error(path, bytes.error()));
    }
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

bool is_compact_user_elf(std::span<const std::uint8_t> elf) {
    // Both program headers must be inside the file before any field is read.
    if (elf.size() < 32 || elf.size() > kMaxUserProgramBytes || elf.size() < kFirstPayload) return false;
    // These offsets are e_phoff, e_shoff, e_flags, e_phentsize, e_phnum, e_shentsize, e_shnum and
    // e_shstrndx of the ELF32 header. The magic and the machine are not looked at here, so
    // run_pack_user_args calls validate_elf32_kind first.
    if (u32_at(elf, 28) != 52 || u32_at(elf, 32) != 0 || u32_at(elf, 36) != 0 || u16_at(elf, 42) != 32 ||
        u16_at(elf, 44) != 2 || u16_at(elf, 46) != 0 || u16_at(elf, 48) != 0 || u16_at(elf, 50) != 0) {
        return false;
    }
    const std::uint32_t entry = u32_at(elf, 24);
    if (entry < kUserBase || entry >= kUserEnd) return false;
    // The program headers lie at fixed places, 52 and 52 + 32 = 84, because e_phoff and
    // e_phentsize were just pinned to 52 and 32.
    const Segment text = segment_at(elf, 52);
    const Segment data = segment_at(elf, 84);
    if (!segment_fits(text, 5, kFirstPayload, elf.size())) return false;
    // The second segment must follow the first without a gap: a first filesz of 200 puts its bytes
    // at 116 + 200 = 316.
    if (!segment_fits(data, 6, std::uint64_t{text.offset} + text.filesz, elf.size())) return false;
    // The entry is measured against the size in memory: with memsz 0x200 the last accepted entry
    // is 0x4001FF.
    if (text.vaddr != kUserBase || text.memsz == 0 || entry >= std::uint64_t{text.vaddr} + text.memsz) return false;
    // No trailing bytes are allowed. With the second segment at 316 and a filesz of 40, only a
    // file of exactly 356 bytes passes.
    return std::uint64_t{data.offset} + data.filesz == elf.size();
}

std::expected<PackUserOptions, CliError> parse_pack_user_args(const std::vector<std::string>& args) {
    // Only a leading command word is skipped; a second "pack-user" counts as an input and fails
    // for lack of a "=".
    std::size_t i = !args.empty() && args.front() == "pack-user" ? 1 : 0;
    if (i == args.size()) return argument_error(std::string(kNoInput));
    PackUserOptions options;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-o" || arg == "--output") {
            if (options.output) return argument_error("option '-o/--output' specified more than once");
            // A next word that begins with "-" counts as a missing value, so "-o --output" is an
            // error rather than a file name. The emptiness test must come first, since front() on
            // an empty string is undefined.
            if (i + 1 >= args.size() || (!args[i + 1].empty() && args[i + 1].front() == '-')) {
                return argument_error("option " + quoted_word(arg) + " requires a value");
            }
            // Stepping i here keeps the output path from being read again as an input.
            options.output = args[++i];
        } else if (!arg.empty() && arg.front() == '-') {
            return argument_error("unknown option " + quoted_word(arg));
        } else {
            // The first "=" splits the word, so "a=b=c" gives the name "a" and the path "b=c". An
            // empty name ("=x") or an empty path ("a=") is refused.
            const std::size_t equals = arg.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == arg.size()) {
                return argument_error("pack-user input " + quoted_word(arg) + " must be NAME=ELF");
            }
            options.programs.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
        }
    }
    if (options.programs.empty()) return argument_error(std::string(kNoInput));
    if (!options.output) return argument_error("missing required -o/--output");
    return options;
}

std::expected<void, CliError> run_pack_user_args(const std::vector<std::string>& args) {
    auto options = parse_pack_user_args(args);
    if (!options) return Fail(options.error());
    const fs::path output(*options->output);

    std::vector<quarn_native::qrup::BundleInput> inputs;
    inputs.reserve(options->programs.size());
    for (const auto& [name, elf_path] : options->programs) {
        const fs::path path(elf_path);
        // Tested before the program is read, and repeated for each input because any of them could
        // name the output.
        if (auto ok = reject_source_as_output(path, output); !ok) return Fail(ok.error());
        auto bytes = read_program(path);
        if (!bytes) return Fail(bytes.error());
        const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // This must pass before the layout test, which assumes an ELF32 header. The view borrows
        // the buffer of `bytes`, so `bytes` may be moved from only after this call.
        if (auto valid = validate_elf32_kind(path, view, Elf32Kind::Executable, "QRUP1 packer"); !valid) {
            return Fail(valid.error());
        }
        if (!is_compact_user_elf(*bytes)) return Fail(CliError{CliError::Compile{path, std::string(kNotCompact)}});
        inputs.push_back(quarn_native::qrup::BundleInput{name, std::move(*bytes)});
    }

    // Reached only when every program has passed; until here the output has not been written.
    auto bundle = quarn_native::qrup::pack_user_bundle(inputs);
    if (!bundle) return Fail(CliError{CliError::Message{quarn_native::diagnostics::to_string(bundle.error())}});
    const std::string_view bytes(reinterpret_cast<const char*>(bundle->data()), bundle->size());
    return replace_output_transactionally_with_mode(output, bytes, false);
}

}  // namespace quarn_native::cli
