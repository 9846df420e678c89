#include "quarn_build/modern_native/pipeline.hpp"

namespace quarn_native::modern_native {

std::string error(std::string_view code, std::string_view message) {
    std::string text(code);
    text += ": ";
    text += message;
    return text;
}

std::string diagnostics(std::vector<quarn_hir::Diagnostic> list) {
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) text += '\n';
        text += quarn_hir::to_string(list[i]);
    }
    return text;
}

}  // namespace quarn_native::modern_native
