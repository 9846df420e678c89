// The intrinsic table: the operations a program reaches as members of the five fixed module
// words "native" (machine control for freestanding kernels), "user" (system calls of quarnos user
// programs), "__quarn_runtime" (raw views and host memory for the versioned runtime module),
// "linux" (raw Linux system calls) and "windows" (raw Windows console APIs).
//
// This header holds the numbering, the lookup from (module word, function name), and for every
// intrinsic the static facts that the admission check of an intrinsic call reads: which profiles
// admit its module, the target and capability gates that narrow it further, its operand kinds and
// result, how its operands are checked, and the context and constant rules applied after them.
// Everything here is data and pure functions over it, usable at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/types.hpp"

namespace quarn_hir {

// One intrinsic, stored as one byte: its row number in kIntrinsics (0 to 70). That number is what
// the executable form, the bytecode and the native instruction stream carry.
//
// A struct around a scoped enumeration rather than a bare `enum class`, so that the lookup is
// spelled HirIntrinsic::resolve(module, function) like every other use of the name. The
// enumerators are brought into the struct (HirIntrinsic::CpuHlt), and a HirIntrinsic converts
// implicitly from and to its Value: it is switched over, compared and ordered exactly like the
// enumeration, stays one trivially copyable byte, and turns into a number only through number().
struct HirIntrinsic {
    enum class Value : std::uint8_t {
        VolatileLoad8,
        VolatileStore8,
        VolatileLoad16,
        VolatileStore16,
        VolatileLoad32,
        VolatileStore32,
        VolatileLoad64,
        VolatileStore64,
        IoOut8,
        IoIn8,
        IoOut16,
        IoIn16,
        IoOut32,
        IoIn32,
        CpuHlt,
        CpuCli,
        CpuSti,
        CpuInt3,
        CpuReadEflags,
        CpuCpuidEax,
        CpuCpuidEbx,
        CpuCpuidEcx,
        CpuCpuidEdx,
        CpuRdmsr,
        CpuWrmsr,
        CpuReadCr0,
        CpuWriteCr0,
        CpuReadCr2,
        CpuReadCr3,
        CpuWriteCr3,
        CpuReadCr4,
        CpuWriteCr4,
        CpuInvlpg,
        CpuLgdt,
        CpuLidt,
        CpuLtr,
        CpuReloadSegments,
        TaskBlockTrap,
        InterruptResume,
        KernelImageStart,
        KernelImageEnd,
        BootstrapStackStart,
        BootstrapStackEnd,
        TaskTrampolineAddress,
        UserSyscall0,
        UserSyscall1,
        UserSyscall2,
        UserSyscall3,
        RuntimeSliceFromRaw,
        RuntimeMutSliceFromRaw,
        RuntimeStringViewFromRaw,
        RuntimeMemoryAlloc,
        RuntimeMemoryResize,
        RuntimeMemoryFree,
        RuntimeMemoryRead8,
        RuntimeMemoryWrite8,
        LinuxExit,
        LinuxRead,
        LinuxWrite,
        LinuxMmap,
        LinuxMunmap,
        LinuxOpenAt,
        LinuxClose,
        LinuxClockGettime,
        WindowsGetStdHandle,
        WindowsReadFile,
        WindowsWriteFile,
        WindowsCloseHandle,
        WindowsVirtualAlloc,
        WindowsVirtualFree,
        WindowsQueryPerformanceCounter,
    };
    using enum Value;

    static constexpr std::size_t kCount = 71;

    Value value{};

    constexpr HirIntrinsic() noexcept = default;
    constexpr HirIntrinsic(Value v) noexcept : value(v) {}
    constexpr operator Value() const noexcept { return value; }

    constexpr std::uint8_t number() const noexcept { return static_cast<std::uint8_t>(value); }

    // The intrinsic stored as `number`; nothing for a number of no row.
    static constexpr std::optional<HirIntrinsic> from_number(std::uint8_t number) noexcept;

    // The intrinsic that `function` names in the module word `module`: exact, case-sensitive
    // comparison of both texts with the table; nothing for any other pair (an unknown module, a
    // misspelt function, a right function under the wrong module).
    static constexpr std::optional<HirIntrinsic> resolve(std::string_view module,
                                                         std::string_view function) noexcept;
};

// The analysis profiles: the profile masks below index them by their one-byte position (Hosted
// 0 ... X86_64User 7).
using IntrinsicProfile = Profile;
inline constexpr std::size_t kIntrinsicProfileCount = static_cast<std::size_t>(Profile::X86_64User) + 1;

// A set of profiles: bit n stands for the profile at position n.
using ProfileMask = std::uint8_t;

constexpr ProfileMask profile_bit(IntrinsicProfile profile) noexcept {
    return static_cast<ProfileMask>(1u << static_cast<unsigned>(profile));
}

// The integer kinds that operands and results name.
using IntrinsicInteger = IntegerType;

// The module word an intrinsic is a member of.
enum class IntrinsicModule : std::uint8_t { Native, User, Runtime, Linux, Windows };

// One operand of an intrinsic.
// - U8 ... Usize, Bool: the canonical integer kind or Bool; the argument is checked with that
//   type expected.
// - Addr: a pointer-sized scalar, checked without an expected type; its canonical type must be an
//   Integer of any width, LegacyStr or a Pointer.
// - Pointer, MutPointer, PointerToU8: the data pointer of a view constructor, checked without an
//   expected type; it must be any Pointer, a mutable Pointer, or a Pointer of either mutability to
//   the U8 integer.
// - MutPointerToU8: a block of host memory; the argument is checked with a mutable pointer to U8
//   expected.
enum class IntrinsicOperand : std::uint8_t {
    U8,
    U16,
    U32,
    U64,
    I32,
    I64,
    Usize,
    Bool,
    Addr,
    Pointer,
    MutPointer,
    PointerToU8,
    MutPointerToU8,
};

// What a call of an intrinsic yields.
// - SliceOfPointee, MutSliceOfPointee: an immutable or mutable Slice of the pointer argument's
//   pointee.
// - MutPointerToU8: a mutable Pointer to U8.
enum class IntrinsicResult : std::uint8_t {
    Unit,
    U8,
    U16,
    U32,
    U64,
    I32,
    I64,
    Usize,
    Bool,
    MutPointerToU8,
    SliceOfPointee,
    MutSliceOfPointee,
    StringView,
};

// How the arguments of a call are checked against the operands.
enum class IntrinsicOperandRule : std::uint8_t {
    // Every row outside the runtime module: a count mismatch is reported and checking goes on;
    // each argument is a moving use, then compatible with its operand (or a pointer-sized scalar
    // for Addr operands and surplus arguments).
    Scalar,
    // Raw view constructors: exactly a pointer and a length, both non-moving uses; the pointer's
    // canonical type decides the result.
    View,
    // Host memory operations: exactly the row's operands, each a non-moving use with its operand
    // type expected.
    Memory,
};

// A narrowing beyond the profile: the row also needs the profile X86_64None.
enum class IntrinsicTargetGate : std::uint8_t { None, MachineControl64, Volatile64 };

// A reservation for the versioned runtime: the calling function's merged name must end with the
// row's capability suffix (a plain suffix test; the function may live in any module).
enum class IntrinsicCapabilityGate : std::uint8_t {
    None,
    RuntimeView,
    RuntimeMemory,
    Linux,
    Windows
};

// A rule on the calling function, applied after the operands.
enum class IntrinsicContextRule : std::uint8_t {
    None,
    // Refused inside an interrupt function of class error_code or error_code,cpl3_transition.
    NotInErrorCodeInterrupt,
    // Refused inside any interrupt function.
    OnlyInNormalFunction,
};

// A rule on constant operands, applied after the operands.
enum class IntrinsicConstantRule : std::uint8_t {
    None,
    // The first argument must fold to 1, 2 or 3; reported at the first argument (at the call when
    // there is none).
    TaskBlockTrapKind,
    // The first argument must fold to a constant; reported at the first argument (at the call when
    // there is none).
    MsrIndex,
    // Every argument must fold to a constant; reported at the call.
    Selectors,
};

// The operand kinds of one intrinsic, in argument order.
struct IntrinsicOperands {
    static constexpr std::size_t kCapacity = 6;

    std::array<IntrinsicOperand, kCapacity> kinds{};
    std::uint8_t count = 0;

    constexpr IntrinsicOperands() noexcept = default;
    constexpr IntrinsicOperands(std::initializer_list<IntrinsicOperand> list) {
        if (list.size() > kCapacity) throw std::length_error("too many intrinsic operands");
        for (IntrinsicOperand kind : list) kinds[count++] = kind;
    }

    constexpr std::size_t size() const noexcept { return count; }
    constexpr IntrinsicOperand operator[](std::size_t index) const {
        if (index >= count) throw std::out_of_range("intrinsic operand index");
        return kinds[index];
    }
    constexpr const IntrinsicOperand* begin() const noexcept { return kinds.data(); }
    constexpr const IntrinsicOperand* end() const noexcept { return kinds.data() + count; }
    constexpr std::span<const IntrinsicOperand> list() const noexcept { return {begin(), end()}; }
};

// Everything fixed about one intrinsic.
struct IntrinsicInfo {
    HirIntrinsic intrinsic{};
    // The variant name: the debug text and the listing name ("CpuReadCr0").
    std::string_view name{};
    IntrinsicModule module = IntrinsicModule::Native;
    // The member name in source ("cpu_read_cr0").
    std::string_view function{};
    IntrinsicOperands operands{};
    IntrinsicResult result = IntrinsicResult::Unit;
    IntrinsicOperandRule operand_rule = IntrinsicOperandRule::Scalar;
    // The profiles whose profile gate admits the row.
    ProfileMask profiles = 0;
    IntrinsicTargetGate target_gate = IntrinsicTargetGate::None;
    IntrinsicCapabilityGate capability_gate = IntrinsicCapabilityGate::None;
    // The ending the calling function's name needs; empty where there is no capability gate.
    std::string_view capability_suffix{};
    IntrinsicContextRule context_rule = IntrinsicContextRule::None;
    IntrinsicConstantRule constant_rule = IntrinsicConstantRule::None;

    constexpr std::size_t arity() const noexcept { return operands.size(); }
};

// A diagnostic that a gate or rule raises: its code and its complete message.
struct IntrinsicDiagnosticText {
    std::string_view code;
    std::string_view message;
};

inline constexpr std::string_view kProfileCapabilityCode = "E_PROFILE_CAPABILITY";
inline constexpr std::string_view kRuntimeCapabilityPrivateCode = "E_RUNTIME_CAPABILITY_PRIVATE";
inline constexpr std::string_view kIntrinsicConstantCode = "E_INTRINSIC_CONSTANT";

constexpr std::string_view module_word(IntrinsicModule module) noexcept {
    switch (module) {
        case IntrinsicModule::Native: return "native";
        case IntrinsicModule::User: return "user";
        case IntrinsicModule::Runtime: return "__quarn_runtime";
        case IntrinsicModule::Linux: return "linux";
        case IntrinsicModule::Windows: return "windows";
    }
    return {};
}

namespace detail {

// The profiles whose module word each module is.
inline constexpr ProfileMask kAllProfiles = 0xFF;
inline constexpr ProfileMask kNativeProfiles =
    profile_bit(IntrinsicProfile::I686None) | profile_bit(IntrinsicProfile::X86_64None);
inline constexpr ProfileMask kUserProfiles =
    profile_bit(IntrinsicProfile::I686User) | profile_bit(IntrinsicProfile::X86_64User);
inline constexpr ProfileMask kLinuxProfiles = profile_bit(IntrinsicProfile::X86_64Linux);
inline constexpr ProfileMask kWindowsProfiles = profile_bit(IntrinsicProfile::X86_64Windows);
// The memory operations serve the hosted executors only.
inline constexpr ProfileMask kHostedProfiles =
    profile_bit(IntrinsicProfile::Hosted) | profile_bit(IntrinsicProfile::Vm);

consteval std::array<IntrinsicInfo, HirIntrinsic::kCount> intrinsic_table() {
    using enum HirIntrinsic::Value;
    using O = IntrinsicOperand;
    using R = IntrinsicResult;
    using G = IntrinsicTargetGate;
    using X = IntrinsicContextRule;
    using K = IntrinsicConstantRule;
    using Ops = IntrinsicOperands;
    using Name = std::string_view;

    auto native = [](HirIntrinsic id, Name name, Name function, Ops ops, R result, G gate = G::None,
                     X context = X::None, K constant = K::None) {
        IntrinsicInfo row{id, name, IntrinsicModule::Native, function, ops, result};
        row.profiles = kNativeProfiles;
        row.target_gate = gate;
        row.context_rule = context;
        row.constant_rule = constant;
        return row;
    };
    auto user = [](HirIntrinsic id, Name name, Name function, Ops ops, R result) {
        IntrinsicInfo row{id, name, IntrinsicModule::User, function, ops, result};
        row.profiles = kUserProfiles;
        return row;
    };
    auto reserved = [](HirIntrinsic id, Name name, IntrinsicModule module, Name function,
                       Name suffix, Ops ops, R result, IntrinsicOperandRule rule,
                       ProfileMask profiles, IntrinsicCapabilityGate gate) {
        IntrinsicInfo row{id, name, module, function, ops, result, rule, profiles};
        row.capability_gate = gate;
        row.capability_suffix = suffix;
        return row;
    };
    auto view = [&](HirIntrinsic id, Name name, Name function, Name suffix, Ops ops, R result) {
        return reserved(id, name, IntrinsicModule::Runtime, function, suffix, ops, result,
                        IntrinsicOperandRule::View, kAllProfiles,
                        IntrinsicCapabilityGate::RuntimeView);
    };
    auto memory = [&](HirIntrinsic id, Name name, Name function, Name suffix, Ops ops, R result) {
        return reserved(id, name, IntrinsicModule::Runtime, function, suffix, ops, result,
                        IntrinsicOperandRule::Memory, kHostedProfiles,
                        IntrinsicCapabilityGate::RuntimeMemory);
    };
    auto linux_syscall = [&](HirIntrinsic id, Name name, Name function, Name suffix, Ops ops,
                             R result) {
        return reserved(id, name, IntrinsicModule::Linux, function, suffix, ops, result,
                        IntrinsicOperandRule::Scalar, kLinuxProfiles,
                        IntrinsicCapabilityGate::Linux);
    };
    auto windows_api = [&](HirIntrinsic id, Name name, Name function, Name suffix, Ops ops,
                           R result) {
        return reserved(id, name, IntrinsicModule::Windows, function, suffix, ops, result,
                        IntrinsicOperandRule::Scalar, kWindowsProfiles,
                        IntrinsicCapabilityGate::Windows);
    };

    return {{
        native(VolatileLoad8, "VolatileLoad8", "volatile_load8", {O::Addr}, R::U8),
        native(VolatileStore8, "VolatileStore8", "volatile_store8", {O::Addr, O::U8}, R::Unit),
        native(VolatileLoad16, "VolatileLoad16", "volatile_load16", {O::Addr}, R::U16),
        native(VolatileStore16, "VolatileStore16", "volatile_store16", {O::Addr, O::U16}, R::Unit),
        native(VolatileLoad32, "VolatileLoad32", "volatile_load32", {O::Addr}, R::U32),
        native(VolatileStore32, "VolatileStore32", "volatile_store32", {O::Addr, O::U32}, R::Unit),
        native(VolatileLoad64, "VolatileLoad64", "volatile_load64", {O::Addr}, R::U64,
               G::Volatile64),
        native(VolatileStore64, "VolatileStore64", "volatile_store64", {O::Addr, O::U64}, R::Unit,
               G::Volatile64),
        // Port operands come first, as u16.
        native(IoOut8, "IoOut8", "io_out8", {O::U16, O::U8}, R::Unit),
        native(IoIn8, "IoIn8", "io_in8", {O::U16}, R::U8),
        native(IoOut16, "IoOut16", "io_out16", {O::U16, O::U16}, R::Unit),
        native(IoIn16, "IoIn16", "io_in16", {O::U16}, R::U16),
        native(IoOut32, "IoOut32", "io_out32", {O::U16, O::U32}, R::Unit),
        native(IoIn32, "IoIn32", "io_in32", {O::U16}, R::U32),
        native(CpuHlt, "CpuHlt", "cpu_hlt", {}, R::Unit),
        native(CpuCli, "CpuCli", "cpu_cli", {}, R::Unit),
        native(CpuSti, "CpuSti", "cpu_sti", {}, R::Unit),
        native(CpuInt3, "CpuInt3", "cpu_int3", {}, R::Unit),
        native(CpuReadEflags, "CpuReadEflags", "cpu_read_eflags", {}, R::U32),
        // CPUID: leaf, then subleaf.
        native(CpuCpuidEax, "CpuCpuidEax", "cpu_cpuid_eax", {O::U32, O::U32}, R::U32,
               G::MachineControl64),
        native(CpuCpuidEbx, "CpuCpuidEbx", "cpu_cpuid_ebx", {O::U32, O::U32}, R::U32,
               G::MachineControl64),
        native(CpuCpuidEcx, "CpuCpuidEcx", "cpu_cpuid_ecx", {O::U32, O::U32}, R::U32,
               G::MachineControl64),
        native(CpuCpuidEdx, "CpuCpuidEdx", "cpu_cpuid_edx", {O::U32, O::U32}, R::U32,
               G::MachineControl64),
        // MSR index first.
        native(CpuRdmsr, "CpuRdmsr", "cpu_rdmsr", {O::U32}, R::U64, G::MachineControl64, X::None,
               K::MsrIndex),
        native(CpuWrmsr, "CpuWrmsr", "cpu_wrmsr", {O::U32, O::U64}, R::Unit, G::MachineControl64,
               X::None, K::MsrIndex),
        native(CpuReadCr0, "CpuReadCr0", "cpu_read_cr0", {}, R::U32),
        native(CpuWriteCr0, "CpuWriteCr0", "cpu_write_cr0", {O::U32}, R::Unit),
        native(CpuReadCr2, "CpuReadCr2", "cpu_read_cr2", {}, R::Usize),
        native(CpuReadCr3, "CpuReadCr3", "cpu_read_cr3", {}, R::Usize),
        native(CpuWriteCr3, "CpuWriteCr3", "cpu_write_cr3", {O::Usize}, R::Unit),
        native(CpuReadCr4, "CpuReadCr4", "cpu_read_cr4", {}, R::U32, G::MachineControl64),
        native(CpuWriteCr4, "CpuWriteCr4", "cpu_write_cr4", {O::U32}, R::Unit, G::MachineControl64),
        native(CpuInvlpg, "CpuInvlpg", "cpu_invlpg", {O::Addr}, R::Unit),
        native(CpuLgdt, "CpuLgdt", "cpu_lgdt", {O::Addr}, R::Unit),
        native(CpuLidt, "CpuLidt", "cpu_lidt", {O::Addr}, R::Unit),
        // Segment selectors, all constants.
        native(CpuLtr, "CpuLtr", "cpu_ltr", {O::U16}, R::Unit, G::None, X::None, K::Selectors),
        native(CpuReloadSegments, "CpuReloadSegments", "cpu_reload_segments", {O::U16, O::U16},
               R::Unit, G::None, X::None, K::Selectors),
        // Kind (a constant 1, 2 or 3), then the argument.
        native(TaskBlockTrap, "TaskBlockTrap", "task_block_trap", {O::U32, O::Usize}, R::I32,
               G::None, X::OnlyInNormalFunction, K::TaskBlockTrapKind),
        native(InterruptResume, "InterruptResume", "interrupt_resume", {O::Usize}, R::Unit, G::None,
               X::NotInErrorCodeInterrupt),
        // Addresses the linker defines.
        native(KernelImageStart, "KernelImageStart", "kernel_image_start", {}, R::Usize),
        native(KernelImageEnd, "KernelImageEnd", "kernel_image_end", {}, R::Usize),
        native(BootstrapStackStart, "BootstrapStackStart", "bootstrap_stack_start", {}, R::Usize),
        native(BootstrapStackEnd, "BootstrapStackEnd", "bootstrap_stack_end", {}, R::Usize),
        native(TaskTrampolineAddress, "TaskTrampolineAddress", "task_trampoline_address", {},
               R::Usize),
        // The system-call number first.
        user(UserSyscall0, "UserSyscall0", "syscall0", {O::U32}, R::I32),
        user(UserSyscall1, "UserSyscall1", "syscall1", {O::U32, O::Addr}, R::I32),
        user(UserSyscall2, "UserSyscall2", "syscall2", {O::U32, O::Addr, O::Addr}, R::I32),
        user(UserSyscall3, "UserSyscall3", "syscall3", {O::U32, O::Addr, O::Addr, O::Addr}, R::I32),
        // Data pointer, then length.
        view(RuntimeSliceFromRaw, "RuntimeSliceFromRaw", "slice_from_raw", "as_slice",
             {O::Pointer, O::Usize}, R::SliceOfPointee),
        view(RuntimeMutSliceFromRaw, "RuntimeMutSliceFromRaw", "mut_slice_from_raw", "as_mut_slice",
             {O::MutPointer, O::Usize}, R::MutSliceOfPointee),
        view(RuntimeStringViewFromRaw, "RuntimeStringViewFromRaw", "string_view_from_raw",
             "as_view", {O::PointerToU8, O::Usize}, R::StringView),
        // (size, alignment); (pointer, old size, new size, alignment); (pointer, size,
        // alignment); (pointer, offset); (pointer, offset, byte).
        memory(RuntimeMemoryAlloc, "RuntimeMemoryAlloc", "memory_alloc", "system_alloc_raw",
               {O::Usize, O::Usize}, R::MutPointerToU8),
        memory(RuntimeMemoryResize, "RuntimeMemoryResize", "memory_resize", "system_resize_raw",
               {O::MutPointerToU8, O::Usize, O::Usize, O::Usize}, R::MutPointerToU8),
        memory(RuntimeMemoryFree, "RuntimeMemoryFree", "memory_free", "system_free_raw",
               {O::MutPointerToU8, O::Usize, O::Usize}, R::Bool),
        memory(RuntimeMemoryRead8, "RuntimeMemoryRead8", "memory_read8", "system_read8_raw",
               {O::MutPointerToU8, O::Usize}, R::U8),
        memory(RuntimeMemoryWrite8, "RuntimeMemoryWrite8", "memory_write8", "system_write8_raw",
               {O::MutPointerToU8, O::Usize, O::U8}, R::Unit),
        // Arguments in the kernel's order.
        linux_syscall(LinuxExit, "LinuxExit", "exit", "linux_exit_raw", {O::I32}, R::Unit),
        linux_syscall(LinuxRead, "LinuxRead", "read", "linux_read_raw", {O::I32, O::Addr, O::Usize},
                      R::I64),
        linux_syscall(LinuxWrite, "LinuxWrite", "write", "linux_write_raw",
                      {O::I32, O::Addr, O::Usize}, R::I64),
        linux_syscall(LinuxMmap, "LinuxMmap", "mmap", "linux_mmap_raw",
                      {O::Addr, O::Usize, O::I32, O::I32, O::I32, O::Usize}, R::I64),
        linux_syscall(LinuxMunmap, "LinuxMunmap", "munmap", "linux_munmap_raw", {O::Addr, O::Usize},
                      R::I64),
        linux_syscall(LinuxOpenAt, "LinuxOpenAt", "openat", "linux_openat_raw",
                      {O::I32, O::Addr, O::I32, O::U32}, R::I64),
        linux_syscall(LinuxClose, "LinuxClose", "close", "linux_close_raw", {O::I32}, R::I64),
        linux_syscall(LinuxClockGettime, "LinuxClockGettime", "clock_gettime",
                      "linux_clock_gettime_raw", {O::I32, O::Addr}, R::I64),
        windows_api(WindowsGetStdHandle, "WindowsGetStdHandle", "get_std_handle",
                    "windows_get_std_handle_raw", {O::I32}, R::Usize),
        windows_api(WindowsReadFile, "WindowsReadFile", "read_file", "windows_read_file_raw",
                    {O::Usize, O::Addr, O::U32, O::Addr, O::Usize}, R::I32),
        windows_api(WindowsWriteFile, "WindowsWriteFile", "write_file", "windows_write_file_raw",
                    {O::Usize, O::Addr, O::U32, O::Addr, O::Usize}, R::I32),
        windows_api(WindowsCloseHandle, "WindowsCloseHandle", "close_handle",
                    "windows_close_handle_raw", {O::Usize}, R::I32),
        windows_api(WindowsVirtualAlloc, "WindowsVirtualAlloc", "virtual_alloc",
                    "windows_virtual_alloc_raw", {O::Usize, O::Usize, O::U32, O::U32}, R::Usize),
        windows_api(WindowsVirtualFree, "WindowsVirtualFree", "virtual_free",
                    "windows_virtual_free_raw", {O::Usize, O::Usize, O::U32}, R::I32),
        windows_api(WindowsQueryPerformanceCounter, "WindowsQueryPerformanceCounter",
                    "query_performance_counter", "windows_query_performance_counter_raw", {O::Addr},
                    R::I32),
    }};
}

// A table whose rows are not in numbering order is rejected at compile time.
consteval bool rows_in_order(const std::array<IntrinsicInfo, HirIntrinsic::kCount>& table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].intrinsic.number() != i) return false;
    }
    return true;
}

}  // namespace detail

// Every intrinsic, row n describing the intrinsic numbered n.
inline constexpr std::array<IntrinsicInfo, HirIntrinsic::kCount> kIntrinsics =
    detail::intrinsic_table();
static_assert(detail::rows_in_order(kIntrinsics));
static_assert(HirIntrinsic::kCount ==
              static_cast<std::size_t>(HirIntrinsic::WindowsQueryPerformanceCounter) + 1);
static_assert(sizeof(HirIntrinsic) == 1);

constexpr std::optional<HirIntrinsic> HirIntrinsic::from_number(std::uint8_t number) noexcept {
    if (number >= kCount) return std::nullopt;
    return HirIntrinsic(static_cast<Value>(number));
}

constexpr std::optional<HirIntrinsic> HirIntrinsic::resolve(std::string_view module,
                                                            std::string_view function) noexcept {
    for (const IntrinsicInfo& row : kIntrinsics) {
        if (row.function == function && module_word(row.module) == module) return row.intrinsic;
    }
    return std::nullopt;
}

// The row of an intrinsic. A value outside the numbering (only a cast can make one) is a broken
// invariant.
constexpr const IntrinsicInfo& info(HirIntrinsic intrinsic) {
    if (intrinsic.number() >= HirIntrinsic::kCount) throw std::out_of_range("intrinsic number");
    return kIntrinsics[intrinsic.number()];
}

// The variant name ("CpuReadCr0"), which is also the debug text.
constexpr std::string_view name(HirIntrinsic intrinsic) { return info(intrinsic).name; }
// The member name in source ("cpu_read_cr0").
constexpr std::string_view function_name(HirIntrinsic intrinsic) {
    return info(intrinsic).function;
}
constexpr std::string_view module_word(HirIntrinsic intrinsic) {
    return module_word(info(intrinsic).module);
}

// The debug text: the variant name. append_debug makes quarn_hir::debug_text and the writers of
// records that hold an intrinsic print it so, also when given a bare enumerator.
std::string debug_text(HirIntrinsic intrinsic);
void append_debug(std::string& out, HirIntrinsic intrinsic);
std::ostream& operator<<(std::ostream& out, HirIntrinsic intrinsic);

// The integer kind a typed operand or a result names; nothing for the other kinds.
constexpr std::optional<IntrinsicInteger> operand_integer(IntrinsicOperand operand) noexcept {
    switch (operand) {
        case IntrinsicOperand::U8: return IntrinsicInteger::U8;
        case IntrinsicOperand::U16: return IntrinsicInteger::U16;
        case IntrinsicOperand::U32: return IntrinsicInteger::U32;
        case IntrinsicOperand::U64: return IntrinsicInteger::U64;
        case IntrinsicOperand::I32: return IntrinsicInteger::I32;
        case IntrinsicOperand::I64: return IntrinsicInteger::I64;
        case IntrinsicOperand::Usize: return IntrinsicInteger::Usize;
        default: return std::nullopt;
    }
}
constexpr std::optional<IntrinsicInteger> result_integer(IntrinsicResult result) noexcept {
    switch (result) {
        case IntrinsicResult::U8: return IntrinsicInteger::U8;
        case IntrinsicResult::U16: return IntrinsicInteger::U16;
        case IntrinsicResult::U32: return IntrinsicInteger::U32;
        case IntrinsicResult::U64: return IntrinsicInteger::U64;
        case IntrinsicResult::I32: return IntrinsicInteger::I32;
        case IntrinsicResult::I64: return IntrinsicInteger::I64;
        case IntrinsicResult::Usize: return IntrinsicInteger::Usize;
        default: return std::nullopt;
    }
}

// Profile gate: whether `profile` admits the intrinsic's module (the views under every profile,
// the memory operations under Hosted and Vm, every other row under the profiles whose module word
// it is).
constexpr bool profile_admits(IntrinsicProfile profile, HirIntrinsic intrinsic) {
    return (info(intrinsic).profiles & profile_bit(profile)) != 0;
}

// Target gate: whether `profile` meets the row's target gate (only X86_64None meets one).
constexpr bool target_admits(IntrinsicProfile profile, HirIntrinsic intrinsic) {
    return info(intrinsic).target_gate == IntrinsicTargetGate::None ||
           profile == IntrinsicProfile::X86_64None;
}

// Capability gate: whether a call from the function with this merged name (nothing at top level)
// may use the intrinsic.
constexpr bool capability_admits(std::optional<std::string_view> calling_function,
                                 HirIntrinsic intrinsic) {
    const IntrinsicInfo& row = info(intrinsic);
    if (row.capability_gate == IntrinsicCapabilityGate::None) return true;
    return calling_function && calling_function->ends_with(row.capability_suffix);
}

// Context rule: whether a call inside a function of this interrupt class (nothing for an ordinary
// function) is allowed.
constexpr bool context_admits(std::optional<quarn_ast::InterruptClass> interrupt_class,
                              HirIntrinsic intrinsic) {
    using quarn_ast::InterruptClass;
    switch (info(intrinsic).context_rule) {
        case IntrinsicContextRule::None: return true;
        case IntrinsicContextRule::NotInErrorCodeInterrupt:
            return interrupt_class != InterruptClass::ErrorCode &&
                   interrupt_class != InterruptClass::ErrorCodeCpl3Transition;
        case IntrinsicContextRule::OnlyInNormalFunction: return !interrupt_class.has_value();
    }
    return true;
}

// Whether a folded kind operand of task_block_trap is one of the kinds the rule allows.
constexpr bool is_task_block_trap_kind(std::int64_t value) noexcept {
    return value >= 1 && value <= 3;
}

// Whether a constant rule reports at the first argument (at the call when there is none) rather
// than at the call.
constexpr bool reports_at_first_argument(IntrinsicConstantRule rule) noexcept {
    return rule == IntrinsicConstantRule::TaskBlockTrapKind ||
           rule == IntrinsicConstantRule::MsrIndex;
}

// The diagnostics the gates and rules raise; nothing for None.
constexpr std::optional<IntrinsicDiagnosticText> diagnostic_text(
    IntrinsicTargetGate gate) noexcept {
    switch (gate) {
        case IntrinsicTargetGate::None: return std::nullopt;
        case IntrinsicTargetGate::MachineControl64:
            return IntrinsicDiagnosticText{
                kProfileCapabilityCode,
                "QUARN64 machine-control intrinsic requires x86_64-quarn-none"};
        case IntrinsicTargetGate::Volatile64:
            return IntrinsicDiagnosticText{kProfileCapabilityCode,
                                           "64-bit volatile intrinsic requires x86_64-quarn-none"};
    }
    return std::nullopt;
}
constexpr std::optional<IntrinsicDiagnosticText> diagnostic_text(
    IntrinsicCapabilityGate gate) noexcept {
    switch (gate) {
        case IntrinsicCapabilityGate::None: return std::nullopt;
        case IntrinsicCapabilityGate::RuntimeView:
            return IntrinsicDiagnosticText{
                kRuntimeCapabilityPrivateCode,
                "raw view construction is reserved for the versioned runtime module"};
        case IntrinsicCapabilityGate::RuntimeMemory:
            return IntrinsicDiagnosticText{
                kRuntimeCapabilityPrivateCode,
                "host memory operations are reserved for the versioned runtime module"};
        case IntrinsicCapabilityGate::Linux:
            return IntrinsicDiagnosticText{
                kRuntimeCapabilityPrivateCode,
                "raw Linux syscalls are reserved for versioned runtime functions"};
        case IntrinsicCapabilityGate::Windows:
            return IntrinsicDiagnosticText{
                kRuntimeCapabilityPrivateCode,
                "raw Windows APIs are reserved for versioned runtime functions"};
    }
    return std::nullopt;
}
constexpr std::optional<IntrinsicDiagnosticText> diagnostic_text(
    IntrinsicContextRule rule) noexcept {
    switch (rule) {
        case IntrinsicContextRule::None: return std::nullopt;
        case IntrinsicContextRule::NotInErrorCodeInterrupt:
            return IntrinsicDiagnosticText{
                kProfileCapabilityCode,
                "interrupt_resume is forbidden in error-code interrupt functions"};
        case IntrinsicContextRule::OnlyInNormalFunction:
            return IntrinsicDiagnosticText{kProfileCapabilityCode,
                                           "task_block_trap is only valid in normal functions"};
    }
    return std::nullopt;
}
constexpr std::optional<IntrinsicDiagnosticText> diagnostic_text(
    IntrinsicConstantRule rule) noexcept {
    switch (rule) {
        case IntrinsicConstantRule::None: return std::nullopt;
        case IntrinsicConstantRule::TaskBlockTrapKind:
            return IntrinsicDiagnosticText{kIntrinsicConstantCode,
                                           "task_block_trap kind must be the constant 1, 2, or 3"};
        case IntrinsicConstantRule::MsrIndex:
            return IntrinsicDiagnosticText{kIntrinsicConstantCode,
                                           "MSR index must be a compile-time constant"};
        case IntrinsicConstantRule::Selectors:
            return IntrinsicDiagnosticText{kIntrinsicConstantCode,
                                           "selector operands must be compile-time constants"};
    }
    return std::nullopt;
}

// The profile gate's message: "profile {} does not admit `{}` intrinsics", with the profile's
// variant name and the module word as written.
std::string profile_gate_message(std::string_view profile_name, std::string_view module_word);

}  // namespace quarn_hir
