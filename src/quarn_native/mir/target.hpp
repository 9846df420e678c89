// The six native targets the toolchain knows, and the 32-byte target record that x86-64 and COFF
// relocatable objects carry in their ".quarn.target" section.
//
// Every target is one constant TargetSpec row of a fixed table; a `--target` text becomes a row
// through parse_target, and the code generators, object writers and readers and the x86-64 linker
// take their decisions from its fields. The record stores the row's enumeration bytes, the low
// bytes of its data layout and a hash of its triple; the decoder accepts a record only when it is
// byte for byte the encoding of one of the six rows, so it never builds a target from stored bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarn_hir/analysis/types.hpp"

namespace quarn_native::target {

// Each enumeration is one byte; its value is its position, the byte stored in the target record.
// name() gives the variant name, the debug text.
enum class MachineTarget : std::uint8_t { X86I686, X86_64 };
enum class OperatingSystem : std::uint8_t { None, Linux, Windows, QuarnUser };
// The language's own calling convention on the machine.
enum class QuarnAbi : std::uint8_t { Quarn32, Quarn64 };
// The C calling convention a target offers.
enum class CAbi : std::uint8_t { I686Cdecl, SysV64, Win64 };
// The relocatable-object format.
enum class ObjectFormat : std::uint8_t { Elf32, Elf64, CoffAmd64 };
enum class ExecutableFormat : std::uint8_t {
    MultibootElf32, UserElf32, Multiboot2Elf64, StaticElf64, Pe32Plus, UserElf64,
};
// How the executable is entered.
enum class EntryKind : std::uint8_t {
    MultibootElf32, UserElf32, Multiboot2LongMode, LinuxStart, WindowsEntry, UserElf64,
};

std::string_view name(MachineTarget value);
std::string_view name(OperatingSystem value);
std::string_view name(QuarnAbi value);
std::string_view name(CAbi value);
std::string_view name(ObjectFormat value);
std::string_view name(ExecutableFormat value);
std::string_view name(EntryKind value);

// One native target. `triple` always views static text (one of the six triples); equality
// compares field by field, the triple by its text.
struct TargetSpec {
    std::string_view triple;
    MachineTarget machine = MachineTarget::X86I686;
    OperatingSystem os = OperatingSystem::None;
    // The analysis profile the program is checked under for this target.
    quarn_hir::Profile profile = quarn_hir::Profile::I686None;
    quarn_hir::TargetDataLayout layout;
    QuarnAbi quarn_abi = QuarnAbi::Quarn32;
    // Absent where the target has no C convention (stored as the byte 255).
    std::optional<CAbi> c_abi;
    ObjectFormat object_format = ObjectFormat::Elf32;
    ExecutableFormat executable_format = ExecutableFormat::MultibootElf32;
    EntryKind entry = EntryKind::MultibootElf32;

    friend bool operator==(const TargetSpec&, const TargetSpec&) = default;
};

// The six targets, in their fixed order: "i686-quarn-none", "i686-quarn-user",
// "x86_64-quarn-user", "x86_64-quarn-none", "x86_64-quarn-linux", "x86_64-quarn-windows".
std::span<const TargetSpec, 6> targets();

// The row whose triple is exactly `triple` (case-sensitive, no blanks, no prefix), or none; the
// caller reports its own argument error.
std::optional<TargetSpec> parse_target(std::string_view triple);

// The section of x86-64 and COFF objects that holds the target record.
inline constexpr std::string_view kTargetSectionName = ".quarn.target";
// Size of the target record in bytes.
inline constexpr std::size_t kTargetMetadataSize = 32;

using TargetMetadata = std::array<std::uint8_t, kTargetMetadataSize>;

// The failure of decoding: a message beginning with its code ("E_TARGET_METADATA_...: ...").
using TargetMetadataError = std::string;

// The record, little-endian:
//   0  8  magic "QRNTGT64"            16 1  object_format
//   8  2  version, 1                  17 1  executable_format
//   10 2  record size, 32             18 4  low bytes of pointer_size, pointer_align,
//   12 1  machine                           usize_size, usize_align
//   13 1  os                          22 1  profile
//   14 1  quarn_abi                   23 1  entry
//   15 1  c_abi, 255 when absent      24 4  FNV-1a 32-bit hash of the triple
//                                     28 4  reserved, zero
TargetMetadata encode_target_metadata(const TargetSpec& spec);

// Reads a record strictly: the size, magic, version, record size and reserved bytes are checked in
// that order, then the whole record must equal the encoding of one of the six targets (tried in
// table order). Any input length is safe.
std::expected<TargetSpec, TargetMetadataError> decode_target_metadata(
    std::span<const std::uint8_t> bytes);

}  // namespace quarn_native::target
