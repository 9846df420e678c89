// The host library through its one dispatch: argument checks, numbers, hexadecimal text,
// SHA-256, buffers and binary packing as a table of (capability, arguments, expected value or
// message), then files and child processes with real fixtures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "quarn_interp/host_library.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_hir::executable::HostCapabilityId;
using quarn_interp::Buffer;
using quarn_interp::execute_resolved_host_capability;
using quarn_interp::HostResult;
using quarn_interp::Value;
using enum HostCapabilityId::Value;

// The two extremes serve the rows where plain arithmetic would overflow, such as the absolute
// value of the minimum or an offset added to a length.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

Value I(std::int64_t value) { return Value::make_int(value); }
Value S(std::string text) { return Value::make_str(std::move(text)); }
Value B(std::string bytes) { return Value::make_bytes(std::move(bytes)); }
Value L(std::vector<Value> items) { return Value::make_list(std::move(items)); }
// Each call creates a separate buffer, so a row that writes changes no other row's data. Copies of
// the returned Value, in contrast, share its bytes.
Value Buf(std::string bytes) { return Value::make_buffer(*Buffer::from_bytes(bytes)); }
// The expected result of capabilities that return nothing, such as set, replace and the file
// writes.
const Value kVoid{};

HostResult ok(Value value) { return value; }
// Wrapping the text in std::unexpected keeps a failure apart from a successful string result with
// the same words.
HostResult err(std::string message) { return std::unexpected(std::move(message)); }

// Used for failure output; whether a row passes is decided by matches. Bytes are listed as decimal
// numbers so that unprintable ones can be read: "\xff\x0a" becomes "bytes 255 10".
std::string describe(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Int: return "int " + std::to_string(value.get_if<Value::Int>()->value);
        case Value::Kind::Str: return "str \"" + value.get_if<Value::Str>()->text + "\"";
        case Value::Kind::Bytes: {
            std::string out = "bytes";
            // The unsigned type matters: where plain char is signed, 0xff would be listed as -1.
            for (unsigned char c : value.get_if<Value::Bytes>()->bytes) out += " " + std::to_string(c);
            return out;
        }
        case Value::Kind::Buffer: return "buffer " + std::string(value.get_if<Value::Buffer>()->buffer.view());
        default: return std::string(value.type_name());
    }
}

std::string describe(const HostResult& result) {
    return result ? describe(*result) : "error \"" + result.error() + "\"";
}

// The expected field holds either a value or a message, so successes and failures share one table.
// The label is what identifies a row in the output.
struct Row {
    const char* label;
    HostCapabilityId id;
    std::vector<Value> args;
    HostResult expected;
};

// Rows whose expected value is a buffer compare by contents (the result is a new buffer).
bool matches(const HostResult& got, const HostResult& want) {
    // Comparing the outcomes first means that below this line both sides hold a value or both hold
    // an error, which the dereferences depend on.
    if (got.has_value() != want.has_value()) return false;
    // Two failures match only when their messages are equal in full, so the wording is part of
    // what the table fixes.
    if (!got) return got.error() == want.error();
    if (got->is(Value::Kind::Buffer) && want->is(Value::Kind::Buffer)) {
        return got->get_if<Value::Buffer>()->buffer.view() == want->get_if<Value::Buffer>()->buffer.view();
    }
    return *got == *want;
}

// Besides results, the rows fix which complaint wins when several apply. Arguments are checked
// from left to right, so two wrong kinds report argument 2 before argument 3. For set and the
// binary writes, a negative offset comes before a bad value, and a bad value before an offset past
// the end: on a one-byte buffer, offset 9 with value 256 reports 256. For slice, the offset's sign
// comes before the length's.
TEST(HostLibrary, DispatchTable) {
    // Raw digest bytes, not hexadecimal text. None of them is zero, so building the string from a
    // plain literal keeps them all.
    const std::string digest_of_nothing =
        "\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55";
    // Some expected values need working out. The absolute value of the minimum is itself, since
    // 2^63 does not fit in 64 signed bits. The bytes 01 00 00 80 read little-endian give
    // 0x80000001, which is 2147483649 unsigned and, less 2^32, -2147483647 signed. A slice at
    // offset 2 with the largest length must fail by its range message, so the sum of the two may
    // not wrap. In hex_decode an odd length is reported before any bad character, and "é" is
    // reported by its first UTF-8 byte, 0xC3, shown as 'Ã'.
    const std::vector<Row> rows = {
        // Executor-only capabilities.
        {"print", Print, {S("x")}, err("capability requires executor context")},
        {"env args", EnvArgs, {}, err("capability requires executor context")},

        // Argument checks.
        {"abs without arguments", MathAbs, {}, err("missing argument 1")},
        {"min with one argument", MathMin, {I(1)}, err("missing argument 2")},
        {"read_text of a list", FsReadText, {L({})}, err("expected str argument 1, found list")},
        {"extra arguments ignored", MathAbs, {I(-4), S("extra"), L({})}, ok(I(4))},
        {"exists with two texts", FsExists, {S("a"), S("b")}, err("exists expects 1 argument")},
        {"exists with nothing", FsExists, {}, err("exists expects 1 argument")},
        {"exists of an int", FsExists, {I(5)}, err("exists expects a string path")},
        {"hex_encode of text", EncodingHexEncode, {S("ab")}, err("expected bytes argument 1, found str")},
        {"get of bytes", BufferGet, {B("a"), I(0)}, err("expected buffer argument 1, found bytes")},
        {"first bad argument reported", BufferSet, {Buf("a"), S("x"), S("y")}, err("expected int argument 2, found str")},

        // Numbers.
        {"abs of i64 min", MathAbs, {I(kMin)}, ok(I(kMin))},
        {"abs of i64 max", MathAbs, {I(-kMax)}, ok(I(kMax))},
        {"abs of zero", MathAbs, {I(0)}, ok(I(0))},
        {"min", MathMin, {I(3), I(-9)}, ok(I(-9))},
        {"min of equal", MathMin, {I(7), I(7)}, ok(I(7))},
        {"max", MathMax, {I(kMin), I(kMax)}, ok(I(kMax))},

        // Hexadecimal text and SHA-256.
        {"hex_encode", EncodingHexEncode, {B(std::string("\x00\xab", 2))}, ok(S("00ab"))},
        {"hex_encode empty", EncodingHexEncode, {B("")}, ok(S(""))},
        {"hex_decode upper", EncodingHexDecode, {S("00AB")}, ok(B(std::string("\x00\xab", 2)))},
        {"hex_decode mixed", EncodingHexDecode, {S("fF0a")}, ok(B("\xff\x0a"))},
        {"hex_decode empty", EncodingHexDecode, {S("")}, ok(B(""))},
        {"hex_decode odd", EncodingHexDecode, {S("abc")}, err("hex_decode failed: Odd number of digits")},
        {"hex_decode odd before bad", EncodingHexDecode, {S("zzz")}, err("hex_decode failed: Odd number of digits")},
        {"hex_decode zz", EncodingHexDecode, {S("zz")}, err("hex_decode failed: Invalid character 'z' at position 0")},
        {"hex_decode line feed", EncodingHexDecode, {S("0\n")}, err("hex_decode failed: Invalid character '\\n' at position 1")},
        {"hex_decode later pair", EncodingHexDecode, {S("00a g")}, err("hex_decode failed: Odd number of digits")},
        {"hex_decode space", EncodingHexDecode, {S("00 g")}, err("hex_decode failed: Invalid character ' ' at position 2")},
        {"hex_decode e acute", EncodingHexDecode, {S("é")}, err("hex_decode failed: Invalid character 'Ã' at position 0")},
        {"hex_decode quote", EncodingHexDecode, {S("'0")}, err("hex_decode failed: Invalid character '\\'' at position 0")},
        {"hex_decode tab", EncodingHexDecode, {S("a\t")}, err("hex_decode failed: Invalid character '\\t' at position 1")},
        {"sha256 of nothing", HashSha256, {B("")}, ok(B(digest_of_nothing))},

        // Buffers.
        {"new", BufferNew, {I(3)}, ok(Buf(std::string(3, '\0')))},
        {"new negative", BufferNew, {I(-1)}, err("buffer size must be non-negative")},
        {"new 2^62", BufferNew, {I(std::int64_t{1} << 62)}, err("buffer.new failed: cannot allocate 4611686018427387904 bytes")},
        {"new just over 1 GiB", BufferNew, {I((std::int64_t{1} << 30) + 1)}, err("buffer.new failed: cannot allocate 1073741825 bytes")},
        {"from_bytes", BufferFromBytes, {B("ab")}, ok(Buf("ab"))},
        {"to_bytes", BufferToBytes, {Buf("a\0b")}, ok(B("a\0b"))},
        {"len", BufferLen, {Buf("abcd")}, ok(I(4))},
        {"get", BufferGet, {Buf("\xff"), I(0)}, ok(I(255))},
        {"get empty", BufferGet, {Buf(""), I(0)}, err("buffer get out of range: offset 0, but length is 0")},
        {"get negative", BufferGet, {Buf("a"), I(-1)}, err("offset must be non-negative")},
        {"set value 256", BufferSet, {Buf("a"), I(0), I(256)}, err("buffer set value out of range: 256")},
        {"set value -1", BufferSet, {Buf("a"), I(0), I(-1)}, err("buffer set value out of range: -1")},
        {"set value before offset range", BufferSet, {Buf("a"), I(9), I(256)}, err("buffer set value out of range: 256")},
        {"set negative offset first", BufferSet, {Buf("a"), I(-1), I(256)}, err("offset must be non-negative")},
        {"set past end", BufferSet, {Buf("a"), I(1), I(0)}, err("buffer set out of range: offset 1, but length is 1")},
        {"set", BufferSet, {Buf("a"), I(0), I(255)}, ok(kVoid)},
        {"slice", BufferSlice, {Buf("abcd"), I(1), I(2)}, ok(B("bc"))},
        {"slice empty at end", BufferSlice, {Buf("abcd"), I(4), I(0)}, ok(B(""))},
        {"slice huge length", BufferSlice, {Buf("abcd"), I(2), I(kMax)},
         err("buffer slice out of range: need 9223372036854775807 bytes at offset 2, but length is 4")},
        {"slice huge offset", BufferSlice, {Buf("abcd"), I(kMax), I(1)},
         err("buffer slice out of range: need 1 bytes at offset 9223372036854775807, but length is 4")},
        {"slice negative offset", BufferSlice, {Buf("abcd"), I(-1), I(-1)}, err("offset must be non-negative")},
        {"slice negative length", BufferSlice, {Buf("abcd"), I(0), I(-1)}, err("length must be non-negative")},
        {"find lower of two", BufferFind, {Buf("xabyab"), B("ab")}, ok(I(1))},
        {"find one byte", BufferFind, {Buf("xabyab"), B("y")}, ok(I(3))},
        {"find at end", BufferFind, {Buf("aaab"), B("aab")}, ok(I(1))},
        {"find none", BufferFind, {Buf("abc"), B("abd")}, ok(I(-1))},
        {"find longer pattern", BufferFind, {Buf("ab"), B("abc")}, ok(I(-1))},
        {"find empty pattern", BufferFind, {Buf("ab"), B("")}, err("buffer.find: pattern cannot be empty")},
        {"replace past end", BufferReplace, {Buf("abcd"), I(3), B("xy")},
         err("buffer.replace out of range: need 2 bytes at offset 3, but length is 4")},
        {"replace negative", BufferReplace, {Buf("abcd"), I(-3), B("xy")}, err("offset must be non-negative")},
        {"replace to end", BufferReplace, {Buf("abcd"), I(2), B("xy")}, ok(kVoid)},

        // Binary reads.
        {"u8", BinaryU8, {B("\xff"), I(0)}, ok(I(255))},
        {"i8", BinaryI8, {B("\xff"), I(0)}, ok(I(-1))},
        {"i8 positive", BinaryI8, {B("\x7f"), I(0)}, ok(I(127))},
        {"u16_le", BinaryU16Le, {B("\x01\x02"), I(0)}, ok(I(0x0201))},
        {"u16_be", BinaryU16Be, {B("\x01\x02"), I(0)}, ok(I(0x0102))},
        {"i16_be", BinaryI16Be, {B("\xff\xfe"), I(0)}, ok(I(-2))},
        {"i16_le", BinaryI16Le, {B(std::string("\x00\x80", 2)), I(0)}, ok(I(-32768))},
        {"u32_le", BinaryU32Le, {B(std::string("\x01\x00\x00\x80", 4)), I(0)}, ok(I(2147483649))},
        {"i32_le", BinaryI32Le, {B(std::string("\x01\x00\x00\x80", 4)), I(0)}, ok(I(-2147483647))},
        {"u32_be", BinaryU32Be, {B("\xff\xff\xff\xff"), I(0)}, ok(I(4294967295))},
        {"i32_be", BinaryI32Be, {B("\xff\xff\xff\xfe"), I(0)}, ok(I(-2))},
        {"u16_le at offset", BinaryU16Le, {B("xx\x34\x12"), I(2)}, ok(I(0x1234))},
        {"u16_le past end", BinaryU16Le, {B("abcd"), I(3)}, err("read out of range: need 2 bytes at offset 3, but length is 4")},
        {"u32_be far", BinaryU32Be, {B("abcd"), I(kMax)},
         err("read out of range: need 4 bytes at offset 9223372036854775807, but length is 4")},
        {"u8 negative", BinaryU8, {B("a"), I(-1)}, err("offset must be non-negative")},
        {"i8 of buffer", BinaryI8, {Buf("a"), I(0)}, err("expected bytes argument 1, found buffer")},

        // Binary packs.
        {"pack_u16_be", BinaryPackU16Be, {I(258)}, ok(B("\x01\x02"))},
        {"pack_u16_le", BinaryPackU16Le, {I(258)}, ok(B("\x02\x01"))},
        {"pack_u32_le", BinaryPackU32Le, {I(0x01020304)}, ok(B("\x04\x03\x02\x01"))},
        {"pack_u32_be max", BinaryPackU32Be, {I(0xFFFFFFFF)}, ok(B("\xff\xff\xff\xff"))},
        {"pack_u16_le 65536", BinaryPackU16Le, {I(65536)}, err("std.binary.pack_u16_le failed: value 65536 out of u16 range")},
        {"pack_u16_le -1", BinaryPackU16Le, {I(-1)}, err("std.binary.pack_u16_le failed: value -1 out of u16 range")},
        {"pack_u16_be -1", BinaryPackU16Be, {I(-1)}, err("std.binary.pack_u16_be failed: value -1 out of u16 range")},
        {"pack_u32_le 2^32", BinaryPackU32Le, {I(4294967296)}, err("std.binary.pack_u32_le failed: value 4294967296 out of u32 range")},
        {"pack_u32_be min", BinaryPackU32Be, {I(kMin)},
         err("std.binary.pack_u32_be failed: value -9223372036854775808 out of u32 range")},

        // Binary writes.
        {"write_u32_le at 0", BinaryWriteU32Le, {Buf("abcd"), I(0), I(1)}, ok(kVoid)},
        {"write_u32_le at 1", BinaryWriteU32Le, {Buf("abcd"), I(1), I(1)}, err("write out of range: need 4 bytes at offset 1, but length is 4")},
        {"write_u16_be 65536", BinaryWriteU16Be, {Buf("abcd"), I(0), I(65536)}, err("value 65536 out of u16 range")},
        {"write_u16_be value before range", BinaryWriteU16Be, {Buf("abcd"), I(9), I(65536)}, err("value 65536 out of u16 range")},
        {"write_u16_be offset sign first", BinaryWriteU16Be, {Buf("abcd"), I(-1), I(65536)}, err("offset must be non-negative")},
        {"write_u32_be -1", BinaryWriteU32Be, {Buf("abcd"), I(0), I(-1)}, err("value -1 out of u32 range")},
        {"write_u16_le past end", BinaryWriteU16Le, {Buf("abcd"), I(3), I(1)}, err("write out of range: need 2 bytes at offset 3, but length is 4")},
        {"write of bytes", BinaryWriteU16Le, {B("abcd"), I(0), I(1)}, err("expected buffer argument 1, found bytes")},
    };
    for (const Row& row : rows) {
        // Every row goes through the same entry point, so the lookup of the function is exercised
        // along with the function itself.
        const HostResult got = execute_resolved_host_capability(row.id, row.args);
        // A non-fatal check, so one wrong row does not hide the rows after it.
        EXPECT_TRUE(matches(got, row.expected))
            << row.label << ": got " << describe(got) << ", expected " << describe(row.expected);
    }
}

// Checks that the table has no gaps and that host_function looks up the same entry as direct
// indexing. The counter has eight bits, so the loop ends only while kCount is at most 255.
TEST(HostLibrary, EveryCapabilityHasItsFunction) {
    for (std::uint8_t number = 0; number < HostCapabilityId::kCount; ++number) {
        const auto id = *HostCapabilityId::from_number(number);
        ASSERT_NE(quarn_interp::kHostFunctions[number], nullptr);
        EXPECT_EQ(quarn_interp::host_function(id), quarn_interp::kHostFunctions[number]);
    }
    // The loop would also pass if two table entries were swapped. These two lines tie a capability
    // to a function by name, the second one to the big-endian 32-bit write.
    EXPECT_EQ(quarn_interp::host_function(FsRemove), &quarn_interp::native_fs_remove);
    EXPECT_EQ(quarn_interp::host_function(BinaryWriteU32Be), &quarn_interp::native_binary_write_u32_be);
}

// ---- Writes into a shared buffer: the change is seen by every holder, and a failing call
// changes nothing.

TEST(HostBuffer, WritesAreSeenByEveryHolderButNotByEarlierCopies) {
    // Covers the two sides of sharing: copying a Value shares the buffer's bytes, while to_bytes
    // and slice hand out bytes of their own.
    const Value buffer = *execute_resolved_host_capability(BufferFromBytes, {{B("abcd")}});
    const Value other_holder = buffer;
    // This copy and the slice are taken before the first write; taken later, they could not show
    // that a write leaves earlier results alone.
    const Value copy = *execute_resolved_host_capability(BufferToBytes, {{buffer}});
    const Value slice = *execute_resolved_host_capability(BufferSlice, {{buffer, I(0), I(2)}});

    ASSERT_TRUE(execute_resolved_host_capability(BufferSet, {{buffer, I(0), I(0x7a)}}).has_value());
    // Reads through the holder that was not passed to set, so the new byte 0x7a can appear here
    // only if the storage is shared.
    EXPECT_EQ(*execute_resolved_host_capability(BufferGet, {{other_holder, I(0)}}), I(0x7a));
    EXPECT_EQ(copy, B("abcd"));
    EXPECT_EQ(slice, B("ab"));

    // Replace puts "XY" over the last two bytes and the 16-bit write covers the first two, so
    // together they leave 1, 2, 'X', 'Y' with each half intact.
    ASSERT_TRUE(execute_resolved_host_capability(BufferReplace, {{buffer, I(2), B("XY")}}).has_value());
    ASSERT_TRUE(execute_resolved_host_capability(BinaryWriteU16Be, {{buffer, I(0), I(0x0102)}}).has_value());
    EXPECT_EQ(other_holder.get_if<Value::Buffer>()->buffer.view(), "\x01\x02XY");
    // Little-endian order stores the lowest byte of 0x04030201 first, giving 1, 2, 3, 4 over the
    // whole buffer.
    ASSERT_TRUE(execute_resolved_host_capability(BinaryWriteU32Le, {{buffer, I(0), I(0x04030201)}}).has_value());
    EXPECT_EQ(other_holder.get_if<Value::Buffer>()->buffer.view(), "\x01\x02\x03\x04");
}

TEST(HostBuffer, FailedCallsChangeNothing) {
    const Value buffer = *execute_resolved_host_capability(BufferFromBytes, {{B("abcd")}});
    // The copies in these lists all share the one buffer, so a single comparison at the end covers
    // every call. The calls fail in turn on a value of 256, a negative offset, a value of -1, and
    // an offset equal to the length, the first position past the end.
    const std::vector<std::vector<Value>> set_calls = {
        {buffer, I(9), I(256)}, {buffer, I(-1), I(1)}, {buffer, I(0), I(-1)}, {buffer, I(4), I(1)}};
    for (const auto& args : set_calls) EXPECT_FALSE(execute_resolved_host_capability(BufferSet, args).has_value());
    // One of the two bytes would still fit at offset 3. A version that copied first and checked
    // afterwards would leave an 'x' there.
    EXPECT_FALSE(execute_resolved_host_capability(BufferReplace, {{buffer, I(3), B("xy")}}).has_value());
    EXPECT_FALSE(execute_resolved_host_capability(BinaryWriteU32Le, {{buffer, I(1), I(0)}}).has_value());
    // The low 16 bits of 65536 are zero, so a write that merely cut the value down would clear the
    // first two bytes.
    EXPECT_FALSE(execute_resolved_host_capability(BinaryWriteU16Le, {{buffer, I(0), I(65536)}}).has_value());
    EXPECT_EQ(buffer.get_if<Value::Buffer>()->buffer.view(), "abcd");
}

TEST(HostBuffer, NewBeyondTheHostsMemoryFailsAndTheProcessLives) {
    // Sizes of 2^62 and 2^63 - 1 must come back as an ordinary error, without an exception or an
    // abort ending the test program.
    for (std::int64_t size : {std::int64_t{1} << 62, kMax}) {
        const HostResult result = execute_resolved_host_capability(BufferNew, {{I(size)}});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "buffer.new failed: cannot allocate " + std::to_string(size) + " bytes");
    }
    // A size of zero is valid and gives an empty buffer; creating one also shows that buffers can
    // still be made after the failures.
    EXPECT_EQ(*execute_resolved_host_capability(BufferLen, {{*execute_resolved_host_capability(BufferNew, {{I(0)}})}}), I(0));
}

// ---- Files.

class HostFiles : public ::testing::Test {
protected:
    // Gives each test a new directory, so tests can reuse short file names without meeting each
    // other's files.
    void SetUp() override {
        // mkdtemp replaces the six trailing X characters in place, so the template has to be a
        // writable string that ends in them. The finished name is read back from the same string.
        std::string pattern = (fs::temp_directory_path() / "quarn-host-XXXXXX").string();
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // its directory.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    // The error_code overload reports trouble without throwing, so a failed cleanup does not turn
    // into a test failure. Symbolic links in the tree are removed themselves and their targets are
    // left alone.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string path(std::string_view name) const { return (root_ / name).string(); }
    // Creates fixtures without using the library under test. The temporary stream is closed at the
    // end of the statement, so the contents are in the file before the next call reads it. Binary
    // mode keeps the bytes as given.
    static void write(const std::string& file, std::string_view bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }
    static HostResult call(HostCapabilityId id, std::vector<Value> args) {
        return execute_resolved_host_capability(id, args);
    }

    fs::path root_;
};

TEST_F(HostFiles, TextAndBytesRoundTrip) {
    const std::string file = path("t.txt");
    EXPECT_EQ(call(FsWriteText, {S(file), S("héllo\n")}), ok(kVoid));
    EXPECT_EQ(call(FsReadText, {S(file)}), ok(S("héllo\n")));
    EXPECT_EQ(call(FsWriteText, {S(file), S("x")}), ok(kVoid));  // truncates
    EXPECT_EQ(call(FsReadText, {S(file)}), ok(S("x")));
    // These bytes are not valid UTF-8, since 0xff cannot occur in it and 0xc3 starts a sequence
    // that is not finished. The explicit length is needed because the first byte is zero.
    const std::string raw("\x00\xff\xc3", 3);
    EXPECT_EQ(call(FsWriteBytes, {S(file), B(raw)}), ok(kVoid));
    EXPECT_EQ(call(FsReadBytes, {S(file)}), ok(B(raw)));
}

// Reading as text checks the encoding, while reading as bytes returns the same file unchanged. The
// test fixes how the message starts and leaves the wording of the reason open.
TEST_F(HostFiles, InvalidUtf8FailsAsTextButReadsAsBytes) {
    const std::string file = path("bad.txt");
    write(file, "ok\xff");
    const HostResult text = call(FsReadText, {S(file)});
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(text.error().starts_with("fs.read_text failed for `" + file + "`: ")) << text.error();
    EXPECT_EQ(call(FsReadBytes, {S(file)}), ok(B("ok\xff")));
}

TEST_F(HostFiles, FailuresNameTheFunctionAndPath) {
    const std::string missing = path("missing");
    // The write functions need a missing parent directory, because writing to a merely missing
    // file would create it and succeed.
    const std::string in_missing_dir = path("missing/x");
    // The calls are made while this list is being built, so all of them have finished before the
    // first check.
    const std::vector<std::pair<HostResult, std::string>> cases = {
        {call(FsReadText, {S(missing)}), "fs.read_text failed for `" + missing + "`: "},
        {call(FsReadBytes, {S(missing)}), "fs.read_bytes failed for `" + missing + "`: "},
        {call(FsWriteText, {S(in_missing_dir), S("")}), "fs.write_text failed for `" + in_missing_dir + "`: "},
        {call(FsWriteBytes, {S(in_missing_dir), B("")}), "fs.write_bytes failed for `" + in_missing_dir + "`: "},
        {call(FsRemove, {S(missing)}), "fs.remove failed for `" + missing + "`: "},
        {call(BufferLoad, {S(missing)}), "buffer.load failed for `" + missing + "`: "},
        {call(BufferSave, {S(in_missing_dir), Buf("")}), "buffer.save failed for `" + in_missing_dir + "`: "},
    };
    for (const auto& [result, prefix] : cases) {
        ASSERT_FALSE(result.has_value()) << prefix;
        EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
        EXPECT_NE(result.error().find("No such file or directory"), std::string::npos) << result.error();
    }
    // A NUL byte never shortens a path.
    write(path("a"), "content");
    // The file "a" exists and has contents. If the path were cut at the NUL, as a C string would
    // be, this read would succeed with the wrong file.
    const HostResult nul = call(FsReadBytes, {S(path("a") + std::string(1, '\0') + "b")});
    ASSERT_FALSE(nul.has_value());
    EXPECT_NE(nul.error().find("path contains a NUL byte"), std::string::npos);
    // For such a path, exists answers 0 and does not fail, even though the part before the NUL
    // names a real file.
    EXPECT_EQ(call(FsExists, {S(path("a") + std::string(1, '\0'))}), ok(I(0)));
}

TEST_F(HostFiles, ALongPathIsQuotedByItsBeginningAndEndAndTheReasonStays) {
    // Over a thousand bytes below a regular file: every function fails with "Not a directory".
    // The message quotes the path's start and its end (the file name, escaped), then the reason.
    write(path("f"), "");
    std::string long_path = path("f");
    // Each component has 200 characters, below the usual limit of 255 for one name, so the calls
    // fail on the regular file "f" in the path and not on an overlong name.
    for (int i = 0; i < 5; ++i) long_path += "/" + std::string(200, 'q');
    long_path += "/end\x1b.txt";
    // The escape character in the file name must arrive as the four visible characters \x1b. The
    // few q's before it show that the end of the path is kept as well as its start.
    const std::string reason = "qqq/end\\x1b.txt`: Not a directory (os error 20)";
    const std::vector<std::pair<std::string, HostResult>> cases = {
        {"fs.read_text", call(FsReadText, {S(long_path)})},
        {"fs.read_bytes", call(FsReadBytes, {S(long_path)})},
        {"fs.write_text", call(FsWriteText, {S(long_path), S("x")})},
        {"fs.write_bytes", call(FsWriteBytes, {S(long_path), B("x")})},
        {"fs.mkdir", call(FsMkdir, {S(long_path)})},
        {"fs.remove", call(FsRemove, {S(long_path)})},
        {"buffer.load", call(BufferLoad, {S(long_path)})},
        {"buffer.save", call(BufferSave, {S(long_path), Buf("x")})},
        {"process.run", call(ProcessRun, {S(long_path), L({})})},
    };
    for (const auto& [function, result] : cases) {
        ASSERT_FALSE(result.has_value()) << function;
        const std::string& message = result.error();
        // Forty characters of the start are required, then the dots that mark the gap, then the
        // exact ending. Together with the length limit this proves that the middle of a path of
        // over a thousand bytes was left out.
        EXPECT_TRUE(message.starts_with(function + " failed for `" + long_path.substr(0, 40))) << message;
        EXPECT_NE(message.find("..."), std::string::npos) << message;
        EXPECT_TRUE(message.ends_with(reason)) << message;
        EXPECT_LT(message.size(), 250u) << message;
    }
}

TEST_F(HostFiles, UnboundedFilesFailWithTheFunctionsOwnMessage) {
    // Each read keeps 1 GiB before it gives up, so one function shows the bound; the others
    // read through the same helper and word its failures the same way (FailuresNameTheFunctionAndPath).
    const HostResult result = call(FsReadBytes, {S("/dev/zero")});
    ASSERT_FALSE(result.has_value());
    // The number is 2^30, the same 1 GiB that the table's "new just over 1 GiB" row exceeds by
    // one.
    EXPECT_EQ(result.error(), "fs.read_bytes failed for `/dev/zero`: file exceeds 1073741824 bytes");
}

// The answer is the integer 1 or 0. Links are followed: one to an existing file gives 1, and one
// whose target is missing gives 0, although the link itself is there.
TEST_F(HostFiles, ExistsAnswersAnInteger) {
    write(path("f"), "x");
    fs::create_symlink(path("nowhere"), path("dangling"));
    fs::create_symlink(path("f"), path("good_link"));
    EXPECT_EQ(call(FsExists, {S(path("f"))}), ok(I(1)));
    EXPECT_EQ(call(FsExists, {S(root_.string())}), ok(I(1)));
    EXPECT_EQ(call(FsExists, {S(path("missing"))}), ok(I(0)));
    EXPECT_EQ(call(FsExists, {S(path("dangling"))}), ok(I(0)));
    EXPECT_EQ(call(FsExists, {S(path("good_link"))}), ok(I(1)));
}

// Creating a directory that already exists succeeds, as does a path with a trailing slash. A
// regular file in the way is a failure, whether it is the last component or one of the parents.
TEST_F(HostFiles, MkdirMakesParentsAndIsIdempotent) {
    const std::string deep = path("a/b/c");
    EXPECT_EQ(call(FsMkdir, {S(deep)}), ok(kVoid));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(call(FsMkdir, {S(deep)}), ok(kVoid));
    EXPECT_EQ(call(FsMkdir, {S(path("a/b/d/"))}), ok(kVoid));
    EXPECT_TRUE(fs::is_directory(path("a/b/d")));
    write(path("file"), "x");
    // The name exists but is not a directory, so the tolerance for existing directories must not
    // cover it.
    const HostResult over_file = call(FsMkdir, {S(path("file"))});
    ASSERT_FALSE(over_file.has_value());
    EXPECT_TRUE(over_file.error().starts_with("fs.mkdir failed for `" + path("file") + "`: ")) << over_file.error();
    const HostResult under_file = call(FsMkdir, {S(path("file/x/y"))});
    ASSERT_FALSE(under_file.has_value());
    EXPECT_TRUE(under_file.error().starts_with("fs.mkdir failed for `" + path("file/x/y") + "`: "));
}

TEST_F(HostFiles, RemoveDeletesTreesAndNeverFollowsLinks) {
    // The targets that links point at, outside the tree being removed.
    fs::create_directories(path("outside/inner"));
    write(path("outside/keep.txt"), "keep");
    write(path("outside/inner/deep.txt"), "deep");

    fs::create_directories(path("tree/sub/subsub"));
    write(path("tree/f"), "1");
    write(path("tree/sub/g"), "2");
    write(path("tree/sub/subsub/h"), "3");
    // Links to a directory and to a file sit inside the tree. A removal that descended through the
    // first would delete the files under "outside", which are checked at the end.
    fs::create_directory_symlink(path("outside"), path("tree/sub/link_to_dir"));
    fs::create_symlink(path("outside/keep.txt"), path("tree/link_to_file"));
    EXPECT_EQ(call(FsRemove, {S(path("tree"))}), ok(kVoid));
    // symlink_status looks at the entry itself. A plain exists would follow a leftover link and
    // could call it gone when only its target is missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("tree"))));

    // A link to a directory is removed itself.
    fs::create_directory_symlink(path("outside"), path("top_link"));
    // Here the link is the argument itself and not something found during the walk, so this covers
    // the first step of the removal.
    EXPECT_EQ(call(FsRemove, {S(path("top_link"))}), ok(kVoid));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("top_link"))));

    // A plain file.
    write(path("plain"), "x");
    EXPECT_EQ(call(FsRemove, {S(path("plain"))}), ok(kVoid));
    EXPECT_FALSE(fs::exists(path("plain")));

    // Every target is intact.
    EXPECT_TRUE(fs::is_regular_file(path("outside/keep.txt")));
    EXPECT_TRUE(fs::is_regular_file(path("outside/inner/deep.txt")));
}

// After the round trip, the file is also read as plain bytes, which shows that save writes the
// contents alone, with nothing added before or after them.
TEST_F(HostFiles, BufferLoadAndSaveRoundTrip) {
    const std::string file = path("buf.bin");
    const std::string bytes("\x00\x01\xfe\xff", 4);
    EXPECT_EQ(call(BufferSave, {S(file), Buf(bytes)}), ok(kVoid));
    const HostResult loaded = call(BufferLoad, {S(file)});
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->is(Value::Kind::Buffer));
    EXPECT_EQ(loaded->get_if<Value::Buffer>()->buffer.view(), bytes);
    EXPECT_EQ(call(FsReadBytes, {S(file)}), ok(B(bytes)));
}

// ---- Child processes.

HostResult run(std::string program, std::vector<std::string> args) {
    std::vector<Value> items;
    for (auto& arg : args) items.push_back(S(std::move(arg)));
    return execute_resolved_host_capability(ProcessRun, {{S(std::move(program)), L(std::move(items))}});
}

TEST(HostProcess, ResultIsTheTrimmedTextOfTheRightStream) {
    // The text comes from standard output unless that is empty, in which case standard error is
    // used. The choice is made before trimming: a lone line feed on standard output wins over
    // "err" and is then trimmed to nothing. Trimming removes white space at the end, including the
    // non-breaking space, and keeps it at the start. A non-zero exit status is not a failure. The
    // invalid byte 0xff becomes the replacement character EF BF BD; that literal is split because
    // a following 'b' would be read as part of the hexadecimal escape.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-c", "echo oops >&2; exit 3"}, "oops"},
        {{"-c", "printf '  lead and trail \\n\\n\\t  '"}, "  lead and trail"},
        {{"-c", "printf 'nbsp\\302\\240\\302\\240\\n'"}, "nbsp"},
        {{"-c", "printf out; printf err >&2"}, "out"},
        {{"-c", "printf '\\n' ; printf err >&2"}, ""},
        {{"-c", "printf 'a\\377b'"}, "a\xef\xbf\xbd" "b"},
        {{"-c", "exit 1"}, ""},
    };
    for (const auto& [args, expected] : cases) {
        // The last argument is the shell script, which identifies the case in the output.
        EXPECT_EQ(run("sh", args), ok(S(expected))) << args.back();
    }
}

// Both programs read until the end of their input, so they finish only because it ends at once. A
// child that inherited an open terminal would keep waiting.
TEST(HostProcess, StandardInputIsEmpty) {
    EXPECT_EQ(run("cat", {}), ok(S("")));
    EXPECT_EQ(run("sh", {"-c", "wc -c"}), ok(S("0")));
}

TEST(HostProcess, LargeStandardErrorBeforeStandardOutputDoesNotDeadlock) {
    // One MiB is more than a pipe normally holds, so the child blocks on standard error until
    // someone reads it. A caller that first read standard output to its end would wait for "done"
    // while the child waited for the caller.
    const HostResult result = run("sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; echo done"});
    EXPECT_EQ(result, ok(S("done")));
    const HostResult err_only = run("sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2"});
    ASSERT_TRUE(err_only.has_value());
    // With standard output empty, the full 1048576 bytes of standard error must arrive, so
    // draining that pipe may not drop anything.
    EXPECT_EQ(err_only->get_if<Value::Str>()->text, std::string(1 << 20, 'e'));
}

TEST(HostProcess, OutputBeyondItsBoundFails) {
    // The size is 2^26 + 1, one byte past the bound, so this fixes the exact edge.
    const HostResult result = run("sh", {"-c", "head -c 67108865 /dev/zero"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "process.run failed for `sh`: standard output exceeds 67108864 bytes");
}

// A program that never stops writing is killed once an output passes its bound, so the call
// returns (the test's own time limit bounds it otherwise).
TEST(HostProcess, EndlessOutputFailsInsteadOfRunningForever) {
    const HostResult out = run("yes", {"a"});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "process.run failed for `yes`: standard output exceeds 67108864 bytes");
    // Standard error past its bound fails the call even when standard output has text.
    const HostResult err = run("sh", {"-c", "echo done; exec yes b >&2"});
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error(), "process.run failed for `sh`: standard error exceeds 67108864 bytes");
}

TEST(HostProcess, ArgumentsAreNeverInterpretedByAShell) {
    // A shell would expand the variable, split at the semicolon and replace the star with file
    // names. Here echo receives two arguments unchanged and joins them with one space.
    EXPECT_EQ(run("echo", {"$HOME; echo injected", "*"}), ok(S("$HOME; echo injected *")));
    // A name with a slash is used as a path, while the bare "echo" above has to be found through
    // the search path.
    EXPECT_EQ(run("/bin/echo", {"absolute"}), ok(S("absolute")));
}

TEST(HostProcess, ArgumentAndStartFailures) {
    using Args = std::vector<Value>;
    // The argument checks come first and name the kind of the first unsuitable list item, even
    // when good items precede it. The last two rows cover a program that cannot be started, once
    // by bare name and once by path; both give the same reason, and the call returns an error
    // instead of an empty output.
    const std::vector<std::pair<Args, std::string>> cases = {
        {Args{S("sh"), L({I(1)})}, "expected list[str] argument 2, found list item int"},
        {Args{S("sh"), L({S("-c"), B("x")})}, "expected list[str] argument 2, found list item bytes"},
        {Args{S("sh"), S("x")}, "expected list[str] argument 2, found str"},
        {Args{S("sh")}, "missing argument 2"},
        {Args{}, "missing argument 1"},
        {Args{I(1), L({})}, "expected str argument 1, found int"},
        {Args{S("quarn-no-such-program-xyz"), L({})},
         "process.run failed for `quarn-no-such-program-xyz`: No such file or directory (os error 2)"},
        {Args{S("./quarn-no-such-program-xyz"), L({})},
         "process.run failed for `./quarn-no-such-program-xyz`: No such file or directory (os error 2)"},
    };
    for (const auto& [args, message] : cases) {
        EXPECT_EQ(execute_resolved_host_capability(ProcessRun, args), err(message)) << message;
    }
}

}  // namespace
