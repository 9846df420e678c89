/*
 * Checks the intrinsic table against a separately written copy of its numbering, names and
 * signatures, and then checks the rules that decide where an intrinsic may be called and with what
 * operands. Numbering, name lookup and enum positions are settled by static assertions, so a
 * mismatch there stops the build before a test runs. The runtime tests walk the table row by row
 * and work out the expected gate or rule from the row's number or from a short list of exceptions,
 * not from the field under test. Three number ranges recur: below 48 are the native and user rows,
 * 48 to 55 the runtime rows, and from 56 on the Linux and Windows rows. The tests only read
 * constant data, so their order does not matter.
 */
#include "quarn_hir/analysis/intrinsics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using quarn_ast::InterruptClass;
using quarn_hir::HirIntrinsic;
using quarn_hir::IntrinsicCapabilityGate;
using quarn_hir::IntrinsicConstantRule;
using quarn_hir::IntrinsicContextRule;
using quarn_hir::IntrinsicInfo;
using quarn_hir::IntrinsicInteger;
using quarn_hir::IntrinsicModule;
using quarn_hir::IntrinsicOperand;
using quarn_hir::IntrinsicOperandRule;
using quarn_hir::IntrinsicProfile;
using quarn_hir::IntrinsicResult;
using quarn_hir::IntrinsicTargetGate;
using quarn_hir::kIntrinsics;

// The intrinsic numbering as the toolchain publishes it: id, variant name, module word,
// function name and "operands -> result" (operand labels such as "port" left out).
struct ExpectedIntrinsic {
    HirIntrinsic intrinsic;
    // Written out although it equals the position in kExpected, so that a row inserted or moved by
    // mistake disagrees with its own number.
    std::size_t number;
    std::string_view name;
    std::string_view module;
    std::string_view function;
    // Rows without operands start with a blank, as in " -> unit".
    // EveryRowHasItsPublishedOperandsAndResult strips that blank before it compares.
    std::string_view signature;
};

// Order matters: numbering_matches pairs entry i with kIntrinsics[i]. A new intrinsic needs its
// entry here at the same position as in the table, and one that is not added at the end shifts the
// numbers that the range tests below rely on.
constexpr ExpectedIntrinsic kExpected[] = {
    {HirIntrinsic::VolatileLoad8, 0, "VolatileLoad8", "native", "volatile_load8", "addr -> u8"},
    {HirIntrinsic::VolatileStore8, 1, "VolatileStore8", "native", "volatile_store8",
     "addr, u8 -> unit"},
    {HirIntrinsic::VolatileLoad16, 2, "VolatileLoad16", "native", "volatile_load16", "addr -> u16"},
    {HirIntrinsic::VolatileStore16, 3, "VolatileStore16", "native", "volatile_store16",
     "addr, u16 -> unit"},
    {HirIntrinsic::VolatileLoad32, 4, "VolatileLoad32", "native", "volatile_load32", "addr -> u32"},
    {HirIntrinsic::VolatileStore32, 5, "VolatileStore32", "native", "volatile_store32",
     "addr, u32 -> unit"},
    {HirIntrinsic::VolatileLoad64, 6, "VolatileLoad64", "native", "volatile_load64", "addr -> u64"},
    {HirIntrinsic::VolatileStore64, 7, "VolatileStore64", "native", "volatile_store64",
     "addr, u64 -> unit"},
    {HirIntrinsic::IoOut8, 8, "IoOut8", "native", "io_out8", "u16, u8 -> unit"},
    {HirIntrinsic::IoIn8, 9, "IoIn8", "native", "io_in8", "u16 -> u8"},
    {HirIntrinsic::IoOut16, 10, "IoOut16", "native", "io_out16", "u16, u16 -> unit"},
    {HirIntrinsic::IoIn16, 11, "IoIn16", "native", "io_in16", "u16 -> u16"},
    {HirIntrinsic::IoOut32, 12, "IoOut32", "native", "io_out32", "u16, u32 -> unit"},
    {HirIntrinsic::IoIn32, 13, "IoIn32", "native", "io_in32", "u16 -> u32"},
    {HirIntrinsic::CpuHlt, 14, "CpuHlt", "native", "cpu_hlt", " -> unit"},
    {HirIntrinsic::CpuCli, 15, "CpuCli", "native", "cpu_cli", " -> unit"},
    {HirIntrinsic::CpuSti, 16, "CpuSti", "native", "cpu_sti", " -> unit"},
    {HirIntrinsic::CpuInt3, 17, "CpuInt3", "native", "cpu_int3", " -> unit"},
    {HirIntrinsic::CpuReadEflags, 18, "CpuReadEflags", "native", "cpu_read_eflags", " -> u32"},
    {HirIntrinsic::CpuCpuidEax, 19, "CpuCpuidEax", "native", "cpu_cpuid_eax", "u32, u32 -> u32"},
    {HirIntrinsic::CpuCpuidEbx, 20, "CpuCpuidEbx", "native", "cpu_cpuid_ebx", "u32, u32 -> u32"},
    {HirIntrinsic::CpuCpuidEcx, 21, "CpuCpuidEcx", "native", "cpu_cpuid_ecx", "u32, u32 -> u32"},
    {HirIntrinsic::CpuCpuidEdx, 22, "CpuCpuidEdx", "native", "cpu_cpuid_edx", "u32, u32 -> u32"},
    {HirIntrinsic::CpuRdmsr, 23, "CpuRdmsr", "native", "cpu_rdmsr", "u32 -> u64"},
    {HirIntrinsic::CpuWrmsr, 24, "CpuWrmsr", "native", "cpu_wrmsr", "u32, u64 -> unit"},
    {HirIntrinsic::CpuReadCr0, 25, "CpuReadCr0", "native", "cpu_read_cr0", " -> u32"},
    {HirIntrinsic::CpuWriteCr0, 26, "CpuWriteCr0", "native", "cpu_write_cr0", "u32 -> unit"},
    {HirIntrinsic::CpuReadCr2, 27, "CpuReadCr2", "native", "cpu_read_cr2", " -> usize"},
    {HirIntrinsic::CpuReadCr3, 28, "CpuReadCr3", "native", "cpu_read_cr3", " -> usize"},
    {HirIntrinsic::CpuWriteCr3, 29, "CpuWriteCr3", "native", "cpu_write_cr3", "usize -> unit"},
    {HirIntrinsic::CpuReadCr4, 30, "CpuReadCr4", "native", "cpu_read_cr4", " -> u32"},
    {HirIntrinsic::CpuWriteCr4, 31, "CpuWriteCr4", "native", "cpu_write_cr4", "u32 -> unit"},
    {HirIntrinsic::CpuInvlpg, 32, "CpuInvlpg", "native", "cpu_invlpg", "addr -> unit"},
    {HirIntrinsic::CpuLgdt, 33, "CpuLgdt", "native", "cpu_lgdt", "addr -> unit"},
    {HirIntrinsic::CpuLidt, 34, "CpuLidt", "native", "cpu_lidt", "addr -> unit"},
    {HirIntrinsic::CpuLtr, 35, "CpuLtr", "native", "cpu_ltr", "u16 -> unit"},
    {HirIntrinsic::CpuReloadSegments, 36, "CpuReloadSegments", "native", "cpu_reload_segments",
     "u16, u16 -> unit"},
    {HirIntrinsic::TaskBlockTrap, 37, "TaskBlockTrap", "native", "task_block_trap",
     "u32, usize -> i32"},
    {HirIntrinsic::InterruptResume, 38, "InterruptResume", "native", "interrupt_resume",
     "usize -> unit"},
    {HirIntrinsic::KernelImageStart, 39, "KernelImageStart", "native", "kernel_image_start",
     " -> usize"},
    {HirIntrinsic::KernelImageEnd, 40, "KernelImageEnd", "native", "kernel_image_end", " -> usize"},
    {HirIntrinsic::BootstrapStackStart, 41, "BootstrapStackStart", "native",
     "bootstrap_stack_start", " -> usize"},
    {HirIntrinsic::BootstrapStackEnd, 42, "BootstrapStackEnd", "native", "bootstrap_stack_end",
     " -> usize"},
    {HirIntrinsic::TaskTrampolineAddress, 43, "TaskTrampolineAddress", "native",
     "task_trampoline_address", " -> usize"},
    {HirIntrinsic::UserSyscall0, 44, "UserSyscall0", "user", "syscall0", "u32 -> i32"},
    {HirIntrinsic::UserSyscall1, 45, "UserSyscall1", "user", "syscall1", "u32, addr -> i32"},
    {HirIntrinsic::UserSyscall2, 46, "UserSyscall2", "user", "syscall2", "u32, addr, addr -> i32"},
    {HirIntrinsic::UserSyscall3, 47, "UserSyscall3", "user", "syscall3",
     "u32, addr, addr, addr -> i32"},
    {HirIntrinsic::RuntimeSliceFromRaw, 48, "RuntimeSliceFromRaw", "__quarn_runtime",
     "slice_from_raw", "pointer, usize -> immutable slice of the pointee"},
    {HirIntrinsic::RuntimeMutSliceFromRaw, 49, "RuntimeMutSliceFromRaw", "__quarn_runtime",
     "mut_slice_from_raw", "mutable pointer, usize -> mutable slice of the pointee"},
    {HirIntrinsic::RuntimeStringViewFromRaw, 50, "RuntimeStringViewFromRaw", "__quarn_runtime",
     "string_view_from_raw", "pointer to u8, usize -> StringView"},
    {HirIntrinsic::RuntimeMemoryAlloc, 51, "RuntimeMemoryAlloc", "__quarn_runtime", "memory_alloc",
     "usize, usize -> mutable pointer to u8"},
    {HirIntrinsic::RuntimeMemoryResize, 52, "RuntimeMemoryResize", "__quarn_runtime",
     "memory_resize", "mutable pointer to u8, usize, usize, usize -> mutable pointer to u8"},
    {HirIntrinsic::RuntimeMemoryFree, 53, "RuntimeMemoryFree", "__quarn_runtime", "memory_free",
     "mutable pointer to u8, usize, usize -> bool"},
    {HirIntrinsic::RuntimeMemoryRead8, 54, "RuntimeMemoryRead8", "__quarn_runtime", "memory_read8",
     "mutable pointer to u8, usize -> u8"},
    {HirIntrinsic::RuntimeMemoryWrite8, 55, "RuntimeMemoryWrite8", "__quarn_runtime",
     "memory_write8", "mutable pointer to u8, usize, u8 -> unit"},
    {HirIntrinsic::LinuxExit, 56, "LinuxExit", "linux", "exit", "i32 -> unit"},
    {HirIntrinsic::LinuxRead, 57, "LinuxRead", "linux", "read", "i32, addr, usize -> i64"},
    {HirIntrinsic::LinuxWrite, 58, "LinuxWrite", "linux", "write", "i32, addr, usize -> i64"},
    {HirIntrinsic::LinuxMmap, 59, "LinuxMmap", "linux", "mmap",
     "addr, usize, i32, i32, i32, usize -> i64"},
    {HirIntrinsic::LinuxMunmap, 60, "LinuxMunmap", "linux", "munmap", "addr, usize -> i64"},
    {HirIntrinsic::LinuxOpenAt, 61, "LinuxOpenAt", "linux", "openat", "i32, addr, i32, u32 -> i64"},
    {HirIntrinsic::LinuxClose, 62, "LinuxClose", "linux", "close", "i32 -> i64"},
    {HirIntrinsic::LinuxClockGettime, 63, "LinuxClockGettime", "linux", "clock_gettime",
     "i32, addr -> i64"},
    {HirIntrinsic::WindowsGetStdHandle, 64, "WindowsGetStdHandle", "windows", "get_std_handle",
     "i32 -> usize"},
    {HirIntrinsic::WindowsReadFile, 65, "WindowsReadFile", "windows", "read_file",
     "usize, addr, u32, addr, usize -> i32"},
    {HirIntrinsic::WindowsWriteFile, 66, "WindowsWriteFile", "windows", "write_file",
     "usize, addr, u32, addr, usize -> i32"},
    {HirIntrinsic::WindowsCloseHandle, 67, "WindowsCloseHandle", "windows", "close_handle",
     "usize -> i32"},
    {HirIntrinsic::WindowsVirtualAlloc, 68, "WindowsVirtualAlloc", "windows", "virtual_alloc",
     "usize, usize, u32, u32 -> usize"},
    {HirIntrinsic::WindowsVirtualFree, 69, "WindowsVirtualFree", "windows", "virtual_free",
     "usize, usize, u32 -> i32"},
    {HirIntrinsic::WindowsQueryPerformanceCounter, 70, "WindowsQueryPerformanceCounter", "windows",
     "query_performance_counter", "addr -> i32"},
};

// Has to hold before numbering_matches can index both tables with one counter.
static_assert(std::size(kExpected) == HirIntrinsic::kCount);
// The numbers run from 0 to 70. The round-trip test uses 71 as the first invalid number, so it
// changes along with this count.
static_assert(kIntrinsics.size() == 71);

// Compares both tables position by position during compilation. Being consteval it cannot run
// later, so a false result breaks the build through the assertion below. It reports only that
// something differs, not which row; to find the row, look for an entry whose number, name, module
// word or function was changed on one side only.
consteval bool numbering_matches() {
    for (std::size_t i = 0; i < std::size(kExpected); ++i) {
        const ExpectedIntrinsic& expected = kExpected[i];
        const IntrinsicInfo& row = kIntrinsics[i];
        // Ties three things together: the written number, the number inside the intrinsic value
        // and the position in the array. For CpuHlt all three are 14.
        if (expected.number != i || expected.intrinsic.number() != i) return false;
        if (row.intrinsic != expected.intrinsic || row.name != expected.name) return false;
        if (module_word(row.module) != expected.module || row.function != expected.function) {
            return false;
        }
        // The free function `name` must agree with the row's own field, which was compared above.
        if (name(expected.intrinsic) != expected.name) return false;
    }
    return true;
}
static_assert(numbering_matches());

// Looks up every published pair of module word and function name. resolve returns an optional, so
// a failed lookup compares unequal and makes the result false, just as a lookup that lands on
// another row does.
consteval bool every_row_resolves_to_itself() {
    for (const ExpectedIntrinsic& expected : kExpected) {
        if (HirIntrinsic::resolve(expected.module, expected.function) != expected.intrinsic) {
            return false;
        }
    }
    return true;
}
static_assert(every_row_resolves_to_itself());

// Single samples that need no loop to read: a name that differs from its variant, a system call
// number just past the last one, and an operand count.
static_assert(HirIntrinsic::resolve("linux", "openat") == HirIntrinsic::LinuxOpenAt);
static_assert(!HirIntrinsic::resolve("user", "syscall4"));
static_assert(info(HirIntrinsic::IoOut8).arity() == 2);

// The profile and integer positions are those of quarn_hir::Profile and quarn_hir::IntegerType.
// The intrinsic table names the analyser's own profile and integer kinds.
static_assert(std::is_same_v<IntrinsicProfile, quarn_hir::Profile>);
static_assert(std::is_same_v<IntrinsicInteger, quarn_hir::IntegerType>);
// The loops over kProfiles rest on this count. A ninth profile fails here first, which is the
// reminder to extend kProfiles and admitted_module as well.
static_assert(quarn_hir::kIntrinsicProfileCount == 8);
// The positions are pinned one by one, so reordering the enumerators breaks the build even when
// the count stays at eight.
static_assert(static_cast<int>(IntrinsicProfile::Hosted) == 0);
static_assert(static_cast<int>(IntrinsicProfile::Vm) == 1);
static_assert(static_cast<int>(IntrinsicProfile::I686None) == 2);
static_assert(static_cast<int>(IntrinsicProfile::I686User) == 3);
static_assert(static_cast<int>(IntrinsicProfile::X86_64None) == 4);
static_assert(static_cast<int>(IntrinsicProfile::X86_64Linux) == 5);
static_assert(static_cast<int>(IntrinsicProfile::X86_64Windows) == 6);
static_assert(static_cast<int>(IntrinsicProfile::X86_64User) == 7);
// Signed and unsigned kinds alternate with growing width, so each signed kind has an even position
// and its unsigned partner the next one: I32 is 4 and U32 is 5. Usize and LegacyInt follow after
// the pairs.
static_assert(static_cast<int>(IntrinsicInteger::I8) == 0);
static_assert(static_cast<int>(IntrinsicInteger::U8) == 1);
static_assert(static_cast<int>(IntrinsicInteger::I16) == 2);
static_assert(static_cast<int>(IntrinsicInteger::U16) == 3);
static_assert(static_cast<int>(IntrinsicInteger::I32) == 4);
static_assert(static_cast<int>(IntrinsicInteger::U32) == 5);
static_assert(static_cast<int>(IntrinsicInteger::I64) == 6);
static_assert(static_cast<int>(IntrinsicInteger::U64) == 7);
static_assert(static_cast<int>(IntrinsicInteger::Usize) == 8);
static_assert(static_cast<int>(IntrinsicInteger::LegacyInt) == 9);

// HirIntrinsic behaves as a one-byte enumeration: it converts from its enumerators, compares and
// orders by number, and does not turn into an integer on its own.
static_assert(sizeof(HirIntrinsic) == 1);
static_assert(std::is_trivially_copyable_v<HirIntrinsic>);
// Without an implicit conversion, an intrinsic cannot be passed by accident where an index or a
// count is wanted; code has to ask for number().
static_assert(!std::is_convertible_v<HirIntrinsic, int>);
// The comparisons mix a wrapped value with a bare enumerator on purpose of coverage: both forms
// occur as operands in the tests below. CpuHlt is 14 and CpuCli is 15, which gives the ordering.
static_assert(HirIntrinsic(HirIntrinsic::CpuHlt) == HirIntrinsic::CpuHlt);
static_assert(HirIntrinsic(HirIntrinsic::CpuHlt) != HirIntrinsic(HirIntrinsic::CpuCli));
static_assert(HirIntrinsic(HirIntrinsic::CpuHlt) < HirIntrinsic::CpuCli);
// A default-constructed value is number 0, which is the real intrinsic VolatileLoad8 and not a
// "none" marker. Where no intrinsic is possible, an optional is used, as resolve and from_number
// do.
static_assert(HirIntrinsic().number() == 0);

// Gives the wording used in the signature column of kExpected. The texts must match that column
// letter for letter, since signature_text joins them and the result is compared as a string.
std::string_view operand_text(IntrinsicOperand operand) {
    switch (operand) {
        case IntrinsicOperand::U8: return "u8";
        case IntrinsicOperand::U16: return "u16";
        case IntrinsicOperand::U32: return "u32";
        case IntrinsicOperand::U64: return "u64";
        case IntrinsicOperand::I32: return "i32";
        case IntrinsicOperand::I64: return "i64";
        case IntrinsicOperand::Usize: return "usize";
        case IntrinsicOperand::Bool: return "bool";
        case IntrinsicOperand::Addr: return "addr";
        case IntrinsicOperand::Pointer: return "pointer";
        case IntrinsicOperand::MutPointer: return "mutable pointer";
        case IntrinsicOperand::PointerToU8: return "pointer to u8";
        case IntrinsicOperand::MutPointerToU8: return "mutable pointer to u8";
    }
    // Reached only by a value outside the listed enumerators. No published signature contains "?",
    // so such a value shows up as a mismatch.
    return "?";
}

// Counterpart of operand_text for the part after the arrow. Slice results are worded in terms of
// the pointee because their element type comes from the pointer operand and not from the row.
std::string_view result_text(IntrinsicResult result) {
    switch (result) {
        case IntrinsicResult::Unit: return "unit";
        case IntrinsicResult::U8: return "u8";
        case IntrinsicResult::U16: return "u16";
        case IntrinsicResult::U32: return "u32";
        case IntrinsicResult::U64: return "u64";
        case IntrinsicResult::I32: return "i32";
        case IntrinsicResult::I64: return "i64";
        case IntrinsicResult::Usize: return "usize";
        case IntrinsicResult::Bool: return "bool";
        case IntrinsicResult::MutPointerToU8: return "mutable pointer to u8";
        case IntrinsicResult::SliceOfPointee: return "immutable slice of the pointee";
        case IntrinsicResult::MutSliceOfPointee: return "mutable slice of the pointee";
        case IntrinsicResult::StringView: return "StringView";
    }
    return "?";
}

// Builds the comparable form of a row. IoOut8 gives "u16, u8" from its operands and then "u16, u8
// -> unit"; CpuHlt has no operands and gives "-> unit".
std::string signature_text(const IntrinsicInfo& row) {
    std::string text;
    for (IntrinsicOperand operand : row.operands) {
        // The text is still empty only before the first operand, so the separator lands between
        // operands and not in front of them.
        if (!text.empty()) text += ", ";
        text += operand_text(operand);
    }
    // With no operands the leading blank is dropped, which matches the trimmed form of the
    // expected signature.
    text += text.empty() ? "-> " : " -> ";
    text += result_text(row.result);
    return text;
}

TEST(IntrinsicTable, EveryRowHasItsPublishedOperandsAndResult) {
    for (const ExpectedIntrinsic& expected : kExpected) {
        SCOPED_TRACE(std::string(expected.name));
        // A copy, because the table is constant and the leading blank may have to be removed.
        std::string want(expected.signature);
        if (want.starts_with(" ")) want.erase(0, 1);
        EXPECT_EQ(signature_text(info(expected.intrinsic)), want);
        // arity() has to agree with the number of operands that iteration yields, since the
        // argument count check and the signature text would otherwise describe different calls.
        EXPECT_EQ(info(expected.intrinsic).arity(),
                  info(expected.intrinsic).operands.list().size());
    }
}

// The function name is the variant name without its module word, in lower case with
// underscores; the one exception is LinuxOpenAt, whose function is "openat".
TEST(IntrinsicTable, FunctionNamesFollowTheVariantNames) {
    // Derives the function name from the variant name. UserSyscall0 loses "User" and becomes
    // "syscall0", and CpuReadCr0 keeps its whole name, as Native has an empty prefix, and becomes
    // "cpu_read_cr0". Digits are copied without an underscore, so VolatileLoad64 gives
    // "volatile_load64".
    auto snake = [](std::string_view variant, IntrinsicModule module) {
        const std::map<IntrinsicModule, std::string_view> prefixes = {
            {IntrinsicModule::Native, ""},         {IntrinsicModule::User, "User"},
            {IntrinsicModule::Runtime, "Runtime"}, {IntrinsicModule::Linux, "Linux"},
            {IntrinsicModule::Windows, "Windows"},
        };
        // `at` throws for a module that is missing from the map, so a new module cannot pass
        // unnoticed with an empty prefix.
        const std::string_view prefix = prefixes.at(module);
        EXPECT_TRUE(variant.starts_with(prefix)) << variant;
        variant.remove_prefix(prefix.size());
        std::string out;
        for (char c : variant) {
            // The cast to unsigned char is needed because the <cctype> functions are undefined for
            // negative values, which a plain char may hold.
            if (std::isupper(static_cast<unsigned char>(c))) {
                // No underscore before the first letter, which would otherwise turn "Syscall0"
                // into "_syscall0".
                if (!out.empty()) out += '_';
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else {
                out += c;
            }
        }
        return out;
    };
    for (const IntrinsicInfo& row : kIntrinsics) {
        // The derived name would be "open_at". The two checks after the loop pin the real name and
        // make sure that the derived one does not resolve as an alias.
        if (row.intrinsic == HirIntrinsic::LinuxOpenAt) continue;
        EXPECT_EQ(row.function, snake(row.name, row.module)) << row.name;
    }
    EXPECT_EQ(function_name(HirIntrinsic::LinuxOpenAt), "openat");
    EXPECT_EQ(HirIntrinsic::resolve("linux", "open_at"), std::nullopt);
}

// Repeats the compile-time lookup with the words stored in the table itself and names the failing
// row. It also checks that module_word gives the same word for an intrinsic as for its module.
TEST(IntrinsicResolve, EveryRowResolvesBackToItself) {
    for (const IntrinsicInfo& row : kIntrinsics) {
        EXPECT_EQ(HirIntrinsic::resolve(module_word(row.module), row.function), row.intrinsic)
            << row.name;
        EXPECT_EQ(module_word(row.intrinsic), module_word(row.module));
    }
}

// Lookup is exact: it does not trim blanks, fold case or accept prefixes, and both words must
// belong to the same row. ("windows", "write") fails although each word is valid on its own,
// because `write` belongs to `linux` and the Windows row is called `write_file`.
TEST(IntrinsicResolve, RejectsEveryPairThatIsNotExactlyARow) {
    struct Case {
        std::string_view module;
        std::string_view function;
    };
    const Case cases[] = {
        {"user", "syscall4"},  // no user system call above 3
        {"user", "syscall"},
        {"native", "syscall0"},  // a user system call under native
        {"linux", "cpu_hlt"},    // a native name under another module
        {"user", "cpu_hlt"},
        {"windows", "write"},  // a Linux name under windows
        {"linux", "write_file"},
        {"__quarn_runtime", "exit"},
        {"native", "memory_alloc"},
        {"runtime", "memory_alloc"},  // a misspelt module word
        {"quarn_runtime", "memory_alloc"},
        {"Native", "cpu_hlt"},  // case differs
        {"native", "CPU_HLT"},
        {"native", "CpuHlt"},    // the variant name is not the function name
        {"native", "cpu_hlt "},  // trailing blank
        {"native", "cpu_hl"},    // prefix of a name
        {"native", ""},
        {"", "cpu_hlt"},
        {"std.fs", "read_text"},  // a host capability is no intrinsic
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HirIntrinsic::resolve(c.module, c.function), std::nullopt)
            << "(" << c.module << ", " << c.function << ")";
    }
}

// Uses the variant name and not the function name, so LinuxOpenAt prints as "LinuxOpenAt" and not
// as "openat".
TEST(HirIntrinsic, DebugTextIsTheVariantName) {
    EXPECT_EQ(debug_text(HirIntrinsic::CpuReadCr0), "CpuReadCr0");
    EXPECT_EQ(debug_text(HirIntrinsic::LinuxOpenAt), "LinuxOpenAt");
    EXPECT_EQ(debug_text(HirIntrinsic::RuntimeMemoryAlloc), "RuntimeMemoryAlloc");
    std::ostringstream out;
    // Streams a bare enumerator and a wrapped value, as both forms must print the name. The
    // context test below depends on this for its failure messages.
    out << HirIntrinsic::VolatileLoad8 << ' '
        << HirIntrinsic(HirIntrinsic::WindowsQueryPerformanceCounter);
    EXPECT_EQ(out.str(), "VolatileLoad8 WindowsQueryPerformanceCounter");
}

// from_number is the checked way from a raw byte to an intrinsic. It accepts 0 to 70 and returns
// an empty optional from 71 up to the largest byte, 255.
TEST(HirIntrinsic, NumbersRoundTripAndStopAtTheLastRow) {
    for (std::size_t i = 0; i < HirIntrinsic::kCount; ++i) {
        // The narrowing cast loses nothing, since the loop ends at 70.
        const auto intrinsic = HirIntrinsic::from_number(static_cast<std::uint8_t>(i));
        ASSERT_TRUE(intrinsic.has_value());
        EXPECT_EQ(intrinsic->number(), i);
    }
    EXPECT_EQ(HirIntrinsic::from_number(71), std::nullopt);
    EXPECT_EQ(HirIntrinsic::from_number(255), std::nullopt);
    // Casting to Value goes around from_number and produces an intrinsic without a row. info must
    // then throw and not read past the table; the cast to void only discards its result.
    const HirIntrinsic forged(static_cast<HirIntrinsic::Value>(71));
    EXPECT_THROW((void)info(forged), std::out_of_range);
}

// Which module word each profile admits, besides the runtime rows.
std::optional<IntrinsicModule> admitted_module(IntrinsicProfile profile) {
    switch (profile) {
        case IntrinsicProfile::Hosted:
        case IntrinsicProfile::Vm: return std::nullopt;
        case IntrinsicProfile::I686None:
        case IntrinsicProfile::X86_64None: return IntrinsicModule::Native;
        case IntrinsicProfile::I686User:
        case IntrinsicProfile::X86_64User: return IntrinsicModule::User;
        case IntrinsicProfile::X86_64Linux: return IntrinsicModule::Linux;
        case IntrinsicProfile::X86_64Windows: return IntrinsicModule::Windows;
    }
    return std::nullopt;
}

// Drives the loops that test each row under each profile. A profile that is missing here is simply
// not tested by them.
constexpr IntrinsicProfile kProfiles[] = {
    IntrinsicProfile::Hosted,        IntrinsicProfile::Vm,         IntrinsicProfile::I686None,
    IntrinsicProfile::I686User,      IntrinsicProfile::X86_64None, IntrinsicProfile::X86_64Linux,
    IntrinsicProfile::X86_64Windows, IntrinsicProfile::X86_64User,
};

// Works out the expected answer from the row number for the runtime rows and from admitted_module
// for the rest. Memory rows cannot be decided by module, because they share the runtime module
// with the views but are admitted under fewer profiles.
TEST(IntrinsicProfileGate, AdmitsTheViewsEverywhereMemoryWhenHostedAndElseTheProfilesModule) {
    for (const IntrinsicInfo& row : kIntrinsics) {
        for (IntrinsicProfile profile : kProfiles) {
            const std::size_t n = row.intrinsic.number();
            bool expected;
            // The three view constructors, 48 to 50, pass this gate under every profile. What
            // restricts them is the capability gate on the calling function's name.
            if (n >= 48 && n <= 50) {
                expected = true;
            } else if (n >= 51 && n <= 55) {
                // The five memory operations, 51 to 55, are limited to the two profiles that admit
                // no other module.
                expected = profile == IntrinsicProfile::Hosted || profile == IntrinsicProfile::Vm;
            } else {
                // Compares an optional with a module. CpuHlt under I686None compares Native with
                // Native and is admitted; under X86_64User it compares User with Native and is
                // refused.
                expected = admitted_module(profile) == row.module;
            }
            EXPECT_EQ(profile_admits(profile, row.intrinsic), expected)
                << row.name << " under profile " << static_cast<int>(profile);
        }
    }
}

// The message is built from the two words as passed in, so the caller supplies the profile's name
// in the spelling that users see.
TEST(IntrinsicProfileGate, MessageNamesTheProfileAndTheModuleWord) {
    EXPECT_EQ(quarn_hir::profile_gate_message("Hosted", "native"),
              "profile Hosted does not admit `native` intrinsics");
    EXPECT_EQ(quarn_hir::profile_gate_message("X86_64Linux", "windows"),
              "profile X86_64Linux does not admit `windows` intrinsics");
}

// The target gate is a second, separate condition on top of the profile gate. It knows nothing of
// modules: a row without a target gate passes it under every profile, even under one that refuses
// the row's module.
TEST(IntrinsicTargetGate, NarrowsTheQuarn64RowsToX86_64None) {
    // A set of intrinsics is possible because HirIntrinsic orders by number.
    const std::set<HirIntrinsic> machine_control = {
        HirIntrinsic::CpuCpuidEax, HirIntrinsic::CpuCpuidEbx, HirIntrinsic::CpuCpuidEcx,
        HirIntrinsic::CpuCpuidEdx, HirIntrinsic::CpuRdmsr,    HirIntrinsic::CpuWrmsr,
        HirIntrinsic::CpuReadCr4,  HirIntrinsic::CpuWriteCr4,
    };
    const std::set<HirIntrinsic> volatile64 = {HirIntrinsic::VolatileLoad64,
                                               HirIntrinsic::VolatileStore64};
    for (const IntrinsicInfo& row : kIntrinsics) {
        SCOPED_TRACE(std::string(row.name));
        // The two sets do not overlap, so the order of the two lookups has no effect. Rows in
        // neither set must have no target gate at all, which catches a gate added to the wrong
        // row.
        const IntrinsicTargetGate expected =
            machine_control.contains(row.intrinsic) ? IntrinsicTargetGate::MachineControl64
            : volatile64.contains(row.intrinsic)    ? IntrinsicTargetGate::Volatile64
                                                    : IntrinsicTargetGate::None;
        EXPECT_EQ(row.target_gate, expected);
        for (IntrinsicProfile profile : kProfiles) {
            // A gated row passes under X86_64None alone, so X86_64Linux and X86_64User are refused
            // too although they are 64-bit profiles.
            EXPECT_EQ(
                target_admits(profile, row.intrinsic),
                expected == IntrinsicTargetGate::None || profile == IntrinsicProfile::X86_64None);
        }
    }
    // cpu_rdmsr under Hosted fails both gates; under I686None only the target gate.
    EXPECT_FALSE(profile_admits(IntrinsicProfile::Hosted, HirIntrinsic::CpuRdmsr));
    EXPECT_FALSE(target_admits(IntrinsicProfile::Hosted, HirIntrinsic::CpuRdmsr));
    EXPECT_TRUE(profile_admits(IntrinsicProfile::I686None, HirIntrinsic::CpuRdmsr));
    EXPECT_FALSE(target_admits(IntrinsicProfile::I686None, HirIntrinsic::CpuRdmsr));
    EXPECT_TRUE(target_admits(IntrinsicProfile::I686None, HirIntrinsic::VolatileLoad32));
    EXPECT_FALSE(target_admits(IntrinsicProfile::I686None, HirIntrinsic::VolatileLoad64));

    // Both gates share one code and differ in the message, so the message is what tells a reader
    // which kind of row was refused.
    const auto machine = diagnostic_text(IntrinsicTargetGate::MachineControl64);
    ASSERT_TRUE(machine.has_value());
    EXPECT_EQ(machine->code, "E_PROFILE_CAPABILITY");
    EXPECT_EQ(machine->message, "QUARN64 machine-control intrinsic requires x86_64-quarn-none");
    const auto wide = diagnostic_text(IntrinsicTargetGate::Volatile64);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->code, "E_PROFILE_CAPABILITY");
    EXPECT_EQ(wide->message, "64-bit volatile intrinsic requires x86_64-quarn-none");
    EXPECT_FALSE(diagnostic_text(IntrinsicTargetGate::None).has_value());
}

// The gate looks at the end of the calling function's name. Rows 0 to 47 have no such gate and
// pass even at top level, while each later row is bound to one ending of its own.
TEST(IntrinsicCapabilityGate, ReservesTheRuntimeLinuxAndWindowsRowsByNameEnding) {
    // Indexed by row number minus 48, so the order must follow the numbering: three views, five
    // memory operations, eight Linux rows and seven Windows rows, 23 in all, which reaches row 70.
    // LinuxWrite is row 58 and so uses entry 10, "linux_write_raw".
    const std::vector<std::string_view> suffixes = {
        "as_slice",
        "as_mut_slice",
        "as_view",
        "system_alloc_raw",
        "system_resize_raw",
        "system_free_raw",
        "system_read8_raw",
        "system_write8_raw",
        "linux_exit_raw",
        "linux_read_raw",
        "linux_write_raw",
        "linux_mmap_raw",
        "linux_munmap_raw",
        "linux_openat_raw",
        "linux_close_raw",
        "linux_clock_gettime_raw",
        "windows_get_std_handle_raw",
        "windows_read_file_raw",
        "windows_write_file_raw",
        "windows_close_handle_raw",
        "windows_virtual_alloc_raw",
        "windows_virtual_free_raw",
        "windows_query_performance_counter_raw",
    };
    for (const IntrinsicInfo& row : kIntrinsics) {
        SCOPED_TRACE(std::string(row.name));
        const std::size_t n = row.intrinsic.number();
        if (n < 48) {
            EXPECT_EQ(row.capability_gate, IntrinsicCapabilityGate::None);
            EXPECT_TRUE(row.capability_suffix.empty());
            EXPECT_TRUE(capability_admits(std::nullopt, row.intrinsic));
            // Skipping here also protects the subtraction below: `n` is unsigned, and n - 48 would
            // wrap to a huge index for the lower rows.
            continue;
        }
        // Each test relies on the ones before it having failed, so only the upper bounds are
        // written: 48 to 50, 51 to 55, 56 to 63 and 64 onwards.
        const IntrinsicCapabilityGate gate = n <= 50   ? IntrinsicCapabilityGate::RuntimeView
                                             : n <= 55 ? IntrinsicCapabilityGate::RuntimeMemory
                                             : n <= 63 ? IntrinsicCapabilityGate::Linux
                                                       : IntrinsicCapabilityGate::Windows;
        EXPECT_EQ(row.capability_gate, gate);
        EXPECT_EQ(row.capability_suffix, suffixes[n - 48]);
        const std::string own(row.capability_suffix);
        EXPECT_TRUE(capability_admits(own, row.intrinsic));
        // A plain suffix test: any module, any prefix.
        EXPECT_TRUE(capability_admits("lib__m3_" + own, row.intrinsic));
        // The ending must be the very last part of the name, so a numbered variant such as
        // "linux_write_raw_2" is refused.
        EXPECT_FALSE(capability_admits(own + "_2", row.intrinsic));
        // No calling function and an empty name are both refused, so a top-level call cannot use a
        // reserved row.
        EXPECT_FALSE(capability_admits(std::nullopt, row.intrinsic));
        EXPECT_FALSE(capability_admits("", row.intrinsic));
    }

    // linux.write passes in linux_write_raw, not in linux_read_raw, not at top level.
    EXPECT_TRUE(capability_admits("linux_write_raw", HirIntrinsic::LinuxWrite));
    EXPECT_FALSE(capability_admits("linux_read_raw", HirIntrinsic::LinuxWrite));
    EXPECT_FALSE(capability_admits(std::nullopt, HirIntrinsic::LinuxWrite));
    // "text_as_view" ends in the required "as_view"; "text_view" ends in "view" but lacks the
    // "as_" before it.
    EXPECT_TRUE(capability_admits("text_as_view", HirIntrinsic::RuntimeStringViewFromRaw));
    EXPECT_FALSE(capability_admits("text_view", HirIntrinsic::RuntimeStringViewFromRaw));

    // One message per gate and not per row, so the text does not say which name ending would have
    // been accepted.
    const std::map<IntrinsicCapabilityGate, std::string_view> messages = {
        {IntrinsicCapabilityGate::RuntimeView,
         "raw view construction is reserved for the versioned runtime module"},
        {IntrinsicCapabilityGate::RuntimeMemory,
         "host memory operations are reserved for the versioned runtime module"},
        {IntrinsicCapabilityGate::Linux,
         "raw Linux syscalls are reserved for versioned runtime functions"},
        {IntrinsicCapabilityGate::Windows,
         "raw Windows APIs are reserved for versioned runtime functions"},
    };
    for (const auto& [gate, message] : messages) {
        const auto text = diagnostic_text(gate);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->code, "E_RUNTIME_CAPABILITY_PRIVATE");
        EXPECT_EQ(text->message, message);
    }
    // None has no text, so a caller must look at the optional before it builds a diagnostic.
    EXPECT_FALSE(diagnostic_text(IntrinsicCapabilityGate::None).has_value());
}

// The operand rule selects how arguments are checked, and with it what a wrong count does: in the
// call tests a Scalar row reports and succeeds, while View and Memory rows fail. Moving a row to
// another rule therefore changes more than its message.
TEST(IntrinsicOperandRule, ViewsAndMemoryOperationsHaveTheirOwnChecks) {
    for (const IntrinsicInfo& row : kIntrinsics) {
        const std::size_t n = row.intrinsic.number();
        const IntrinsicOperandRule expected = n >= 48 && n <= 50   ? IntrinsicOperandRule::View
                                              : n >= 51 && n <= 55 ? IntrinsicOperandRule::Memory
                                                                   : IntrinsicOperandRule::Scalar;
        EXPECT_EQ(row.operand_rule, expected) << row.name;
    }
}

// Splits operand and result kinds into those that stand for one integer kind and those that do
// not. Addr gives no integer kind, so it is a kind of its own and not another spelling of Usize.
TEST(IntrinsicOperands, TypedKindsNameTheirIntegerKind) {
    EXPECT_EQ(quarn_hir::operand_integer(IntrinsicOperand::U16), IntrinsicInteger::U16);
    EXPECT_EQ(quarn_hir::operand_integer(IntrinsicOperand::I32), IntrinsicInteger::I32);
    EXPECT_EQ(quarn_hir::operand_integer(IntrinsicOperand::Usize), IntrinsicInteger::Usize);
    EXPECT_EQ(quarn_hir::operand_integer(IntrinsicOperand::Addr), std::nullopt);
    EXPECT_EQ(quarn_hir::operand_integer(IntrinsicOperand::Bool), std::nullopt);
    EXPECT_EQ(quarn_hir::operand_integer(IntrinsicOperand::MutPointerToU8), std::nullopt);
    EXPECT_EQ(quarn_hir::result_integer(IntrinsicResult::U64), IntrinsicInteger::U64);
    EXPECT_EQ(quarn_hir::result_integer(IntrinsicResult::I64), IntrinsicInteger::I64);
    EXPECT_EQ(quarn_hir::result_integer(IntrinsicResult::Unit), std::nullopt);
    EXPECT_EQ(quarn_hir::result_integer(IntrinsicResult::StringView), std::nullopt);
    // Every integer an operand or result names is one of the eight fixed-width kinds or usize.
    for (const IntrinsicInfo& row : kIntrinsics) {
        for (IntrinsicOperand operand : row.operands) {
            const auto integer = quarn_hir::operand_integer(operand);
            // Operands without an integer kind are passed over. For the others, LegacyInt is the
            // one kind that the table must not name.
            if (integer) {
                EXPECT_NE(*integer, IntrinsicInteger::LegacyInt);
            }
        }
    }
}

// An empty handler class means that the caller is not an interrupt function. The two rules differ
// in what they forbid: one excludes only the error-code classes, the other every handler class
// tried here.
TEST(IntrinsicContextRule, InterruptResumeAndTaskBlockTrapDependOnTheHandlerClass) {
    struct Case {
        HirIntrinsic intrinsic;
        std::optional<InterruptClass> handler;
        bool admitted;
    };
    // The CpuHlt entry is the control: a row without a context rule is admitted even in a class
    // that refuses both of the others.
    const Case cases[] = {
        {HirIntrinsic::InterruptResume, std::nullopt, true},
        {HirIntrinsic::InterruptResume, InterruptClass::NoErrorCode, true},
        {HirIntrinsic::InterruptResume, InterruptClass::NoErrorCodeCpl3Transition, true},
        {HirIntrinsic::InterruptResume, InterruptClass::ErrorCode, false},
        {HirIntrinsic::InterruptResume, InterruptClass::ErrorCodeCpl3Transition, false},
        {HirIntrinsic::TaskBlockTrap, std::nullopt, true},
        {HirIntrinsic::TaskBlockTrap, InterruptClass::NoErrorCode, false},
        {HirIntrinsic::TaskBlockTrap, InterruptClass::ErrorCode, false},
        {HirIntrinsic::TaskBlockTrap, InterruptClass::ErrorCodeCpl3Transition, false},
        {HirIntrinsic::CpuHlt, InterruptClass::ErrorCodeCpl3Transition, true},
    };
    for (const Case& c : cases) {
        // The failure text prints -1 when there is no handler class, as the classes themselves are
        // printed by their number.
        EXPECT_EQ(context_admits(c.handler, c.intrinsic), c.admitted)
            << c.intrinsic << " in class " << (c.handler ? static_cast<int>(*c.handler) : -1);
    }
    for (const IntrinsicInfo& row : kIntrinsics) {
        // Exactly two rows carry a context rule, and each has its own. Any further row with a rule
        // fails here until it is added to this choice.
        const IntrinsicContextRule expected = row.intrinsic == HirIntrinsic::InterruptResume
                                                  ? IntrinsicContextRule::NotInErrorCodeInterrupt
                                              : row.intrinsic == HirIntrinsic::TaskBlockTrap
                                                  ? IntrinsicContextRule::OnlyInNormalFunction
                                                  : IntrinsicContextRule::None;
        EXPECT_EQ(row.context_rule, expected) << row.name;
    }
    const auto resume = diagnostic_text(IntrinsicContextRule::NotInErrorCodeInterrupt);
    ASSERT_TRUE(resume.has_value());
    EXPECT_EQ(resume->code, "E_PROFILE_CAPABILITY");
    EXPECT_EQ(resume->message, "interrupt_resume is forbidden in error-code interrupt functions");
    const auto trap = diagnostic_text(IntrinsicContextRule::OnlyInNormalFunction);
    ASSERT_TRUE(trap.has_value());
    EXPECT_EQ(trap->code, "E_PROFILE_CAPABILITY");
    EXPECT_EQ(trap->message, "task_block_trap is only valid in normal functions");
}

// Links each constant rule to its rows, to the place where a violation is reported and to the
// message text.
TEST(IntrinsicConstantRule, MsrIndicesSelectorsAndTrapKindsMustBeConstant) {
    // Lists only the rows that have a rule. A row not found here must carry None, so a rule given
    // to an unlisted intrinsic fails as well.
    const std::map<HirIntrinsic, IntrinsicConstantRule> rules = {
        {HirIntrinsic::CpuRdmsr, IntrinsicConstantRule::MsrIndex},
        {HirIntrinsic::CpuWrmsr, IntrinsicConstantRule::MsrIndex},
        {HirIntrinsic::CpuLtr, IntrinsicConstantRule::Selectors},
        {HirIntrinsic::CpuReloadSegments, IntrinsicConstantRule::Selectors},
        {HirIntrinsic::TaskBlockTrap, IntrinsicConstantRule::TaskBlockTrapKind},
    };
    for (const IntrinsicInfo& row : kIntrinsics) {
        const auto found = rules.find(row.intrinsic);
        EXPECT_EQ(row.constant_rule,
                  found == rules.end() ? IntrinsicConstantRule::None : found->second)
            << row.name;
    }
    // MSR indices and trap kinds are first arguments, so the report can point straight at the
    // operand. The selector rule covers several operands with a single report and therefore points
    // at the call; in the call tests this is column 24 against column 7.
    EXPECT_TRUE(quarn_hir::reports_at_first_argument(IntrinsicConstantRule::MsrIndex));
    EXPECT_TRUE(quarn_hir::reports_at_first_argument(IntrinsicConstantRule::TaskBlockTrapKind));
    EXPECT_FALSE(quarn_hir::reports_at_first_argument(IntrinsicConstantRule::Selectors));

    // Tests both edges of the valid range 1 to 3, and -1 because the kind arrives as a signed
    // 64-bit value.
    const std::map<std::int64_t, bool> kinds = {{-1, false}, {0, false}, {1, true},
                                                {2, true},   {3, true},  {4, false}};
    for (const auto& [kind, valid] : kinds) {
        EXPECT_EQ(quarn_hir::is_task_block_trap_kind(kind), valid) << kind;
    }

    const std::map<IntrinsicConstantRule, std::string_view> messages = {
        {IntrinsicConstantRule::TaskBlockTrapKind,
         "task_block_trap kind must be the constant 1, 2, or 3"},
        {IntrinsicConstantRule::MsrIndex, "MSR index must be a compile-time constant"},
        {IntrinsicConstantRule::Selectors, "selector operands must be compile-time constants"},
    };
    // The three rules share the code E_INTRINSIC_CONSTANT, so only the text separates a kind that
    // is out of range from an operand that does not fold.
    for (const auto& [rule, message] : messages) {
        const auto text = diagnostic_text(rule);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->code, "E_INTRINSIC_CONSTANT");
        EXPECT_EQ(text->message, message);
    }
    EXPECT_FALSE(diagnostic_text(IntrinsicConstantRule::None).has_value());
}

}  // namespace
