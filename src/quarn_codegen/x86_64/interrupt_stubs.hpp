// Interrupt entry stubs of the x86-64 back end.
//
// A function holding an InterruptDefinition is an interrupt handler. The processor enters it with
// its own interrupt frame (RIP, CS, RFLAGS, RSP, SS, and for some vectors an error code below
// them) and it must leave with IRETQ, so the object places a stub in front of the function's
// code: the stub carries the function's own name, saves the fifteen general registers, aligns
// the stack to 16, calls the body (the selected function, renamed
// "__quarn_interrupt_{name}_body") with the address of the saved RIP in RAX and the error code in
// RDX (the first two argument registers of the language's convention), restores everything,
// drops the error code and returns with IRETQ.
//
// Floating point: the stub saves the general registers only. XMM0 and XMM1, which the selector
// uses for scalar floating-point arithmetic, are not preserved, so an interrupt handler (and
// everything it calls) must not do floating-point arithmetic, or the interrupted code finds its
// XMM registers changed.
//
// Marker symbols record the handlers and the uses of their addresses for the linkers:
//   "__quarn_interrupt:def:{class}:{name}" for each handler,
//   "__quarn_interrupt:use:{vector:03}:{class}:{symbol}" for each InterruptAddress instruction,
// with the class's text ("no_error_code", "error_code", and either with ",cpl3_transition").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarn_codegen/x86_64/selector.hpp"

namespace quarn_native::native_select_x86_64 {

using native_mir::InterruptClass;

// The stub's code (102 bytes, or 116 for a class with an error code) and its one relocation: the
// call's field (offset 62, or 69) to the body symbol, kind PC-relative.
struct SelectedInterruptStub {
    std::vector<std::uint8_t> code;
    std::vector<NativeRelocation> relocations;

    bool operator==(const SelectedInterruptStub&) const = default;
};

// Limit of the stub's own encoder.
inline constexpr std::uint64_t kInterruptStubLimit = 1024;

// The class of the function's InterruptDefinition, or nothing for an ordinary function. A second
// definition fails with "function '{}' contains duplicate interrupt definition metadata".
std::expected<std::optional<InterruptClass>, NativeMirError> interrupt_class_of(const NativeMirFunction& function);

// The entry stub of `function`, a handler of class `interrupt_class`.
std::expected<SelectedInterruptStub, NativeMirError> select_interrupt_stub(const NativeMirFunction& function,
                                                                           InterruptClass interrupt_class);

// "__quarn_interrupt_{name}_body".
std::string interrupt_body_symbol(const std::string& function_name);
// "__quarn_interrupt:def:{class}:{name}".
std::string interrupt_definition_marker(InterruptClass interrupt_class, const std::string& function_name);
// "__quarn_interrupt:use:{vector:03}:{class}:{symbol}".
std::string interrupt_use_marker(std::uint8_t vector, InterruptClass interrupt_class, const std::string& symbol);

// Adds the use marker of every InterruptAddress instruction of `function` to `markers`.
void collect_interrupt_use_markers(const NativeMirFunction& function, std::set<std::string>& markers);

}  // namespace quarn_native::native_select_x86_64
