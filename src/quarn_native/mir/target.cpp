/*
 * Holds a compile-time table of targets and converts its rows to and from a fixed 32-byte record.
 * One encoder serves both the public encoding call and a parallel table of ready-made encodings,
 * so written and accepted records cannot drift apart. Decoding first checks the fixed fields, to
 * give a specific error for each, then looks the whole record up among those encodings and returns
 * the row at the same index. Lookups by triple scan the same rows. The tables are constant, so
 * calls share no mutable state and need no particular order.
 */
#include "quarn_native/mir/target.hpp"

#include <algorithm>
#include <stdexcept>

namespace quarn_native::target {

namespace {

using quarn_hir::Profile;
using quarn_hir::TargetDataLayout;

// The four numbers within each layout are equal, so these initialisers do not depend on the order
// of the fields.
constexpr TargetDataLayout kLayout32{4, 4, 4, 4};
constexpr TargetDataLayout kLayout64{8, 8, 8, 8};

// The six targets; the decoder tries them in this order.
constexpr std::array<TargetSpec, 6> kTargets{{
    {"i686-quarn-none", MachineTarget::X86I686, OperatingSystem::None, Profile::I686None, kLayout32,
     QuarnAbi::Quarn32, CAbi::I686Cdecl, ObjectFormat::Elf32, ExecutableFormat::MultibootElf32,
     EntryKind::MultibootElf32},
    {"i686-quarn-user", MachineTarget::X86I686, OperatingSystem::QuarnUser, Profile::I686User,
     kLayout32, QuarnAbi::Quarn32, CAbi::I686Cdecl, ObjectFormat::Elf32, ExecutableFormat::UserElf32,
     EntryKind::UserElf32},
    {"x86_64-quarn-user", MachineTarget::X86_64, OperatingSystem::QuarnUser, Profile::X86_64User,
     kLayout64, QuarnAbi::Quarn64, std::nullopt, ObjectFormat::Elf64, ExecutableFormat::UserElf64,
     EntryKind::UserElf64},
    {"x86_64-quarn-none", MachineTarget::X86_64, OperatingSystem::None, Profile::X86_64None,
     kLayout64, QuarnAbi::Quarn64, std::nullopt, ObjectFormat::Elf64,
     ExecutableFormat::Multiboot2Elf64, EntryKind::Multiboot2LongMode},
    {"x86_64-quarn-linux", MachineTarget::X86_64, OperatingSystem::Linux, Profile::X86_64Linux,
     kLayout64, QuarnAbi::Quarn64, CAbi::SysV64, ObjectFormat::Elf64, ExecutableFormat::StaticElf64,
     EntryKind::LinuxStart},
    {"x86_64-quarn-windows", MachineTarget::X86_64, OperatingSystem::Windows,
     Profile::X86_64Windows, kLayout64, QuarnAbi::Quarn64, CAbi::Win64, ObjectFormat::CoffAmd64,
     ExecutableFormat::Pe32Plus, EntryKind::WindowsEntry},
}};

constexpr std::array<std::uint8_t, 8> kMagic{'Q', 'R', 'N', 'T', 'G', 'T', '6', '4'};
constexpr std::uint16_t kVersion = 1;
// Lies outside the values of CAbi, which run from 0 to 2, so an absent convention cannot be
// mistaken for a present one.
constexpr std::uint8_t kAbsentCAbi = 255;

// FNV-1a, 32 bits.
constexpr std::uint32_t fnv1a32(std::string_view text) {
    // An empty text returns this starting value unchanged.
    std::uint32_t hash = 2166136261u;
    for (const char c : text) {
        // The cast matters where char is signed: a negative char would otherwise sign-extend and
        // disturb the upper 24 bits of the hash too.
        hash ^= static_cast<std::uint8_t>(c);
        // Unsigned multiplication wraps modulo 2^32, which the hash relies on.
        hash *= 16777619u;
    }
    return hash;
}

// Writes the low byte first whatever the host's byte order: the record size 32 at offset 10
// becomes 0x20, 0x00. The caller must keep `at + 1` inside the record.
constexpr void put16(TargetMetadata& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr void put32(TargetMetadata& out, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Inverse of put16. It does not check bounds, so the decoder calls it only after the length test.
constexpr std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) {
    return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

// Being constexpr, it can fill kEncodings during compilation and also serve run-time callers. The
// offsets are part of the stored format: changing one makes existing records undecodable unless
// the version changes with it.
constexpr TargetMetadata encode(const TargetSpec& spec) {
    TargetMetadata out{};
    std::ranges::copy(kMagic, out.begin());
    put16(out, 8, kVersion);
    put16(out, 10, static_cast<std::uint16_t>(kTargetMetadataSize));
    out[12] = static_cast<std::uint8_t>(spec.machine);
    out[13] = static_cast<std::uint8_t>(spec.os);
    out[14] = static_cast<std::uint8_t>(spec.quarn_abi);
    out[15] = spec.c_abi ? static_cast<std::uint8_t>(*spec.c_abi) : kAbsentCAbi;
    out[16] = static_cast<std::uint8_t>(spec.object_format);
    out[17] = static_cast<std::uint8_t>(spec.executable_format);
    // The layout numbers are cut to their low byte; the table's 4 and 8 fit, while 256 would be
    // stored as 0.
    out[18] = static_cast<std::uint8_t>(spec.layout.pointer_size);
    out[19] = static_cast<std::uint8_t>(spec.layout.pointer_align);
    out[20] = static_cast<std::uint8_t>(spec.layout.usize_size);
    out[21] = static_cast<std::uint8_t>(spec.layout.usize_align);
    out[22] = static_cast<std::uint8_t>(spec.profile);
    out[23] = static_cast<std::uint8_t>(spec.entry);
    // The triple's text is not stored, only this hash, so a decoded triple comes from the matching
    // table row.
    put32(out, 24, fnv1a32(spec.triple));
    // Bytes 28 to 31 are reserved and stay zero.
    return out;
}

// The encodings of the six rows, computed once at compile time.
constexpr std::array<TargetMetadata, 6> kEncodings = [] {
    std::array<TargetMetadata, 6> out{};
    // Index i must mean the same target in both tables, because the decoder finds a match here and
    // returns kTargets[i].
    for (std::size_t i = 0; i < kTargets.size(); ++i) out[i] = encode(kTargets[i]);
    return out;
}();

// Distinct rows must encode differently, or the decoder could not tell them apart.
constexpr bool encodings_distinct() {
    // Starting j at i + 1 visits each pair once and never compares a row with itself; six rows
    // give 15 pairs.
    for (std::size_t i = 0; i < kEncodings.size(); ++i)
        for (std::size_t j = i + 1; j < kEncodings.size(); ++j)
            if (kEncodings[i] == kEncodings[j]) return false;
    return true;
}
// A duplicate encoding stops the build; at run time the earlier row would simply win.
static_assert(encodings_distinct());

}  // namespace

std::string_view name(MachineTarget value) {
    switch (value) {
        case MachineTarget::X86I686: return "X86I686";
        case MachineTarget::X86_64: return "X86_64";
    }
    // Reached only by a value outside the enumerators, such as one cast from an arbitrary byte.
    // With no default case in the switch, compilers can warn when a new enumerator lacks a name.
    throw std::logic_error("invalid MachineTarget");
}

std::string_view name(OperatingSystem value) {
    switch (value) {
        case OperatingSystem::None: return "None";
        case OperatingSystem::Linux: return "Linux";
        case OperatingSystem::Windows: return "Windows";
        case OperatingSystem::QuarnUser: return "QuarnUser";
    }
    throw std::logic_error("invalid OperatingSystem");
}

std::string_view name(QuarnAbi value) {
    switch (value) {
        case QuarnAbi::Quarn32: return "Quarn32";
        case QuarnAbi::Quarn64: return "Quarn64";
    }
    throw std::logic_error("invalid QuarnAbi");
}

std::string_view name(CAbi value) {
    switch (value) {
        case CAbi::I686Cdecl: return "I686Cdecl";
        case CAbi::SysV64: return "SysV64";
        case CAbi::Win64: return "Win64";
    }
    throw std::logic_error("invalid CAbi");
}

std::string_view name(ObjectFormat value) {
    switch (value) {
        case ObjectFormat::Elf32: return "Elf32";
        case ObjectFormat::Elf64: return "Elf64";
        case ObjectFormat::CoffAmd64: return "CoffAmd64";
    }
    throw std::logic_error("invalid ObjectFormat");
}

std::string_view name(ExecutableFormat value) {
    switch (value) {
        case ExecutableFormat::MultibootElf32: return "MultibootElf32";
        case ExecutableFormat::UserElf32: return "UserElf32";
        case ExecutableFormat::Multiboot2Elf64: return "Multiboot2Elf64";
        case ExecutableFormat::StaticElf64: return "StaticElf64";
        case ExecutableFormat::Pe32Plus: return "Pe32Plus";
        case ExecutableFormat::UserElf64: return "UserElf64";
    }
    throw std::logic_error("invalid ExecutableFormat");
}

// Some texts, such as "UserElf64", are also returned for ExecutableFormat, so the text alone does
// not identify the enumeration.
std::string_view name(EntryKind value) {
    switch (value) {
        case EntryKind::MultibootElf32: return "MultibootElf32";
        case EntryKind::UserElf32: return "UserElf32";
        case EntryKind::Multiboot2LongMode: return "Multiboot2LongMode";
        case EntryKind::LinuxStart: return "LinuxStart";
        case EntryKind::WindowsEntry: return "WindowsEntry";
        case EntryKind::UserElf64: return "UserElf64";
    }
    throw std::logic_error("invalid EntryKind");
}

std::span<const TargetSpec, 6> targets() { return kTargets; }

// Returns a copy of the row, whose triple views the table's literal and not the argument, so the
// caller's text may be discarded afterwards.
std::optional<TargetSpec> parse_target(std::string_view triple) {
    for (const TargetSpec& spec : kTargets)
        if (spec.triple == triple) return spec;
    return std::nullopt;
}

// The spec is not checked against the table: a hand-built one is encoded as given, but decodes
// only if its bytes equal some row's encoding.
TargetMetadata encode_target_metadata(const TargetSpec& spec) { return encode(spec); }

std::expected<TargetSpec, TargetMetadataError> decode_target_metadata(
    std::span<const std::uint8_t> bytes) {
    // Must come first, since the reads below index up to byte 31 unchecked. A longer input is
    // refused as well as a shorter one.
    if (bytes.size() != kTargetMetadataSize)
        return std::unexpected("E_TARGET_METADATA_SIZE: expected " +
                               std::to_string(kTargetMetadataSize) + " bytes, found " +
                               std::to_string(bytes.size()));
    if (!std::ranges::equal(bytes.first(kMagic.size()), kMagic))
        return std::unexpected("E_TARGET_METADATA_MAGIC: invalid .quarn.target magic");
    if (const std::uint16_t version = get16(bytes, 8); version != kVersion)
        return std::unexpected("E_TARGET_METADATA_VERSION: unsupported version " +
                               std::to_string(version));
    if (get16(bytes, 10) != kTargetMetadataSize)
        return std::unexpected("E_TARGET_METADATA_RECORD: invalid record size");
    // The final comparison would refuse nonzero bytes here too; testing them separately gives them
    // their own error code.
    if (std::ranges::any_of(bytes.subspan(28, 4), [](std::uint8_t b) { return b != 0; }))
        return std::unexpected("E_TARGET_METADATA_RESERVED: reserved bytes must be zero");
    // Whole records are compared, so a field that disagrees with the triple's hash is a conflict.
    for (std::size_t i = 0; i < kTargets.size(); ++i)
        if (std::ranges::equal(bytes, kEncodings[i])) return kTargets[i];
    // For example, a Linux record whose os byte is changed from 1 to 2 passes the checks above but
    // still carries the Linux hash and formats, so it equals no row and ends here.
    return std::unexpected("E_TARGET_METADATA_CONFLICT: unknown or conflicting target tuple");
}

}  // namespace quarn_native::target
