// 64-bit values on i686: homes, statistics and failures, and every 64-bit operation run for real
// in an i386 process against C's own 64-bit arithmetic.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>

#include "i686_functions.hpp"
#include "disassembly.hpp"

namespace {

using namespace quarn_codegen_test;
namespace enc = quarn_native::x86;
using MT = nm::MachineType;
using Bytes = std::vector<std::uint8_t>;

// Checks how 64-bit values are selected for 32-bit x86, in two ways. The first tests drive single
// selector operations with hand-placed homes and compare exact bytes, instruction and memory
// counters, labels or error text. The later ones select whole functions, one for each usable
// pairing of an operation with a set of homes, hand their bytes to the assembler, link them with a
// C driver and run the program under qemu-i386. That build happens once for the suite and leaves
// its outcome in static members, so each run test checks the stored setup error before it uses the
// program.
sel::Selector make_selector(const nm::NativeMirFunction& f, nm::RegisterAllocation a) {
    auto s = sel::Selector::make(f, std::move(a));
    if (!s) throw std::runtime_error("selector: " + s.error().message);
    return std::move(*s);
}

// Renders the encoder's bytes from offset `from` to the end, so a test that notes the size before
// an operation sees only what that operation added. `from` must not exceed the current size, or
// the iterator range would run backwards.
std::string appended(const sel::Selector& s, std::size_t from) {
    return hex_bytes(Bytes(s.encoder.bytes().begin() + static_cast<std::ptrdiff_t>(from), s.encoder.bytes().end()));
}

// v0: I64 in slot 0 (at EBP−8, S = 0 unless the pair is used), v1: I64, v2: Pointer, v3: Bool.
nm::NativeMirFunction wide_function() {
    return make_function("w", nm::CallConvention::Quarn, {}, {MT::I64, MT::I64, MT::Pointer, MT::Bool, MT::I64}, {},
                         nm::NativeTerminator::Return{});
}

// Each row names an operation, the homes it needs and the exact code. ESI holds the low half of
// the pair and EDI the high half; EAX and EDX are the working pair, and ECX carries the address
// for loads and stores through a pointer.
TEST(I686Wide, HomesCountTheirLoadsAndStores) {
    const auto f = wide_function();
    struct Case {
        const char* name;
        // Only the values that the operation touches are placed; the function's other values stay
        // without a home, and the row for an immediate places none at all.
        std::map<std::uint32_t, nm::RegisterLocation> locations;
        std::function<sel::Status(sel::Selector&)> op;
        const char* bytes;
        sel::SelectionStatistics counted;  // reloads, loads, stores, selected only
    };
    // The argument order is selected, reloads, loads, stores. A whole wide value read from its
    // slot counts two loads and no reload, while a single half or a spilled pointer counts as
    // both. The store through a spilled pointer therefore expects (5, 1, 3, 2): one reload for the
    // pointer, three loads for the pointer and two halves, and two stores through ECX.
    auto counts = [](std::uint32_t selected, std::uint32_t reloads, std::uint32_t loads, std::uint32_t stores) {
        sel::SelectionStatistics st;
        st.selected = selected;
        st.reloads = reloads;
        st.loads = loads;
        st.stores = stores;
        return st;
    };
    // Slot displacements depend on the homes in use. With v0 in slot 0 the halves sit at EBP−8
    // (F8) and EBP−4 (FC), but in the copy from the pair the same slot 0 is at EBP−16 (F0) and
    // EBP−12 (F4), because S is no longer 0 there.
    const Case cases[] = {
        {"load_wide from a slot: two loads, no reload", {{0, in_slot(0)}},
         [](sel::Selector& s) { return s.load_wide(vr(0), enc::Register::Eax, enc::Register::Edx); },
         "8B 45 F8 8B 55 FC", counts(2, 0, 2, 0)},
        {"load_wide from the pair", {{0, in_pair()}},
         [](sel::Selector& s) { return s.load_wide(vr(0), enc::Register::Ecx, enc::Register::Ebx); },
         "89 F1 89 FB", counts(2, 0, 0, 0)},
        {"high half from a slot: a reload", {{0, in_slot(0)}},
         [](sel::Selector& s) { return s.load_wide_half_value(vr(0), sel::WideHalf::High, enc::Register::Ecx); },
         "8B 4D FC", counts(1, 1, 1, 0)},
        {"low half from the pair", {{0, in_pair()}},
         [](sel::Selector& s) { return s.load_wide_half_value(vr(0), sel::WideHalf::Low, enc::Register::Eax); },
         "89 F0", counts(1, 0, 0, 0)},
        {"half of an immediate", {},
         [](sel::Selector& s) {
             // The constant has different halves, 1 above and 2 below, so taking the wrong one
             // would show up in the bytes: the high half must give mov edx, 1.
             return s.load_wide_half_value(nm::NativeValue::immediate(0x0000000100000002), sel::WideHalf::High, enc::Register::Edx);
         },
         "BA 01 00 00 00", counts(1, 0, 0, 0)},
        {"a constant into a slot: low at d, high at d + 4", {{0, in_slot(0)}},
         [](sel::Selector& s) { return s.select_wide_const({vr(0), 0x0000000100000002, MT::I64}); },
         "C7 45 F8 02 00 00 00 C7 45 FC 01 00 00 00", counts(2, 0, 0, 2)},
        {"a constant into the pair", {{0, in_pair()}},
         [](sel::Selector& s) { return s.select_wide_const({vr(0), 0x0000000100000002, MT::I64}); },
         "BE 02 00 00 00 BF 01 00 00 00", counts(2, 0, 0, 0)},
        {"store the working pair into a slot", {{0, in_slot(0)}},
         [](sel::Selector& s) { return s.store_wide_pair(vr(0)); }, "89 45 F8 89 55 FC", counts(2, 0, 0, 2)},
        {"copy from the pair to a slot", {{0, in_pair()}, {1, in_slot(0)}},
         [](sel::Selector& s) { return s.select_wide_copy({vr(1), vr(0), MT::I64}); },
         "89 F0 89 FA 89 45 F0 89 55 F4", counts(4, 0, 0, 2)},
        {"load through a pointer into the pair", {{0, in_pair()}, {2, in_register(3)}},
         [](sel::Selector& s) { return s.select_wide_load({vr(0), vr(2), MT::I64, false}); },
         "89 D9 8B 01 8B 51 04 89 C6 89 D7", counts(5, 0, 2, 0)},
        {"store through a spilled pointer", {{0, in_slot(0)}, {2, in_slot(1)}},
         [](sel::Selector& s) { return s.select_wide_store({vr(2), vr(0), MT::I64, false}); },
         "8B 4D F4 8B 45 F8 8B 55 FC 89 01 89 51 04", counts(5, 1, 3, 2)},
    };
    for (const Case& c : cases) {
        // A new selector per row keeps the counters and the byte offset at zero; with a shared one
        // the expected numbers would depend on the order of the rows.
        sel::Selector s = make_selector(f, allocation(c.locations));
        auto ok = c.op(s);
        ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().message;
        EXPECT_EQ(appended(s, 0), c.bytes) << c.name;
        EXPECT_EQ(s.statistics.selected, c.counted.selected) << c.name;
        EXPECT_EQ(s.statistics.reloads, c.counted.reloads) << c.name;
        EXPECT_EQ(s.statistics.loads, c.counted.loads) << c.name;
        EXPECT_EQ(s.statistics.stores, c.counted.stores) << c.name;
    }
}

// Covers the two ways in which a home can be unusable for a wide value: it is a single register,
// which holds only 32 bits, or it is absent. Message and error code are both compared exactly.
TEST(I686Wide, Failures) {
    const auto f = wide_function();
    // v0 is an I64 deliberately put in one register, v1 has a proper pair and v4 has no home. In
    // the last row the source v1 is fine, so the error must come from the destination. All rows
    // share this selector, so an earlier failure must not change what a later row reports.
    sel::Selector s = make_selector(f, allocation({{0, in_register(3)}, {1, in_pair()}}));
    struct Case {
        const char* name;
        std::function<sel::Status(sel::Selector&)> op;
        const char* message;
    };
    const Case cases[] = {
        {"load of a scalar home", [](sel::Selector& t) { return t.load_wide(vr(0), enc::Register::Eax, enc::Register::Edx); },
         "wide i686 value has scalar register location"},
        {"half of a scalar home", [](sel::Selector& t) { return t.load_wide_half_value(vr(0), sel::WideHalf::Low, enc::Register::Eax); },
         "wide i686 value has scalar register location"},
        {"store to a scalar home", [](sel::Selector& t) { return t.store_wide_pair(vr(0)); },
         "wide i686 value has scalar register location"},
        {"constant to a scalar home", [](sel::Selector& t) { return t.select_wide_const({vr(0), 1, MT::I64}); },
         "wide i686 value has scalar register location"},
        {"no home", [](sel::Selector& t) { return t.load_wide(vr(4), enc::Register::Eax, enc::Register::Edx); },
         "v4 has no register allocation"},
        {"no home for the result", [](sel::Selector& t) { return t.copy_wide(vr(4), vr(1)); }, "v4 has no register allocation"},
    };
    for (const Case& c : cases) {
        auto ok = c.op(s);
        // This has to stop the test on success, because reading error() from an expected that
        // holds a value is undefined.
        ASSERT_FALSE(ok.has_value()) << c.name;
        EXPECT_EQ(ok.error().message, c.message) << c.name;
        EXPECT_EQ(ok.error().code, "E_NATIVE_SELECT_I686") << c.name;
    }
}

// Follows a wide equality test from label creation to final bytes. The high halves are compared
// first and settle the result if they differ; the low halves are compared only when the high ones
// match. The outcome becomes 0 or 1 in EAX and is then moved to EBX, the home of v3.
TEST(I686Wide, LabelsComeAfterTheBlocksAndBindingCountsNothing) {
    const auto f = wide_function();
    sel::Selector s = make_selector(f, allocation({{0, in_pair()}, {3, in_register(3)}}));
    EXPECT_EQ(s.encoder.label_count(), 2u);  // block 0 and the epilogue
    // The immediate 5 is split like any wide value, so the high comparison uses 0 and the low one
    // uses 5. The three labels made here are numbered 2, 3 and 4, after the two that already
    // exist.
    auto ok = s.select_wide_compare({vr(3), nm::NativeCompareOp::Equal, vr(0), nm::NativeValue::immediate(5), MT::I64});
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(s.encoder.label_count(), 5u);
    // Each count is 0 or 1, so the sum reaches 3 only if all three labels are present.
    EXPECT_EQ(s.encoder.labels().count(enc::Label{2}) + s.encoder.labels().count(enc::Label{3}) +
                  s.encoder.labels().count(enc::Label{4}),
              3u);
    // mov edx, edi; mov ecx, 0; cmp; jne; mov eax, esi; mov ecx, 5; cmp; je; jmp; mov eax, 0; jmp;
    // mov eax, 1; mov ebx, eax.
    EXPECT_EQ(s.statistics.selected, 13u);
    // finish() takes the encoder as an rvalue, so the label checks above have to come before it.
    auto code = std::move(s.encoder).finish();
    ASSERT_TRUE(code.has_value());
    // The jump distances count from the end of each jump. The jne ends at 15 and adds 0x14 to
    // reach false at 35; the je ends at 30 and adds 0x0F to reach true at 45; the jmp after false
    // ends at 45 and adds 5 to reach the end at 50. The jmp to false has distance 0 because false
    // follows directly.
    EXPECT_EQ(hex_bytes(code->bytes),
              "89 FA B9 00 00 00 00 39 CA 0F 85 14 00 00 00 "  // high halves; jne false
              "89 F0 B9 05 00 00 00 39 C8 0F 84 0F 00 00 00 "  // low halves; je true
              "E9 00 00 00 00 "                                // jmp false
              "B8 00 00 00 00 E9 05 00 00 00 "                 // false: eax = 0; jmp end
              "B8 01 00 00 00 "                                // true: eax = 1
              "89 C3");                                        // end: mov ebx, eax
}

// Negation is NOT on both halves, then adding 1 across them. The zero register is cleared first,
// since XOR also clears the carry flag, and ADD must be directly followed by ADC. For the value 0
// the low half goes FFFFFFFF + 1 = 0 with a carry, and the high half goes FFFFFFFF + 0 + 1 = 0.
TEST(I686Wide, NegationKeepsTheCarryOfTheLowHalf) {
    const auto f = wide_function();
    sel::Selector s = make_selector(f, allocation({{0, in_slot(0)}, {1, in_slot(1)}}));
    ASSERT_TRUE(s.emit_negate_wide(enc::Register::Eax, enc::Register::Edx));
    EXPECT_EQ(appended(s, 0), "31 C9 F7 D0 F7 D2 81 C0 01 00 00 00 11 CA");
    const std::size_t abs = s.encoder.bytes().size();
    // The absolute value tests the sign in the high half and jumps over the negation when it is
    // not negative. Here ECX holds the low half, so the zero for ADC is in ESI instead. The jump
    // distance still reads as zero because the encoder has not been finished.
    ASSERT_TRUE(s.emit_abs_wide(enc::Register::Ecx, enc::Register::Ebx));
    EXPECT_EQ(appended(s, abs), "85 DB 0F 8D 00 00 00 00 31 F6 F7 D1 F7 D3 81 C1 01 00 00 00 11 F3");
}

// ---- Run for real ----

struct WideOperation {
    const char* name;
    enum Kind { Binary, Compare, Unary } kind;
    // The position of the name in its list. It is cast to the operator enum chosen by `kind` and
    // also written into the driver's table, so the list order must match the numbering on both
    // sides.
    int op;
};

// Yields 25 operations: 13 binary, 10 comparisons and 2 unary. The loop bounds repeat the array
// lengths, so a name added to an array is left out until its bound is raised too.
std::vector<WideOperation> wide_operations() {
    std::vector<WideOperation> ops;
    const char* binary[] = {"add", "sub", "mul", "sdiv", "udiv", "srem", "urem", "and", "or", "xor", "shl", "sar", "shr"};
    for (int i = 0; i < 13; ++i) ops.push_back({binary[i], WideOperation::Binary, i});
    const char* compare[] = {"eq", "ne", "slt", "sle", "sgt", "sge", "ult", "ule", "ugt", "uge"};
    for (int i = 0; i < 10; ++i) ops.push_back({compare[i], WideOperation::Compare, i});
    ops.push_back({"neg", WideOperation::Unary, 0});
    ops.push_back({"not", WideOperation::Unary, 1});
    return ops;
}

// The homes of a function f(v0, v1) → v2 (or f(v0) → v1): as the register allocator places them
// with the i686 policy at O0 (every value in its own slot) and at O1 (the ESI:EDI pair where it
// fits), and by hand with the pair as the right operand or as the result.
struct Homes {
    const char* name;
    // Set when the register allocator chooses the homes; empty when the maps below give them by
    // hand.
    std::optional<nm::NativeOptimizationLevel> level;
    // There is one map per kind because the result differs: v2 is a wide value for a binary
    // operation but a Bool for a comparison, and a unary operation has its result in v1. With no
    // level, an empty map means that this kind is skipped.
    std::map<std::uint32_t, nm::RegisterLocation> binary;
    std::map<std::uint32_t, nm::RegisterLocation> compare;
    std::map<std::uint32_t, nm::RegisterLocation> unary;
};

// Four sets of homes for 25 operations would make 100 functions; "rpair" has no unary map, because
// there is no right operand, which removes two and leaves 98. In "dpair" a comparison writes its
// Bool to the single register 6, as only wide values use the pair.
std::vector<Homes> wide_homes() {
    return {
        {"o0", nm::NativeOptimizationLevel::O0, {}, {}, {}},
        {"o1", nm::NativeOptimizationLevel::O1, {}, {}, {}},
        {"rpair", std::nullopt, {{0, in_slot(0)}, {1, in_pair()}, {2, in_slot(1)}},
         {{0, in_slot(0)}, {1, in_pair()}, {2, in_slot(1)}}, {}},
        {"dpair", std::nullopt, {{0, in_slot(0)}, {1, in_slot(1)}, {2, in_pair()}},
         {{0, in_slot(0)}, {1, in_slot(1)}, {2, in_register(6)}}, {{0, in_slot(0)}, {1, in_pair()}}},
    };
}

// Builds a function that applies one operation to its parameters and returns the result. It uses
// the C convention so that compiled C code can call it, and parameters take the lowest register
// numbers, which is why the result is v2 after two parameters and v1 after one.
nm::NativeMirFunction wide_test_function(const std::string& name, const WideOperation& op) {
    using I = nm::NativeMirInst;
    nm::NativeMirFunction f;
    switch (op.kind) {
        case WideOperation::Binary:
            f = make_function(name, nm::CallConvention::C, {MT::I64, MT::I64}, {MT::I64},
                              {I::Binary{vr(2), static_cast<nm::NativeBinaryOp>(op.op), vr(0), vr(1), MT::I64}},
                              nm::NativeTerminator::Return{vr(2)});
            f.result = MT::I64;
            break;
        case WideOperation::Compare:
            f = make_function(name, nm::CallConvention::C, {MT::I64, MT::I64}, {MT::Bool},
                              {I::Compare{vr(2), static_cast<nm::NativeCompareOp>(op.op), vr(0), vr(1), MT::I64}},
                              nm::NativeTerminator::Return{vr(2)});
            f.result = MT::Bool;
            break;
        case WideOperation::Unary:
            f = make_function(name, nm::CallConvention::C, {MT::I64}, {MT::I64},
                              {I::Unary{vr(1), static_cast<nm::NativeUnaryOp>(op.op), vr(0), MT::I64}},
                              nm::NativeTerminator::Return{vr(1)});
            f.result = MT::I64;
            break;
    }
    return f;
}

// Every operation in every home, selected, wrapped with `.incbin` into an i386 object, linked with
// the C driver and run under qemu-i386.
class I686WideRun : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite. A failure is stored in
    // setup_error_ and ends the setup early, so the program may not exist; the tests must check
    // that string first.
    static void SetUpTestSuite() {
        directory_ = scratch_directory("quarn_i686_wide");
        std::string assembly = "\t.text\n";
        std::string table;
        for (const WideOperation& op : wide_operations()) {
            for (const Homes& homes : wide_homes()) {
                const std::string name = std::string(op.name) + "_" + homes.name;
                const nm::NativeMirFunction f = wide_test_function(name, op);
                nm::RegisterAllocation homes_of_f;
                if (homes.level) {
                    auto allocated = nm::allocate_registers(f, sel::quarn32_register_policy(), *homes.level);
                    if (!allocated) {
                        setup_error_ = name + ": " + allocated.error().message;
                        return;
                    }
                    homes_of_f = *allocated;
                    // Counts how many values the allocator put in the pair at each level, so that
                    // a test can prove the pair was really exercised and not silently replaced by
                    // slots.
                    for (const auto& [v, location] : homes_of_f.locations) {
                        if (location.is<nm::RegisterLocation::Pair>()) ++pairs_by_level_[*homes.level];
                    }
                } else {
                    const auto& locations = op.kind == WideOperation::Binary ? homes.binary
                                          : op.kind == WideOperation::Compare ? homes.compare : homes.unary;
                    if (locations.empty()) continue;
                    homes_of_f = allocation(locations);
                }
                auto selected = select_function(f, homes_of_f);
                if (!selected) {
                    setup_error_ = name + ": " + selected.error().message;
                    return;
                }
                const auto bin = directory_ / (name + ".bin");
                write_file(bin, selected->code);
                // The selected bytes are included unchanged under a global label, so the assembler
                // neither chooses nor alters any instruction; it only supplies the symbol and the
                // alignment.
                assembly += "\t.globl " + name + "\n\t.type " + name + ", @function\n\t.p2align 4\n" + name +
                            ":\n\t.incbin \"" + bin.string() + "\"\n";
                const char* macro = op.kind == WideOperation::Binary ? "BINARY" : op.kind == WideOperation::Compare ? "COMPARE" : "UNARY";
                // Adds one macro call per function, for example BINARY(add_o0, 0). The -I option
                // below puts the directory holding this table on the driver's include path.
                table += std::string(macro) + "(" + name + ", " + std::to_string(op.op) + ")\n";
            }
        }
        write_file(directory_ / "functions.s", assembly);
        write_file(directory_ / "functions.h", table);
        const std::string driver = std::string(QUARN_SOURCE_DIR) + "/tests/data/native/i686/wide_driver.c";
        program_ = directory_ / "wide_driver";
        // Static linking means that the emulator needs no i386 dynamic loader or shared C library
        // on the host.
        auto built = run_tool("gcc", "gcc-multilib", {"-m32", "-static", "-O1", "-I", directory_.string(), driver,
                                                      (directory_ / "functions.s").string(), "-o", program_.string()});
        // Two failures are kept apart: the compiler could not be run at all, or it ran and
        // returned an error, in which case its own messages are added.
        if (!built) {
            setup_error_ = built.error();
        } else if (!built->status.success()) {
            setup_error_ = "gcc -m32 failed (" + built->status.text() +
                           "; 32-bit C needs the Debian package gcc-multilib, installed by scripts/setup.sh):\n" + built->err;
        }
    }

    static void TearDownTestSuite() { std::filesystem::remove_all(directory_); }

    // Puts the program path before the given arguments, as qemu-i386 expects. An error value means
    // only that the emulator could not be run; how the program ended is in the returned status.
    static std::expected<ToolOutput, std::string> run(std::vector<std::string> args) {
        args.insert(args.begin(), program_.string());
        return run_tool("qemu-i386", "qemu-user", std::move(args));
    }

    static inline std::filesystem::path directory_;
    static inline std::filesystem::path program_;
    static inline std::string setup_error_;
    static inline std::map<nm::NativeOptimizationLevel, int> pairs_by_level_;
};

TEST_F(I686WideRun, EveryOperationAgreesWithCsOwnArithmetic) {
    ASSERT_EQ(setup_error_, "");
    // The allocator keeps every value on the stack at O0 and puts one operand in the pair at O1.
    EXPECT_EQ(pairs_by_level_[nm::NativeOptimizationLevel::O0], 0);
    // There are 25 functions at O1, so this asks for an average of at least one pair in each.
    EXPECT_GE(pairs_by_level_[nm::NativeOptimizationLevel::O1], 25);
    auto ran = run({});
    ASSERT_TRUE(ran.has_value()) << ran.error();
    ASSERT_TRUE(ran->status.success()) << ran->status.text() << "\n" << ran->out << ran->err;
    EXPECT_EQ(ran->out.find("MISMATCH"), std::string::npos) << ran->out.substr(0, 4000);
    unsigned long checked = 0, mismatches = 0;
    // Searching from the end picks the final summary even if earlier output contains the same
    // word.
    const auto summary = ran->out.rfind("checked ");
    ASSERT_NE(summary, std::string::npos) << ran->out;
    ASSERT_EQ(std::sscanf(ran->out.c_str() + summary, "checked %lu mismatches %lu", &checked, &mismatches), 2);
    EXPECT_EQ(mismatches, 0u);
    // 98 functions over the fixed rows, 29 × 29 boundary pairs and 1000 seeded pairs, less the
    // trapping divisions.
    EXPECT_GT(checked, 98u * 1700u);
}

// i386 has no instruction that divides 64 bits by 64 bits, so the trap has to come out of the
// selected sequence. The rows use all four division operations and all four sets of homes. The
// minimum divided by −1 would be 2^63, which does not fit, and the remainder is expected to trap
// as well.
TEST_F(I686WideRun, ZeroDivisorAndMinimumOverMinusOneRaiseTheDivideError) {
    ASSERT_EQ(setup_error_, "");
    struct Case {
        const char* function;
        const char* a;
        const char* b;
    };
    const Case cases[] = {
        {"sdiv_o0", "7", "0"},  {"udiv_o1", "7", "0"},  {"srem_rpair", "7", "0"},  {"urem_dpair", "0", "0"},
        {"sdiv_o1", "8000000000000000", "ffffffffffffffff"},
        {"srem_o0", "8000000000000000", "ffffffffffffffff"},
    };
    for (const Case& c : cases) {
        auto ran = run({"trap", c.function, c.a, c.b});
        ASSERT_TRUE(ran.has_value()) << ran.error();
        // The process must be killed by the signal; an ordinary exit with an error code would not
        // do.
        EXPECT_FALSE(ran->status.exited) << c.function << ": " << ran->out;
        EXPECT_EQ(ran->status.signal, SIGFPE) << c.function << ": " << ran->status.text();
    }
    // The same functions return for operands that do not trap.
    auto fine = run({"trap", "sdiv_o1", "8000000000000000", "1"});
    ASSERT_TRUE(fine.has_value()) << fine.error();
    // Dividing the same minimum by 1 must return, which shows that the trap depends on the pair of
    // operands and not on the dividend alone.
    EXPECT_TRUE(fine->status.success()) << fine->status.text();
    EXPECT_EQ(fine->out, "no trap\n");
}

}  // namespace
