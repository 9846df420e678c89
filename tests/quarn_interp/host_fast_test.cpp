// The direct forms of std.buffer and std.binary against the host functions they stand in for: for
// every case the direct form either gives exactly the host function's value (and makes the same
// change to the buffer), or declines and changes nothing, in which case the host function fails
// (its message is what the program sees) or an argument is not of the exact kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quarn_interp/concrete/host_bridge.hpp"
#include "quarn_interp/concrete/value.hpp"
#include "quarn_interp/host_fast.hpp"
#include "quarn_interp/host_library.hpp"

namespace {

using quarn_hir::executable::HostCapabilityId;
using quarn_interp::Buffer;
using quarn_interp::SharedBytes;
using quarn_interp::Value;
using quarn_interp::concrete::ConcreteValue;
using quarn_interp::host_fast::direct_form;
using quarn_interp::host_fast::Operation;
using enum HostCapabilityId::Value;
using Kind = ConcreteValue::Kind;

// The lowest 64-bit value has no positive counterpart, so an offset check that negated its input
// would go wrong on it. One get row uses it to show that it is refused with the same message as
// -1.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// An argument as the case table writes it; buffers start as a copy of their bytes, made afresh
// for each run so that the two runs of a case see the same starting bytes.
struct Arg {
    enum class Is { Int, Bytes, Buffer, Text } is;
    // Int arguments use this field; the other three kinds leave it at 0 and keep their contents in
    // bytes.
    std::int64_t number = 0;
    std::string bytes;
};
Arg I(std::int64_t value) { return {Arg::Is::Int, value, {}}; }
Arg B(std::string bytes) { return {Arg::Is::Bytes, 0, std::move(bytes)}; }
Arg Buf(std::string bytes) { return {Arg::Is::Buffer, 0, std::move(bytes)}; }
Arg T(std::string text) { return {Arg::Is::Text, 0, std::move(text)}; }

// Calling this twice for one Arg gives two separate buffers, so the test can compare what each
// call did to its own. The result of from_bytes is dereferenced directly, so a row must hold
// contents for which it succeeds.
ConcreteValue concrete(const Arg& arg) {
    switch (arg.is) {
        case Arg::Is::Int: return ConcreteValue::make_int(arg.number);
        case Arg::Is::Bytes: return ConcreteValue::make_bytes(SharedBytes(arg.bytes));
        case Arg::Is::Buffer: return ConcreteValue::make_buffer(*Buffer::from_bytes(arg.bytes));
        case Arg::Is::Text: return ConcreteValue::make_string(SharedBytes(arg.bytes));
    }
    return {};
}

// Rows come in three shapes. With direct true and an empty message, both calls must succeed and
// agree. With direct false and a message, the direct form declines and the host function fails
// with that text. With direct false and an empty message, only the declining is checked, because
// the host function may well succeed.
struct Case {
    HostCapabilityId id;
    std::vector<Arg> args;
    bool direct;          // whether the direct form answers
    const char* message;  // the host function's failure, or "" when it succeeds
};

// Several rows break two rules at once to fix the order of the checks. For a set on three bytes,
// offset -1 with value 300 reports the offset's sign, while offset 9 with value -1 reports the
// value, so the sign comes first, then the value, then the fit. Contents with a zero byte are
// built with an explicit length, since a plain literal would end at the first zero. The table is
// built once and returned by reference, which lets the test derive a row's index from its address.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // std.buffer
        {BufferNew, {I(0)}, true, ""},
        {BufferNew, {I(5)}, true, ""},
        {BufferNew, {I(-1)}, false, "buffer size must be non-negative"},
        {BufferNew, {I(std::int64_t{1} << 40)}, false, "buffer.new failed: cannot allocate 1099511627776 bytes"},
        {BufferNew, {T("5")}, false, "expected int argument 1, found str"},
        {BufferToBytes, {Buf("ab\x01")}, true, ""},
        {BufferToBytes, {Buf("")}, true, ""},
        {BufferToBytes, {B("ab")}, false, "expected buffer argument 1, found bytes"},
        {BufferLen, {Buf("abc")}, true, ""},
        {BufferGet, {Buf(std::string("\x00\xff", 2)), I(1)}, true, ""},
        {BufferGet, {Buf("ab"), I(2)}, false, "buffer get out of range: offset 2, but length is 2"},
        {BufferGet, {Buf(""), I(0)}, false, "buffer get out of range: offset 0, but length is 0"},
        {BufferGet, {Buf("ab"), I(-1)}, false, "offset must be non-negative"},
        {BufferGet, {Buf("ab"), I(kMin)}, false, "offset must be non-negative"},
        {BufferGet, {I(0), I(0)}, false, "expected buffer argument 1, found int"},
        {BufferGet, {Buf("ab"), B("x")}, false, "expected int argument 2, found bytes"},
        {BufferSet, {Buf("abc"), I(1), I(255)}, true, ""},
        {BufferSet, {Buf("abc"), I(0), I(0)}, true, ""},
        {BufferSet, {Buf("abc"), I(1), I(256)}, false, "buffer set value out of range: 256"},
        {BufferSet, {Buf("abc"), I(9), I(-1)}, false, "buffer set value out of range: -1"},
        {BufferSet, {Buf("abc"), I(-1), I(300)}, false, "offset must be non-negative"},
        {BufferSet, {Buf("abc"), I(3), I(1)}, false, "buffer set out of range: offset 3, but length is 3"},
        {BufferSet, {Buf("abc"), I(1), T("x")}, false, "expected int argument 3, found str"},
        // std.binary: reads
        {BinaryU8, {B("\xff"), I(0)}, true, ""},
        {BinaryI8, {B("\xff"), I(0)}, true, ""},
        {BinaryI16Be, {B("\xff\xfe"), I(0)}, true, ""},
        {BinaryU16Le, {B("\x01\x02\x03"), I(1)}, true, ""},
        {BinaryU16Be, {B("\x01\x02\x03"), I(1)}, true, ""},
        {BinaryI16Le, {B(std::string("\x00\x80", 2)), I(0)}, true, ""},
        {BinaryU32Le, {B(std::string("\x01\x00\x00\x80", 4)), I(0)}, true, ""},
        {BinaryU32Be, {B(std::string("\x80\x00\x00\x01", 4)), I(0)}, true, ""},
        {BinaryI32Le, {B(std::string("\xfe\xff\xff\xff", 4)), I(0)}, true, ""},
        {BinaryI32Be, {B(std::string("\x80\x00\x00\x00", 4)), I(0)}, true, ""},
        {BinaryU32Le, {B("abc"), I(0)}, false, "read out of range: need 4 bytes at offset 0, but length is 3"},
        {BinaryU16Be, {B("abc"), I(2)}, false, "read out of range: need 2 bytes at offset 2, but length is 3"},
        {BinaryU8, {B(""), I(0)}, false, "read out of range: need 1 bytes at offset 0, but length is 0"},
        {BinaryU8, {B("a"), I(-3)}, false, "offset must be non-negative"},
        {BinaryU16Le, {Buf("ab"), I(0)}, false, "expected bytes argument 1, found buffer"},
        // std.binary: packs
        {BinaryPackU16Be, {I(258)}, true, ""},
        {BinaryPackU16Le, {I(65535)}, true, ""},
        {BinaryPackU32Le, {I(0xFFFF'FFFF)}, true, ""},
        {BinaryPackU32Be, {I(0x0102'0304)}, true, ""},
        {BinaryPackU16Le, {I(65536)}, false, "std.binary.pack_u16_le failed: value 65536 out of u16 range"},
        {BinaryPackU16Be, {I(-1)}, false, "std.binary.pack_u16_be failed: value -1 out of u16 range"},
        {BinaryPackU32Be, {I(std::int64_t{1} << 32)}, false,
         "std.binary.pack_u32_be failed: value 4294967296 out of u32 range"},
        // std.binary: writes
        {BinaryWriteU32Le, {Buf("abcdef"), I(2), I(0x0403'0201)}, true, ""},
        {BinaryWriteU32Be, {Buf("abcd"), I(0), I(0x0102'0304)}, true, ""},
        {BinaryWriteU16Le, {Buf("abc"), I(1), I(0xBEEF)}, true, ""},
        {BinaryWriteU16Be, {Buf("abc"), I(1), I(0xBEEF)}, true, ""},
        {BinaryWriteU32Le, {Buf("abcdef"), I(3), I(1)}, false, "write out of range: need 4 bytes at offset 3, but length is 6"},
        {BinaryWriteU16Le, {Buf("a"), I(0), I(1)}, false, "write out of range: need 2 bytes at offset 0, but length is 1"},
        {BinaryWriteU16Be, {Buf("abc"), I(0), I(65536)}, false, "value 65536 out of u16 range"},
        {BinaryWriteU32Be, {Buf("abcd"), I(-1), I(1 << 20)}, false, "offset must be non-negative"},
        {BinaryWriteU32Le, {Buf("abcd"), I(9), I(-5)}, false, "value -5 out of u32 range"},
        // A capability without a direct form never answers directly.
        {BufferSlice, {Buf("abc"), I(0), I(1)}, false, ""},
    };
    return table;
}

// Puts the kind in front of the contents, so int 1 and bytes "1" differ, and two distinct buffers
// with equal bytes compare equal. Kinds without their own case all give the same text; the direct
// forms in the table yield unit, int, bytes or buffer.
std::string describe(const ConcreteValue& value) {
    switch (value.kind()) {
        case Kind::Unit: return "unit";
        case Kind::Int: return "int " + std::to_string(value.int_value());
        case Kind::Bytes: return "bytes " + value.bytes().str();
        case Kind::Buffer: return "buffer " + std::string(value.buffer().view());
        default: return "other";
    }
}

TEST(HostFast, DirectFormsGiveTheHostFunctionsValuesAndDeclineWhereTheyFail) {
    for (const Case& c : cases()) {
        // The row's position comes from pointer subtraction, so c must be a reference into the
        // table and not a copy.
        const std::string name = std::string(quarn_hir::executable::kHostCapabilities[HostCapabilityId(c.id).number()].name) + " case " +
                                 std::to_string(&c - cases().data());
        // The general call, on its own copy of the arguments.
        std::vector<ConcreteValue> general_args;
        for (const Arg& arg : c.args) general_args.push_back(concrete(arg));
        // The first number of the span is the line that a failure must carry back, which is
        // checked below as 3.
        auto general = quarn_interp::concrete::call_host_function(c.id, general_args, quarn_ast::Span{3, 7});
        // The direct call.
        std::vector<ConcreteValue> direct_args;
        for (const Arg& arg : c.args) direct_args.push_back(concrete(arg));
        const auto form = direct_form(c.id);
        // No row produces this number, so a form that wrote its result before declining would be
        // noticed.
        ConcreteValue direct = ConcreteValue::make_int(-12345);  // must stay when the form declines
        // The order matters: call_direct receives a bare pointer without a count, so the arity has
        // to be compared before it may read the arguments. For BufferSlice the operation is None
        // and the call is not made at all.
        const bool answered = form.operation != Operation::None && form.arity == direct_args.size() &&
                              quarn_interp::host_fast::call_direct(form, direct_args.data(), direct);
        EXPECT_EQ(answered, c.direct) << name;
        if (*c.message != '\0') {
            // A fatal check, because the error is read on the next line and exists only in a
            // failed result.
            ASSERT_FALSE(general.has_value()) << name;
            EXPECT_EQ(general.error().message, c.message) << name;
            EXPECT_EQ(general.error().line, 3u) << name;
        }
        if (answered) {
            // The message after the check is evaluated only when the check fails, which is when
            // there is an error to read.
            ASSERT_TRUE(general.has_value()) << name << ": " << general.error().message;
            EXPECT_EQ(describe(direct), describe(*general)) << name;
        } else {
            EXPECT_EQ(describe(direct), "int -12345") << name;
        }
        // Both calls leave a buffer argument with the same bytes (a failing call changes nothing).
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            if (c.args[i].is != Arg::Is::Buffer || !general_args[i].is(Kind::Buffer)) continue;
            // After an answer the two buffers are compared with each other, so the host function
            // supplies the expected bytes. Writing 0x04030201 little-endian at offset 2 of
            // "abcdef" must leave "ab" and then 1, 2, 3, 4 in both. After a refusal the direct
            // call's buffer is held against the row's starting bytes.
            if (answered) {
                EXPECT_EQ(direct_args[i].buffer().view(), general_args[i].buffer().view()) << name;
            } else {
                EXPECT_EQ(direct_args[i].buffer().view(), c.args[i].bytes) << name;
            }
        }
    }
}

TEST(HostFast, WritesChangeTheSharedBufferSeenByEveryHolder) {
    // The length is given because a view made from the bare literal would be empty, ending at the
    // first zero.
    const Buffer buffer = *Buffer::from_bytes(std::string_view("\0\0\0\0\0\0", 6));
    const Buffer other = buffer;  // a second holder
    const ConcreteValue args[] = {ConcreteValue::make_buffer(buffer), ConcreteValue::make_int(1),
                                  ConcreteValue::make_int(0x0A0B0C0D)};
    ConcreteValue result;
    // The arity is not compared here, so the array must hold the buffer, offset and value that
    // this form reads.
    ASSERT_TRUE(quarn_interp::host_fast::call_direct(direct_form(BinaryWriteU32Be), args, result));
    EXPECT_TRUE(result.is(Kind::Unit));
    // Big-endian order puts 0x0A at index 1 and 0x0D at index 4. The zeros at both ends show that
    // nothing outside the four bytes was touched.
    EXPECT_EQ(other.view(), std::string_view("\0\x0A\x0B\x0C\x0D\0", 6));
}

// Relies on how the capabilities are numbered: a new one placed between BufferNew and BufferSet,
// or anywhere after BinaryU8, is expected to have a direct form.
TEST(HostFast, OnlyTheFrequentBufferAndBinaryFunctionsHaveDirectForms) {
    for (std::size_t n = 0; n < HostCapabilityId::kCount; ++n) {
        const HostCapabilityId id(static_cast<HostCapabilityId::Value>(n));
        const auto form = direct_form(id);
        // The first range includes both ends, with BufferFromBytes taken out; the second runs from
        // BinaryU8 to the last number. BufferSlice must lie outside both, since the case table
        // expects it to have no direct form.
        const bool expected = (n >= HostCapabilityId(BufferNew).number() && n <= HostCapabilityId(BufferSet).number() &&
                               id != BufferFromBytes) ||
                              n >= HostCapabilityId(BinaryU8).number();
        EXPECT_EQ(form.operation != Operation::None, expected) << n;
    }
}

}  // namespace
