/*
 * Renders intrinsics as text; the three printers share name(), which throws std::out_of_range for
 * a number outside the table.
 */
#include "quarn_hir/analysis/intrinsics.hpp"

#include <ostream>

namespace quarn_hir {

std::string debug_text(HirIntrinsic intrinsic) { return std::string(name(intrinsic)); }

void append_debug(std::string& out, HirIntrinsic intrinsic) { out += name(intrinsic); }

std::ostream& operator<<(std::ostream& out, HirIntrinsic intrinsic) {
    return out << name(intrinsic);
}

// Both texts go in verbatim: "Vm" and "linux" give "profile Vm does not admit `linux` intrinsics".
std::string profile_gate_message(std::string_view profile_name, std::string_view module_word) {
    std::string message = "profile ";
    message += profile_name;
    message += " does not admit `";
    message += module_word;
    message += "` intrinsics";
    return message;
}

}  // namespace quarn_hir
