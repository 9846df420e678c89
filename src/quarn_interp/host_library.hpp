// The host library: the functions behind the standard modules "std.math", "std.fs",
// "std.encoding", "std.hash", "std.process", "std.buffer" and "std.binary", and the table that
// maps every host capability to its function. Both executors call through the same table.
//
// Every host function takes the converted argument list (borrowed) and returns a host value or a
// failure message without a position; the executor reports the message at the call. Arguments
// are read with the helpers of host_value.hpp, so a missing or mistyped argument fails before
// the function does anything, and arguments beyond those a function reads are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "quarn_hir/host_capability.hpp"
#include "quarn_interp/host_value.hpp"

namespace quarn_interp {

using HostFunction = HostResult (*)(std::span<const Value> arguments);

// Files read whole by the host library (fs.read_text, fs.read_bytes, buffer.load) may be at most
// this long, the same bound as a buffer.
inline constexpr std::size_t kMaxHostFileBytes = kMaxBufferBytes;
// Each of a child's two output streams is kept up to this many bytes by std.process.run; more
// fails the call.
inline constexpr std::size_t kMaxProcessOutputBytes = std::size_t{64} << 20;

// The host function serving each capability, indexed by its number. Print and EnvArgs, which
// need the executor's output and program arguments, have a function that fails with
// "capability requires executor context".
extern const std::array<HostFunction, quarn_hir::executable::HostCapabilityId::kCount> kHostFunctions;

// The host function of `id` (the same table).
inline HostFunction host_function(quarn_hir::executable::HostCapabilityId id) noexcept {
    return kHostFunctions[id.number()];
}

// Calls the host function of `id` with `arguments` and returns its result unchanged.
HostResult execute_resolved_host_capability(quarn_hir::executable::HostCapabilityId id,
                                            std::span<const Value> arguments);

// ---- std.math (integers only).
HostResult native_math_abs(std::span<const Value> arguments);  // wrapping: i64 min stays itself
HostResult native_math_min(std::span<const Value> arguments);
HostResult native_math_max(std::span<const Value> arguments);

// ---- std.fs. Paths are used as given; a path holding a NUL byte fails like an I/O error.
HostResult native_fs_read_text(std::span<const Value> arguments);
HostResult native_fs_write_text(std::span<const Value> arguments);
HostResult native_fs_read_bytes(std::span<const Value> arguments);
HostResult native_fs_write_bytes(std::span<const Value> arguments);
// 1 when the path's metadata can be read (links followed), else 0; an Int, not a Bool.
HostResult native_fs_exists(std::span<const Value> arguments);
HostResult native_fs_mkdir(std::span<const Value> arguments);
// Never follows a symbolic link: a link is removed itself, and a directory's tree is removed
// without descending through any link inside it.
HostResult native_fs_remove(std::span<const Value> arguments);

// ---- std.encoding, std.hash.
HostResult native_encoding_hex_encode(std::span<const Value> arguments);
HostResult native_encoding_hex_decode(std::span<const Value> arguments);
HostResult native_hash_sha256(std::span<const Value> arguments);  // 32 raw bytes

// ---- std.process.
HostResult native_process_run(std::span<const Value> arguments);

// ---- std.buffer.
HostResult native_buffer_new(std::span<const Value> arguments);
HostResult native_buffer_from_bytes(std::span<const Value> arguments);
HostResult native_buffer_to_bytes(std::span<const Value> arguments);
HostResult native_buffer_len(std::span<const Value> arguments);
HostResult native_buffer_get(std::span<const Value> arguments);
HostResult native_buffer_set(std::span<const Value> arguments);
HostResult native_buffer_slice(std::span<const Value> arguments);
HostResult native_buffer_load(std::span<const Value> arguments);
HostResult native_buffer_save(std::span<const Value> arguments);
HostResult native_buffer_find(std::span<const Value> arguments);
HostResult native_buffer_replace(std::span<const Value> arguments);

// ---- std.binary: three shared routines, chosen by the member's function name ("u8", "i8",
// "u16_le", ... for reads; "pack_u16_le", ... for packs; "write_u16_le", ... for writes). A
// name outside the family is a broken invariant (std::logic_error).
HostResult native_binary_read(std::string_view function, std::span<const Value> arguments);
HostResult native_binary_pack(std::string_view function, std::span<const Value> arguments);
HostResult native_binary_write(std::string_view function, std::span<const Value> arguments);

HostResult native_binary_u8(std::span<const Value> arguments);
HostResult native_binary_i8(std::span<const Value> arguments);
HostResult native_binary_u16_le(std::span<const Value> arguments);
HostResult native_binary_u16_be(std::span<const Value> arguments);
HostResult native_binary_i16_le(std::span<const Value> arguments);
HostResult native_binary_i16_be(std::span<const Value> arguments);
HostResult native_binary_u32_le(std::span<const Value> arguments);
HostResult native_binary_u32_be(std::span<const Value> arguments);
HostResult native_binary_i32_le(std::span<const Value> arguments);
HostResult native_binary_i32_be(std::span<const Value> arguments);
HostResult native_binary_pack_u16_le(std::span<const Value> arguments);
HostResult native_binary_pack_u16_be(std::span<const Value> arguments);
HostResult native_binary_pack_u32_le(std::span<const Value> arguments);
HostResult native_binary_pack_u32_be(std::span<const Value> arguments);
HostResult native_binary_write_u16_le(std::span<const Value> arguments);
HostResult native_binary_write_u16_be(std::span<const Value> arguments);
HostResult native_binary_write_u32_le(std::span<const Value> arguments);
HostResult native_binary_write_u32_be(std::span<const Value> arguments);

}  // namespace quarn_interp
