#include "quarn_hir/modules/locations.hpp"

#include "quarn_hir/modules/source.hpp"

namespace quarn_hir::project {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string module_display_path(const std::filesystem::path& canonical, const std::filesystem::path& base) {
    if (!base.empty()) {
        const std::filesystem::path relative = canonical.lexically_relative(base);
        if (!relative.empty()) return source::display(relative);
    }
    return source::display(canonical);
}

SourcePosition source_position(quarn_ast::Span merged, std::size_t module_count) {
    SourcePosition at{std::nullopt, merged.line, merged.col, std::nullopt};
    if (const auto generated = split_generated(merged)) {
        // Drawn at the block, which stands at the start of its line.
        at.column = 1;
        at.generated = quarn_ast::Span{generated->line, generated->column};
    }
    if (const auto split = split_module_line(at.line, module_count)) {
        at.module = split->module;
        at.line = split->line;
    }
    return at;
}

std::string located_message(std::string_view message, const SourcePosition& at) {
    std::string text(message);
    if (at.generated) {
        text += " (in the code generated here, at " + std::to_string(at.generated->line) + ":" +
                std::to_string(at.generated->col) + " of the generated text)";
    }
    return text;
}

std::string position_in_message(quarn_ast::Span merged) {
    const SourcePosition at = source_position(merged, 0);
    if (!at.generated) return std::to_string(at.line) + ":" + std::to_string(at.column);
    return std::to_string(at.generated->line) + ":" + std::to_string(at.generated->col) + " of the code generated at " +
           std::to_string(at.line) + ":" + std::to_string(at.column);
}

std::size_t merged_prefix_length(std::string_view text, std::size_t pos) {
    // Only at the start of a name, so a longer identifier holding the text is left alone.
    if (pos > 0 && is_name_char(text[pos - 1])) return 0;
    // The three forms merging gives a name: a module's private declaration, a public one that
    // several modules declare, and the alias of a standard host-module import.
    constexpr std::string_view kPrefixes[] = {"__quarn_m", "__quarn_pub_m", "__quarn_host_m"};
    for (const std::string_view prefix : kPrefixes) {
        if (!text.substr(pos).starts_with(prefix)) continue;
        std::size_t end = pos + prefix.size();
        while (end < text.size() && is_digit(text[end])) ++end;
        if (end > pos + prefix.size() && end < text.size() && text[end] == '_') return end + 1 - pos;
    }
    return 0;
}

std::string names_as_written(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size();) {
        if (const std::size_t prefix = merged_prefix_length(message, i); prefix > 0) {
            i += prefix;
            continue;
        }
        out += message[i];
        ++i;
    }
    return out;
}

}  // namespace quarn_hir::project
