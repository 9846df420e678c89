// Direct forms of the frequent std.buffer and std.binary functions, for executors that can read
// their own argument values without building host values first.
//
// A direct form only ever does what the host function would do with the same arguments, and only
// when that call would succeed: it answers "no" for every argument the host function would
// refuse (a wrong kind, a negative offset, a value or an offset out of range, a size it cannot
// allocate), and the executor then makes the general call, which reports the failure with its
// usual message. Errors therefore have one source, the host functions themselves.
//
// `direct_form` tells which capabilities have a direct form and how many arguments it takes;
// an executor uses the direct form only for a call with exactly that many arguments, all of
// the exact kinds (int, bytes, buffer), so that the general conversion of the arguments could
// not have failed either.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "quarn_hir/host_capability.hpp"
#include "quarn_interp/buffer.hpp"
#include "quarn_interp/shared_bytes.hpp"

namespace quarn_interp::host_fast {

// What a direct form computes.
enum class Operation : std::uint8_t {
    None,         // no direct form: always the general call
    BufferNew,    // (int) -> buffer
    BufferToBytes,  // (buffer) -> bytes
    BufferLen,    // (buffer) -> int
    BufferGet,    // (buffer, int) -> int
    BufferSet,    // (buffer, int, int) -> nothing
    Read,         // (bytes, int) -> int
    Pack,         // (int) -> bytes
    Write,        // (buffer, int, int) -> nothing
};

// The direct form of one capability: its operation, its argument count, and for the std.binary
// members the width in bytes, the signedness and the byte order.
struct DirectForm {
    Operation operation = Operation::None;
    std::uint8_t arity = 0;
    std::uint8_t width = 0;
    bool is_signed = false;
    bool big_endian = false;
};

constexpr DirectForm direct_form_of(quarn_hir::executable::HostCapabilityId id) noexcept {
    using enum quarn_hir::executable::HostCapabilityId::Value;
    switch (id.value) {
        case BufferNew: return {Operation::BufferNew, 1};
        case BufferToBytes: return {Operation::BufferToBytes, 1};
        case BufferLen: return {Operation::BufferLen, 1};
        case BufferGet: return {Operation::BufferGet, 2};
        case BufferSet: return {Operation::BufferSet, 3};
        case BinaryU8: return {Operation::Read, 2, 1, false, false};
        case BinaryI8: return {Operation::Read, 2, 1, true, false};
        case BinaryU16Le: return {Operation::Read, 2, 2, false, false};
        case BinaryU16Be: return {Operation::Read, 2, 2, false, true};
        case BinaryI16Le: return {Operation::Read, 2, 2, true, false};
        case BinaryI16Be: return {Operation::Read, 2, 2, true, true};
        case BinaryU32Le: return {Operation::Read, 2, 4, false, false};
        case BinaryU32Be: return {Operation::Read, 2, 4, false, true};
        case BinaryI32Le: return {Operation::Read, 2, 4, true, false};
        case BinaryI32Be: return {Operation::Read, 2, 4, true, true};
        case BinaryPackU16Le: return {Operation::Pack, 1, 2, false, false};
        case BinaryPackU16Be: return {Operation::Pack, 1, 2, false, true};
        case BinaryPackU32Le: return {Operation::Pack, 1, 4, false, false};
        case BinaryPackU32Be: return {Operation::Pack, 1, 4, false, true};
        case BinaryWriteU16Le: return {Operation::Write, 3, 2, false, false};
        case BinaryWriteU16Be: return {Operation::Write, 3, 2, false, true};
        case BinaryWriteU32Le: return {Operation::Write, 3, 4, false, false};
        case BinaryWriteU32Be: return {Operation::Write, 3, 4, false, true};
        default: return {};
    }
}

// The same, as a table indexed by the capability number.
inline constexpr auto kDirectForms = [] {
    std::array<DirectForm, quarn_hir::executable::HostCapabilityId::kCount> forms{};
    for (std::size_t id = 0; id < forms.size(); ++id) {
        forms[id] = direct_form_of(
            quarn_hir::executable::HostCapabilityId(static_cast<quarn_hir::executable::HostCapabilityId::Value>(id)));
    }
    return forms;
}();

[[gnu::always_inline]] inline const DirectForm& direct_form(quarn_hir::executable::HostCapabilityId id) noexcept {
    return kDirectForms[id.number()];
}

// ---- The operations. Each gives nothing (and changes nothing) where the host function fails.

// `new`: `size` zero bytes.
inline std::optional<Buffer> buffer_new(std::int64_t size) {
    if (size < 0) return std::nullopt;
    auto buffer = Buffer::zeroed(static_cast<std::uint64_t>(size));
    if (!buffer) return std::nullopt;
    return std::move(*buffer);
}

// `to_bytes`: a copy of the buffer's bytes.
inline SharedBytes buffer_to_bytes(const Buffer& buffer) { return SharedBytes(buffer.view()); }

// `get`: the byte at `offset`.
[[gnu::always_inline]] inline std::optional<std::int64_t> buffer_get(const Buffer& buffer, std::int64_t offset) noexcept {
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= buffer.size()) return std::nullopt;
    return buffer.bytes()[static_cast<std::size_t>(offset)];
}

// `set`: stores the byte; false where the host function fails.
[[gnu::always_inline]] inline bool buffer_set(const Buffer& buffer, std::int64_t offset, std::int64_t value) noexcept {
    if (offset < 0 || static_cast<std::uint64_t>(value) > 0xFF) return false;
    return buffer.set(static_cast<std::uint64_t>(offset), static_cast<std::uint8_t>(value));
}

// The read group: the member's integer at `offset` of `data`.
[[gnu::always_inline]] inline std::optional<std::int64_t> read(const DirectForm& form, std::string_view data,
                                                               std::int64_t offset) noexcept {
    if (offset < 0) return std::nullopt;
    const auto start = static_cast<std::uint64_t>(offset);
    if (start > data.size() || form.width > data.size() - start) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data()) + start;
    std::uint64_t raw = 0;
    for (std::uint8_t i = 0; i < form.width; ++i) {
        const unsigned shift = 8u * (form.big_endian ? form.width - 1u - i : i);
        raw |= std::uint64_t{bytes[i]} << shift;
    }
    if (!form.is_signed) return static_cast<std::int64_t>(raw);
    const std::uint64_t sign = std::uint64_t{1} << (8u * form.width - 1u);
    return static_cast<std::int64_t>((raw ^ sign) - sign);
}

// The largest value the member stores.
constexpr std::uint64_t max_value(const DirectForm& form) noexcept { return form.width == 2 ? 0xFFFF : 0xFFFF'FFFF; }

// The member's bytes of `value` (known to fit) in its byte order.
[[gnu::always_inline]] inline void store(const DirectForm& form, std::uint64_t value, std::uint8_t* out) noexcept {
    for (std::uint8_t i = 0; i < form.width; ++i) {
        const unsigned shift = 8u * (form.big_endian ? form.width - 1u - i : i);
        out[i] = static_cast<std::uint8_t>(value >> shift);
    }
}

// The pack group: the member's bytes of `value`.
inline std::optional<SharedBytes> pack(const DirectForm& form, std::int64_t value) {
    if (static_cast<std::uint64_t>(value) > max_value(form)) return std::nullopt;
    std::uint8_t bytes[4] = {};
    store(form, static_cast<std::uint64_t>(value), bytes);
    return SharedBytes(std::string_view(reinterpret_cast<const char*>(bytes), form.width));
}

// The write group: stores `value` at `offset` of the buffer; false where the host function fails.
[[gnu::always_inline]] inline bool write(const DirectForm& form, const Buffer& buffer, std::int64_t offset,
                                         std::int64_t value) noexcept {
    if (offset < 0 || static_cast<std::uint64_t>(value) > max_value(form)) return false;
    const auto start = static_cast<std::uint64_t>(offset);
    const std::uint64_t size = buffer.size();
    if (form.width > size || start > size - form.width) return false;
    store(form, static_cast<std::uint64_t>(value), buffer.bytes().data() + start);
    return true;
}

// The direct call of `form` on `form.arity` argument values of an executor's value type V (the
// VM's and the tree interpreter's values share these names); `args[i]` is argument i. True with
// `result` set when the arguments have the exact kinds and the call succeeds; false, with
// nothing changed, otherwise.
template <class V, class Args>
[[gnu::always_inline]] inline bool call_direct(const DirectForm& form, const Args& args, V& result) {
    using K = typename V::Kind;
    switch (form.operation) {
        case Operation::None: return false;
        case Operation::BufferNew: {
            if (!args[0].is(K::Int)) return false;
            auto buffer = buffer_new(args[0].int_value());
            if (!buffer) return false;
            result = V::make_buffer(std::move(*buffer));
            return true;
        }
        case Operation::BufferToBytes:
            if (!args[0].is(K::Buffer)) return false;
            result = V::make_bytes(buffer_to_bytes(args[0].buffer()));
            return true;
        case Operation::BufferLen:
            if (!args[0].is(K::Buffer)) return false;
            result = V::make_int(static_cast<std::int64_t>(args[0].buffer().size()));
            return true;
        case Operation::BufferGet: {
            if (!args[0].is(K::Buffer) || !args[1].is(K::Int)) return false;
            const auto byte = buffer_get(args[0].buffer(), args[1].int_value());
            if (!byte) return false;
            result = V::make_int(*byte);
            return true;
        }
        case Operation::BufferSet:
            if (!args[0].is(K::Buffer) || !args[1].is(K::Int) || !args[2].is(K::Int)) return false;
            if (!buffer_set(args[0].buffer(), args[1].int_value(), args[2].int_value())) return false;
            result = V();
            return true;
        case Operation::Read: {
            if (!args[0].is(K::Bytes) || !args[1].is(K::Int)) return false;
            const auto value = read(form, args[0].bytes().view(), args[1].int_value());
            if (!value) return false;
            result = V::make_int(*value);
            return true;
        }
        case Operation::Pack: {
            if (!args[0].is(K::Int)) return false;
            auto bytes = pack(form, args[0].int_value());
            if (!bytes) return false;
            result = V::make_bytes(std::move(*bytes));
            return true;
        }
        case Operation::Write:
            if (!args[0].is(K::Buffer) || !args[1].is(K::Int) || !args[2].is(K::Int)) return false;
            if (!write(form, args[0].buffer(), args[1].int_value(), args[2].int_value())) return false;
            result = V();
            return true;
    }
    return false;
}

}  // namespace quarn_interp::host_fast
