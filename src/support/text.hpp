// Turning bytes from outside (a child's diagnostics, for example) into presentable text.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace quarn_support {

// `bytes` as UTF-8 text: every maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the Unicode White_Space characters.
bool is_white_space(char32_t c);

// `text` (valid UTF-8) without Unicode White_Space at either end.
std::string_view trim_whitespace(std::string_view text);

// `bytes` made safe to put into a message: every byte below 0x20 and the byte 0x7F (NUL, line
// breaks, terminal escapes) is written as `\xNN` with two lower-case hexadecimal digits; all other
// bytes are kept as they are. Used for every name or text taken from a file or a child process.
std::string printable_name(std::string_view bytes);

// How much of one piece of user text (a token, a name, an interpolation) a message quotes, in
// bytes of its printable form.
inline constexpr std::size_t kQuotedTextLimit = 60;

// How much of a path a message quotes, in bytes of its printable form.
inline constexpr std::size_t kQuotedPathLimit = 160;

// How long one message line may grow, in bytes, whatever it quotes.
inline constexpr std::size_t kMessageLimit = 1024;

// The mark put where quoted text is left out.
inline constexpr std::string_view kCutMark = "...";

// `text` in the form a terminal shows as written: every control character (U+0000 to U+001F,
// U+007F and the C1 controls U+0080 to U+009F) and every byte outside well-formed UTF-8 is written
// as `\xNN` per byte, with two lower-case hexadecimal digits; everything else is kept.
std::string escape_controls(std::string_view text);

// One piece of user text ready to stand inside a message: escape_controls, and when that is longer
// than kQuotedTextLimit + kCutMark bytes, its first kQuotedTextLimit bytes at most (never splitting
// a character or an escape) and kCutMark. Quoting twice gives the same text.
std::string quoted_text(std::string_view text);

// A path ready to stand inside a message: escape_controls, and when that is longer than
// kQuotedPathLimit bytes, its beginning and its end (where the file name is) around kCutMark.
std::string quoted_path(std::string_view path);

// A message whose user text is quoted between backticks, made bounded and safe: every
// backtick-quoted piece is cut as quoted_text cuts (a piece up to two bytes longer, which a maker
// that quoted its text may have put brackets around, stays whole), control characters are escaped
// everywhere, and the whole is cut at kMessageLimit bytes. Bounding twice gives the same text.
std::string bounded_message(std::string_view message);

// One message line as it may reach a terminal, whoever made it: escape_controls, cut at
// kMessageLimit bytes.
std::string printable_message(std::string_view message);

// printable_message written to `stream` without allocating anything (for the report of a failure
// when memory has run out).
void write_printable_message(std::FILE* stream, std::string_view message);

// Every line of a report through printable_message; the line feeds between them are kept.
std::string printable_report(std::string_view report);

// Joins texts and unsigned numbers (in decimal) into one text: concat("__quarn_m", 3, "_", name).
template <class... Parts>
std::string concat(const Parts&... parts) {
    std::string out;
    auto append = [&out](const auto& part) {
        if constexpr (std::unsigned_integral<std::decay_t<decltype(part)>>) {
            out += std::to_string(part);
        } else {
            out += std::string_view(part);
        }
    };
    (append(parts), ...);
    return out;
}

}  // namespace quarn_support
