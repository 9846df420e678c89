/*
 * Turns one intrinsic instruction of the native MIR into x86-64 code by one of four routes, which
 * select_intrinsic picks from the intrinsic's value: user system call, Windows import, Linux
 * system call or machine sequence. The machine route is driven by data: machine_sequence describes
 * the code as a list of steps, and run_step replays them in order through the Selector. The call
 * routes place all arguments through shared helpers first and then emit the trap or call. All
 * routes share the Selector's output and return the first failing status at once, without undoing
 * what was emitted before it.
 */
#include "quarn_codegen/x86_64/intrinsics.hpp"

#include <array>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_codegen/x86_64/c_abi.hpp"
#include "quarn_codegen/x86_64/calls.hpp"

namespace quarn_native::native_select_x86_64 {

using x86_64::Encoder;
using x86_64::EncodeResult;
using x86_64::OperandWidth;
using x86_64::Register;
using x86_64::ShiftKind;
using V = quarn_hir::HirIntrinsic::Value;

namespace {

// One encoder form without operands of its own (a capture-free lambda).
using Form = EncodeResult (*)(Encoder&);

// One step of a machine intrinsic's sequence; every step but Load of an argument already in its
// register emits exactly one instruction.
struct Step {
    enum class Kind : std::uint8_t { Load, Emit, Immediate, Move, Push, Pop };
    // The kind decides which of the other fields run_step reads; the rest keep their defaults and
    // have no effect.
    Kind kind = Kind::Emit;
    // Index into the instruction's arguments. It must be below the arity of its Sequence, because
    // select_intrinsic checks only the argument count before the steps run.
    std::uint8_t argument = 0;           // Load
    Register reg = Register::RAX;        // Load, Immediate, Move (destination), Push, Pop
    Register source = Register::RAX;     // Move
    // A plain function pointer cannot capture, so an Emit form has its registers and widths
    // written into its body. An Emit step needs a non-null form, since run_step hands it straight
    // to the selector.
    Form form = nullptr;                 // Emit
    std::uint32_t value = 0;             // Immediate
};

// These six builders initialize Step by position, so reordering its fields means changing all of
// them.
Step load(std::uint8_t argument, Register reg) { return Step{Step::Kind::Load, argument, reg, Register::RAX, nullptr, 0}; }
Step emit(Form form) { return Step{Step::Kind::Emit, 0, Register::RAX, Register::RAX, form, 0}; }
Step immediate(Register reg, std::uint32_t value) { return Step{Step::Kind::Immediate, 0, reg, Register::RAX, nullptr, value}; }
Step move(Register destination, Register source) { return Step{Step::Kind::Move, 0, destination, source, nullptr, 0}; }
Step push(Register reg) { return Step{Step::Kind::Push, 0, reg, Register::RAX, nullptr, 0}; }
Step pop(Register reg) { return Step{Step::Kind::Pop, 0, reg, Register::RAX, nullptr, 0}; }

// The code of one machine intrinsic: its argument count, its steps, the register its result is
// stored from (none: nothing is stored even with a destination), and the memory accesses it adds
// to the statistics.
struct Sequence {
    // Compared for equality with the argument count: one argument too many is refused just like
    // one too few.
    std::size_t arity = 0;
    // Run front to back. Later steps rely on registers set by earlier ones, so the order is part
    // of the meaning.
    std::vector<Step> steps;
    std::optional<Register> result;
    std::uint32_t loads = 0;
    std::uint32_t stores = 0;
};

// The access form must read its address from R11 and leave the value in RAX, the pair fixed here.
// The trailing 1 and 0 count one load and no store.
Sequence volatile_load(Form access) { return Sequence{1, {load(0, Register::R11), emit(access)}, Register::RAX, 1, 0}; }
// The address is loaded before the value, so this relies on loading RAX leaving R11 intact. There
// is no result register, so nothing is stored back.
Sequence volatile_store(Form access) {
    return Sequence{2, {load(0, Register::R11), load(1, Register::RAX), emit(access)}, std::nullopt, 0, 1};
}
// OUT takes its port from DX and its data from AL, AX or EAX, which fixes both registers. The load
// and store counts stay 0: port I/O is not counted as memory access.
Sequence port_out(Form out) { return Sequence{2, {load(0, Register::RDX), load(1, Register::RAX), emit(out)}, std::nullopt}; }
Sequence no_operands(Form form, std::optional<Register> result = std::nullopt) { return Sequence{0, {emit(form)}, result}; }
// What RAX means depends on the form: a new value for the control register writes, an address for
// invlpg, lgdt and lidt, a selector in AX for ltr.
Sequence rax_operand(Form form) { return Sequence{1, {load(0, Register::RAX), emit(form)}, std::nullopt}; }
// push rbx; leaf into RAX, subleaf into RCX; cpuid; [mov r11, rbx]; pop rbx.
Sequence cpuid(Register result) {
    // CPUID overwrites EAX, EBX, ECX and EDX, so RBX is saved around it. The push lowers RSP by 8
    // before the arguments are loaded, so the loads rely on operands that are not addressed
    // relative to RSP.
    Sequence s{2, {push(Register::RBX), load(0, Register::RAX), load(1, Register::RCX), emit(+[](Encoder& e) { return e.cpuid(); })},
               result};
    // The EBX output has to leave RBX before the pop restores the saved value. That variant has
    // six steps, the other three have five.
    if (result == Register::R11) s.steps.push_back(move(Register::R11, Register::RBX));
    s.steps.push_back(pop(Register::RBX));
    return s;
}

// The sequence of intrinsics 0 to 38, or nothing for the refused ones among them.
std::optional<Sequence> machine_sequence(V intrinsic) {
    constexpr auto RAX = Register::RAX;
    constexpr auto R11 = Register::R11;
    switch (intrinsic) {
        case V::VolatileLoad8:
            // The zero-extending move defines all of RAX: a byte of 0x80 becomes 128, with no sign
            // bits and no leftovers from earlier use.
            return volatile_load(+[](Encoder& e) { return e.movzx_reg_from_base_disp32(Register::RAX, Register::R11, 0, OperandWidth::Byte); });
        case V::VolatileStore8:
            // Only the low byte of RAX reaches memory; higher bits of the argument are dropped.
            return volatile_store(+[](Encoder& e) { return e.mov_base_disp32_from_reg(Register::R11, 0, Register::RAX, OperandWidth::Byte); });
        case V::VolatileLoad16:
            return volatile_load(+[](Encoder& e) { return e.movzx_reg_from_base_disp32(Register::RAX, Register::R11, 0, OperandWidth::Word); });
        case V::VolatileStore16:
            return volatile_store(+[](Encoder& e) { return e.mov_base_disp32_from_reg(Register::R11, 0, Register::RAX, OperandWidth::Word); });
        case V::VolatileLoad32:
            // No explicit extension is needed here, because a 32-bit write to a register clears
            // its upper half.
            return volatile_load(+[](Encoder& e) { return e.mov_reg_from_base_disp32(Register::RAX, Register::R11, 0, OperandWidth::Dword); });
        case V::VolatileStore32:
            return volatile_store(+[](Encoder& e) { return e.mov_base_disp32_from_reg(Register::R11, 0, Register::RAX, OperandWidth::Dword); });
        case V::VolatileLoad64:
            return volatile_load(+[](Encoder& e) { return e.mov_reg_from_base_disp32(Register::RAX, Register::R11, 0, OperandWidth::Qword); });
        case V::VolatileStore64:
            return volatile_store(+[](Encoder& e) { return e.mov_base_disp32_from_reg(Register::R11, 0, Register::RAX, OperandWidth::Qword); });
        case V::IoOut8: return port_out(+[](Encoder& e) { return e.out8(); });
        case V::IoOut16: return port_out(+[](Encoder& e) { return e.out16(); });
        case V::IoOut32: return port_out(+[](Encoder& e) { return e.out32(); });
        // The 8-bit and 16-bit IN write only AL or AX and leave the rest of RAX as it was, so a
        // zero extension must follow before the whole register is stored.
        case V::IoIn8:
            return Sequence{1,
                            {load(0, Register::RDX), emit(+[](Encoder& e) { return e.in8(); }),
                             emit(+[](Encoder& e) { return e.movzx_byte_to_qword(Register::RAX, Register::RAX); })},
                            RAX};
        case V::IoIn16:
            return Sequence{1,
                            {load(0, Register::RDX), emit(+[](Encoder& e) { return e.in16(); }),
                             emit(+[](Encoder& e) { return e.movzx_word_to_qword(Register::RAX, Register::RAX); })},
                            RAX};
        // IN into EAX clears the upper half of RAX by itself, so the sequence ends after the
        // instruction.
        case V::IoIn32: return Sequence{1, {load(0, Register::RDX), emit(+[](Encoder& e) { return e.in32(); })}, RAX};
        case V::CpuHlt: return no_operands(+[](Encoder& e) { return e.hlt(); });
        case V::CpuCli: return no_operands(+[](Encoder& e) { return e.cli(); });
        case V::CpuSti: return no_operands(+[](Encoder& e) { return e.sti(); });
        case V::CpuInt3: return no_operands(+[](Encoder& e) { return e.int3(); });
        // The flags can be read only by way of the stack. The pop balances the push, so RSP ends
        // where it began.
        case V::CpuReadEflags: return Sequence{0, {emit(+[](Encoder& e) { return e.pushfq(); }), pop(RAX)}, RAX};
        // Each of these four runs CPUID again and keeps one output. In 64-bit mode the instruction
        // clears the upper halves of its output registers, so they can be stored whole.
        case V::CpuCpuidEax: return cpuid(RAX);
        case V::CpuCpuidEbx: return cpuid(R11);
        case V::CpuCpuidEcx: return cpuid(Register::RCX);
        case V::CpuCpuidEdx: return cpuid(Register::RDX);
        // RCX holds the MSR number only until rdmsr has run and is then reused as the shift count.
        // With EDX = 0x12 and EAX = 0x34, R11 becomes 0x1200000000 and RAX ends as 0x1200000034.
        case V::CpuRdmsr:
            // EDX:EAX into one 64-bit value.
            return Sequence{1,
                            {load(0, Register::RCX), emit(+[](Encoder& e) { return e.rdmsr(); }), move(R11, Register::RDX),
                             immediate(Register::RCX, 32),
                             emit(+[](Encoder& e) { return e.shift_reg_by_cl(Register::R11, ShiftKind::Shl, OperandWidth::Qword); }),
                             emit(+[](Encoder& e) { return e.binary_reg(0x08, 0x09, Register::RAX, Register::R11, OperandWidth::Qword); })},
                            RAX};
        // The MSR number is loaded last because RCX first serves as the shift count; loaded
        // earlier, it would be overwritten by 32. For the value 0x1200000034, RDX becomes 0x12,
        // while RAX keeps the whole value, of which wrmsr reads only the low half.
        case V::CpuWrmsr:
            // The value split into EDX (high half) and EAX.
            return Sequence{2,
                            {load(1, RAX), move(Register::RDX, RAX), immediate(Register::RCX, 32),
                             emit(+[](Encoder& e) { return e.shift_reg_by_cl(Register::RDX, ShiftKind::Shr, OperandWidth::Qword); }),
                             load(0, Register::RCX), emit(+[](Encoder& e) { return e.wrmsr(); })},
                            std::nullopt};
        case V::CpuReadCr0: return no_operands(+[](Encoder& e) { return e.mov_rax_cr0(); }, RAX);
        case V::CpuWriteCr0: return rax_operand(+[](Encoder& e) { return e.mov_cr0_rax(); });
        case V::CpuReadCr2: return no_operands(+[](Encoder& e) { return e.mov_rax_cr2(); }, RAX);
        case V::CpuReadCr3: return no_operands(+[](Encoder& e) { return e.mov_rax_cr3(); }, RAX);
        case V::CpuWriteCr3: return rax_operand(+[](Encoder& e) { return e.mov_cr3_rax(); });
        case V::CpuReadCr4: return no_operands(+[](Encoder& e) { return e.mov_rax_cr4(); }, RAX);
        case V::CpuWriteCr4: return rax_operand(+[](Encoder& e) { return e.mov_cr4_rax(); });
        // RAX is an address whose page translation is dropped. The memory there is not read, so no
        // load is counted.
        case V::CpuInvlpg: return rax_operand(+[](Encoder& e) { return e.invlpg_rax(); });
        // For lgdt and lidt RAX points to the operand in memory, in 64-bit mode a 2-byte limit
        // followed by an 8-byte base; it is not the table's own address.
        case V::CpuLgdt: return rax_operand(+[](Encoder& e) { return e.lgdt_rax(); });
        case V::CpuLidt: return rax_operand(+[](Encoder& e) { return e.lidt_rax(); });
        case V::CpuLtr: return rax_operand(+[](Encoder& e) { return e.ltr_ax(); });
        // Control does not come back from this sequence: iretq continues at the address in the
        // interrupt frame, so there is no result.
        case V::InterruptResume: {
            // RSP onto the saved registers (R15 lowest), fifteen pops, then the interrupt frame.
            Sequence s{1, {load(0, RAX), move(Register::RSP, RAX)}, std::nullopt};
            // The order mirrors memory from low to high addresses: R15 at offset 0, RAX at 112,
            // the interrupt frame at 120. Code that saves the registers must push them in reverse,
            // RAX first and R15 last, with nothing between RAX and the frame. RAX may be
            // overwritten here because RSP already holds the pointer.
            for (Register reg : {Register::R15, Register::R14, Register::R13, Register::R12, Register::R11,
                                 Register::R10, Register::R9, Register::R8, Register::RDI, Register::RSI,
                                 Register::RBP, Register::RDX, Register::RCX, Register::RBX, Register::RAX}) {
                s.steps.push_back(pop(reg));
            }
            s.steps.push_back(emit(+[](Encoder& e) { return e.iretq(); }));
            return s;
        }
        // An enumerator without a case ends here and is refused by select_intrinsic, so adding one
        // to the enum changes nothing until it gets a sequence.
        default: return std::nullopt;
    }
}

// Translates one step into one selector call. Moves, pushes and pops need the step's registers and
// so use capturing lambdas, where Emit passes its stored form on directly.
Selector::Status run_step(Selector& selector, const NativeMirInst::Intrinsic& intrinsic, const Step& step) {
    switch (step.kind) {
        case Step::Kind::Load: return selector.load_register(intrinsic.arguments[step.argument], step.reg);
        case Step::Kind::Emit: return selector.emit(step.form);
        case Step::Kind::Immediate: return selector.emit_immediate(step.reg, step.value);
        case Step::Kind::Move:
            return selector.emit([&](Encoder& e) { return e.mov_reg(step.reg, step.source, OperandWidth::Qword); });
        case Step::Kind::Push: return selector.emit([&](Encoder& e) { return e.push(step.reg); });
        case Step::Kind::Pop: return selector.emit([&](Encoder& e) { return e.pop(step.reg); });
    }
    // Reached only when kind holds a value outside the enum, a programming error, hence an
    // exception and not a status.
    throw std::logic_error("x86-64 intrinsic step of unknown kind");
}

// An instruction without a destination succeeds and emits nothing. The register is stored without
// normalization, so the sequence before it must already have defined all the bits that matter.
Selector::Status store_result(Selector& selector, const NativeMirInst::Intrinsic& intrinsic, Register from) {
    if (!intrinsic.destination) return {};
    return selector.store_register(*intrinsic.destination, from);
}

// The Linux system call number and argument count of intrinsics 56 to 63.
struct LinuxCall {
    std::uint32_t number = 0;
    std::size_t arity = 0;
};

// The empty optional tells select_intrinsic that this is no Linux call. Zero could not serve as
// that mark, because read has the number 0.
std::optional<LinuxCall> linux_call(V intrinsic) {
    switch (intrinsic) {
        case V::LinuxExit: return LinuxCall{60, 1};
        case V::LinuxRead: return LinuxCall{0, 3};
        case V::LinuxWrite: return LinuxCall{1, 3};
        // The six arguments of mmap use up kLinuxRegisters; a larger arity would make the register
        // span in select_linux_syscall run past the array.
        case V::LinuxMmap: return LinuxCall{9, 6};
        case V::LinuxMunmap: return LinuxCall{11, 2};
        case V::LinuxOpenAt: return LinuxCall{257, 4};
        case V::LinuxClose: return LinuxCall{3, 1};
        case V::LinuxClockGettime: return LinuxCall{228, 2};
        default: return std::nullopt;
    }
}

// The fourth argument travels in R10 and not in RCX as in a C call, because the syscall
// instruction overwrites RCX with the return address.
constexpr std::array<Register, 6> kLinuxRegisters = {Register::RDI, Register::RSI, Register::RDX,
                                                      Register::R10, Register::R8,  Register::R9};
// The first entry takes the call number, which leaves room for three operands.
constexpr std::array<Register, 4> kUserRegisters = {Register::RAX, Register::RDX, Register::RCX, Register::R8};

// The operand count leaves out the call number, which is itself argument 0; UserSyscall2 therefore
// needs three arguments.
Selector::Status select_user_syscall(Selector& selector, const NativeMirInst::Intrinsic& intrinsic, std::size_t operands) {
    const auto user = target::parse_target("x86_64-quarn-user");
    if (!user || selector.target != *user) {
        return std::unexpected(codegen_error("user syscall reached non-user QUARN64 target"));
    }
    if (intrinsic.arguments.size() != operands + 1) {
        return std::unexpected(codegen_error("resolved user syscall has invalid arity"));
    }
    // Covers just the registers in use: one operand gives two arguments, in RAX and RDX. The arity
    // check above keeps the length within the four entries.
    const std::span<const Register> registers(kUserRegisters.data(), intrinsic.arguments.size());
    if (auto r = prepare_register_arguments(selector, intrinsic.arguments, registers); !r) {
        return std::unexpected(r.error());
    }
    if (auto r = selector.emit([](Encoder& e) { return e.software_interrupt(0x80); }); !r) return r;
    return store_result(selector, intrinsic, Register::RAX);
}

Selector::Status select_linux_syscall(Selector& selector, const NativeMirInst::Intrinsic& intrinsic, LinuxCall call) {
    if (intrinsic.arguments.size() != call.arity) {
        return std::unexpected(codegen_error("resolved Linux intrinsic has invalid arity"));
    }
    const std::span<const Register> registers(kLinuxRegisters.data(), call.arity);
    if (auto r = prepare_register_arguments(selector, intrinsic.arguments, registers); !r) {
        return std::unexpected(r.error());
    }
    // RAX is not among the argument registers, so setting the number after the placement cannot
    // destroy an argument.
    if (auto r = selector.emit_immediate(Register::RAX, call.number); !r) return r;
    if (auto r = selector.emit([](Encoder& e) { return e.syscall(); }); !r) return r;
    // Linux reports failure as a negative error number in RAX. It is stored like any other result,
    // so telling the two apart is left to the program.
    return store_result(selector, intrinsic, Register::RAX);
}

// The KERNEL32.dll function of intrinsics 64 to 70, reached through its import address slot.
std::string_view windows_import_symbol(V intrinsic) {
    switch (intrinsic) {
        case V::WindowsGetStdHandle: return "__imp_GetStdHandle";
        case V::WindowsReadFile: return "__imp_ReadFile";
        case V::WindowsWriteFile: return "__imp_WriteFile";
        case V::WindowsCloseHandle: return "__imp_CloseHandle";
        case V::WindowsVirtualAlloc: return "__imp_VirtualAlloc";
        case V::WindowsVirtualFree: return "__imp_VirtualFree";
        case V::WindowsQueryPerformanceCounter: return "__imp_QueryPerformanceCounter";
        default: break;
    }
    // The caller's switch lets only the seven Windows values through, so this is reached only if a
    // value is added there and not here.
    throw std::logic_error("x86-64 intrinsic: not a Windows import");
}

// A Windows x64 call through the import address slot: call [rip+0] with a PC-relative relocation
// of the slot's symbol, the placement's stack released after it. A 32-bit BOOL result (an I32
// destination) is zero-extended, as C results are.
Selector::Status select_windows_import(Selector& selector, const NativeMirInst::Intrinsic& intrinsic) {
    if (selector.target.c_abi != target::CAbi::Win64) {
        return std::unexpected(unsupported("Windows import outside the Win64 target"));
    }
    // On success this yields the number of bytes the placement took from the stack, which must be
    // given back after the call.
    auto release = prepare_win64_arguments(selector, intrinsic.arguments, kWin64ArgumentRegisters);
    if (!release) return std::unexpected(release.error());
    // The emitted call holds a placeholder displacement. The returned position of that field
    // becomes the relocation's offset, which is 32 bits wide, hence the range check.
    auto field = selector.emit([](Encoder& e) { return e.call_rip_relative_placeholder(); });
    if (!field) return std::unexpected(field.error());
    if (*field > 0xFFFFFFFFu) return std::unexpected(codegen_error("Win64 import relocation exceeds u32"));
    selector.relocations.push_back(NativeRelocation{std::string(windows_import_symbol(intrinsic.intrinsic)),
                                                    static_cast<std::uint32_t>(*field), NativeRelocation::kPcRelative});
    ++selector.statistics.calls;
    // RSP moves back by a signed 32-bit immediate.
    if (*release > 0x7FFFFFFFu) return std::unexpected(codegen_error("Win64 call cleanup overflows"));
    const auto bytes = static_cast<std::int32_t>(*release);
    // The stack is released before the early return below, so a call without a destination is
    // balanced too. The addition does not touch RAX, where the result still waits.
    if (auto r = selector.emit([bytes](Encoder& e) { return e.add_imm32(Register::RSP, bytes); }); !r) return r;
    if (!intrinsic.destination) return {};
    // The calling convention leaves the upper half of RAX undefined for a 32-bit result, so the
    // destination's type decides how it is normalized before the store.
    auto type = selector.function->register_type(*intrinsic.destination);
    if (!type) return std::unexpected(type.error());
    if (auto r = selector.normalize(Register::RAX, *type); !r) return r;
    return selector.store_register(*intrinsic.destination, Register::RAX);
}

}  // namespace

// The call routes are tried first and return directly; what remains is looked up as a machine
// sequence.
Selector::Status select_intrinsic(Selector& selector, const NativeMirInst::Intrinsic& intrinsic) {
    const V value = intrinsic.intrinsic;
    switch (value) {
        case V::UserSyscall0: return select_user_syscall(selector, intrinsic, 0);
        case V::UserSyscall1: return select_user_syscall(selector, intrinsic, 1);
        case V::UserSyscall2: return select_user_syscall(selector, intrinsic, 2);
        case V::UserSyscall3: return select_user_syscall(selector, intrinsic, 3);
        case V::WindowsGetStdHandle:
        case V::WindowsReadFile:
        case V::WindowsWriteFile:
        case V::WindowsCloseHandle:
        case V::WindowsVirtualAlloc:
        case V::WindowsVirtualFree:
        case V::WindowsQueryPerformanceCounter:
            return select_windows_import(selector, intrinsic);
        default: break;
    }
    if (const auto call = linux_call(value)) return select_linux_syscall(selector, intrinsic, *call);

    const auto sequence = machine_sequence(value);
    // Both checks come before the first step, so a refused machine intrinsic emits nothing.
    if (!sequence || intrinsic.arguments.size() != sequence->arity) {
        return std::unexpected(unsupported("resolved target intrinsic"));
    }
    for (const Step& step : sequence->steps) {
        if (auto r = run_step(selector, intrinsic, step); !r) return r;
    }
    // Counted only after all steps have succeeded.
    selector.statistics.loads += sequence->loads;
    selector.statistics.stores += sequence->stores;
    if (!sequence->result) return {};
    return store_result(selector, intrinsic, *sequence->result);
}

}  // namespace quarn_native::native_select_x86_64
