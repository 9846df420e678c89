// The constructs that `quarn build` refuses in a program that `quarn check` accepts and both
// engines run: one row per reason, the reason as the build prints it (after the file name and
// the code, before " at LINE:COLUMN"), with the source forms that meet it.
//
// This table is the one list of them: the README's native section shows it row for row, and the
// tests build a program of every row on the targets the row names and expect exactly its reason.
#pragma once

#include <span>
#include <string_view>

namespace quarn_native::modern_native {

struct NativeRefusal {
    std::string_view code;    // "E_NATIVE_MIR_UNSUPPORTED", "E_LAYOUT_UNAVAILABLE", ...
    std::string_view reason;  // the printed reason, without the position
    std::string_view forms;   // the source forms that give it, as the README writes them
};

// Every row, in the README's order.
std::span<const NativeRefusal> native_refusals();

}  // namespace quarn_native::modern_native
