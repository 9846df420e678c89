// std.buffer and std.binary. Every check of a function runs before its buffer is touched, so a
// function that fails changes nothing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "quarn_interp/host_io.hpp"
#include "quarn_interp/host_library.hpp"

namespace quarn_interp {

namespace {

// Failures travel as the unexpected side of HostResult rather than as exceptions. The message is
// taken by value so that callers can move an error string straight through.
HostResult fail(std::string message) { return std::unexpected(std::move(message)); }

std::string cannot_allocate(std::string_view function, std::uint64_t size) {
    return host_io::join(function, " failed: cannot allocate ", size, " bytes");
}

// Shared by the offset-taking functions here, so a negative offset gives the same text whichever
// of them is called.
HostResult negative_offset() { return fail("offset must be non-negative"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// std.buffer

HostResult native_buffer_new(std::span<const Value> arguments) {
    auto size = expect_int(arguments, 0);
    if (!size) return fail(std::move(size.error()));
    // Has to come before the cast to unsigned: -1 would turn into 2^64 - 1 and be treated as a
    // huge allocation request.
    if (*size < 0) return fail("buffer size must be non-negative");
    auto buffer = Buffer::zeroed(static_cast<std::uint64_t>(*size));
    // An allocation that cannot be met comes back as an empty result from Buffer::zeroed and is
    // turned into an ordinary failure that names the requested size.
    if (!buffer) return fail(cannot_allocate("buffer.new", static_cast<std::uint64_t>(*size)));
    return Value::make_buffer(std::move(*buffer));
}

HostResult native_buffer_from_bytes(std::span<const Value> arguments) {
    auto bytes = expect_bytes(arguments, 0);
    if (!bytes) return fail(std::move(bytes.error()));
    auto buffer = Buffer::from_bytes(*bytes);
    if (!buffer) return fail(cannot_allocate("buffer.from_bytes", bytes->size()));
    return Value::make_buffer(std::move(*buffer));
}

HostResult native_buffer_to_bytes(std::span<const Value> arguments) {
    auto buffer = expect_buffer(arguments, 0);
    if (!buffer) return fail(std::move(buffer.error()));
    // The view refers to the buffer's own storage, so the string is built from it as a copy. Later
    // writes to the buffer therefore do not show up in the returned bytes.
    return Value::make_bytes(std::string(buffer->view()));
}

HostResult native_buffer_len(std::span<const Value> arguments) {
    auto buffer = expect_buffer(arguments, 0);
    if (!buffer) return fail(std::move(buffer.error()));
    return Value::make_int(static_cast<std::int64_t>(buffer->size()));
}

HostResult native_buffer_get(std::span<const Value> arguments) {
    auto buffer = expect_buffer(arguments, 0);
    if (!buffer) return fail(std::move(buffer.error()));
    auto offset = expect_int(arguments, 1);
    if (!offset) return fail(std::move(offset.error()));
    if (*offset < 0) return negative_offset();
    // Only the lower bound is checked above; the upper bound is left to get, which answers with
    // nothing past the end. With a length of 4, offsets 0 to 3 give a byte and 4 fails.
    const auto byte = buffer->get(static_cast<std::uint64_t>(*offset));
    if (!byte) return fail(host_io::join("buffer get out of range: offset ", *offset, ", but length is ", buffer->size()));
    return Value::make_int(*byte);
}

// All three arguments are converted before any range is looked at, so a wrong kind of value is
// reported ahead of a negative offset. After that come the value's range and then the offset's
// upper bound.
HostResult native_buffer_set(std::span<const Value> arguments) {
    auto buffer = expect_buffer(arguments, 0);
    if (!buffer) return fail(std::move(buffer.error()));
    auto offset = expect_int(arguments, 1);
    if (!offset) return fail(std::move(offset.error()));
    auto value = expect_int(arguments, 2);
    if (!value) return fail(std::move(value.error()));
    if (*offset < 0) return negative_offset();
    // One unsigned comparison covers both ends of the range. 255 passes, 256 is refused, and -1
    // becomes 2^64 - 1 and is refused too; the message still prints the signed value.
    if (static_cast<std::uint64_t>(*value) > 0xFF) return fail(host_io::join("buffer set value out of range: ", *value));
    // set checks the upper bound itself and answers false when the offset lies outside the buffer,
    // so no separate length test is needed here.
    if (!buffer->set(static_cast<std::uint64_t>(*offset), static_cast<std::uint8_t>(*value))) {
        return fail(host_io::join("buffer set out of range: offset ", *offset, ", but length is ", buffer->size()));
    }
    return Value();
}

HostResult native_buffer_slice(std::span<const Value> arguments) {
    auto buffer = expect_buffer(arguments, 0);
    if (!buffer) return fail(std::move(buffer.error()));
    auto offset = expect_int(arguments, 1);
    if (!offset) return fail(std::move(offset.error()));
    auto length = expect_int(arguments, 2);
    if (!length) return fail(std::move(length.error()));
    if (*offset < 0) return negative_offset();
    if (*length < 0) return fail("length must be non-negative");
    const auto start = static_cast<std::uint64_t>(*offset);
    const auto count = static_cast<std::uint64_t>(*length);
    const std::uint64_t size = buffer->size();
    // The first test keeps size - count from wrapping below zero in the second. With size 10 and
    // count 4, the last valid start is 6. A count of 0 is accepted up to start == size and gives
    // empty bytes.
    if (count > size || start > size - count) {
        return fail(host_io::join("buffer slice out of range: need ", count, " bytes at offset ", *offset, ", but length is ", size));
    }
    // substr throws std::out_of_range when start is past the end, which the test above has ruled
    // out. It also cannot shorten the result silently, because start + count is known to fit.
    return Value::make_bytes(std::string(buffer->view().substr(start, count)));
}

// Works in two stages that can each fail, reading the file and then building a buffer from its
// contents. Both failures go through failed_for with the path, so they are reported in the same
// form.
HostResult native_buffer_load(std::span<const Value> arguments) {
    auto path = expect_str(arguments, 0);
    if (!path) return fail(std::move(path.error()));
    auto bytes = host_io::read_whole_file(*path);
    if (!bytes) return fail(host_io::failed_for("buffer.load", *path, bytes.error()));
    auto buffer = Buffer::from_bytes(*bytes);
    if (!buffer) {
        return fail(host_io::failed_for("buffer.load", *path, host_io::join("cannot allocate ", bytes->size(), " bytes")));
    }
    return Value::make_buffer(std::move(*buffer));
}

// The path is argument 0 and the buffer argument 1, unlike the other functions here that take an
// existing buffer first.
HostResult native_buffer_save(std::span<const Value> arguments) {
    auto path = expect_str(arguments, 0);
    if (!path) return fail(std::move(path.error()));
    auto buffer = expect_buffer(arguments, 1);
    if (!buffer) return fail(std::move(buffer.error()));
    if (auto written = host_io::write_whole_file(*path, buffer->view()); !written) {
        return fail(host_io::failed_for("buffer.save", *path, written.error()));
    }
    return Value();
}

// Gives the offset of the first match, or -1 when there is none; a missing pattern is a normal
// result, not a failure. For example, "ca" in "abcabc" gives 2.
HostResult native_buffer_find(std::span<const Value> arguments) {
    auto buffer = expect_buffer(arguments, 0);
    if (!buffer) return fail(std::move(buffer.error()));
    auto pattern = expect_bytes(arguments, 1);
    if (!pattern) return fail(std::move(pattern.error()));
    // The standard searches report an empty pattern as found at the start, so without this test
    // the answer would be 0 for any buffer.
    if (pattern->empty()) return fail("buffer.find: pattern cannot be empty");
    const std::string_view haystack = buffer->view();
    // A pattern longer than the buffer cannot occur in it. Since the pattern has at least one byte
    // here, this also settles the empty buffer.
    if (pattern->size() > haystack.size()) return Value::make_int(-1);
    std::size_t found = std::string_view::npos;
    // With a single byte the Horspool skip can never exceed 1, so building its table would gain
    // nothing over a plain character search.
    if (pattern->size() == 1) {
        found = haystack.find((*pattern)[0]);
    } else {
        // Horspool skips ahead by up to the pattern's length, so a long pattern costs about
        // n / m comparisons instead of n * m in the bad cases of a plain scan.
        const auto it = std::search(haystack.begin(), haystack.end(),
                                    std::boyer_moore_horspool_searcher(pattern->begin(), pattern->end()));
        // The end iterator means no match and leaves found at npos; otherwise the distance from
        // the start is the offset.
        if (it != haystack.end()) found = static_cast<std::size_t>(it - haystack.begin());
    }
    return Value::make_int(found == std::string_view::npos ? -1 : static_cast<std::int64_t>(found));
}

HostResult native_buffer_replace(std::span<const Value> arguments) {
    auto buffer = expect_buffer(arguments, 0);
    if (!buffer) return fail(std::move(buffer.error()));
    auto offset = expect_int(arguments, 1);
    if (!offset) return fail(std::move(offset.error()));
    auto data = expect_bytes(arguments, 2);
    if (!data) return fail(std::move(data.error()));
    if (*offset < 0) return negative_offset();
    // Reinterprets the same memory as unsigned bytes without copying, so data has to stay alive
    // until replace has finished.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
    // replace does its own bounds check and answers false when the bytes do not fit at that offset
    // within the current length.
    if (!buffer->replace(static_cast<std::uint64_t>(*offset), bytes)) {
        return fail(host_io::join("buffer.replace out of range: need ", data->size(), " bytes at offset ", *offset, ", but length is ", buffer->size()));
    }
    return Value();
}

// ---------------------------------------------------------------------------------------------
// std.binary

namespace {

// One row describes one std.binary function, so a single body can serve a whole group. The width
// is in bytes, and for a width of 1 the byte order makes no difference.
struct BinaryMember {
    std::string_view name;
    std::uint8_t width;
    bool is_signed;
    bool big_endian;
};

// The names must match the literals passed by the wrappers at the end of the file exactly; a
// mismatch compiles and shows up only as an exception when the function is called.
constexpr std::array<BinaryMember, 10> kReadMembers = {{
    {"u8", 1, false, false},
    {"i8", 1, true, false},
    {"u16_le", 2, false, false},
    {"u16_be", 2, false, true},
    {"i16_le", 2, true, false},
    {"i16_be", 2, true, true},
    {"u32_le", 4, false, false},
    {"u32_be", 4, false, true},
    {"i32_le", 4, true, false},
    {"i32_be", 4, true, true},
}};

// This table and the next hold only widths 2 and 4, which max_value and range_name rely on. Their
// signedness flag is not read when packing or writing.
constexpr std::array<BinaryMember, 4> kPackMembers = {{
    {"pack_u16_le", 2, false, false},
    {"pack_u16_be", 2, false, true},
    {"pack_u32_le", 4, false, false},
    {"pack_u32_be", 4, false, true},
}};

constexpr std::array<BinaryMember, 4> kWriteMembers = {{
    {"write_u16_le", 2, false, false},
    {"write_u16_be", 2, false, true},
    {"write_u32_le", 4, false, false},
    {"write_u32_be", 4, false, true},
}};

// A linear scan is enough for at most ten rows. The returned reference points into a table with
// static storage, so callers may keep it for the whole call.
template <std::size_t N>
const BinaryMember& member_named(const std::array<BinaryMember, N>& members, std::string_view name) {
    for (const BinaryMember& member : members) {
        if (member.name == name) return member;
    }
    // The wrappers pass fixed names, not script input, so a miss is a programming error and is
    // thrown instead of returned as a HostResult failure.
    throw std::logic_error(host_io::join("`", name, "` is not a member of this std.binary group"));
}

// The member's bytes of `value` in its byte order (value already known to fit).
void store(const BinaryMember& member, std::uint64_t value, std::uint8_t* out) {
    for (std::uint8_t i = 0; i < member.width; ++i) {
        // Little-endian puts the lowest byte first, big-endian the highest. For 0x1234 in 2 bytes,
        // the shifts 0, 8 give 34 12 and the shifts 8, 0 give 12 34.
        const std::uint8_t shift = static_cast<std::uint8_t>(8 * (member.big_endian ? member.width - 1 - i : i));
        out[i] = static_cast<std::uint8_t>(value >> shift);
    }
}

// Any width other than 2 is treated as 4, so a row of another width in the pack or write table
// needs a new case here and in range_name.
std::uint64_t max_value(const BinaryMember& member) { return member.width == 2 ? 0xFFFF : 0xFFFF'FFFF; }
std::string_view range_name(const BinaryMember& member) { return member.width == 2 ? "u16" : "u32"; }

}  // namespace

HostResult native_binary_read(std::string_view function, std::span<const Value> arguments) {
    const BinaryMember& member = member_named(kReadMembers, function);
    auto data = expect_bytes(arguments, 0);
    if (!data) return fail(std::move(data.error()));
    auto offset = expect_int(arguments, 1);
    if (!offset) return fail(std::move(offset.error()));
    if (*offset < 0) return negative_offset();
    const auto start = static_cast<std::uint64_t>(*offset);
    // The loop below indexes the data without checks of its own, so the whole width must be known
    // to fit from start onwards.
    if (auto fits = require_len(data->size(), start, member.width); !fits) return fail(std::move(fits.error()));
    std::uint64_t raw = 0;
    for (std::uint8_t i = 0; i < member.width; ++i) {
        // char may be signed, so bytes from 0x80 up are brought to 0 to 255 before they are
        // widened.
        const auto byte = static_cast<std::uint8_t>((*data)[start + i]);
        const std::uint8_t shift = static_cast<std::uint8_t>(8 * (member.big_endian ? member.width - 1 - i : i));
        // Widening comes before the shift: a byte such as 0x80 shifted by 24 as a plain int would
        // be negative and fill the upper half of raw with ones.
        raw |= std::uint64_t{byte} << shift;
    }
    std::int64_t result = static_cast<std::int64_t>(raw);
    if (member.is_signed) {
        const unsigned bits = 8u * member.width;
        const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
        // Extends the sign without a branch. For i8, raw 0xFF gives 255 ^ 128 = 127, then 127 -
        // 128 = -1, while 0x7F gives 255 - 128 = 127. The unsigned subtraction wraps by design.
        result = static_cast<std::int64_t>((raw ^ sign) - sign);
    }
    return Value::make_int(result);
}

HostResult native_binary_pack(std::string_view function, std::span<const Value> arguments) {
    const BinaryMember& member = member_named(kPackMembers, function);
    auto value = expect_int(arguments, 0);
    if (!value) return fail(std::move(value.error()));
    // Negative values become huge when cast, so they fail the same test as values that are too
    // large. For pack_u16_le, 65535 passes, while 65536 and -1 are refused.
    if (static_cast<std::uint64_t>(*value) > max_value(member)) {
        return fail(host_io::join("std.binary.", member.name, " failed: value ", *value, " out of ", range_name(member), " range"));
    }
    // Sized to exactly the member's width, because store writes that many bytes and checks no
    // bounds.
    std::string bytes(member.width, '\0');
    store(member, static_cast<std::uint64_t>(*value), reinterpret_cast<std::uint8_t*>(bytes.data()));
    return Value::make_bytes(std::move(bytes));
}

// When both the value and the position are out of range, the value is the one reported, since its
// check comes first.
HostResult native_binary_write(std::string_view function, std::span<const Value> arguments) {
    const BinaryMember& member = member_named(kWriteMembers, function);
    auto buffer = expect_buffer(arguments, 0);
    if (!buffer) return fail(std::move(buffer.error()));
    auto offset = expect_int(arguments, 1);
    if (!offset) return fail(std::move(offset.error()));
    auto value = expect_int(arguments, 2);
    if (!value) return fail(std::move(value.error()));
    if (*offset < 0) return negative_offset();
    if (static_cast<std::uint64_t>(*value) > max_value(member)) {
        return fail(host_io::join("value ", *value, " out of ", range_name(member), " range"));
    }
    const auto start = static_cast<std::uint64_t>(*offset);
    const std::uint64_t size = buffer->size();
    // Without the first test, a 4-byte write into 3 bytes would make size - width wrap to a huge
    // number and let nearly any start through. With size 10 and width 4, the last valid start is
    // 6.
    if (member.width > size || start > size - member.width) {
        return fail(host_io::join("write out of range: need ", member.width, " bytes at offset ", *offset, ", but length is ", size));
    }
    // The first change to the buffer, made straight into its storage with no further bounds check,
    // so it must stay after all the tests above.
    store(member, static_cast<std::uint64_t>(*value), buffer->bytes().data() + start);
    return Value();
}

// These wrappers give each member the same arguments-only signature as the std.buffer functions,
// while the name literal selects the table row.
HostResult native_binary_u8(std::span<const Value> arguments) { return native_binary_read("u8", arguments); }
HostResult native_binary_i8(std::span<const Value> arguments) { return native_binary_read("i8", arguments); }
HostResult native_binary_u16_le(std::span<const Value> arguments) { return native_binary_read("u16_le", arguments); }
HostResult native_binary_u16_be(std::span<const Value> arguments) { return native_binary_read("u16_be", arguments); }
HostResult native_binary_i16_le(std::span<const Value> arguments) { return native_binary_read("i16_le", arguments); }
HostResult native_binary_i16_be(std::span<const Value> arguments) { return native_binary_read("i16_be", arguments); }
HostResult native_binary_u32_le(std::span<const Value> arguments) { return native_binary_read("u32_le", arguments); }
HostResult native_binary_u32_be(std::span<const Value> arguments) { return native_binary_read("u32_be", arguments); }
HostResult native_binary_i32_le(std::span<const Value> arguments) { return native_binary_read("i32_le", arguments); }
HostResult native_binary_i32_be(std::span<const Value> arguments) { return native_binary_read("i32_be", arguments); }
// The pack wrappers must use names from kPackMembers, since native_binary_pack searches no other
// table.
HostResult native_binary_pack_u16_le(std::span<const Value> arguments) {
    return native_binary_pack("pack_u16_le", arguments);
}
HostResult native_binary_pack_u16_be(std::span<const Value> arguments) {
    return native_binary_pack("pack_u16_be", arguments);
}
HostResult native_binary_pack_u32_le(std::span<const Value> arguments) {
    return native_binary_pack("pack_u32_le", arguments);
}
HostResult native_binary_pack_u32_be(std::span<const Value> arguments) {
    return native_binary_pack("pack_u32_be", arguments);
}
// Likewise, the write wrappers depend on kWriteMembers; a new member needs both a row there and a
// wrapper here.
HostResult native_binary_write_u16_le(std::span<const Value> arguments) {
    return native_binary_write("write_u16_le", arguments);
}
HostResult native_binary_write_u16_be(std::span<const Value> arguments) {
    return native_binary_write("write_u16_be", arguments);
}
HostResult native_binary_write_u32_le(std::span<const Value> arguments) {
    return native_binary_write("write_u32_le", arguments);
}
HostResult native_binary_write_u32_be(std::span<const Value> arguments) {
    return native_binary_write("write_u32_be", arguments);
}

}  // namespace quarn_interp
