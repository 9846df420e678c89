// The x86-64 back end behind one call: a native program of pointer width 8 becomes one
// relocatable object (ELF64, or AMD64 COFF for the Windows target), with the native text of the
// program as it was selected and one code-generation statistics line.
//
// The object's .text holds every function in program order, each starting at a multiple of 16
// (the gaps filled with 0x90); an interrupt handler's entry stub comes first under the function's
// own name, the selected code follows as its local body symbol. Globals go to .data (writable,
// with bytes), .rodata (read-only, with bytes) or .bss (no bytes). References become RELA
// relocations with addend -4 (R_X86_64_PC32 for addresses, R_X86_64_PLT32 for calls); names
// referenced but defined nowhere become undefined global symbols. The first function named
// exactly "main" decides the object's entry record.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quarn_codegen/x86_64/selector.hpp"
#include "quarn_native/mir/native_mir.hpp"
#include "quarn_native/mir/target.hpp"
#include "quarn_object/elf64/object64.hpp"

namespace quarn_native::native_select_x86_64 {

using native_mir::NativeMirProject;
using native_mir::NativeOptimizationLevel;

// One compiled x86-64 object.
struct ModernObject64 {
    // The relocatable object file.
    std::vector<std::uint8_t> object;
    // The symbols and relocations the object writer wrote.
    std::uint64_t symbol_count = 0;
    std::uint64_t relocation_count = 0;
    // "optimization=O0" or "=O1", a line feed, then the dump of the program after legalisation
    // and optimisation.
    std::string ir;
    // The statistics line (format_statistics).
    std::string machine_code;

    friend bool operator==(const ModernObject64&, const ModernObject64&) = default;
};

// Selects a copy of `program` for `target` (one of the x86-64 targets) at `level`: legalised,
// optimised, every function selected, the object written by the writer of the target's object
// format. The program itself is not changed. The first error ends the call.
std::expected<ModernObject64, NativeMirError> select_project_object(const NativeMirProject& program,
                                                                    const target::TargetSpec& target,
                                                                    NativeOptimizationLevel level);

// The object image before it is written, with the two texts: what select_project_object hands
// to the object writer. Its symbol list is in the driver's order: function symbols (each
// followed by its body symbol when it has a stub), marker symbols sorted, globals in program
// order, undefined symbols sorted; the writers impose their own canonical order on top.
struct SelectedObjectImage {
    object64::ObjectImage image;
    std::string ir;
    std::string machine_code;
};
std::expected<SelectedObjectImage, NativeMirError> select_object_image(const NativeMirProject& program,
                                                                       const target::TargetSpec& target,
                                                                       NativeOptimizationLevel level);

// The allocation policy of one function: the x86-64 policy, without RDI and RSI for a C-convention
// function on a target with the Windows x64 C convention (its callers expect both preserved).
native_mir::RegisterPolicy register_policy_for(const NativeMirFunction& function, const target::TargetSpec& target);

// One function: checked, registers allocated with register_policy_for at `level`, frame laid out,
// selected.
std::expected<SelectedNativeFunction, NativeMirError> select_function_for_target(const NativeMirFunction& function,
                                                                                 const target::TargetSpec& target,
                                                                                 NativeOptimizationLevel level);

// "native-codegen opt=O1 mir=.. selected=.. text=.. frame-max=.. vregs=.. assigned=.. spills=..
// reloads=.. loads=.. stores=.. calls=.. branches=..\n", the counters in decimal.
std::string format_statistics(NativeOptimizationLevel level, const CodegenStatistics& statistics);

}  // namespace quarn_native::native_select_x86_64
