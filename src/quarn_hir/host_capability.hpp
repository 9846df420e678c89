// The host capability table: one number for each standard host function a program can call (the
// members of the standard modules "std.fs", "std.env", "std.math", "std.hash", "std.encoding",
// "std.process", "std.buffer" and "std.binary", and the plain built-in `print`). Analysis and
// lowering resolve a call to its number; the number travels in host-call expressions and
// instructions to the executors, which carry the host function library, and the bytecode listing
// prints it by name. The table sits below both the analysis and the executable form, which both
// read it.
//
// Each row also repeats the signature of the standard export table in its annotation names, so
// that the two tables can be held in agreement; the export table stays the source the analyser
// checks calls against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn_hir::executable {

// One host capability, stored as one byte: its row number in kHostCapabilities (0 to 44).
//
// A struct around a scoped enumeration, for the same reason as quarn_hir::HirIntrinsic: the
// lookup is spelled HostCapabilityId::resolve(module, function), the enumerators read
// HostCapabilityId::FsReadText, and the value switches, compares and orders like the enumeration.
struct HostCapabilityId {
    enum class Value : std::uint8_t {
        Print,
        MathAbs,
        MathMin,
        MathMax,
        FsReadText,
        FsWriteText,
        FsReadBytes,
        FsWriteBytes,
        FsExists,
        FsMkdir,
        FsRemove,
        EncodingHexEncode,
        EncodingHexDecode,
        HashSha256,
        EnvArgs,
        ProcessRun,
        BufferNew,
        BufferFromBytes,
        BufferToBytes,
        BufferLen,
        BufferGet,
        BufferSet,
        BufferSlice,
        BufferLoad,
        BufferSave,
        BufferFind,
        BufferReplace,
        BinaryU8,
        BinaryI8,
        BinaryU16Le,
        BinaryU16Be,
        BinaryI16Le,
        BinaryI16Be,
        BinaryU32Le,
        BinaryU32Be,
        BinaryI32Le,
        BinaryI32Be,
        BinaryPackU16Le,
        BinaryPackU16Be,
        BinaryPackU32Le,
        BinaryPackU32Be,
        BinaryWriteU16Le,
        BinaryWriteU16Be,
        BinaryWriteU32Le,
        BinaryWriteU32Be,
    };
    using enum Value;

    static constexpr std::size_t kCount = 45;

    Value value{};

    constexpr HostCapabilityId() noexcept = default;
    constexpr HostCapabilityId(Value v) noexcept : value(v) {}
    constexpr operator Value() const noexcept { return value; }

    constexpr std::uint8_t number() const noexcept { return static_cast<std::uint8_t>(value); }

    // The capability stored as `number`; nothing for a number of no row.
    static constexpr std::optional<HostCapabilityId> from_number(std::uint8_t number) noexcept;

    // The capability that `function` of the standard module `module_path` is. Both texts must
    // match a row byte for byte: the module path in full with its "std." prefix (never an import
    // alias) and the function name in the same case. `print` resolves in no module: Print is
    // assigned only to a plain call of `print`.
    static constexpr std::optional<HostCapabilityId> resolve(std::string_view module_path,
                                                             std::string_view function) noexcept;
};

// A parameter or result type of a host function, by its annotation in the export table.
enum class HostValueType : std::uint8_t {
    Int,
    Str,
    Bytes,
    Buffer,
    // list[str]
    StrList,
};

// The signature of a module function as the export table declares it.
struct HostSignature {
    static constexpr std::size_t kCapacity = 3;

    std::array<HostValueType, kCapacity> param_types{};
    std::uint8_t param_count = 0;
    // Nothing for a function declared without a result type (it yields unit).
    std::optional<HostValueType> result;

    constexpr HostSignature() noexcept = default;
    constexpr HostSignature(std::initializer_list<HostValueType> params,
                            std::optional<HostValueType> result_type)
        : result(result_type) {
        if (params.size() > kCapacity) throw std::length_error("too many host parameters");
        for (HostValueType type : params) param_types[param_count++] = type;
    }

    constexpr std::span<const HostValueType> params() const noexcept {
        return {param_types.data(), param_count};
    }
};

// Everything fixed about one capability.
struct HostCapabilityInfo {
    HostCapabilityId id{};
    // The variant name, written by formatting ("FsReadText").
    std::string_view name{};
    // The standard module path ("std.fs"); empty for Print, which is a plain call.
    std::string_view module{};
    std::string_view function{};
    // The export table's signature; nothing for Print, which the export table does not list.
    std::optional<HostSignature> signature{};
    // Served by the executor itself (its captured output, its program arguments) rather than by a
    // self-contained function of the host library.
    bool uses_executor_state = false;
};

namespace detail {

consteval std::array<HostCapabilityInfo, HostCapabilityId::kCount> host_capability_table() {
    using enum HostCapabilityId::Value;
    using T = HostValueType;
    using Name = std::string_view;
    constexpr std::optional<T> none = std::nullopt;

    auto fn = [](HostCapabilityId id, Name name, Name module, Name function,
                 std::initializer_list<T> params, std::optional<T> result) {
        return HostCapabilityInfo{id, name, module, function, HostSignature(params, result)};
    };
    HostCapabilityInfo print{Print, "Print", "", "print", std::nullopt, true};
    HostCapabilityInfo env_args = fn(EnvArgs, "EnvArgs", "std.env", "args", {}, T::StrList);
    env_args.uses_executor_state = true;

    return {{
        print,
        fn(MathAbs, "MathAbs", "std.math", "abs", {T::Int}, T::Int),
        fn(MathMin, "MathMin", "std.math", "min", {T::Int, T::Int}, T::Int),
        fn(MathMax, "MathMax", "std.math", "max", {T::Int, T::Int}, T::Int),
        fn(FsReadText, "FsReadText", "std.fs", "read_text", {T::Str}, T::Str),
        fn(FsWriteText, "FsWriteText", "std.fs", "write_text", {T::Str, T::Str}, none),
        fn(FsReadBytes, "FsReadBytes", "std.fs", "read_bytes", {T::Str}, T::Bytes),
        fn(FsWriteBytes, "FsWriteBytes", "std.fs", "write_bytes", {T::Str, T::Bytes}, none),
        fn(FsExists, "FsExists", "std.fs", "exists", {T::Str}, T::Int),
        fn(FsMkdir, "FsMkdir", "std.fs", "mkdir", {T::Str}, none),
        fn(FsRemove, "FsRemove", "std.fs", "remove", {T::Str}, none),
        fn(EncodingHexEncode, "EncodingHexEncode", "std.encoding", "hex_encode", {T::Bytes},
           T::Str),
        fn(EncodingHexDecode, "EncodingHexDecode", "std.encoding", "hex_decode", {T::Str},
           T::Bytes),
        fn(HashSha256, "HashSha256", "std.hash", "sha256", {T::Bytes}, T::Bytes),
        env_args,
        fn(ProcessRun, "ProcessRun", "std.process", "run", {T::Str, T::StrList}, T::Str),
        fn(BufferNew, "BufferNew", "std.buffer", "new", {T::Int}, T::Buffer),
        fn(BufferFromBytes, "BufferFromBytes", "std.buffer", "from_bytes", {T::Bytes}, T::Buffer),
        fn(BufferToBytes, "BufferToBytes", "std.buffer", "to_bytes", {T::Buffer}, T::Bytes),
        fn(BufferLen, "BufferLen", "std.buffer", "len", {T::Buffer}, T::Int),
        fn(BufferGet, "BufferGet", "std.buffer", "get", {T::Buffer, T::Int}, T::Int),
        fn(BufferSet, "BufferSet", "std.buffer", "set", {T::Buffer, T::Int, T::Int}, none),
        fn(BufferSlice, "BufferSlice", "std.buffer", "slice", {T::Buffer, T::Int, T::Int},
           T::Bytes),
        fn(BufferLoad, "BufferLoad", "std.buffer", "load", {T::Str}, T::Buffer),
        fn(BufferSave, "BufferSave", "std.buffer", "save", {T::Str, T::Buffer}, none),
        fn(BufferFind, "BufferFind", "std.buffer", "find", {T::Buffer, T::Bytes}, T::Int),
        // Buffer, offset, replacement bytes: the signature of the export table and the host
        // library.
        fn(BufferReplace, "BufferReplace", "std.buffer", "replace", {T::Buffer, T::Int, T::Bytes},
           none),
        fn(BinaryU8, "BinaryU8", "std.binary", "u8", {T::Bytes, T::Int}, T::Int),
        fn(BinaryI8, "BinaryI8", "std.binary", "i8", {T::Bytes, T::Int}, T::Int),
        fn(BinaryU16Le, "BinaryU16Le", "std.binary", "u16_le", {T::Bytes, T::Int}, T::Int),
        fn(BinaryU16Be, "BinaryU16Be", "std.binary", "u16_be", {T::Bytes, T::Int}, T::Int),
        fn(BinaryI16Le, "BinaryI16Le", "std.binary", "i16_le", {T::Bytes, T::Int}, T::Int),
        fn(BinaryI16Be, "BinaryI16Be", "std.binary", "i16_be", {T::Bytes, T::Int}, T::Int),
        fn(BinaryU32Le, "BinaryU32Le", "std.binary", "u32_le", {T::Bytes, T::Int}, T::Int),
        fn(BinaryU32Be, "BinaryU32Be", "std.binary", "u32_be", {T::Bytes, T::Int}, T::Int),
        fn(BinaryI32Le, "BinaryI32Le", "std.binary", "i32_le", {T::Bytes, T::Int}, T::Int),
        fn(BinaryI32Be, "BinaryI32Be", "std.binary", "i32_be", {T::Bytes, T::Int}, T::Int),
        fn(BinaryPackU16Le, "BinaryPackU16Le", "std.binary", "pack_u16_le", {T::Int}, T::Bytes),
        fn(BinaryPackU16Be, "BinaryPackU16Be", "std.binary", "pack_u16_be", {T::Int}, T::Bytes),
        fn(BinaryPackU32Le, "BinaryPackU32Le", "std.binary", "pack_u32_le", {T::Int}, T::Bytes),
        fn(BinaryPackU32Be, "BinaryPackU32Be", "std.binary", "pack_u32_be", {T::Int}, T::Bytes),
        fn(BinaryWriteU16Le, "BinaryWriteU16Le", "std.binary", "write_u16_le",
           {T::Buffer, T::Int, T::Int}, none),
        fn(BinaryWriteU16Be, "BinaryWriteU16Be", "std.binary", "write_u16_be",
           {T::Buffer, T::Int, T::Int}, none),
        fn(BinaryWriteU32Le, "BinaryWriteU32Le", "std.binary", "write_u32_le",
           {T::Buffer, T::Int, T::Int}, none),
        fn(BinaryWriteU32Be, "BinaryWriteU32Be", "std.binary", "write_u32_be",
           {T::Buffer, T::Int, T::Int}, none),
    }};
}

// A table whose rows are not in numbering order is rejected at compile time.
consteval bool rows_in_order(
    const std::array<HostCapabilityInfo, HostCapabilityId::kCount>& table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].id.number() != i) return false;
    }
    return true;
}

}  // namespace detail

// Every capability, row n describing the capability numbered n.
inline constexpr std::array<HostCapabilityInfo, HostCapabilityId::kCount> kHostCapabilities =
    detail::host_capability_table();
static_assert(detail::rows_in_order(kHostCapabilities));
static_assert(HostCapabilityId::kCount ==
              static_cast<std::size_t>(HostCapabilityId::BinaryWriteU32Be) + 1);
static_assert(sizeof(HostCapabilityId) == 1);

constexpr std::optional<HostCapabilityId> HostCapabilityId::from_number(
    std::uint8_t number) noexcept {
    if (number >= kCount) return std::nullopt;
    return HostCapabilityId(static_cast<Value>(number));
}

constexpr std::optional<HostCapabilityId> HostCapabilityId::resolve(
    std::string_view module_path, std::string_view function) noexcept {
    // Print has no module, so no module path reaches it; an empty path matches no other row.
    for (const HostCapabilityInfo& row : kHostCapabilities) {
        if (!row.module.empty() && row.module == module_path && row.function == function) {
            return row.id;
        }
    }
    return std::nullopt;
}

// The row of a capability. A value outside the numbering (only a cast can make one) is a broken
// invariant.
constexpr const HostCapabilityInfo& info(HostCapabilityId id) {
    if (id.number() >= HostCapabilityId::kCount) throw std::out_of_range("host capability number");
    return kHostCapabilities[id.number()];
}

// The variant name ("FsReadText"): what formatting writes, and the debug text.
constexpr std::string_view name(HostCapabilityId id) { return info(id).name; }

std::string debug_text(HostCapabilityId id);
std::ostream& operator<<(std::ostream& out, HostCapabilityId id);

}  // namespace quarn_hir::executable
