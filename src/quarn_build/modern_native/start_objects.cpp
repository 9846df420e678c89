#include "quarn_build/modern_native/start_objects.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "quarn_build/modern_native/pipeline.hpp"
#include "quarn_codegen/x86_64/encoder.hpp"
#include "quarn_object/elf64/object64.hpp"

namespace quarn_native::modern_native {
namespace {

using quarn_native::x86_64::EncodeResult;
using quarn_native::x86_64::Encoder;
using quarn_native::x86_64::OperandWidth;
using quarn_native::x86_64::Register;
using quarn_native::x86_64::ShiftKind;

// Room for the Linux code (65 bytes) and the user code (22 bytes).
constexpr std::uint64_t kLinuxCodeLimit = 160;
constexpr std::uint64_t kUserCodeLimit = 64;
// ADD r/m, r (01) and its byte form (00).
constexpr std::uint8_t kAddByte = 0x00;
constexpr std::uint8_t kAddFull = 0x01;

std::string encode_error(const quarn_native::x86_64::EncodeError& failure) {
    return error("E_AMD64_ENCODE", quarn_native::x86_64::display(failure));
}

// Keeps the first failure of a run of encoder steps. An encoder step that fails appends
// nothing, and the code is dropped once a failure is kept.
struct Steps {
    std::optional<std::string> failure;

    void operator()(const EncodeResult& step) {
        if (!failure && !step) failure = encode_error(step.error());
    }
};

// The object around `code`: `_start` at 0, `entry` undefined, the call's displacement at
// `call_field` relocated against `entry`; written and named `name`.
std::expected<linker64::LinkInput, std::string> start_input(const quarn_native::target::TargetSpec& target,
                                                            std::string_view name, std::string_view entry,
                                                            std::vector<std::uint8_t> code,
                                                            std::uint64_t call_field) {
    object64::ObjectImage image;
    image.target = target;
    const std::uint64_t length = code.size();
    image.sections.emplace(object64::Section::Text,
                           object64::SectionData{object64::FileBytes{std::move(code)}, 16});
    image.symbols.push_back(object64::Symbol{"_start", object64::SymbolDefinition{object64::Section::Text, 0},
                                             length, object64::SymbolBinding::Global,
                                             object64::SymbolKind::Function});
    image.symbols.push_back(object64::Symbol{std::string(entry), std::nullopt, 0, object64::SymbolBinding::Global,
                                             object64::SymbolKind::Function});
    image.relocations.push_back(object64::Relocation{std::string(entry), call_field, -4,
                                                     object64::RelocationKind::R_X86_64_PLT32,
                                                     object64::Section::Text});
    auto written = object64::write_relocatable(image);
    if (!written) return std::unexpected(std::move(written.error()));
    return linker64::LinkInput{std::string(name), std::move(written->bytes)};
}

}  // namespace

std::expected<linker64::LinkInput, std::string> linux_start_object(const quarn_native::target::TargetSpec& target,
                                                                   std::string_view entry,
                                                                   std::uint64_t argument_count) {
    Encoder code = Encoder::make(kLinuxCodeLimit);
    Steps steps;
    if (argument_count == 3) {
        // RAX = argc (the word at the initial stack pointer), RDX = argv (just above it),
        // RCX = envp (argv + 8 * argc + 8, past the null that ends argv).
        steps(code.mov_reg_from_base_disp32(Register::RAX, Register::RSP, 0, OperandWidth::Qword));
        steps(code.lea_base_disp32(Register::RDX, Register::RSP, 8));
        steps(code.mov_reg(Register::R8, Register::RAX, OperandWidth::Qword));
        steps(code.mov_imm64(Register::RCX, 3));
        steps(code.shift_reg_by_cl(Register::R8, ShiftKind::Shl, OperandWidth::Qword));
        steps(code.mov_reg(Register::RCX, Register::RDX, OperandWidth::Qword));
        steps(code.binary_reg(kAddByte, kAddFull, Register::RCX, Register::R8, OperandWidth::Qword));
        steps(code.add_imm32(Register::RCX, 8));
    }
    const std::uint64_t call = code.length();
    steps(code.call_relative(0));
    // The entry's result is the exit status: exit(rax).
    steps(code.mov_reg(Register::RDI, Register::RAX, OperandWidth::Qword));
    steps(code.mov_imm64(Register::RAX, 60));
    steps(code.syscall());
    if (steps.failure) return std::unexpected(std::move(*steps.failure));
    return start_input(target, kLinuxStartName, entry, std::move(code).take_bytes(), call + 1);
}

std::expected<linker64::LinkInput, std::string> user_start_object(const quarn_native::target::TargetSpec& target) {
    const auto user = quarn_native::target::parse_target("x86_64-quarn-user");
    if (!user || target != *user) return std::unexpected(error("E_USER64_TARGET", "user start requires x86_64-quarn-user"));
    Encoder code = Encoder::make(kUserCodeLimit);
    Steps steps;
    const std::uint64_t call = code.length();
    steps(code.call_relative(0));
    // System call 0 of quarnos takes the program's result in RDX.
    steps(code.mov_reg(Register::RDX, Register::RAX, OperandWidth::Qword));
    steps(code.mov_imm64(Register::RAX, 0));
    steps(code.software_interrupt(0x80));
    steps(code.ud2());
    if (steps.failure) return std::unexpected(std::move(*steps.failure));
    return start_input(target, kUserStartName, kUserEntryName, std::move(code).take_bytes(), call + 1);
}

}  // namespace quarn_native::modern_native
