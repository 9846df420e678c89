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

std::string names_as_written(std::string_view message) {
    // The three forms merging gives a name: a module's private declaration, a public one that
    // several modules declare, and the alias of a standard host-module import.
    constexpr std::string_view kPrefixes[] = {"__quarn_m", "__quarn_pub_m", "__quarn_host_m"};
    std::string out;
    out.reserve(message.size());
    std::size_t i = 0;
    while (i < message.size()) {
        // Only at the start of a name, so a longer identifier holding the text is left alone.
        const bool name_start = i == 0 || !is_name_char(message[i - 1]);
        std::size_t written = i;
        for (const std::string_view prefix : kPrefixes) {
            if (!name_start || !message.substr(i).starts_with(prefix)) continue;
            std::size_t end = i + prefix.size();
            while (end < message.size() && is_digit(message[end])) ++end;
            if (end > i + prefix.size() && end < message.size() && message[end] == '_') written = end + 1;
        }
        if (written != i) {
            i = written;
            continue;
        }
        out += message[i];
        ++i;
    }
    return out;
}

}  // namespace quarn_hir::project
