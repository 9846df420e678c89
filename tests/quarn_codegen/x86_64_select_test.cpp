// x86-64 selection byte rows: register access, data movement, integer arithmetic and comparison,
// blocks and terminators, and the statistics of whole functions.
#include <gtest/gtest.h>

#include <algorithm>

#include "execute.hpp"
#include "quarn_codegen/x86_64/integer.hpp"
#include "quarn_codegen/x86_64/registers.hpp"

namespace {

using namespace quarn_x86_64_test;
using quarn_native::x86_64::Register;
using Bytes = std::vector<std::uint8_t>;
using Op = mir::NativeBinaryOp;
using Cmp = mir::NativeCompareOp;

// Expected machine code is written out byte by byte and compared with what the selector emits,
// together with its statistics, relocations and errors. The small tests declare registers in a
// Fixture, give them homes by hand, and then build the selector, in that order, so the bytes do
// not depend on an allocator. The block tests pass whole functions through select_hand or
// run_selection, which add prologue and epilogue, and the last test uses select_function to bring
// in real allocation at O0 and O1. In the expected bytes RAX, RCX, R10 and R11 appear as working
// registers, while values live elsewhere. The helper here supplies the selector's usual error
// code, so tests can compare whole errors.
mir::NativeMirError select_error(std::string message) {
    return mir::NativeMirError::make(std::move(message), "E_NATIVE_SELECT_X86_64");
}

// A selector over a function whose registers v0..v(n-1) have the given types, with a hand-made
// allocation.
struct Fixture {
    FunctionBuilder builder;
    HandAllocation allocation;
    // It is optional because it can be built no earlier than the registers, stack objects and
    // homes it is to work on.
    std::optional<sel::Selector> selector;

    VirtualRegister reg(MachineType type) { return builder.reg(type); }
    // Calling this again replaces the selector, and with it the bytes and statistics gathered so
    // far.
    sel::Selector& make() {
        selector = make_selector(builder.function, allocation.allocation);
        return *selector;
    }
    // make must have run first, since the optional is dereferenced here. The result is a copy and
    // survives a later clear of the encoder.
    Bytes bytes() const { return selector->encoder.bytes; }
};

// ---------------------------------------------------------------------------------------------
// Register access

TEST(X86_64Registers, LoadsStoresAndTheirCounts) {
    Fixture f;
    const auto in_rbx = f.reg(MachineType::I64), spilled = f.reg(MachineType::I64), missing = f.reg(MachineType::I64);
    // RBX is callee-saved, so its save takes rbp-8 and pushes the first spill slot down to rbp-16.
    // The third register gets no home on purpose.
    f.allocation.in(in_rbx, Register::RBX).spill(spilled, 0);
    auto& s = f.make();
    // The value already lives in the requested register, so neither bytes nor statistics may
    // change.
    ASSERT_TRUE(s.load_register(in_rbx, Register::RBX).has_value());
    EXPECT_TRUE(f.bytes().empty());
    EXPECT_EQ(s.statistics, sel::CodegenStatistics{});
    ASSERT_TRUE(s.load_register(spilled, Register::RAX).has_value());
    // Saved RBX: slot 0 at rbp-16.
    EXPECT_EQ(f.bytes(), (Bytes{0x48, 0x8B, 0x85, 0xF0, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(s.statistics.selected, 1u);
    // Reading a spilled register counts twice, once as a reload and once as a memory load.
    EXPECT_EQ(s.statistics.reloads, 1u);
    EXPECT_EQ(s.statistics.loads, 1u);
    // Clearing the bytes leaves the statistics running, which is why selected reaches 2 after the
    // store.
    s.encoder.bytes.clear();
    ASSERT_TRUE(s.store_register(spilled, Register::R11).has_value());
    EXPECT_EQ(f.bytes(), (Bytes{0x4C, 0x89, 0x9D, 0xF0, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(s.statistics.stores, 1u);
    EXPECT_EQ(s.statistics.selected, 2u);
    EXPECT_EQ(s.load_register(missing, Register::RAX).error(), select_error("register allocation omitted a virtual register"));
    // The missing entry is now filled with a register pair, which a scalar access must refuse.
    // This reaches the second error with the same register.
    s.allocation.locations[missing] = mir::RegisterLocation::Pair{3, 12};
    EXPECT_EQ(s.store_register(missing, Register::RAX).error(), select_error("x86_64 scalar has register-pair allocation"));
}

TEST(X86_64Registers, ImmediatesComparisonRegistersAndNormalisation) {
    Fixture f;
    const auto in_r12 = f.reg(MachineType::I64);
    f.allocation.in(in_r12, Register::R12);
    auto& s = f.make();
    struct Row {
        Register reg;
        std::uint64_t value;
        Bytes bytes;
    };
    // A value that fits in 32 unsigned bits takes the short mov to the 32-bit register, which
    // clears the upper half by itself. Anything larger takes the 10-byte form with a full 64-bit
    // constant. That includes ~0, which is not shortened to a sign-extended immediate.
    const Row rows[] = {
        {Register::RAX, 0xFFFFFFFFu, {0xB8, 0xFF, 0xFF, 0xFF, 0xFF}},
        {Register::R11, 7, {0x41, 0xBB, 0x07, 0x00, 0x00, 0x00}},
        {Register::RAX, 0x100000000u, {0x48, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {Register::RAX, ~0ull, {0x48, 0xB8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& row : rows) {
        s.encoder.bytes.clear();
        ASSERT_TRUE(s.emit_immediate(row.reg, row.value).has_value());
        EXPECT_EQ(f.bytes(), row.bytes) << row.value;
    }
    s.encoder.bytes.clear();
    // A value with a register home is compared where it is, so the offered scratch register stays
    // unused and no bytes appear.
    EXPECT_EQ(s.comparison_register(NativeValue(in_r12), Register::RAX), Register::R12);
    EXPECT_TRUE(f.bytes().empty());
    // An immediate has no home, so it is loaded into the scratch register, which is then the one
    // returned.
    EXPECT_EQ(s.comparison_register(imm(3), Register::R11), Register::R11);
    EXPECT_EQ(f.bytes(), (Bytes{0x41, 0xBB, 0x03, 0x00, 0x00, 0x00}));

    s.encoder.bytes.clear();
    // I8 clean-up is done in RAX alone, so another register is an error and not a silent move.
    EXPECT_EQ(s.normalize(Register::R10, MachineType::I8).error(), select_error("byte normalization requires selector scratch RAX"));
    ASSERT_TRUE(s.normalize(Register::RAX, MachineType::I64).has_value());
    EXPECT_TRUE(f.bytes().empty());
    ASSERT_TRUE(s.normalize(Register::RAX, MachineType::Bool).has_value());
    // The I32 clean-up is mov r12d, r12d: it looks idle, but a write to a 32-bit register zeroes
    // the upper half. It works in place on R12, while the Bool before it was widened from AL.
    ASSERT_TRUE(s.normalize(Register::R12, MachineType::I32).has_value());
    EXPECT_EQ(f.bytes(), (Bytes{0x48, 0x0F, 0xB6, 0xC0, 0x45, 0x89, 0xE4}));
    s.encoder.bytes.clear();
    // Sixteen bits are kept by shifting left and then logically right by 48, which is 64 - 16. The
    // count goes through ECX, so nothing live may be in RCX at this point.
    ASSERT_TRUE(s.normalize(Register::RAX, MachineType::I16).has_value());
    EXPECT_EQ(f.bytes(), (Bytes{0xB9, 0x30, 0x00, 0x00, 0x00, 0x48, 0xD3, 0xE0, 0xB9, 0x30, 0x00, 0x00, 0x00, 0x48, 0xD3, 0xE8}));
}

// The value is first cut to the type's width, then accepted if the instruction can rebuild it from
// 32 bits. At I64 that means by sign extension: 0xFFFFFFFF80000000 passes as 0x80000000, while
// plain 0x80000000 would come back negative and yields no value. At I32, 0x100000001 is simply 1.
TEST(X86_64Registers, ImmediateU32) {
    struct Row {
        std::uint64_t value;
        MachineType type;
        std::optional<std::uint32_t> expected;
    };
    const Row rows[] = {
        {~0ull, MachineType::I64, 0xFFFFFFFFu},   {0x80000000u, MachineType::I64, std::nullopt},
        {0x100000001u, MachineType::I32, 1u},     {0x1FF, MachineType::I8, 0xFFu},
        {0x12345, MachineType::I16, 0x2345u},     {0x7FFFFFFF, MachineType::Pointer, 0x7FFFFFFFu},
        {0xFFFFFFFF80000000u, MachineType::I64, 0x80000000u}, {3, MachineType::Bool, 3u},
    };
    for (const auto& row : rows) EXPECT_EQ(sel::immediate_u32(row.value, row.type), row.expected) << row.value;
}

// ---------------------------------------------------------------------------------------------
// Data movement

// Selects one instruction on a fresh selector and returns its bytes (the test checks success).
struct One {
    Fixture f;
    // This keeps the outcome of the latest run, because run itself returns just the bytes.
    sel::Selector::Status status;
    // Registers and homes must be set up before this call, as it builds the selector from them.
    // Bytes are returned even when selection fails, so a test of a refused instruction has to look
    // at status.
    Bytes run(const NativeMirInst& inst) {
        auto& s = f.make();
        status = s.select_instruction(inst);
        return f.bytes();
    }
};

TEST(X86_64Instructions, ConstantsCopiesAndCasts) {
    {
        One o;
        const auto d = o.f.reg(MachineType::I32);
        o.f.allocation.in(d, Register::RBX);
        // With a register home the constant goes straight into EBX, without passing through RAX.
        EXPECT_EQ(o.run(NativeMirInst::Const{d, 5, MachineType::I32}), (Bytes{0xBB, 0x05, 0x00, 0x00, 0x00}));
    }
    {
        One o;
        const auto d = o.f.reg(MachineType::I64);
        // No callee-saved register is in use, so slot 0 is at rbp-8 here and not at rbp-16.
        o.f.allocation.spill(d, 0);
        EXPECT_EQ(o.run(NativeMirInst::Const{d, ~0ull, MachineType::I64}),
                  (Bytes{0x48, 0xB8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,   // mov rax, -1
                         0x48, 0x89, 0x85, 0xF8, 0xFF, 0xFF, 0xFF}));                 // mov [rbp-8], rax
        EXPECT_EQ(o.f.selector->statistics.stores, 1u);
    }
    {
        One o;
        const auto a = o.f.reg(MachineType::I64), b = o.f.reg(MachineType::I64);
        o.f.allocation.in(a, Register::RBX).in(b, Register::R12);
        EXPECT_EQ(o.run(NativeMirInst::Copy{b, a, MachineType::I64}), (Bytes{0x49, 0x89, 0xDC}));
        One same;
        const auto c = same.f.reg(MachineType::I64), e = same.f.reg(MachineType::I64);
        same.f.allocation.in(c, Register::RBX).in(e, Register::RBX);
        // Source and target share RBX, so the copy vanishes altogether.
        EXPECT_TRUE(same.run(NativeMirInst::Copy{e, c, MachineType::I64}).empty());
    }
    {
        // Signed I8 -> I64: the shift pair by 56; unsigned: no shifts.
        One o;
        const auto v = o.f.reg(MachineType::I8), d = o.f.reg(MachineType::I64);
        o.f.allocation.in(v, Register::RBX).in(d, Register::RDI);
        // Clean-up comes first, as movzx, and then the sign is spread by shifting up and
        // arithmetically down by 64 - 8 = 56. A source byte of 0x80 thus ends as
        // 0xFFFFFFFFFFFFFF80.
        EXPECT_EQ(o.run(NativeMirInst::Cast{d, v, MachineType::I8, MachineType::I64, true}),
                  (Bytes{0x48, 0x89, 0xD8, 0x48, 0x0F, 0xB6, 0xC0,                      // mov rax, rbx; movzx rax, al
                         0xB9, 0x38, 0x00, 0x00, 0x00, 0x48, 0xD3, 0xE0,                // mov ecx, 56; shl rax, cl
                         0xB9, 0x38, 0x00, 0x00, 0x00, 0x48, 0xD3, 0xF8,                // mov ecx, 56; sar rax, cl
                         0x48, 0x89, 0xC7}));                                           // mov rdi, rax
        One u;
        const auto uv = u.f.reg(MachineType::I8), ud = u.f.reg(MachineType::I64);
        u.f.allocation.in(uv, Register::RBX).in(ud, Register::RDI);
        // The movzx that cleans the source byte already gives the unsigned 64-bit value, so just
        // the move to RDI follows.
        EXPECT_EQ(u.run(NativeMirInst::Cast{ud, uv, MachineType::I8, MachineType::I64, false}),
                  (Bytes{0x48, 0x89, 0xD8, 0x48, 0x0F, 0xB6, 0xC0, 0x48, 0x89, 0xC7}));
        One f32;
        const auto fv = f32.f.reg(MachineType::I32), fd = f32.f.reg(MachineType::F32);
        f32.f.allocation.in(fv, Register::RBX).in(fd, Register::RDI);
        // This cast moves the bits and does not convert the number: between the moves there is
        // just mov eax, eax twice, and no SSE conversion instruction. Source and target are both
        // 32 bits wide, so the signed flag adds no shifts.
        EXPECT_EQ(f32.run(NativeMirInst::Cast{fd, fv, MachineType::I32, MachineType::F32, true}),
                  (Bytes{0x48, 0x89, 0xD8, 0x89, 0xC0, 0x89, 0xC0, 0x48, 0x89, 0xC7}));
    }
}

TEST(X86_64Instructions, AddressesAndRelocations) {
    {
        One o;
        o.f.builder.stack_object(24, 8);
        const auto d = o.f.reg(MachineType::Pointer), x = o.f.reg(MachineType::I64), y = o.f.reg(MachineType::I64);
        // Placing x and y in RBX and R12 matters though the instruction does not use them. Their
        // two saves take 16 bytes above the 24-byte object, which puts its address at rbp-40.
        o.f.allocation.in(d, Register::RDI).in(x, Register::RBX).in(y, Register::R12);
        EXPECT_EQ(o.run(NativeMirInst::StackAddress{d, mir::StackObjectId{0}}),
                  (Bytes{0x48, 0x8D, 0xBD, 0xD8, 0xFF, 0xFF, 0xFF}));  // lea rdi, [rbp-40]
        // One stack object was declared, so id 3 has no address and must give an error.
        EXPECT_EQ(o.f.selector->select_instruction(NativeMirInst::StackAddress{d, mir::StackObjectId{3}}).error(),
                  select_error("selector references an unknown stack object"));
    }
    {
        One o;
        const auto first = o.f.reg(MachineType::Pointer), d = o.f.reg(MachineType::Pointer);
        o.f.allocation.in(first, Register::RBX).spill(d, 0);
        auto& s = o.f.make();
        // These five bytes in front make sure that relocation offsets are counted from the start
        // of the code and not from the start of the instruction.
        ASSERT_TRUE(s.emit_immediate(Register::RAX, 1).has_value());
        ASSERT_TRUE(s.select_instruction(NativeMirInst::GlobalAddress{d, "table"}).has_value());
        EXPECT_EQ(o.f.bytes(), (Bytes{0xB8, 0x01, 0x00, 0x00, 0x00, 0x48, 0x8D, 0x05, 0x00, 0x00, 0x00, 0x00, 0x48,
                                      0x89, 0x85, 0xF0, 0xFF, 0xFF, 0xFF}));
        // The offset names the 4-byte displacement: 5 bytes of mov plus 3 of lea opcode give 8.
        // The displacement itself stays zero until it is linked.
        EXPECT_EQ(s.relocations, (std::vector<sel::NativeRelocation>{{"table", 8, 0}}));
        ASSERT_TRUE(s.select_instruction(NativeMirInst::TaskAddress{first, "task"}).has_value());
        // The code was 19 bytes long before this lea (5 + 7 + 7), so its displacement starts at 19
        // + 3 = 22.
        EXPECT_EQ(s.relocations.back(), (sel::NativeRelocation{"task", 22, 0}));
    }
    {
        One o;
        const auto base = o.f.reg(MachineType::Pointer), index = o.f.reg(MachineType::I64), d = o.f.reg(MachineType::Pointer);
        o.f.allocation.in(base, Register::RBX).in(index, Register::R12).in(d, Register::RDI);
        // The smallest 32-bit offset is written as a subtraction because the literal 0x80000000
        // does not fit an int. It needs add: the sub form would need +2^31 as its immediate, which
        // a sign-extended 32-bit field cannot hold.
        EXPECT_EQ(o.run(NativeMirInst::AddressOffset{d, base, index, 8, -0x7FFFFFFF - 1}),
                  (Bytes{0x48, 0x89, 0xD8,                    // mov rax, rbx
                         0x4D, 0x89, 0xE3,                    // mov r11, r12
                         0xB9, 0x08, 0x00, 0x00, 0x00,        // mov ecx, 8
                         0x4C, 0x0F, 0xAF, 0xD9,              // imul r11, rcx
                         0x4C, 0x01, 0xD8,                    // add rax, r11
                         0x48, 0x81, 0xC0, 0x00, 0x00, 0x00, 0x80,  // add rax, -2^31
                         0x48, 0x89, 0xC7}));
        One one;
        const auto b1 = one.f.reg(MachineType::Pointer), i1 = one.f.reg(MachineType::I64), d1 = one.f.reg(MachineType::Pointer);
        one.f.allocation.in(b1, Register::RBX).in(i1, Register::R12).in(d1, Register::RDI);
        // An index scale of 1 drops the multiplication, and the offset of -8 is emitted as sub
        // rax, 8.
        EXPECT_EQ(one.run(NativeMirInst::AddressOffset{d1, b1, i1, 1, -8}),
                  (Bytes{0x48, 0x89, 0xD8, 0x4D, 0x89, 0xE3, 0x4C, 0x01, 0xD8, 0x48, 0x81, 0xE8, 0x08, 0x00, 0x00, 0x00,
                         0x48, 0x89, 0xC7}));
    }
}

TEST(X86_64Instructions, LoadsAndStores) {
    One o;
    const auto address = o.f.reg(MachineType::Pointer), d = o.f.reg(MachineType::I16);
    o.f.allocation.spill(address, 0).in(d, Register::RBX);
    EXPECT_EQ(o.run(NativeMirInst::Load{d, address, MachineType::I16, false}),
              (Bytes{0x4C, 0x8B, 0x9D, 0xF0, 0xFF, 0xFF, 0xFF,        // mov r11, [rbp-16]
                     0x49, 0x0F, 0xB7, 0x9B, 0x00, 0x00, 0x00, 0x00}));  // movzx rbx, word [r11+0]
    // The two loads are the reload of the spilled address and the I16 read itself; the first is
    // also the one reload.
    EXPECT_EQ(o.f.selector->statistics.loads, 2u);
    EXPECT_EQ(o.f.selector->statistics.reloads, 1u);

    One st;
    const auto a2 = st.f.reg(MachineType::Pointer), v2 = st.f.reg(MachineType::I8);
    st.f.allocation.in(a2, Register::RDI).in(v2, Register::RSI);
    // The address goes to R11 and the value to RAX before the byte store from AL. Those two
    // register moves do not count as stores.
    EXPECT_EQ(st.run(NativeMirInst::Store{a2, v2, MachineType::I8, false}),
              (Bytes{0x49, 0x89, 0xFB, 0x48, 0x89, 0xF0, 0x41, 0x88, 0x83, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(st.f.selector->statistics.stores, 1u);

    One pair;
    const auto a3 = pair.f.reg(MachineType::Pointer), d3 = pair.f.reg(MachineType::I64);
    pair.f.allocation.in(d3, Register::RDI);
    // The pair is written straight into the location map. An address has to be in a single
    // register or slot, so selection must fail.
    pair.f.allocation.allocation.locations[a3] = mir::RegisterLocation::Pair{3, 12};
    pair.run(NativeMirInst::Load{d3, a3, MachineType::I64, false});
    EXPECT_EQ(pair.status.error(), select_error("x86_64 address has register-pair allocation"));
}

TEST(X86_64Instructions, AggregateCopiesAndClears) {
    // A new One per call gives the byte counts and modes separate selectors. The optional status
    // pointer hands out the error, which the returned bytes cannot show.
    const auto run = [](std::uint32_t bytes, bool zero, sel::Selector::Status* status = nullptr) {
        One o;
        const auto d = o.f.reg(MachineType::Pointer), s = o.f.reg(MachineType::Pointer);
        o.f.allocation.in(d, Register::RDI).in(s, Register::RSI);
        Bytes out = zero ? o.run(NativeMirInst::AggregateZero{d, bytes, 1}) : o.run(NativeMirInst::AggregateCopy{d, s, bytes, 1});
        if (status != nullptr) *status = o.status;
        return out;
    };
    const Bytes addresses = {0x49, 0x89, 0xFB, 0x48, 0x89, 0xF0};  // mov r11, rdi; mov rax, rsi
    // Fifteen bytes split, largest piece first, into 8 + 4 + 2 + 1 at offsets 0, 8, 12 and 14. The
    // pieces pass through R10, as R11 and RAX hold the two addresses.
    Bytes fifteen = addresses;
    for (const Bytes& chunk : {Bytes{0x4C, 0x8B, 0x90, 0, 0, 0, 0, 0x4D, 0x89, 0x93, 0, 0, 0, 0},
                               Bytes{0x44, 0x8B, 0x90, 8, 0, 0, 0, 0x45, 0x89, 0x93, 8, 0, 0, 0},
                               Bytes{0x66, 0x44, 0x8B, 0x90, 12, 0, 0, 0, 0x66, 0x45, 0x89, 0x93, 12, 0, 0, 0},
                               Bytes{0x4C, 0x0F, 0xB6, 0x90, 14, 0, 0, 0, 0x45, 0x88, 0x93, 14, 0, 0, 0}}) {
        fifteen.insert(fifteen.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(run(15, false), fifteen);
    // An empty copy still loads both addresses but moves no data.
    EXPECT_EQ(run(0, false), addresses);
    sel::Selector::Status refused;
    // 4097 is one past the limit, and the refusal comes before anything is emitted. Its error code
    // differs from the usual selector code, so the expected error is built in full.
    EXPECT_TRUE(run(4097, false, &refused).empty());
    EXPECT_EQ(refused.error(), mir::NativeMirError::make("QUARN64 selector does not yet support aggregate copy larger than 4096 bytes",
                                                         "E_NATIVE_MIR_UNSUPPORTED"));
    // Clearing uses a zeroed RAX as the source, and 3 bytes split into 2 at offset 0 and 1 at
    // offset 2.
    EXPECT_EQ(run(3, true), (Bytes{0x49, 0x89, 0xFB, 0x48, 0x31, 0xC0, 0x66, 0x41, 0x89, 0x83, 0, 0, 0, 0, 0x41, 0x88, 0x83, 2, 0, 0, 0}));
    run(4097, true, &refused);
    EXPECT_EQ(refused.error(), mir::NativeMirError::make("QUARN64 selector does not yet support aggregate zero larger than 4096 bytes",
                                                         "E_NATIVE_MIR_UNSUPPORTED"));
}

// ---------------------------------------------------------------------------------------------
// Integer arithmetic

TEST(X86_64Integer, BinaryForms) {
    {
        One o;
        const auto l = o.f.reg(MachineType::I32), d = o.f.reg(MachineType::I32);
        o.f.allocation.in(l, Register::RBX).spill(d, 0);
        // The general form works in RAX: load the left operand, operate, clean up to 32 bits with
        // mov eax, eax, then store to the result's home.
        EXPECT_EQ(o.run(NativeMirInst::Binary{d, Op::Add, l, imm(5), MachineType::I32}),
                  (Bytes{0x48, 0x89, 0xD8, 0x81, 0xC0, 0x05, 0x00, 0x00, 0x00, 0x89, 0xC0, 0x48, 0x89, 0x85, 0xF0, 0xFF,
                         0xFF, 0xFF}));
    }
    {
        One o;
        const auto l = o.f.reg(MachineType::I64), d = o.f.reg(MachineType::I64);
        o.f.allocation.in(l, Register::R12).in(d, Register::R12);
        // Left operand and result share R12 and the constant fits, so the addition is done in
        // place without RAX or a separate store.
        EXPECT_EQ(o.run(NativeMirInst::Binary{d, Op::Add, l, imm(1), MachineType::I64}),
                  (Bytes{0x49, 0x81, 0xC4, 0x01, 0x00, 0x00, 0x00}));
        EXPECT_EQ(o.f.selector->statistics.stores, 0u);
    }
    struct Row {
        const char* name;
        Op op;
        MachineType type;
        NativeValue right;
        Bytes bytes;  // after mov rax, rbx, before the store to rdi
    };
    // The rows show how the right operand travels. 0x80000000 does not fit the sign-extended field
    // at I64, so it goes through R11. Division has no immediate form, so the divisor goes through
    // R11 too, after which RDX is filled by sign extension (cqo) or cleared. A remainder is then
    // fetched from RDX, whereas a quotient is already in RAX. Shift counts must end in CL. The
    // 16-bit multiply needs the 48-bit shift pair afterwards, as it leaves old bits above AX.
    const Row rows[] = {
        {"add i64 0x80000000", Op::Add, MachineType::I64, imm(0x80000000u),
         {0x41, 0xBB, 0x00, 0x00, 0x00, 0x80, 0x4C, 0x01, 0xD8}},
        {"and i8 0x1ff", Op::BitAnd, MachineType::I8, imm(0x1FF), {0x80, 0xE0, 0xFF, 0x48, 0x0F, 0xB6, 0xC0}},
        {"sdiv i64", Op::SignedDiv, MachineType::I64, imm(7),
         {0x41, 0xBB, 0x07, 0, 0, 0, 0x48, 0x99, 0x49, 0xF7, 0xFB}},
        {"urem i32", Op::UnsignedRem, MachineType::I32, imm(7),
         {0x41, 0xBB, 0x07, 0, 0, 0, 0x31, 0xD2, 0x41, 0xF7, 0xF3, 0x48, 0x89, 0xD0, 0x89, 0xC0}},
        {"shl i32 3", Op::ShiftLeft, MachineType::I32, imm(3),
         {0x41, 0xBB, 0x03, 0, 0, 0, 0x4C, 0x89, 0xD9, 0xD3, 0xE0, 0x89, 0xC0}},
        {"mul i16 imm", Op::Mul, MachineType::I16, imm(3),
         {0x66, 0x69, 0xC0, 0x03, 0x00, 0xB9, 0x30, 0, 0, 0, 0x48, 0xD3, 0xE0, 0xB9, 0x30, 0, 0, 0, 0x48, 0xD3, 0xE8}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        One o;
        const auto l = o.f.reg(row.type), d = o.f.reg(row.type);
        o.f.allocation.in(l, Register::RBX).in(d, Register::RDI);
        // The load of the left operand and the move to RDI are the same for these rows, so the
        // table holds just the part between them.
        Bytes expected = {0x48, 0x89, 0xD8};
        expected.insert(expected.end(), row.bytes.begin(), row.bytes.end());
        expected.insert(expected.end(), {0x48, 0x89, 0xC7});
        EXPECT_EQ(o.run(NativeMirInst::Binary{d, row.op, l, row.right, row.type}), expected);
        EXPECT_TRUE(o.status.has_value());
    }
    One narrow;
    const auto l = narrow.f.reg(MachineType::I16), d = narrow.f.reg(MachineType::I16);
    narrow.f.allocation.in(l, Register::RBX).in(d, Register::RDI);
    narrow.run(NativeMirInst::Binary{d, Op::SignedDiv, l, imm(3), MachineType::I16});
    // The selector does not widen a division itself. I8 and I16 divisions must have been rewritten
    // to a wider type before they get here.
    EXPECT_EQ(narrow.status.error(), select_error("narrow native MIR division must be legalized before selection"));
    One byte;
    const auto bl = byte.f.reg(MachineType::I8), bd = byte.f.reg(MachineType::I8);
    byte.f.allocation.in(bl, Register::RBX).in(bd, Register::RDI);
    byte.run(NativeMirInst::Binary{bd, Op::Mul, bl, imm(3), MachineType::I8});
    // x86 has no byte form of the two-operand imul, so an I8 product that reaches this point
    // unwidened is refused.
    EXPECT_EQ(byte.status.error(), select_error("two-operand imul does not accept byte width"));
}

TEST(X86_64Integer, UnaryAndCompare) {
    {
        One o;
        const auto v = o.f.reg(MachineType::I64), d = o.f.reg(MachineType::Bool);
        o.f.allocation.in(v, Register::RBX).in(d, Register::RDI);
        // The constant ~0 is encoded as the immediate -1. setl writes just AL, so the movzx is
        // needed to clear what the left operand left in the rest of RAX.
        EXPECT_EQ(o.run(NativeMirInst::Compare{d, Cmp::SignedLess, v, imm(~0ull), MachineType::I64}),
                  (Bytes{0x48, 0x89, 0xD8, 0x48, 0x81, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x9C, 0xC0, 0x48, 0x0F, 0xB6,
                         0xC0, 0x48, 0x89, 0xC7}));
    }
    {
        One o;
        const auto v = o.f.reg(MachineType::I8), d = o.f.reg(MachineType::Bool);
        o.f.allocation.in(v, Register::RBX).in(d, Register::RDI);
        // The operand is compared with zero over all of RAX, and sete gives 1 when it was zero.
        // The byte is zero-extended by the operation and once more by the Bool clean-up, hence the
        // repeated movzx.
        EXPECT_EQ(o.run(NativeMirInst::Unary{d, mir::NativeUnaryOp::BoolNot, v, MachineType::Bool}),
                  (Bytes{0x48, 0x89, 0xD8, 0x48, 0x85, 0xC0, 0x0F, 0x94, 0xC0, 0x48, 0x0F, 0xB6, 0xC0, 0x48, 0x0F, 0xB6,
                         0xC0, 0x48, 0x89, 0xC7}));
        One n;
        const auto nv = n.f.reg(MachineType::I8), nd = n.f.reg(MachineType::I8);
        n.f.allocation.in(nv, Register::RBX).in(nd, Register::RDI);
        // neg al changes the low byte alone, so the movzx must follow to drop the old upper bits:
        // 1 becomes 0xFF and not a wider value.
        EXPECT_EQ(n.run(NativeMirInst::Unary{nd, mir::NativeUnaryOp::Negate, nv, MachineType::I8}),
                  (Bytes{0x48, 0x89, 0xD8, 0xF6, 0xD8, 0x48, 0x0F, 0xB6, 0xC0, 0x48, 0x89, 0xC7}));
    }
}

// ---------------------------------------------------------------------------------------------
// Blocks and terminators

// Selects a function with a hand-made allocation, checking the disassembly.
Selection select_hand(const NativeMirFunction& function, const mir::RegisterAllocation& allocation) {
    // An exception ends the test on failure, because a function with a return value cannot use the
    // ASSERT macros. Callers can therefore use the result without a check.
    auto selection = run_selection(make_selector(function, allocation));
    if (!selection) throw std::logic_error("selection failed: " + selection.error().message);
    expect_sound_disassembly(*selection);
    return std::move(*selection);
}

// b0: v2 = compare v0, right; branch v2 -> then, else; then blocks b1, b2 return.
struct BranchShape {
    FunctionBuilder b;
    HandAllocation a;
    VirtualRegister x, y, flag;
    // Blocks are laid out as b0, b1, b2, so a target of 1 is the block that follows the branch and
    // 2 is the one that needs a jump over b1. Passing any register as right selects y.
    BranchShape(MachineType type, Cmp op, NativeValue right, std::uint32_t then_block, std::uint32_t else_block,
                bool extra_use = false) {
        x = b.param(type);
        y = b.param(type);
        flag = b.reg(MachineType::Bool);
        a.in(x, Register::RBX).in(y, Register::R12).in(flag, Register::RDI);
        const auto b0 = b.block(), b1 = b.block(), b2 = b.block();
        NativeValue r = right.as_register() ? NativeValue(y) : right;
        b.add(b0, NativeMirInst::Compare{flag, op, x, r, type});
        b.end(b0, NativeTerminator::Branch{flag, BlockId{then_block}, BlockId{else_block}});
        // Returning the flag gives it a second reader besides the branch, so its value must really
        // be computed into RDI.
        b.end(b1, NativeTerminator::Return{extra_use ? std::optional(flag) : std::nullopt});
        b.end(b2, NativeTerminator::Return{});
        (void)b1;
        (void)b2;
    }
};

// from + length must not exceed the code size, as the iterators are formed without a check.
Bytes slice(const Bytes& code, std::size_t from, std::size_t length) {
    return Bytes(code.begin() + static_cast<std::ptrdiff_t>(from), code.begin() + static_cast<std::ptrdiff_t>(from + length));
}

// A compare whose flag is read by the branch alone becomes one cmp and one conditional jump, with
// no setcc. The offset body adds up to 38 bytes; the two 8-byte loads in it take the parameters
// back from the stack.
TEST(X86_64Blocks, FusedCompareAndBranch) {
    // Prologue 55 48 89 E5 53 41 54 (RBX, R12, frame 0), then 2 params: push rax; push rdx; 2x (load+mov); add rsp.
    const std::size_t body = 7 + 2 + 2 * (8 + 3) + 7;
    {
        // E is the next block (b1 then... here then = b2, else = b1): jcc to T.
        BranchShape s(MachineType::I64, Cmp::SignedLess, NativeValue(VirtualRegister{1}), 2, 1);
        auto sel = select_hand(s.b.function, s.a.allocation);
        // After cmp rbx, r12 comes jl with a displacement of 5. That skips b1, whose return is a
        // single 5-byte jump to the epilogue, and lands on b2.
        EXPECT_EQ(slice(sel.function.code, body, 9), (Bytes{0x4C, 0x39, 0xE3, 0x0F, 0x8C, 0x05, 0x00, 0x00, 0x00}));
        EXPECT_EQ(sel.function.statistics.branches, 3u);  // jcc + two returns
        // Just the compare counts as a machine-level instruction; the terminators are left out of
        // this number.
        EXPECT_EQ(sel.function.statistics.mir, 1u);
    }
    {
        // T is the next block: the negated condition jumps to E.
        BranchShape s(MachineType::I32, Cmp::UnsignedLess, imm(9), 1, 2);
        // Falling through to b1 when the condition holds means jumping when it does not, so
        // unsigned less turns into jae. A single jump is enough in this layout too.
        auto sel = select_hand(s.b.function, s.a.allocation);
        // Each I32 parameter adds mov eax, eax (2 bytes) to the moves.
        EXPECT_EQ(slice(sel.function.code, body + 4, 12),
                  (Bytes{0x81, 0xFB, 0x09, 0x00, 0x00, 0x00, 0x0F, 0x83, 0x05, 0x00, 0x00, 0x00}));
    }
    {
        // An I64 compare against 0x8000_0000 goes through R11.
        BranchShape s(MachineType::I64, Cmp::Equal, imm(0x80000000u), 2, 1);
        auto sel = select_hand(s.b.function, s.a.allocation);
        // The mov to R11D zero-extends, giving +2^31. Used directly as an immediate, the constant
        // would have been sign-extended to a negative number.
        EXPECT_EQ(slice(sel.function.code, body, 9), (Bytes{0x41, 0xBB, 0x00, 0x00, 0x00, 0x80, 0x4C, 0x39, 0xDB}));
    }
    {
        // A second use of the flag: no fusion; the branch tests RAX.
        BranchShape s(MachineType::I64, Cmp::Equal, imm(1), 2, 1, true);
        auto sel = select_hand(s.b.function, s.a.allocation);
        EXPECT_EQ(sel.function.statistics.mir, 1u);
        const Bytes tail = {0x48, 0x89, 0xF8, 0x48, 0x85, 0xC0, 0x0F, 0x85};  // mov rax, rdi; test rax, rax; jne
        // The unfused compare takes 20 bytes: move 3, cmp 7, setcc 3, movzx 4 and the move to RDI
        // 3. The branch then begins by reading the flag back.
        EXPECT_EQ(slice(sel.function.code, body + 20, tail.size()), tail);
    }
}

TEST(X86_64Blocks, FusedCompareInTheLastBlockAndF64NeverFused) {
    FunctionBuilder b;
    const auto x = b.param(MachineType::I64), flag = b.reg(MachineType::Bool);
    HandAllocation a;
    a.in(x, Register::RBX).in(flag, Register::RDI);
    const auto b0 = b.block(), b1 = b.block(), b2 = b.block();
    b.end(b0, NativeTerminator::Jump{b2});
    b.end(b1, NativeTerminator::Return{});
    b.add(b2, NativeMirInst::Compare{flag, Cmp::Equal, x, imm(0), MachineType::I64});
    // Both targets lie before the last block, so neither can be reached by falling through, and
    // the fused branch needs a jump for each outcome.
    b.end(b2, NativeTerminator::Branch{flag, b1, b0});
    auto sel = select_hand(b.function, a.allocation);
    // jmp b2 (1), return (1), jcc + jmp (2).
    EXPECT_EQ(sel.function.statistics.branches, 4u);
    // The offset is counted back from the end: 10 bytes of epilogue, and before it cmp 7 + je 6 +
    // jmp 5 = 18.
    const auto& code = sel.function.code;
    // The last block: cmp rbx, 0; je b1; jmp b0; then the epilogue (add rsp,8; pop rbx; pop rbp; ret).
    EXPECT_EQ(slice(code, code.size() - 10 - 18, 7), (Bytes{0x48, 0x81, 0xFB, 0x00, 0x00, 0x00, 0x00}));

    FunctionBuilder f;
    const auto fx = f.param(MachineType::F64), fflag = f.reg(MachineType::Bool);
    HandAllocation fa;
    fa.in(fx, Register::RBX).in(fflag, Register::RDI);
    const auto f0 = f.block(), f1 = f.block();
    // ucomisd reports an unordered result, such as a NaN operand, through the parity flag while
    // also setting the zero flag. One conditional jump on equality would take NaN as equal, so the
    // float compare stays separate from the branch.
    f.add(f0, NativeMirInst::Compare{fflag, Cmp::Equal, fx, imm(0), MachineType::F64});
    f.end(f0, NativeTerminator::Branch{fflag, f1, f1});
    f.end(f1, NativeTerminator::Return{});
    auto unfused = run_selection(make_selector(f.function, fa.allocation));
    ASSERT_TRUE(unfused.has_value()) << unfused.error().message;
    // An ordinary compare into the flag (ucomisd among it), then the flag tested: mov rax, rdi;
    // test rax, rax.
    const auto& fcode = unfused->function.code;
    const Bytes ucomisd = {0x66, 0x0F, 0x2E, 0xC1}, test_flag = {0x48, 0x89, 0xF8, 0x48, 0x85, 0xC0};
    const auto compare_at = std::search(fcode.begin(), fcode.end(), ucomisd.begin(), ucomisd.end());
    EXPECT_NE(compare_at, fcode.end());
    // This search starts where ucomisd was found, so the flag test must come after the compare and
    // not just somewhere in the code.
    EXPECT_NE(std::search(compare_at, fcode.end(), test_flag.begin(), test_flag.end()), fcode.end());
}

TEST(X86_64Blocks, JumpsReturnsAndTraps) {
    FunctionBuilder b;
    const auto b0 = b.block(), b1 = b.block(), b2 = b.block();
    // b1 follows directly, so this jump emits nothing. The return in b2 is not shortened in that
    // way and keeps its jump to the epilogue with displacement 0.
    b.end(b0, NativeTerminator::Jump{b1});
    b.end(b1, NativeTerminator::Trap{});
    b.end(b2, NativeTerminator::Return{});
    auto sel = select_hand(b.function, {});
    EXPECT_EQ(sel.function.code, (Bytes{0x55, 0x48, 0x89, 0xE5, 0x0F, 0x0B, 0xE9, 0x00, 0x00, 0x00, 0x00, 0x5D, 0xC3}));
    EXPECT_EQ(sel.function.statistics.selected, 6u);  // push, mov, ud2, jmp, pop, ret
    // The one branch is the jump of the return; ud2 does not count as a branch.
    EXPECT_EQ(sel.function.statistics.branches, 1u);
    EXPECT_EQ(sel.function.statistics.mir, 0u);
}

TEST(X86_64Blocks, CFunctionReturnsFloatsInXmm0AsWell) {
    FunctionBuilder b;
    // Under the C convention a floating result belongs in XMM0. The value is still moved to RAX
    // first and copied from there, so both registers hold its bits.
    b.function.convention = mir::CallConvention::C;
    const auto v = b.reg(MachineType::F64);
    const auto b0 = b.block();
    b.add(b0, NativeMirInst::Const{v, 0x3FF0000000000000ull, MachineType::F64});
    b.end(b0, NativeTerminator::Return{v});
    HandAllocation a;
    a.in(v, Register::RDI);
    auto sel = select_hand(b.function, a.allocation);
    // mov rdi, imm64; mov rax, rdi; movq xmm0, rax; jmp epilogue
    const Bytes tail = {0x48, 0x89, 0xF8, 0x66, 0x48, 0x0F, 0x6E, 0xC0, 0xE9, 0x00, 0x00, 0x00, 0x00, 0x5D, 0xC3};
    // Without this check a shorter result would make the unsigned subtraction below wrap to a huge
    // offset.
    ASSERT_GE(sel.function.code.size(), tail.size());
    EXPECT_EQ(slice(sel.function.code, sel.function.code.size() - tail.size(), tail.size()), tail);
}

TEST(X86_64Blocks, ReturnAggregateChunks) {
    struct Row {
        std::uint32_t bytes;
        std::vector<int> chunks;
    };
    // The largest chunk that still fits is taken first: 24 is 8 + 8 + 8, 6 is 4 + 2, and 7 is 4 +
    // 2 + 1.
    for (const Row& row : {Row{24, {8, 8, 8}}, Row{6, {4, 2}}, Row{7, {4, 2, 1}}}) {
        SCOPED_TRACE(row.bytes);
        FunctionBuilder b;
        const auto hidden = b.reg(MachineType::Pointer), source = b.reg(MachineType::Pointer);
        b.function.hidden_result = hidden;
        b.function.aggregate_return = mir::NativeAggregateLayout{row.bytes, 1};
        // The object backs the returned data, so that StackAddress with id 0 has something to
        // point to.
        b.stack_object(row.bytes, 8);
        const auto b0 = b.block();
        b.add(b0, NativeMirInst::StackAddress{source, mir::StackObjectId{0}});
        b.end(b0, NativeTerminator::ReturnAggregate{source, mir::NativeAggregateLayout{row.bytes, 1}});
        HandAllocation a;
        a.in(hidden, Register::RDI).in(source, Register::RSI);
        auto sel = select_hand(b.function, a.allocation);
        EXPECT_EQ(sel.function.statistics.loads, 1 + row.chunks.size());  // the hidden pointer reload, the chunks
        // The extra store is the prologue saving the hidden result pointer at rbp-8, where the
        // return later reads it back into R11.
        EXPECT_EQ(sel.function.statistics.stores, 1 + row.chunks.size());
        const Bytes from_slot = {0x4C, 0x8B, 0x9D, 0xF8, 0xFF, 0xFF, 0xFF, 0x48, 0x89, 0xF0};  // mov r11,[rbp-8]; mov rax,rsi
        const auto& code = sel.function.code;
        const auto at = std::search(code.begin(), code.end(), from_slot.begin(), from_slot.end());
        ASSERT_NE(at, code.end());
        auto listing = disassemble(sel.function.code);
        ASSERT_TRUE(listing.has_value());
        std::istringstream lines(*listing);
        std::vector<int> seen;
        for (std::string line; std::getline(lines, line);) {
            // The patterns name R11 as the destination, so they pick up the writes to the result
            // and not the reads through RAX. They depend on the disassembler's Intel syntax and
            // its spacing after mov. Starting with the mnemonic keeps the WORD pattern from
            // matching inside DWORD or QWORD.
            if (line.find("mov    QWORD PTR [r11") != std::string::npos) seen.push_back(8);
            if (line.find("mov    DWORD PTR [r11") != std::string::npos) seen.push_back(4);
            if (line.find("mov    WORD PTR [r11") != std::string::npos) seen.push_back(2);
            if (line.find("mov    BYTE PTR [r11") != std::string::npos) seen.push_back(1);
        }
        EXPECT_EQ(seen, row.chunks) << *listing;
    }
}

TEST(X86_64Blocks, BinaryCopyAndLoadCastFusions) {
    // v3 = v0 + v1; v2 = copy v3 (v3 used once): the add writes v2 directly.
    // v5 = load i8 [v4]; v6 = cast v5 to i64 unsigned: one movzx into v6.
    FunctionBuilder b;
    const auto x = b.param(MachineType::I64), y = b.param(MachineType::I64), out = b.reg(MachineType::I64),
               t = b.reg(MachineType::I64), address = b.param(MachineType::Pointer), byte = b.reg(MachineType::I8),
               wide = b.reg(MachineType::I64);
    const auto b0 = b.block();
    // t is read once, by the copy right after it, so the sum can go straight to RBX, the home of
    // out, and R8 is not written.
    b.add(b0, NativeMirInst::Binary{t, Op::Add, x, y, MachineType::I64});
    b.add(b0, NativeMirInst::Copy{out, t, MachineType::I64});
    // byte is likewise read once, by an unsigned widening that the load's own movzx performs
    // anyway. The load can write wide in R13 directly.
    b.add(b0, NativeMirInst::Load{byte, address, MachineType::I8, false});
    b.add(b0, NativeMirInst::Cast{wide, byte, MachineType::I8, MachineType::I64, false});
    b.add(b0, NativeMirInst::Binary{out, Op::Add, out, wide, MachineType::I64});
    b.end(b0, NativeTerminator::Return{out});
    HandAllocation a;
    a.in(x, Register::RDI).in(y, Register::RSI).in(out, Register::RBX).in(t, Register::R8).in(address, Register::R9)
        .in(byte, Register::R12).in(wide, Register::R13);
    auto sel = select_hand(b.function, a.allocation);
    // Fused instructions are still counted one by one, so the five that went in give 5 even though
    // fewer were emitted separately.
    EXPECT_EQ(sel.function.statistics.mir, 5u);
    const auto& code = sel.function.code;
    // mov rax, rdi; mov r11, rsi; add rax, r11; mov rbx, rax
    const Bytes fused_add = {0x48, 0x89, 0xF8, 0x49, 0x89, 0xF3, 0x4C, 0x01, 0xD8, 0x48, 0x89, 0xC3};
    EXPECT_NE(std::search(code.begin(), code.end(), fused_add.begin(), fused_add.end()), code.end());
    // movzx r13, byte [r9+0]
    const Bytes fused_load = {0x4D, 0x0F, 0xB6, 0xA9, 0x00, 0x00, 0x00, 0x00};
    EXPECT_NE(std::search(code.begin(), code.end(), fused_load.begin(), fused_load.end()), code.end());
}

TEST(X86_64Blocks, StatisticsOfOneFunctionAtBothLevels) {
    // f(a) = a + 1 when a < 10, else 0.
    FunctionBuilder b;
    const auto a = b.param(MachineType::I64), flag = b.reg(MachineType::Bool), sum = b.reg(MachineType::I64),
               zero = b.reg(MachineType::I64);
    const auto b0 = b.block(), b1 = b.block(), b2 = b.block();
    b.add(b0, NativeMirInst::Compare{flag, Cmp::SignedLess, a, imm(10), MachineType::I64});
    // b1 comes next, so the fused branch is a single jge to b2, taken when a is 10 or more.
    b.end(b0, NativeTerminator::Branch{flag, b1, b2});
    b.add(b1, NativeMirInst::Binary{sum, Op::Add, a, imm(1), MachineType::I64});
    b.end(b1, NativeTerminator::Return{sum});
    b.add(b2, NativeMirInst::Const{zero, 0, MachineType::I64});
    b.end(b2, NativeTerminator::Return{zero});

    // O0: four slots (frame 32), every access through memory.
    // prologue 3; params push, load, store, add 4; b0 reload + cmp + jge 3; b1 reload, add, store,
    // reload, jmp 5; b2 mov, store, reload, jmp 4; epilogue add, pop, ret 3.
    auto o0 = select_function(b.function, mir::NativeOptimizationLevel::O0);
    ASSERT_TRUE(o0.has_value()) << o0.error().message;
    expect_sound_disassembly(*o0);
    // The 22 instructions are 3 + 4 + 3 + 5 + 4 + 3 from the list above. Five loads are the four
    // reloads plus the parameter taken from the stack, and the three stores write a, sum and zero.
    // The fused flag is not written, yet it keeps its slot, so spills counts registers without a
    // home and not stores: 4 slots of 8 bytes make the 32-byte frame.
    sel::CodegenStatistics expected0{.mir = 3, .selected = 22, .text = 0, .frame_max = 32, .vregs = 4, .assigned = 0,
                                     .spills = 4, .reloads = 4, .loads = 5, .stores = 3, .calls = 0, .branches = 3};
    // The byte size is taken from the result so that the whole-struct comparison checks the other
    // fields. The size is then checked against the real code length two lines further on.
    expected0.text = o0->function.statistics.text;
    EXPECT_EQ(o0->function.statistics, expected0);
    EXPECT_EQ(o0->function.code.size(), o0->function.statistics.text);

    // O1: every register in a register (RDI for a, then the rest), no frame.
    // prologue 2; params push, load, mov, add 4; b0 cmp + jge 2; b1 mov rax,rdi; add; mov rsi,rax;
    // mov rax,rsi; jmp 5; b2 mov; mov rax; jmp 3; epilogue pop, ret 2.
    auto o1 = select_function(b.function, mir::NativeOptimizationLevel::O1);
    ASSERT_TRUE(o1.has_value()) << o1.error().message;
    expect_sound_disassembly(*o1);
    EXPECT_EQ(o1->function.statistics.frame_max, 0u);
    EXPECT_EQ(o1->function.statistics.spills, 0u);
    // The flag is among the four assigned registers, although the fused compare does not write it.
    EXPECT_EQ(o1->function.statistics.assigned, 4u);
    EXPECT_EQ(o1->function.statistics.reloads, 0u);
    // The single load takes the parameter from where the entry code pushed it. It is not a reload,
    // as no register is spilled.
    EXPECT_EQ(o1->function.statistics.loads, 1u);
    EXPECT_EQ(o1->function.statistics.stores, 0u);
    EXPECT_EQ(o1->function.statistics.branches, 3u);
    EXPECT_EQ(o1->function.statistics.mir, 3u);
    EXPECT_EQ(o1->function.statistics.vregs, 4u);
}

}  // namespace
