// x86-64 intrinsics: the byte sequence of every machine intrinsic, the system calls with their
// argument placement and checks, the refusals, and two intrinsics run on this machine.
#include <cpuid.h>
#include <gtest/gtest.h>

#include "execute.hpp"
#include "quarn_codegen/x86_64/intrinsics.hpp"

namespace {

using namespace quarn_x86_64_test;
using quarn_native::x86_64::Register;
using Bytes = std::vector<std::uint8_t>;
using I = quarn_hir::HirIntrinsic::Value;

// Used for wrong targets and wrong syscall arity; intrinsics the selector does not handle come
// back with the other code, through `refusal`.
mir::NativeMirError select_error(std::string message) {
    return mir::NativeMirError::make(std::move(message), "E_NATIVE_SELECT_X86_64");
}
mir::NativeMirError refusal(std::string feature) {
    return mir::NativeMirError::make("QUARN64 selector does not yet support " + feature, "E_NATIVE_MIR_UNSUPPORTED");
}

// Lets a table row be put together from named pieces, in the order the instructions are emitted.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One Intrinsic instruction selected alone, with a hand-made allocation.
struct Fixture {
    FunctionBuilder builder;
    HandAllocation allocation;
    // Empty until `select` runs, because the selector is made from the finished register list and
    // allocation. Assign registers before calling `select`.
    std::optional<sel::Selector> selector;

    VirtualRegister reg(MachineType type = MachineType::I64) { return builder.reg(type); }
    std::expected<void, mir::NativeMirError> select(I intrinsic, std::vector<VirtualRegister> arguments,
                                                    std::optional<VirtualRegister> destination,
                                                    const quarn_native::target::TargetSpec& target = linux_target()) {
        // A new selector replaces the previous one on each call, so bytes and statistics start
        // from zero and one fixture can serve several selections.
        selector = make_selector(builder.function, allocation.allocation, target);
        return sel::select_intrinsic(*selector, mir::NativeMirInst::Intrinsic{destination, intrinsic, std::move(arguments),
                                                                              MachineType::I64, true});
    }
    // Needs an earlier `select`, since it dereferences the optional. After a failed selection it
    // shows what had been emitted before the error.
    Bytes bytes() const { return selector->encoder.bytes; }
};

const Bytes kStoreRbx = {0x48, 0x89, 0xC3};  // mov rbx, rax

// Every machine intrinsic with its first argument in RDI, its second in RSI and a destination in
// RBX: the whole sequence, and the loads and stores it counts.
TEST(X86_64Intrinsics, MachineSequencesByteExact) {
    struct Case {
        I intrinsic;
        std::size_t arity;
        Bytes bytes;
        // Rows that leave out the two counts expect zero, so port, control-register and
        // descriptor-table instructions are not counted as loads or stores.
        std::uint32_t loads = 0;
        std::uint32_t stores = 0;
    };
    // The volatile accesses take their address through R11 and their value through RAX, neither of
    // which the allocator hands out.
    const Bytes r11_from_rdi = {0x49, 0x89, 0xFB};
    const Bytes rax_from_rsi = {0x48, 0x89, 0xF0};
    const Bytes rax_from_rdi = {0x48, 0x89, 0xF8};
    // The port number goes to RDX because the `in` and `out` forms used here read it from DX.
    const Bytes rdx_from_rdi = {0x48, 0x89, 0xFA};
    // push rbx; mov rax, rdi; mov rcx, rsi; cpuid. CPUID overwrites EBX, and RBX may hold a live
    // value, so it is saved around the instruction. For the EBX result the value is copied to R11
    // before `pop rbx` restores the old one; the other results can be moved after the pop.
    const Bytes cpuid_prefix = {0x53, 0x48, 0x89, 0xF8, 0x48, 0x89, 0xF1, 0x0F, 0xA2};
    // The 8-bit and 16-bit reads carry a `movzx`, while the 32-bit ones need none because writing
    // a 32-bit register clears its upper half. RDMSR returns its result in EDX:EAX, so the high
    // half is shifted by 32 and merged. In WRMSR the MSR number goes to RCX last, because CL holds
    // the shift count until then.
    const std::vector<Case> cases = {
        {I::VolatileLoad8, 1, join({r11_from_rdi, {0x49, 0x0F, 0xB6, 0x83, 0, 0, 0, 0}, kStoreRbx}), 1, 0},
        {I::VolatileStore8, 2, join({r11_from_rdi, rax_from_rsi, {0x41, 0x88, 0x83, 0, 0, 0, 0}}), 0, 1},
        {I::VolatileLoad16, 1, join({r11_from_rdi, {0x49, 0x0F, 0xB7, 0x83, 0, 0, 0, 0}, kStoreRbx}), 1, 0},
        {I::VolatileStore16, 2, join({r11_from_rdi, rax_from_rsi, {0x66, 0x41, 0x89, 0x83, 0, 0, 0, 0}}), 0, 1},
        {I::VolatileLoad32, 1, join({r11_from_rdi, {0x41, 0x8B, 0x83, 0, 0, 0, 0}, kStoreRbx}), 1, 0},
        {I::VolatileStore32, 2, join({r11_from_rdi, rax_from_rsi, {0x41, 0x89, 0x83, 0, 0, 0, 0}}), 0, 1},
        {I::VolatileLoad64, 1, join({r11_from_rdi, {0x49, 0x8B, 0x83, 0, 0, 0, 0}, kStoreRbx}), 1, 0},
        {I::VolatileStore64, 2, join({r11_from_rdi, rax_from_rsi, {0x49, 0x89, 0x83, 0, 0, 0, 0}}), 0, 1},
        {I::IoOut8, 2, join({rdx_from_rdi, rax_from_rsi, {0xEE}})},
        {I::IoIn8, 1, join({rdx_from_rdi, {0xEC}, {0x48, 0x0F, 0xB6, 0xC0}, kStoreRbx})},
        {I::IoOut16, 2, join({rdx_from_rdi, rax_from_rsi, {0x66, 0xEF}})},
        {I::IoIn16, 1, join({rdx_from_rdi, {0x66, 0xED}, {0x48, 0x0F, 0xB7, 0xC0}, kStoreRbx})},
        {I::IoOut32, 2, join({rdx_from_rdi, rax_from_rsi, {0xEF}})},
        {I::IoIn32, 1, join({rdx_from_rdi, {0xED}, kStoreRbx})},
        {I::CpuHlt, 0, {0xF4}},
        {I::CpuCli, 0, {0xFA}},
        {I::CpuSti, 0, {0xFB}},
        {I::CpuInt3, 0, {0xCC}},
        {I::CpuReadEflags, 0, join({{0x9C, 0x58}, kStoreRbx})},
        {I::CpuCpuidEax, 2, join({cpuid_prefix, {0x5B}, kStoreRbx})},
        {I::CpuCpuidEbx, 2, join({cpuid_prefix, {0x49, 0x89, 0xDB}, {0x5B}, {0x4C, 0x89, 0xDB}})},
        {I::CpuCpuidEcx, 2, join({cpuid_prefix, {0x5B}, {0x48, 0x89, 0xCB}})},
        {I::CpuCpuidEdx, 2, join({cpuid_prefix, {0x5B}, {0x48, 0x89, 0xD3}})},
        // mov rcx, rdi; rdmsr; mov r11, rdx; mov ecx, 32; shl r11, cl; or rax, r11.
        {I::CpuRdmsr, 1,
         join({{0x48, 0x89, 0xF9}, {0x0F, 0x32}, {0x49, 0x89, 0xD3}, {0xB9, 0x20, 0, 0, 0}, {0x49, 0xD3, 0xE3},
               {0x4C, 0x09, 0xD8}, kStoreRbx})},
        // mov rax, rsi; mov rdx, rax; mov ecx, 32; shr rdx, cl; mov rcx, rdi; wrmsr.
        {I::CpuWrmsr, 2,
         join({rax_from_rsi, {0x48, 0x89, 0xC2}, {0xB9, 0x20, 0, 0, 0}, {0x48, 0xD3, 0xEA}, {0x48, 0x89, 0xF9},
               {0x0F, 0x30}})},
        {I::CpuReadCr0, 0, join({{0x0F, 0x20, 0xC0}, kStoreRbx})},
        {I::CpuWriteCr0, 1, join({rax_from_rdi, {0x0F, 0x22, 0xC0}})},
        {I::CpuReadCr2, 0, join({{0x0F, 0x20, 0xD0}, kStoreRbx})},
        {I::CpuReadCr3, 0, join({{0x0F, 0x20, 0xD8}, kStoreRbx})},
        {I::CpuWriteCr3, 1, join({rax_from_rdi, {0x0F, 0x22, 0xD8}})},
        {I::CpuReadCr4, 0, join({{0x0F, 0x20, 0xE0}, kStoreRbx})},
        {I::CpuWriteCr4, 1, join({rax_from_rdi, {0x0F, 0x22, 0xE0}})},
        {I::CpuInvlpg, 1, join({rax_from_rdi, {0x0F, 0x01, 0x38}})},
        {I::CpuLgdt, 1, join({rax_from_rdi, {0x0F, 0x01, 0x10}})},
        {I::CpuLidt, 1, join({rax_from_rdi, {0x0F, 0x01, 0x18}})},
        {I::CpuLtr, 1, join({rax_from_rdi, {0x0F, 0x00, 0xD8}})},
        // mov rsp, rax; pop r15 ... pop rax; iretq.
        {I::InterruptResume, 1,
         join({rax_from_rdi, {0x48, 0x89, 0xC4},
               {0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x41, 0x5B, 0x41, 0x5A, 0x41, 0x59, 0x41, 0x58,
                0x5F, 0x5E, 0x5D, 0x5A, 0x59, 0x5B, 0x58},
               {0x48, 0xCF}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(quarn_hir::HirIntrinsic(c.intrinsic).number());
        Fixture f;
        const auto a = f.reg(), b = f.reg(), d = f.reg();
        f.allocation.in(a, Register::RDI).in(b, Register::RSI).in(d, Register::RBX);
        std::vector<VirtualRegister> arguments = {a, b};
        // Cuts the list down to the first `arity` registers. A destination is still passed for
        // intrinsics without a result, and their expected bytes show that it is ignored.
        arguments.resize(c.arity);
        auto selected = f.select(c.intrinsic, arguments, d);
        ASSERT_TRUE(selected.has_value()) << selected.error().message;
        EXPECT_EQ(f.bytes(), c.bytes);
        EXPECT_EQ(f.selector->statistics.loads, c.loads);
        EXPECT_EQ(f.selector->statistics.stores, c.stores);
    }
}

TEST(X86_64Intrinsics, VolatileLoad16WithAndWithoutDestination) {
    Fixture f;
    const auto address = f.reg(MachineType::Pointer), d = f.reg(MachineType::I16);
    // R12 counts as a saved register even though no prologue is emitted, so slot 0 lies at -8 * (1
    // + 0 + 1) = -16.
    f.allocation.spill(address, 0).in(d, Register::R12);
    ASSERT_TRUE(f.select(I::VolatileLoad16, {address}, d).has_value());
    // Saved R12: slot 0 at rbp-16; mov r11, [rbp-16]; movzx rax, word [r11+0]; mov r12, rax.
    EXPECT_EQ(f.bytes(), (Bytes{0x4C, 0x8B, 0x9D, 0xF0, 0xFF, 0xFF, 0xFF, 0x49, 0x0F, 0xB7, 0x83, 0, 0, 0, 0, 0x49, 0x89, 0xC4}));
    EXPECT_EQ(f.selector->statistics.loads, 2u);  // the reload and the volatile load
    EXPECT_EQ(f.selector->statistics.reloads, 1u);
    // The reload of the address, the `movzx` and the move to R12.
    EXPECT_EQ(f.selector->statistics.selected, 3u);

    // Without a destination the memory read must stay, because a volatile access has an effect of
    // its own; just the final move to R12 goes away.
    ASSERT_TRUE(f.select(I::VolatileLoad16, {address}, std::nullopt).has_value());
    EXPECT_EQ(f.bytes(), (Bytes{0x4C, 0x8B, 0x9D, 0xF0, 0xFF, 0xFF, 0xFF, 0x49, 0x0F, 0xB7, 0x83, 0, 0, 0, 0}));
    EXPECT_EQ(f.selector->statistics.loads, 2u);
}

TEST(X86_64Intrinsics, ResultlessIntrinsicStoresNothingAndCountsOneInstruction) {
    Fixture f;
    const auto d = f.reg();
    // The destination has a spill slot, so a mistaken result store would show up both in the bytes
    // and in the store count.
    f.allocation.spill(d, 0);
    ASSERT_TRUE(f.select(I::CpuHlt, {}, d).has_value());
    EXPECT_EQ(f.bytes(), Bytes{0xF4});
    EXPECT_EQ(f.selector->statistics.selected, 1u);
    EXPECT_EQ(f.selector->statistics.stores, 0u);

    // InterruptResume: one load, then 1 + 15 + 1 instructions.
    Fixture g;
    const auto frame = g.reg(MachineType::Pointer);
    g.allocation.in(frame, Register::R13);
    ASSERT_TRUE(g.select(I::InterruptResume, {frame}, std::nullopt).has_value());
    EXPECT_EQ(g.selector->statistics.selected, 18u);
    // Two 3-byte moves, the pops and a 2-byte `iretq`. Eight of the pops name R8 to R15 and need a
    // prefix byte, so the fifteen take 8 * 2 + 7 = 23 bytes.
    EXPECT_EQ(g.bytes().size(), 3u + 3u + 23u + 2u);
}

TEST(X86_64Intrinsics, UserSyscallOnlyOnTheUserTarget) {
    const auto user = target_of("x86_64-quarn-user");
    Fixture f;
    const auto number = f.reg(), a = f.reg(), b = f.reg(), d = f.reg();
    // None of the sources RDI, RSI and RBX is one of the targets RAX, RDX and RCX, so direct moves
    // are enough and no snapshot is taken.
    f.allocation.in(number, Register::RDI).in(a, Register::RSI).in(b, Register::RBX).in(d, Register::R12);
    ASSERT_TRUE(f.select(I::UserSyscall2, {number, a, b}, d, user).has_value());
    // mov rax, rdi; mov rdx, rsi; mov rcx, rbx; int 0x80; mov r12, rax.
    EXPECT_EQ(f.bytes(), (Bytes{0x48, 0x89, 0xF8, 0x48, 0x89, 0xF2, 0x48, 0x89, 0xD9, 0xCD, 0x80, 0x49, 0x89, 0xC4}));

    // The same call that succeeded above now fails on the default Linux target, and then on the
    // target without a system.
    EXPECT_EQ(f.select(I::UserSyscall2, {number, a, b}, d).error(),
              select_error("user syscall reached non-user QUARN64 target"));
    EXPECT_EQ(f.select(I::UserSyscall2, {number, a, b}, d, target_of("x86_64-quarn-none")).error(),
              select_error("user syscall reached non-user QUARN64 target"));
    // The syscall number counts as an argument: UserSyscall2 needs three registers, and
    // UserSyscall0 still needs one.
    EXPECT_EQ(f.select(I::UserSyscall2, {number, a}, d, user).error(), select_error("resolved user syscall has invalid arity"));
    EXPECT_EQ(f.select(I::UserSyscall0, {}, d, user).error(), select_error("resolved user syscall has invalid arity"));

    // A value already in one of the target registers: snapshot through R11.
    Fixture g;
    const auto n = g.reg(), x = g.reg();
    // R8 is the source of the number and also the target of the last argument, and this overlap is
    // what leads to the snapshot. The same register may appear twice in the list; it is then
    // pushed twice. With four values the first lies at 8 * 3 = 24 and the last at 0.
    g.allocation.in(n, Register::R8).in(x, Register::RBX);
    ASSERT_TRUE(g.select(I::UserSyscall3, {n, x, x, n}, std::nullopt, user).has_value());
    EXPECT_EQ(g.bytes(), (Bytes{0x4D, 0x89, 0xC3, 0x41, 0x53,                          // mov r11, r8; push r11
                                0x49, 0x89, 0xDB, 0x41, 0x53,                          // mov r11, rbx; push r11
                                0x49, 0x89, 0xDB, 0x41, 0x53,                          // mov r11, rbx; push r11
                                0x4D, 0x89, 0xC3, 0x41, 0x53,                          // mov r11, r8; push r11
                                0x48, 0x8B, 0x84, 0x24, 0x18, 0, 0, 0,                 // mov rax, [rsp+24]
                                0x48, 0x8B, 0x94, 0x24, 0x10, 0, 0, 0,                 // mov rdx, [rsp+16]
                                0x48, 0x8B, 0x8C, 0x24, 0x08, 0, 0, 0,                 // mov rcx, [rsp+8]
                                0x4C, 0x8B, 0x84, 0x24, 0x00, 0, 0, 0,                 // mov r8, [rsp+0]
                                0x48, 0x81, 0xC4, 0x20, 0, 0, 0,                       // add rsp, 32
                                0xCD, 0x80}));
    // The four reads from the stack count as loads. The registers are first copied to R11 with
    // plain moves, which do not.
    EXPECT_EQ(g.selector->statistics.loads, 4u);
}

TEST(X86_64Intrinsics, LinuxSyscalls) {
    Fixture f;
    const auto fd = f.reg(), buffer = f.reg(MachineType::Pointer), length = f.reg(), d = f.reg();
    // R8 and R9 are Linux argument registers too, but a three-argument call writes just RDI, RSI
    // and RDX, so there is no overlap and the moves stay direct.
    f.allocation.in(fd, Register::R8).in(buffer, Register::R9).in(length, Register::RBX).in(d, Register::R12);
    EXPECT_EQ(f.select(I::LinuxWrite, {fd, buffer}, d).error(), select_error("resolved Linux intrinsic has invalid arity"));
    ASSERT_TRUE(f.select(I::LinuxWrite, {fd, buffer, length}, d).has_value());
    // mov rdi, r8; mov rsi, r9; mov rdx, rbx; mov eax, 1; syscall; mov r12, rax.
    EXPECT_EQ(f.bytes(), (Bytes{0x4C, 0x89, 0xC7, 0x4C, 0x89, 0xCE, 0x48, 0x89, 0xDA, 0xB8, 0x01, 0, 0, 0, 0x0F, 0x05,
                                0x49, 0x89, 0xC4}));

    // Arguments crossing over RDI and RSI are snapshotted first.
    Fixture g;
    const auto a = g.reg(), b = g.reg(), c = g.reg();
    // Moving RSI to RDI first would destroy the second argument before it is read, so the three
    // values go through the stack: 24 bytes, with the first argument at 16.
    g.allocation.in(a, Register::RSI).in(b, Register::RDI).in(c, Register::RBX);
    ASSERT_TRUE(g.select(I::LinuxRead, {a, b, c}, std::nullopt).has_value());
    EXPECT_EQ(g.bytes(), (Bytes{0x49, 0x89, 0xF3, 0x41, 0x53, 0x49, 0x89, 0xFB, 0x41, 0x53, 0x49, 0x89, 0xDB, 0x41, 0x53,
                                0x48, 0x8B, 0xBC, 0x24, 0x10, 0, 0, 0,  // mov rdi, [rsp+16]
                                0x48, 0x8B, 0xB4, 0x24, 0x08, 0, 0, 0,  // mov rsi, [rsp+8]
                                0x48, 0x8B, 0x94, 0x24, 0x00, 0, 0, 0,  // mov rdx, [rsp+0]
                                0x48, 0x81, 0xC4, 0x18, 0, 0, 0,        // add rsp, 24
                                0xB8, 0x00, 0, 0, 0, 0x0F, 0x05}));

    // Numbers and registers of the whole table: the syscall number, and the last argument
    // register of each arity.
    struct Case {
        I intrinsic;
        std::size_t arity;
        // The number is split into the two low bytes of the immediate. For openat it is 257, which
        // is 1 + 1 * 256.
        std::uint8_t number_low;
        std::uint8_t number_high;
    };
    for (const Case c : {Case{I::LinuxExit, 1, 60, 0}, Case{I::LinuxRead, 3, 0, 0}, Case{I::LinuxMmap, 6, 9, 0},
                         Case{I::LinuxMunmap, 2, 11, 0}, Case{I::LinuxOpenAt, 4, 1, 1}, Case{I::LinuxClose, 1, 3, 0},
                         Case{I::LinuxClockGettime, 2, 228, 0}}) {
        SCOPED_TRACE(quarn_hir::HirIntrinsic(c.intrinsic).number());
        Fixture h;
        std::vector<VirtualRegister> arguments;
        for (std::size_t i = 0; i < c.arity; ++i) {
            arguments.push_back(h.reg());
            // Spilled arguments occupy no target register, so there is no snapshot and one 7-byte
            // reload for each argument.
            h.allocation.spill(arguments.back(), static_cast<std::uint32_t>(i));
        }
        ASSERT_TRUE(h.select(c.intrinsic, arguments, std::nullopt).has_value());
        const Bytes bytes = h.bytes();
        // `mov eax, number` followed by `syscall`. The number is loaded last, after the arguments
        // are in place.
        const Bytes tail = {0xB8, c.number_low, c.number_high, 0, 0, 0x0F, 0x05};
        // For mmap this is 7 * 6 + 7 = 49. The check has to be fatal because the indexing below
        // relies on the length.
        ASSERT_EQ(bytes.size(), 7u * c.arity + tail.size());
        EXPECT_EQ(Bytes(bytes.end() - 7, bytes.end()), tail);
        // Reloads from rbp into RDI, RSI, RDX, R10, R8, R9 in that order: REX and ModRM.reg.
        const std::vector<std::pair<std::uint8_t, std::uint8_t>> targets = {
            {0x48, 0xBD}, {0x48, 0xB5}, {0x48, 0x95}, {0x4C, 0x95}, {0x4C, 0x85}, {0x4C, 0x8D}};
        // The prefix and the register byte must be read together: 0x95 is RDX after 0x48 but R10
        // after 0x4C. The fourth argument uses R10 and not RCX because `syscall` overwrites RCX
        // with the return address.
        for (std::size_t i = 0; i < c.arity; ++i) {
            EXPECT_EQ(bytes[7 * i], targets[i].first) << i;
            EXPECT_EQ(bytes[7 * i + 2], targets[i].second) << i;
        }
    }
}

TEST(X86_64Intrinsics, Refusals) {
    Fixture f;
    const auto a = f.reg(), d = f.reg();
    f.allocation.in(a, Register::RDI).in(d, Register::RBX);
    for (I refused : {I::CpuReloadSegments, I::TaskBlockTrap, I::KernelImageStart, I::TaskTrampolineAddress,
                      I::RuntimeMemoryAlloc, I::RuntimeSliceFromRaw, I::RuntimeMemoryWrite8}) {
        SCOPED_TRACE(quarn_hir::HirIntrinsic(refused).number());
        EXPECT_EQ(f.select(refused, {}, d).error(), refusal("resolved target intrinsic"));
        // A refusal must come before the first byte is written, so a failed selection leaves no
        // partial code behind.
        EXPECT_TRUE(f.bytes().empty());
    }
    // Raw numbers cast to the enumeration go the same way as named intrinsics that are refused,
    // whether or not arguments are given.
    EXPECT_EQ(f.select(static_cast<I>(71), {}, d).error(), refusal("resolved target intrinsic"));
    EXPECT_EQ(f.select(static_cast<I>(255), {a}, d).error(), refusal("resolved target intrinsic"));
    // A wrong argument count for a machine intrinsic, one instead of none here and one instead of
    // two below, gives this general refusal, whereas the system calls have an arity error of their
    // own.
    EXPECT_EQ(f.select(I::CpuCli, {a}, std::nullopt).error(), refusal("resolved target intrinsic"));
    EXPECT_EQ(f.select(I::VolatileStore8, {a}, std::nullopt).error(), refusal("resolved target intrinsic"));
    // Covers the last selection alone, since each call to `select` starts a new selector.
    EXPECT_TRUE(f.bytes().empty());

    // Windows imports are refused on Linux and on the target without a system, with a message that
    // names the target condition.
    EXPECT_EQ(f.select(I::WindowsGetStdHandle, {a}, d).error(), refusal("Windows import outside the Win64 target"));
    EXPECT_EQ(f.select(I::WindowsQueryPerformanceCounter, {a}, d, target_of("x86_64-quarn-none")).error(),
              refusal("Windows import outside the Win64 target"));
}

// A function f(a, b) -> intrinsic(a, b), selected whole and run on this machine.
std::uint64_t run_intrinsic(I intrinsic, std::size_t arity, mir::NativeOptimizationLevel level, std::uint64_t a = 0,
                            std::uint64_t b = 0) {
    FunctionBuilder builder;
    std::vector<VirtualRegister> arguments;
    // The parameters become the intrinsic's arguments in the same order, so `a` is the first and
    // `b` the second.
    for (std::size_t i = 0; i < arity; ++i) arguments.push_back(builder.param(MachineType::I64));
    const auto result = builder.reg(MachineType::I64);
    const BlockId entry = builder.block();
    builder.add(entry, mir::NativeMirInst::Intrinsic{result, intrinsic, arguments, MachineType::I64, true});
    builder.end(entry, NativeTerminator::Return{result});
    auto selection = select_function(builder.function, level);
    // The function returns the machine result, so a failed selection is raised as an exception,
    // which gtest reports as a test failure.
    if (!selection) throw std::runtime_error(selection.error().message);
    ExecutableCode code(selection->function.code);
    // Both values are passed whatever the arity; a function with fewer parameters does not read
    // the rest.
    return code.call(a, b);
}

TEST(X86_64Intrinsics, CpuidAndEflagsRunOnThisMachine) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 gives the highest basic leaf and the vendor string, which stay the same between
    // calls, so the compiler's helper can serve as the reference for the generated code.
    ASSERT_NE(__get_cpuid(0, &eax, &ebx, &ecx, &edx), 0);
    for (auto level : {mir::NativeOptimizationLevel::O0, mir::NativeOptimizationLevel::O1}) {
        // The comparison is 64 bits wide, so the upper half of the returned register has to be
        // zero too. This case also runs the path that takes the result out of RBX before RBX is
        // restored.
        EXPECT_EQ(run_intrinsic(I::CpuCpuidEbx, 2, level, 0, 0), ebx);
        EXPECT_EQ(run_intrinsic(I::CpuCpuidEax, 2, level, 0, 0), eax);
        EXPECT_EQ(run_intrinsic(I::CpuCpuidEcx, 2, level, 0, 0), ecx);
        EXPECT_EQ(run_intrinsic(I::CpuCpuidEdx, 2, level, 0, 0), edx);
        const std::uint64_t flags = run_intrinsic(I::CpuReadEflags, 0, level);
        // Bit 1 of the flags register is fixed at 1 on x86, so it can be checked while the
        // arithmetic flags may differ from run to run.
        EXPECT_EQ(flags & 2u, 2u) << std::hex << flags;
    }
}

}  // namespace
