// x86-64 calls: the call sequence in the language's convention (register placement, snapshots,
// closures, aggregate results and the call area), System V C calls, the refusals, and calls run
// on this machine (selected code calling selected code, and C calls into host functions).
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "execute.hpp"
#include "quarn_codegen/x86_64/c_abi.hpp"
#include "quarn_codegen/x86_64/calls.hpp"

namespace {

using namespace quarn_x86_64_test;
using quarn_native::x86_64::Register;
using Bytes = std::vector<std::uint8_t>;
using Call = NativeMirInst::Call;
using mir::CallConvention;
using mir::NativeAggregateLayout;
using mir::NativeCallee;

// Builds the complete error a refusal should carry, message and code together, so the equality
// checks in the tests pin both. Changing either text in the selector has to be matched here.
mir::NativeMirError select_error(std::string message) {
    return mir::NativeMirError::make(std::move(message), "E_NATIVE_SELECT_X86_64");
}
// Callers pass only the tail of the message. The fixed prefix and the separate code tell a feature
// the selector declines apart from the malformed input reported through select_error.
mir::NativeMirError unsupported_error(std::string feature) {
    return mir::NativeMirError::make("QUARN64 selector does not yet support " + feature, "E_NATIVE_MIR_UNSUPPORTED");
}

// Concatenates the parts in the order given. An empty part adds nothing, which the table of narrow
// results relies on for rows where no instruction stands between the call and the store.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The opcode E8 is followed by a 32-bit displacement that stays zero until the relocation is
// bound. The relocation offset therefore points one byte past the start of the call.
const Bytes kCallRel32 = {0xE8, 0x00, 0x00, 0x00, 0x00};
const Bytes kPushR11 = {0x41, 0x53};
// The address is popped before the call, so the push that saved it no longer counts against RSP
// when control is transferred.
const Bytes kPopR11CallR11 = {0x41, 0x5B, 0x49, 0xFF, 0xD3};

// A call whose arguments are all scalars.
Call call_of(NativeCallee callee, std::vector<VirtualRegister> arguments, std::optional<VirtualRegister> destination = {},
             CallConvention convention = CallConvention::Quarn) {
    Call call;
    call.destination = destination;
    call.callee = std::move(callee);
    // Gives every argument an empty layout, meaning a scalar, because the selector refuses a call
    // whose two lists differ in length. The size has to be read here, before the next line moves
    // the vector away.
    call.argument_aggregates.assign(arguments.size(), std::nullopt);
    call.arguments = std::move(arguments);
    call.convention = convention;
    return call;
}
NativeCallee direct(std::string symbol) { return NativeCallee::Direct{std::move(symbol)}; }

// One Call selected on a fresh selector with a hand-made allocation.
struct CallFixture {
    FunctionBuilder builder;
    HandAllocation allocation;
    quarn_native::target::TargetSpec target = linux_target();
    // Empty until run() builds it, since a selector is made from the finished function, allocation
    // and target. A test must place its registers and change the target first.
    std::optional<sel::Selector> selector;

    VirtualRegister reg(MachineType type = MachineType::I64) { return builder.reg(type); }
    // Each run replaces the selector, so bytes, relocations and statistics start afresh and one
    // fixture can try several calls in turn. The selector stays available after a refusal, so a
    // test can check what had been emitted by then.
    sel::Selector::Status run(const Call& call) {
        selector = make_selector(builder.function, allocation.allocation, target);
        return selector->select_instruction(NativeMirInst(call));
    }
    // Valid only after run(), because it dereferences the optional selector. The reference goes
    // stale when another run replaces that selector.
    const Bytes& bytes() const { return selector->encoder.bytes; }
    const sel::CodegenStatistics& statistics() const { return selector->statistics; }
};

// ---------------------------------------------------------------------------------------------
// The language's own convention

TEST(X86_64Calls, ArgumentsOutsideTheTargetRegistersMoveInOrderWithoutASnapshot) {
    CallFixture f;
    const auto a = f.reg(), b = f.reg(), c = f.reg(), d = f.reg();
    // R8 and R9 can carry arguments too, but three values use just RAX, RDX and RCX. No move here
    // overwrites a source that is still to be read, so plain moves in argument order are enough.
    f.allocation.in(a, Register::R8).in(b, Register::R9).in(c, Register::RBX).in(d, Register::R12);
    ASSERT_TRUE(f.run(call_of(direct("callee"), {a, b, c}, d)).has_value());
    EXPECT_EQ(f.bytes(), join({{0x4C, 0x89, 0xC0},    // mov rax, r8
                               {0x4C, 0x89, 0xCA},    // mov rdx, r9
                               {0x48, 0x89, 0xD9},    // mov rcx, rbx
                               kCallRel32,            // call callee
                               {0x49, 0x89, 0xC4}}));  // mov r12, rax
    // Three moves of three bytes put the call at offset 9, and its displacement field follows the
    // opcode at offset 10.
    EXPECT_EQ(f.selector->relocations, (std::vector<sel::NativeRelocation>{{"callee", 10, sel::NativeRelocation::kCall}}));
    EXPECT_EQ(f.statistics().calls, 1u);
    // The five are the three argument moves, the call, and the move of the result out of RAX.
    EXPECT_EQ(f.statistics().selected, 5u);
    EXPECT_EQ(f.statistics().loads, 0u);
}

TEST(X86_64Calls, AnArgumentInATargetRegisterForcesASnapshot) {
    // Five values go to RAX, RDX, RCX, R8 and R9 in that order. Here a3 sits in R9 but must reach
    // R8, while a4 sits in R8 but must reach R9, so moving them one by one would destroy a4 before
    // it was read.
    CallFixture f;
    const auto a0 = f.reg(), a1 = f.reg(), a2 = f.reg(), a3 = f.reg(), a4 = f.reg();
    // Saved RBX and R12: spill slot 0 at rbp-24.
    f.allocation.in(a0, Register::RBX).in(a1, Register::R12).spill(a2, 0).in(a3, Register::R9).in(a4, Register::R8);
    ASSERT_TRUE(f.run(call_of(direct("g"), {a0, a1, a2, a3, a4})).has_value());
    // The pushes run from first to last argument, so the first ends up deepest: with five values,
    // argument i is read back from rsp + 8 * (4 - i), giving 32 for a0 and 0 for a4. The spilled
    // value is addressed from RBP and is not disturbed by the moving RSP. Adding 40 drops all five
    // copies before the call.
    EXPECT_EQ(f.bytes(), join({{0x49, 0x89, 0xDB}, kPushR11,                      // mov r11, rbx; push r11
                               {0x4D, 0x89, 0xE3}, kPushR11,                      // mov r11, r12
                               {0x4C, 0x8B, 0x9D, 0xE8, 0xFF, 0xFF, 0xFF}, kPushR11,  // mov r11, [rbp-24]
                               {0x4D, 0x89, 0xCB}, kPushR11,                      // mov r11, r9
                               {0x4D, 0x89, 0xC3}, kPushR11,                      // mov r11, r8
                               {0x48, 0x8B, 0x84, 0x24, 0x20, 0x00, 0x00, 0x00},  // mov rax, [rsp+32]
                               {0x48, 0x8B, 0x94, 0x24, 0x18, 0x00, 0x00, 0x00},  // mov rdx, [rsp+24]
                               {0x48, 0x8B, 0x8C, 0x24, 0x10, 0x00, 0x00, 0x00},  // mov rcx, [rsp+16]
                               {0x4C, 0x8B, 0x84, 0x24, 0x08, 0x00, 0x00, 0x00},  // mov r8, [rsp+8]
                               {0x4C, 0x8B, 0x8C, 0x24, 0x00, 0x00, 0x00, 0x00},  // mov r9, [rsp+0]
                               {0x48, 0x81, 0xC4, 0x28, 0x00, 0x00, 0x00},        // add rsp, 40
                               kCallRel32}));
    EXPECT_EQ(f.statistics().loads, 6u);  // five snapshot reads and one reload
    // Only the read of a2 from its spill slot counts as a reload; reads of the snapshot count as
    // loads alone.
    EXPECT_EQ(f.statistics().reloads, 1u);
}

TEST(X86_64Calls, ClosuresGoThroughR11WithTheEnvironmentFirst) {
    CallFixture f;
    const auto code = f.reg(MachineType::Pointer), environment = f.reg(MachineType::Pointer);
    const auto a = f.reg(), b = f.reg(), d = f.reg();
    // Saved RBX, R12, R13, R14: spill slot 0 at rbp-40.
    f.allocation.in(code, Register::RBX).in(environment, Register::R13).in(a, Register::R12).spill(b, 0).in(d, Register::R14);
    ASSERT_TRUE(f.run(call_of(NativeCallee::Closure{code, environment}, {a, b}, d)).has_value());
    // The code address is pushed before any argument is placed, so filling the argument registers
    // cannot destroy it, and R11 stays free as a scratch register in between. The environment
    // takes RAX, which shifts the written arguments a and b along to RDX and RCX.
    EXPECT_EQ(f.bytes(), join({{0x49, 0x89, 0xDB}, kPushR11,                    // mov r11, rbx; push r11
                               {0x4C, 0x89, 0xE8},                              // mov rax, r13
                               {0x4C, 0x89, 0xE2},                              // mov rdx, r12
                               {0x48, 0x8B, 0x8D, 0xD8, 0xFF, 0xFF, 0xFF},      // mov rcx, [rbp-40]
                               kPopR11CallR11,                                  // pop r11; call r11
                               {0x49, 0x89, 0xC6}}));                           // mov r14, rax
    // The target address comes from a register, so there is no symbol for a linker to bind.
    EXPECT_TRUE(f.selector->relocations.empty());
    EXPECT_EQ(f.statistics().calls, 1u);
}

TEST(X86_64Calls, SixRegisterValuesAtMost) {
    // Places the code address and environment in registers and spills every scalar, so no argument
    // starts in a target register. The status and a copy of the bytes are returned together
    // because the fixture ends with the lambda.
    const auto closure_call = [](std::size_t scalars) {
        CallFixture f;
        const auto code = f.reg(MachineType::Pointer), environment = f.reg(MachineType::Pointer);
        f.allocation.in(code, Register::RBX).in(environment, Register::R12);
        std::vector<VirtualRegister> arguments;
        for (std::size_t i = 0; i < scalars; ++i) {
            arguments.push_back(f.reg());
            f.allocation.spill(arguments.back(), static_cast<std::uint32_t>(i));
        }
        auto status = f.run(call_of(NativeCallee::Closure{code, environment}, arguments));
        return std::make_pair(status, f.bytes());
    };
    // Six scalars plus the environment make seven register values, one too many.
    const auto [refused, partial] = closure_call(6);
    EXPECT_EQ(refused.error(), unsupported_error("stack native call arguments"));
    // The limit is checked before the code address is pushed, so a refused call leaves no partial
    // sequence in the encoder.
    EXPECT_TRUE(partial.empty());
    const auto [passed, code] = closure_call(5);
    // The first five bytes are the three-byte move into R11 and its two-byte push, which is why
    // the environment move is looked for at bytes 5 to 7.
    ASSERT_TRUE(passed.has_value()) << passed.error().message;
    // push the code address; environment in RAX; five reloads into RDX, RCX, R8, R9, R10.
    EXPECT_EQ(Bytes(code.begin() + 5, code.begin() + 8), (Bytes{0x4C, 0x89, 0xE0}));  // mov rax, r12
    EXPECT_EQ(Bytes(code.end() - 5, code.end()), kPopR11CallR11);
    // Push sequence 5, environment move 3, five reloads of 7 bytes each and the closing pop and
    // call 5 make 48 bytes. No snapshot fits in that total.
    EXPECT_EQ(code.size(), 5u + 3u + 5u * 7u + 5u);

    // Seven scalars of a direct call are refused as well; six pass.
    CallFixture direct_seven;
    std::vector<VirtualRegister> seven;
    for (std::uint32_t i = 0; i < 7; ++i) {
        seven.push_back(direct_seven.reg());
        direct_seven.allocation.spill(seven.back(), i);
    }
    // A direct call has no environment to pass, so all six registers serve its scalars and the
    // refusal comes one argument later than for a closure.
    EXPECT_EQ(direct_seven.run(call_of(direct("h"), seven)).error(), unsupported_error("stack native call arguments"));
    seven.pop_back();
    EXPECT_TRUE(direct_seven.run(call_of(direct("h"), seven)).has_value());
}

TEST(X86_64Calls, AnAggregateResultTravelsAsTheHiddenPointerAndIsNotStored) {
    CallFixture f;
    const auto storage = f.reg(MachineType::Pointer), a = f.reg(), b = f.reg();
    // The destination register is an input here: it holds the address of the result storage before
    // the call. That address goes into RAX ahead of the arguments, so a and b move to RDX and RCX.
    f.allocation.in(storage, Register::RBX).in(a, Register::R12).in(b, Register::R13);
    Call call = call_of(direct("make_pair"), {a, b}, storage);
    call.aggregate_result = NativeAggregateLayout{16, 8};
    ASSERT_TRUE(f.run(call).has_value());
    EXPECT_EQ(f.bytes(), join({{0x48, 0x89, 0xD8},    // mov rax, rbx
                               {0x4C, 0x89, 0xE2},    // mov rdx, r12
                               {0x4C, 0x89, 0xE9},    // mov rcx, r13
                               kCallRel32}));
    // The callee writes through the pointer it was given. Storing RAX into the destination after
    // the call, as for a scalar result, would overwrite the storage address.
    EXPECT_EQ(f.statistics().stores, 0u);

    // A closure with an aggregate result: the result address in RAX, the environment in RDX.
    CallFixture g;
    const auto code = g.reg(MachineType::Pointer), environment = g.reg(MachineType::Pointer), into = g.reg(MachineType::Pointer);
    g.allocation.in(code, Register::RBX).in(environment, Register::R12).in(into, Register::R13);
    Call closure = call_of(NativeCallee::Closure{code, environment}, {}, into);
    closure.aggregate_result = NativeAggregateLayout{24, 8};
    ASSERT_TRUE(g.run(closure).has_value());
    // The hidden pointer comes before the environment. The function behind a closure has to expect
    // the same order, or it would take the result address for its environment.
    EXPECT_EQ(g.bytes(), join({{0x49, 0x89, 0xDB}, kPushR11,
                               {0x4C, 0x89, 0xE8},    // mov rax, r13
                               {0x4C, 0x89, 0xE2},    // mov rdx, r12
                               kPopR11CallR11}));

    CallFixture h;
    // Without a destination there is no address to pass in RAX, so the call is refused instead of
    // letting the callee write through an undefined pointer.
    Call nowhere = call_of(direct("make_pair"), {});
    nowhere.aggregate_result = NativeAggregateLayout{16, 8};
    EXPECT_EQ(h.run(nowhere).error(), select_error("aggregate call has no result storage"));
}

TEST(X86_64Calls, AggregateArgumentsAreCopiedIntoTheCallArea) {
    CallFixture f;
    const auto first = f.reg(MachineType::Pointer), scalar = f.reg(), second = f.reg(MachineType::Pointer);
    f.allocation.in(first, Register::RBX).in(scalar, Register::R13).in(second, Register::R12);
    Call call = call_of(direct("take"), {first, scalar, second});
    // One entry per argument, in argument order; an empty entry marks a scalar. For the other two
    // the argument register holds the address of the bytes to copy, not the value.
    call.argument_aggregates = {NativeAggregateLayout{12, 4}, std::nullopt, NativeAggregateLayout{1, 1}};
    ASSERT_TRUE(f.run(call).has_value());
    // The 12-byte object is copied to offset 0 as 8 + 4 bytes, and the 1-byte object to offset 16;
    // the area of 32 keeps RSP a multiple of 16. Copies come first because they use RAX, R10 and
    // R11 as scratch, and RAX then receives the scalar. Aggregates take no argument register, so
    // the scalar gets the first one although it is the second argument.
    EXPECT_EQ(f.bytes(), join({{0x48, 0x81, 0xEC, 0x20, 0x00, 0x00, 0x00},        // sub rsp, 32
                               {0x48, 0x89, 0xD8},                                // mov rax, rbx
                               {0x4C, 0x8D, 0x9C, 0x24, 0x00, 0x00, 0x00, 0x00},  // lea r11, [rsp+0]
                               {0x4C, 0x8B, 0x90, 0x00, 0x00, 0x00, 0x00},        // mov r10, [rax+0]
                               {0x4D, 0x89, 0x93, 0x00, 0x00, 0x00, 0x00},        // mov [r11+0], r10
                               {0x44, 0x8B, 0x90, 0x08, 0x00, 0x00, 0x00},        // mov r10d, [rax+8]
                               {0x45, 0x89, 0x93, 0x08, 0x00, 0x00, 0x00},        // mov [r11+8], r10d
                               {0x4C, 0x89, 0xE0},                                // mov rax, r12
                               {0x4C, 0x8D, 0x9C, 0x24, 0x10, 0x00, 0x00, 0x00},  // lea r11, [rsp+16]
                               {0x4C, 0x0F, 0xB6, 0x90, 0x00, 0x00, 0x00, 0x00},  // movzx r10, byte [rax+0]
                               {0x45, 0x88, 0x93, 0x00, 0x00, 0x00, 0x00},        // mov [r11+0], r10b
                               {0x4C, 0x89, 0xE8},                                // mov rax, r13
                               kCallRel32,
                               {0x48, 0x81, 0xC4, 0x20, 0x00, 0x00, 0x00}}));     // add rsp, 32
    // Three loads and three stores match the pieces copied: 8 and 4 bytes for the first object, 1
    // byte for the second.
    EXPECT_EQ(f.statistics().loads, 3u);
    EXPECT_EQ(f.statistics().stores, 3u);
}

TEST(X86_64Calls, BadAggregateLayoutsAreRefused) {
    // Each pair is size, then alignment. In turn they break one rule each: alignment above 16,
    // alignment not a power of two, zero size, and zero alignment.
    const NativeAggregateLayout bad[] = {{16, 32}, {16, 3}, {0, 8}, {8, 0}};
    for (const auto& layout : bad) {
        CallFixture f;
        const auto p = f.reg(MachineType::Pointer);
        f.allocation.in(p, Register::RBX);
        Call call = call_of(direct("take"), {p});
        call.argument_aggregates = {layout};
        EXPECT_EQ(f.run(call).error(), select_error("aggregate ABI layout is invalid or over-aligned"))
            << layout.bytes << '/' << layout.alignment;
    }
    // Alignment 16 is the largest accepted: slot 16, area 16.
    CallFixture f;
    const auto p = f.reg(MachineType::Pointer);
    f.allocation.in(p, Register::RBX);
    Call call = call_of(direct("take"), {p});
    // Size need not be a multiple of the alignment: a single byte aligned to 16 is accepted and
    // still reserves 16 bytes.
    call.argument_aggregates = {NativeAggregateLayout{1, 16}};
    ASSERT_TRUE(f.run(call).has_value());
    EXPECT_EQ(Bytes(f.bytes().begin(), f.bytes().begin() + 7), (Bytes{0x48, 0x81, 0xEC, 0x10, 0x00, 0x00, 0x00}));
}

TEST(X86_64Calls, CallWithoutArgumentsIsOnlyTheCallAndTheStore) {
    CallFixture f;
    const auto d = f.reg();
    f.allocation.spill(d, 0);
    ASSERT_TRUE(f.run(call_of(direct("now"), {}, d)).has_value());
    // No register was allocated, so there are no saved registers below RBP and spill slot 0 lies
    // directly at rbp-8.
    EXPECT_EQ(f.bytes(), join({kCallRel32, {0x48, 0x89, 0x85, 0xF8, 0xFF, 0xFF, 0xFF}}));  // mov [rbp-8], rax
    EXPECT_EQ(f.selector->relocations.at(0).offset, 1u);

    CallFixture g;
    const auto address = g.reg(MachineType::Pointer);
    g.allocation.in(address, Register::RDI);
    ASSERT_TRUE(g.run(call_of(NativeCallee::Indirect{address}, {})).has_value());
    // The push and pop are emitted even though there are no arguments to place between them. The
    // sequence for a call through an address does not depend on the argument count.
    EXPECT_EQ(g.bytes(), join({{0x49, 0x89, 0xFB}, kPushR11, kPopR11CallR11}));  // mov r11, rdi
    EXPECT_TRUE(g.selector->relocations.empty());
}

TEST(X86_64Calls, MetadataMismatchAndPlacementErrors) {
    CallFixture f;
    const auto a = f.reg();
    f.allocation.in(a, Register::RBX);
    Call call = call_of(direct("g"), {a});
    // Leaves one argument with no layout entry. The selector has to notice this before indexing
    // the two lists in step.
    call.argument_aggregates.clear();
    EXPECT_EQ(f.run(call).error(), select_error("native call ABI metadata length mismatch"));

    CallFixture g;
    // The second register exists in the function but was given neither a register nor a spill
    // slot, so the selector has nowhere to read it from.
    const auto b = g.reg(), missing = g.reg();
    g.allocation.in(b, Register::RBX);
    EXPECT_EQ(g.run(call_of(direct("g"), {b, missing})).error(),
              select_error("register allocation omitted a virtual register"));

    // Calls the helper directly with one value and no target registers, a mismatch that it must
    // report by itself.
    const VirtualRegister values[] = {b};
    EXPECT_EQ(sel::prepare_register_arguments(*g.selector, values, {}).error(),
              select_error("register argument arity mismatch"));
    // Discards anything the earlier calls on this selector emitted, so the comparison below sees
    // the snapshot alone.
    g.selector->encoder.bytes.clear();
    // The return value is the stack space taken, 8 bytes per value, not the length of the code,
    // which is 5 bytes here. A caller needs it to find the copies and to release them.
    EXPECT_EQ(sel::snapshot_arguments(*g.selector, values), 8u);
    EXPECT_EQ(g.bytes(), join({{0x49, 0x89, 0xDB}, kPushR11}));  // mov r11, rbx; push r11
}

// ---------------------------------------------------------------------------------------------
// C calls

TEST(X86_64CCalls, SysVStackArgumentsLieInAnAreaRoundedTo16) {
    // Six arguments travel in registers. Seven need 8 stack bytes, rounded up to 16, while eight
    // need exactly 16, so both counts reserve the same area.
    for (const std::size_t count : {std::size_t{7}, std::size_t{8}}) {
        CallFixture f;
        std::vector<VirtualRegister> arguments;
        const Register homes[] = {Register::RBX, Register::R12, Register::R13, Register::R14, Register::R15};
        for (std::size_t i = 0; i < count; ++i) {
            arguments.push_back(f.reg());
            // None of the five homes is a System V argument register, so no snapshot is needed.
            // Arguments from the sixth on are spilled: argument 5 is in slot 0 at rbp-48, argument
            // 6 in slot 1 at rbp-56 and argument 7 in slot 2 at rbp-64.
            if (i < 5) {
                f.allocation.in(arguments.back(), homes[i]);
            } else {
                f.allocation.spill(arguments.back(), static_cast<std::uint32_t>(i - 5));
            }
        }
        ASSERT_TRUE(f.run(call_of(direct("wide"), arguments, std::nullopt, CallConvention::C)).has_value());
        // Five saved registers: spill slot k at rbp - 8(6 + k).
        Bytes stack = {0x48, 0x81, 0xEC, 0x10, 0x00, 0x00, 0x00,                 // sub rsp, 16
                       0x4C, 0x8B, 0x9D, 0xC8, 0xFF, 0xFF, 0xFF,                 // mov r11, [rbp-56]
                       0x4C, 0x89, 0x9C, 0x24, 0x00, 0x00, 0x00, 0x00};          // mov [rsp+0], r11
        if (count == 8) {
            stack = join({stack, {0x4C, 0x8B, 0x9D, 0xC0, 0xFF, 0xFF, 0xFF,       // mov r11, [rbp-64]
                                  0x4C, 0x89, 0x9C, 0x24, 0x08, 0x00, 0x00, 0x00}});  // mov [rsp+8], r11
        }
        // Stack arguments are written first, through R11, before any argument register is filled.
        // The area stays reserved across the call because the callee reads it, and is released
        // afterwards.
        EXPECT_EQ(f.bytes(), join({stack,
                                   {0x48, 0x89, 0xDF},                            // mov rdi, rbx
                                   {0x4C, 0x89, 0xE6},                            // mov rsi, r12
                                   {0x4C, 0x89, 0xEA},                            // mov rdx, r13
                                   {0x4C, 0x89, 0xF1},                            // mov rcx, r14
                                   {0x4D, 0x89, 0xF8},                            // mov r8, r15
                                   {0x4C, 0x8B, 0x8D, 0xD0, 0xFF, 0xFF, 0xFF},    // mov r9, [rbp-48]
                                   kCallRel32,
                                   {0x48, 0x81, 0xC4, 0x10, 0x00, 0x00, 0x00}}))  // add rsp, 16
            << count;
        // One store per argument beyond the sixth; arguments passed in registers are moved or
        // loaded without a store.
        EXPECT_EQ(f.statistics().stores, count - 6);
    }
}

TEST(X86_64CCalls, SysVRegisterArgumentsTakeASnapshotOnlyOnAConflict) {
    CallFixture f;
    const auto a = f.reg(), b = f.reg();
    f.allocation.in(a, Register::RSI).in(b, Register::RDI);  // swapped against RDI, RSI
    ASSERT_TRUE(f.run(call_of(direct("swap"), {a, b}, std::nullopt, CallConvention::C)).has_value());
    // A direct move of a into RDI would destroy b, which still lives there. With two values
    // pushed, a is read back at rsp+8 and b at rsp+0, and the snapshot is released before the call
    // so that it does not shift the alignment.
    EXPECT_EQ(f.bytes(), join({{0x49, 0x89, 0xF3}, kPushR11,                      // mov r11, rsi
                               {0x49, 0x89, 0xFB}, kPushR11,                      // mov r11, rdi
                               {0x48, 0x8B, 0xBC, 0x24, 0x08, 0x00, 0x00, 0x00},  // mov rdi, [rsp+8]
                               {0x48, 0x8B, 0xB4, 0x24, 0x00, 0x00, 0x00, 0x00},  // mov rsi, [rsp+0]
                               {0x48, 0x81, 0xC4, 0x10, 0x00, 0x00, 0x00},        // add rsp, 16
                               kCallRel32}));
}

TEST(X86_64CCalls, NarrowResultsAreBroughtToCanonicalForm) {
    // One result type under one convention, with the bytes expected between the call and the move
    // into RBX. An empty list means RAX already holds the value in the form the selected code
    // uses.
    struct Row {
        MachineType type;
        CallConvention convention;
        Bytes after_call;  // up to the store into RBX
    };
    // The C convention leaves bits above a narrow integer unspecified, so they are cleared. For
    // I16 the value is shifted left and then right by 48 through CL, turning 0xABCD1234 into
    // 0x1234; RCX may be overwritten because the call does not preserve it. Writing EAX clears the
    // upper half for I32. Floating-point results arrive in XMM0 and are moved to RAX, where the
    // language's own convention already returns them.
    const Row rows[] = {
        {MachineType::Bool, CallConvention::C, {0x48, 0x0F, 0xB6, 0xC0}},  // movzx rax, al
        {MachineType::I8, CallConvention::C, {0x48, 0x0F, 0xB6, 0xC0}},
        {MachineType::I16, CallConvention::C,
         {0xB9, 0x30, 0x00, 0x00, 0x00, 0x48, 0xD3, 0xE0, 0xB9, 0x30, 0x00, 0x00, 0x00, 0x48, 0xD3, 0xE8}},
        {MachineType::I32, CallConvention::C, {0x89, 0xC0}},                     // mov eax, eax
        {MachineType::I64, CallConvention::C, {}},
        {MachineType::Pointer, CallConvention::C, {}},
        {MachineType::F32, CallConvention::C, {0x66, 0x0F, 0x7E, 0xC0}},         // movd eax, xmm0
        {MachineType::F64, CallConvention::C, {0x66, 0x48, 0x0F, 0x7E, 0xC0}},   // movq rax, xmm0
        {MachineType::Bool, CallConvention::Quarn, {}},  // the callee returns canonical values
        {MachineType::F64, CallConvention::Quarn, {}},
    };
    for (const auto& row : rows) {
        CallFixture f;
        const auto d = f.reg(row.type);
        f.allocation.in(d, Register::RBX);
        Call call = call_of(direct("answer"), {}, d, row.convention);
        // The call carries its own result type beside that of the destination register, and both
        // are set to the same type here.
        call.result = row.type;
        ASSERT_TRUE(f.run(call).has_value()) << mir::name(row.type);
        EXPECT_EQ(f.bytes(), join({kCallRel32, row.after_call, {0x48, 0x89, 0xC3}}))  // mov rbx, rax
            << mir::name(row.type) << ' ' << (row.convention == CallConvention::C ? "C" : "Quarn");
    }
}

TEST(X86_64CCalls, Refusals) {
    // Builds the call inside a fresh fixture, so the callback can create and place registers in
    // the same function the selector will read. The target is replaced before run(), which is when
    // the selector takes it.
    const auto refusal = [](std::string_view triple, const std::function<Call(CallFixture&)>& make) {
        CallFixture f;
        f.target = target_of(triple);
        const Call call = make(f);
        return f.run(call);
    };
    const auto scalars = [](std::size_t count, MachineType type = MachineType::I64) {
        // Captures by value, because this inner lambda is called after the outer one has returned
        // and its parameters are gone.
        return [count, type](CallFixture& f) {
            std::vector<VirtualRegister> arguments;
            for (std::size_t i = 0; i < count; ++i) {
                arguments.push_back(f.reg(type));
                f.allocation.spill(arguments.back(), static_cast<std::uint32_t>(i));
            }
            return call_of(direct("c"), arguments, std::nullopt, CallConvention::C);
        };
    };
    EXPECT_EQ(refusal("x86_64-quarn-none", scalars(1)).error(), unsupported_error("C ABI on this target"));
    // With no arguments at all the call is still refused, so the check concerns the target and not
    // the placement of arguments.
    EXPECT_EQ(refusal("x86_64-quarn-user", scalars(0)).error(), unsupported_error("C ABI on this target"));
    EXPECT_EQ(refusal("x86_64-quarn-linux",
                      [](CallFixture& f) {
                          const auto p = f.reg(MachineType::Pointer);
                          f.allocation.in(p, Register::RBX);
                          Call call = call_of(direct("c"), {p}, std::nullopt, CallConvention::C);
                          // Size and alignment are valid, and the same kind of argument is
                          // accepted in the language's own convention. The combination with the C
                          // convention is what causes the refusal.
                          call.argument_aggregates = {NativeAggregateLayout{8, 8}};
                          return call;
                      })
                  .error(),
              unsupported_error("aggregate by-value C call"));
    EXPECT_EQ(refusal("x86_64-quarn-linux",
                      [](CallFixture& f) {
                          const auto p = f.reg(MachineType::Pointer);
                          f.allocation.in(p, Register::RBX);
                          Call call = call_of(direct("c"), {}, p, CallConvention::C);
                          // The result direction is refused with the same message, even though a
                          // destination holding a storage address is supplied.
                          call.aggregate_result = NativeAggregateLayout{16, 8};
                          return call;
                      })
                  .error(),
              unsupported_error("aggregate by-value C call"));
    const auto indirect = [](std::size_t count) {
        return [count](CallFixture& f) {
            const auto address = f.reg(MachineType::Pointer);
            f.allocation.in(address, Register::RBX);
            std::vector<VirtualRegister> arguments;
            for (std::size_t i = 0; i < count; ++i) {
                arguments.push_back(f.reg());
                f.allocation.spill(arguments.back(), static_cast<std::uint32_t>(i));
            }
            return call_of(NativeCallee::Indirect{address}, arguments, std::nullopt, CallConvention::C);
        };
    };
    // The limit concerns calls through an address: a direct C call with seven arguments is
    // accepted, as the stack argument test above shows, but an indirect one is not.
    EXPECT_EQ(refusal("x86_64-quarn-linux", indirect(7)).error(), unsupported_error("indirect SysV64 stack call arguments"));
    EXPECT_TRUE(refusal("x86_64-quarn-linux", indirect(6)).has_value());
}

// ---------------------------------------------------------------------------------------------
// Calls run on this machine

// Host functions in the System V convention. `dirty_*` return a narrow result with stray bits
// above it, as C compilers may; `stack_phase` returns RSP mod 16 at its entry (8 when the caller
// kept RSP 16-byte aligned at the call).
__attribute__((naked)) void dirty_false() {
    // The low byte is zero and the upper half is not. Code that tested all of RAX would see true,
    // so the caller must reduce the result to its low byte first.
    asm volatile("movabs $0x1234567800000000, %rax\n\tret");
}
// The low byte is 1 under stray upper bits, the counterpart that shows cleaning the result keeps a
// true value true.
__attribute__((naked)) void dirty_true() {
    asm volatile("movabs $0xABCDEF0000000001, %rax\n\tret");
}
// Must stay naked: a compiler-made prologue could push registers and change RSP before it is read.
// At entry the return address has just been pushed, so a caller aligned to 16 shows up as 8.
__attribute__((naked)) void stack_phase() {
    asm volatile("mov %rsp, %rax\n\tand $15, %eax\n\tret");
}
// Each position has its own weight, so exchanging two arguments shows in the sum. With 10 and 20
// in front, the right order contributes 130 and the swapped order 110. Arithmetic wraps modulo
// 2^64, like the selected code.
std::uint64_t weigh8(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint64_t e,
                                std::uint64_t f, std::uint64_t g, std::uint64_t h) {
    return a * 3 + b * 5 + c * 7 + d * 11 + e * 13 + f * 17 + g * 19 + h * 23;
}
// Six arguments fit in the System V registers, so an indirect call can reach this function without
// stack arguments.
std::uint64_t weigh6(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint64_t e,
                                std::uint64_t f) {
    return weigh8(a, b, c, d, e, f, 0, 0);
}

// Selected functions laid out one after another, their relocations bound (S - 4 - P for both
// kinds): a selected function is reached directly, any other symbol through a
// `movabs r11, host; jmp r11` trampoline behind the code.
Bytes link_in_memory(const std::vector<sel::SelectedNativeFunction>& functions,
                     const std::map<std::string, std::uint64_t>& hosts) {
    Bytes code;
    // Offsets from the start of the buffer, not addresses. Displacements between two such offsets
    // stay correct wherever the buffer is later placed.
    std::map<std::string, std::uint64_t> starts;
    for (const auto& function : functions) {
        starts[function.name] = code.size();
        code.insert(code.end(), function.code.begin(), function.code.end());
    }
    // A host function may lie further away than a 32-bit displacement can reach, so the call goes
    // to 13 bytes of trampoline holding the full address. It jumps instead of calling, so the
    // stack is as the caller left it and the host function returns straight to the caller. R11
    // carries no argument in either convention.
    for (const auto& [name, address] : hosts) {
        starts[name] = code.size();
        code.insert(code.end(), {0x49, 0xBB});
        // The immediate of the move is stored with its lowest byte first.
        for (int i = 0; i < 8; ++i) code.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
        code.insert(code.end(), {0x41, 0xFF, 0xE3});
    }
    // Follows the same order and sizes as the layout loop above, so it is the start of the
    // function whose relocations are being bound. Reordering one loop without the other would
    // patch the wrong bytes.
    std::uint64_t base = 0;
    for (const auto& function : functions) {
        for (const auto& relocation : function.relocations) {
            const std::uint64_t field = base + relocation.offset;
            // The processor adds the displacement to the address after the four-byte field. A
            // field at 10 and a symbol at 100 give 86; a symbol that lies earlier gives a negative
            // distance, which the narrowing keeps in two's complement. An unknown symbol makes
            // at() throw, so a missing host entry cannot pass unnoticed.
            const auto displacement = static_cast<std::uint32_t>(starts.at(relocation.symbol) - (field + 4));
            for (int i = 0; i < 4; ++i) code[field + i] = static_cast<std::uint8_t>(displacement >> (8 * i));
        }
        base += function.code.size();
    }
    return code;
}

// Accepts a function of any signature and yields its address as the integer that trampolines and
// run arguments need.
template <class F>
std::uint64_t host(F* function) {
    return reinterpret_cast<std::uint64_t>(function);
}

// Every run test repeats its checks at both levels, since the allocation may differ and with it
// the choice between plain moves, reloads and snapshots.
constexpr mir::NativeOptimizationLevel kLevels[] = {mir::NativeOptimizationLevel::O0, mir::NativeOptimizationLevel::O1};

TEST(X86_64CallsRun, SysVCallsReachHostFunctionsWithEveryArgumentInPlace) {
    // f(x, y) = weigh8(x, y, 2, 3, 4, 5, x + y, 7)
    FunctionBuilder b("f");
    const auto x = b.param(MachineType::I64), y = b.param(MachineType::I64);
    std::vector<VirtualRegister> arguments = {x, y};
    const auto b0 = b.block();
    // These four fill the third to sixth registers, so the sum and the constant 7 that follow
    // become the stack arguments.
    for (std::uint64_t value : {2, 3, 4, 5}) {
        arguments.push_back(b.reg(MachineType::I64));
        b.add(b0, NativeMirInst::Const{arguments.back(), value, MachineType::I64});
    }
    const auto sum = b.reg(MachineType::I64), seven = b.reg(MachineType::I64), d = b.reg(MachineType::I64);
    b.add(b0, NativeMirInst::Binary{sum, mir::NativeBinaryOp::Add, x, y, MachineType::I64});
    b.add(b0, NativeMirInst::Const{seven, 7, MachineType::I64});
    arguments.push_back(sum);
    arguments.push_back(seven);
    Call call = call_of(direct("weigh8"), arguments, d, CallConvention::C);
    call.result = MachineType::I64;
    b.add(b0, call);
    b.end(b0, NativeTerminator::Return{d});

    // g(p, x) = p(x, 1, 2, 3, 4, x) through a function pointer.
    FunctionBuilder g("g");
    const auto p = g.param(MachineType::Pointer), gx = g.param(MachineType::I64);
    const auto g0 = g.block();
    // The same virtual register is used as first and last argument, so one value has to reach two
    // argument registers.
    std::vector<VirtualRegister> six = {gx};
    for (std::uint64_t value : {1, 2, 3, 4}) {
        six.push_back(g.reg(MachineType::I64));
        g.add(g0, NativeMirInst::Const{six.back(), value, MachineType::I64});
    }
    six.push_back(gx);
    const auto gd = g.reg(MachineType::I64);
    Call indirect = call_of(NativeCallee::Indirect{p}, six, gd, CallConvention::C);
    indirect.result = MachineType::I64;
    g.add(g0, indirect);
    g.end(g0, NativeTerminator::Return{gd});

    for (const auto level : kLevels) {
        auto selected_f = select_function(b.function, level);
        ASSERT_TRUE(selected_f.has_value()) << selected_f.error().message;
        expect_sound_disassembly(*selected_f);
        ExecutableCode run_f(link_in_memory({selected_f->function}, {{"weigh8", host(&weigh8)}}));
        EXPECT_EQ(run_f.call(10, 20), weigh8(10, 20, 2, 3, 4, 5, 30, 7)) << mir::name(level);
        // The sum of all ones and 1 wraps to 0, which is why the seventh expected argument is 0.
        EXPECT_EQ(run_f.call(~0ull, 1), weigh8(~0ull, 1, 2, 3, 4, 5, 0, 7)) << mir::name(level);

        auto selected_g = select_function(g.function, level);
        ASSERT_TRUE(selected_g.has_value()) << selected_g.error().message;
        // The callee's address arrives as a parameter, so this function has no relocation and its
        // code runs without the linking step.
        ExecutableCode run_g(selected_g->function.code);
        EXPECT_EQ(run_g.call(host(&weigh6), 9), weigh6(9, 1, 2, 3, 4, 9)) << mir::name(level);
    }
}

TEST(X86_64CallsRun, StackStaysAlignedAndNarrowCResultsAreCanonical) {
    // phase(n) calls stack_phase with n stack-passing arguments or none.
    for (const std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{9}}) {
        FunctionBuilder b("phase");
        const auto x = b.param(MachineType::I64);
        const auto b0 = b.block();
        const auto d = b.reg(MachineType::I64);
        // Repeats one register for every argument; the callee ignores them. Counts 7, 8 and 9 need
        // 8, 16 and 24 stack bytes, covering both odd and even numbers of stack slots.
        Call call = call_of(direct("stack_phase"), std::vector<VirtualRegister>(count, x), d, CallConvention::C);
        call.result = MachineType::I64;
        b.add(b0, call);
        b.end(b0, NativeTerminator::Return{d});
        for (const auto level : kLevels) {
            auto selected = select_function(b.function, level);
            ASSERT_TRUE(selected.has_value()) << selected.error().message;
            ExecutableCode code(link_in_memory({selected->function}, {{"stack_phase", host(&stack_phase)}}));
            // The same answer is expected for each count: any padding of the stack area must be in
            // place when the call is made. The trampoline's jump adds nothing to RSP.
            EXPECT_EQ(code.call(1), 8u) << count << " arguments, " << mir::name(level);
        }
    }

    // bool_of(p) = p() as Bool, then branched on: 1 or 2.
    FunctionBuilder b("bool_of");
    const auto p = b.param(MachineType::Pointer);
    const auto flag = b.reg(MachineType::Bool), one = b.reg(MachineType::I64), two = b.reg(MachineType::I64);
    const auto b0 = b.block(), b1 = b.block(), b2 = b.block();
    Call call = call_of(NativeCallee::Indirect{p}, {}, flag, CallConvention::C);
    call.result = MachineType::Bool;
    b.add(b0, call);
    // Branching consumes the flag directly, so stray bits that survived the call would select the
    // wrong block. True goes to the block returning 1, false to the one returning 2.
    b.end(b0, NativeTerminator::Branch{flag, b1, b2});
    b.add(b1, NativeMirInst::Const{one, 1, MachineType::I64});
    b.end(b1, NativeTerminator::Return{one});
    b.add(b2, NativeMirInst::Const{two, 2, MachineType::I64});
    b.end(b2, NativeTerminator::Return{two});
    for (const auto level : kLevels) {
        auto selected = select_function(b.function, level);
        ASSERT_TRUE(selected.has_value()) << selected.error().message;
        ExecutableCode code(selected->function.code);
        EXPECT_EQ(code.call(host(&dirty_false)), 2u) << mir::name(level);
        EXPECT_EQ(code.call(host(&dirty_true)), 1u) << mir::name(level);
    }
}

TEST(X86_64CallsRun, SelectedCodeCallsSelectedCodeWithAggregatesAndClosures) {
    // take(agg {i64 a; i32 b}, k) = a + b + k
    FunctionBuilder take("take");
    // The parameter acts as the address of the 12 bytes the caller copied into its call area, so
    // the fields are read through it with loads.
    const auto agg = take.aggregate_param(12, 4);
    const auto k = take.param(MachineType::I64);
    const auto a = take.reg(MachineType::I64), b_address = take.reg(MachineType::Pointer), b32 = take.reg(MachineType::I32);
    const auto b64 = take.reg(MachineType::I64), partial = take.reg(MachineType::I64), total = take.reg(MachineType::I64);
    const auto t0 = take.block();
    take.add(t0, NativeMirInst::Load{a, agg, MachineType::I64, false});
    take.add(t0, NativeMirInst::AddressOffset{b_address, agg, std::nullopt, 1, 8});
    take.add(t0, NativeMirInst::Load{b32, b_address, MachineType::I32, false});
    // This widening fills the upper half with zeros. The second run below depends on it, where the
    // field holds 0xFFFFFFFF and must count as that positive number and not as -1.
    take.add(t0, NativeMirInst::Cast{b64, b32, MachineType::I32, MachineType::I64, false});
    take.add(t0, NativeMirInst::Binary{partial, mir::NativeBinaryOp::Add, a, b64, MachineType::I64});
    take.add(t0, NativeMirInst::Binary{total, mir::NativeBinaryOp::Add, partial, k, MachineType::I64});
    take.end(t0, NativeTerminator::Return{total});

    // closure(environment, x) = [environment] * x
    FunctionBuilder closure("closure");
    // The environment is declared as an ordinary first parameter. That matches the closure call,
    // which places the environment ahead of the written arguments.
    const auto environment = closure.param(MachineType::Pointer);
    const auto cx = closure.param(MachineType::I64);
    const auto factor = closure.reg(MachineType::I64), product = closure.reg(MachineType::I64);
    const auto c0 = closure.block();
    closure.add(c0, NativeMirInst::Load{factor, environment, MachineType::I64, false});
    closure.add(c0, NativeMirInst::Binary{product, mir::NativeBinaryOp::Mul, factor, cx, MachineType::I64});
    closure.end(c0, NativeTerminator::Return{product});

    // caller(x, y, environment) = take({x, y}, 5) + closure(environment, y)
    FunctionBuilder caller("caller");
    const auto x = caller.param(MachineType::I64), y = caller.param(MachineType::I64);
    const auto env = caller.param(MachineType::Pointer);
    const auto object = caller.stack_object(12, 4);
    const auto base = caller.reg(MachineType::Pointer), field = caller.reg(MachineType::Pointer);
    const auto y32 = caller.reg(MachineType::I32), five = caller.reg(MachineType::I64), code = caller.reg(MachineType::Pointer);
    const auto r1 = caller.reg(MachineType::I64), r2 = caller.reg(MachineType::I64), sum = caller.reg(MachineType::I64);
    const auto k0 = caller.block();
    // Builds the aggregate in the caller's own frame: x in bytes 0 to 7 and the low half of y in
    // bytes 8 to 11. The call then copies it, so the callee works on a separate object.
    caller.add(k0, NativeMirInst::StackAddress{base, object});
    caller.add(k0, NativeMirInst::Store{base, x, MachineType::I64, false});
    caller.add(k0, NativeMirInst::AddressOffset{field, base, std::nullopt, 1, 8});
    caller.add(k0, NativeMirInst::Cast{y32, y, MachineType::I64, MachineType::I32, false});
    caller.add(k0, NativeMirInst::Store{field, y32, MachineType::I32, false});
    caller.add(k0, NativeMirInst::Const{five, 5, MachineType::I64});
    Call to_take = call_of(direct("take"), {base, five}, r1);
    // Size and alignment must agree with the aggregate parameter declared by take, since caller
    // and callee each work out the stack position from their own description.
    to_take.argument_aggregates = {NativeAggregateLayout{12, 4}, std::nullopt};
    to_take.result = MachineType::I64;
    caller.add(k0, to_take);
    // Taking the address of a function by name needs a relocation as well, so the linking step
    // binds this reference along with the direct call to take.
    caller.add(k0, NativeMirInst::GlobalAddress{code, "closure"});
    Call to_closure = call_of(NativeCallee::Closure{code, env}, {y}, r2);
    to_closure.result = MachineType::I64;
    caller.add(k0, to_closure);
    caller.add(k0, NativeMirInst::Binary{sum, mir::NativeBinaryOp::Add, r1, r2, MachineType::I64});
    caller.end(k0, NativeTerminator::Return{sum});

    // This cell is the whole environment. The selected code reads it through its raw address, so
    // it has to stay alive until the last run.
    std::uint64_t factor_cell = 6;
    const auto environment_address = reinterpret_cast<std::uint64_t>(&factor_cell);
    for (const auto level : kLevels) {
        std::vector<sel::SelectedNativeFunction> selected;
        // The caller comes first because the runs start at the beginning of the linked code, and
        // because the statistics check below looks at entry 0.
        for (const auto* function : {&caller.function, &take.function, &closure.function}) {
            auto one = select_function(*function, level);
            ASSERT_TRUE(one.has_value()) << function->name << ": " << one.error().message;
            selected.push_back(one->function);
        }
        EXPECT_EQ(selected[0].statistics.calls, 2u);
        // The host table is empty: each symbol used resolves to one of the three selected
        // functions.
        ExecutableCode run(link_in_memory(selected, {}));
        // The direct call yields 100 + 20 + 5 = 125 and the closure 6 * 20 = 120, so the result is
        // 245.
        EXPECT_EQ(run.call(100, 20, environment_address), 100u + 20u + 5u + 6u * 20u) << mir::name(level);
        // The first field uses all 64 bits and wraps on addition, while the second uses all 32
        // bits. A copy that dropped or mixed up bytes of either field would change the sum.
        EXPECT_EQ(run.call(~0ull, 0xFFFFFFFFu, environment_address),
                  ~0ull + 0xFFFFFFFFull + 5u + 6ull * 0xFFFFFFFFull)
            << mir::name(level);
    }
}

}  // namespace
