// Turning bytes from outside (a child's diagnostics, for example) into presentable text.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace quarn_support {

// `bytes` as UTF-8 text: every maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the Unicode White_Space characters.
bool is_white_space(char32_t c);

// `text` (valid UTF-8) without Unicode White_Space at either end.
std::string_view trim_whitespace(std::string_view text);

// How much of one piece of user text (a token, a name, an interpolation) a message quotes, in
// bytes of its printable form: a piece of at most kQuotedTextLimit + kCutMark bytes stays whole, a
// longer one keeps its first kQuotedTextLimit bytes at most. Every quoted piece is cut at this one
// limit, once, where it is put into its message.
inline constexpr std::size_t kQuotedTextLimit = 60;

// How much of a path a message quotes, in bytes of its printable form.
inline constexpr std::size_t kQuotedPathLimit = 160;

// How long one line a person reads may grow, in bytes, whatever it quotes. A last guard only: the
// pieces a line quotes are cut before, so that a line reaches it only when it quotes very many.
inline constexpr std::size_t kMessageLimit = 1024;

// How long the text of one message may grow (bounded_message), in bytes: a report puts the
// message's code, position and path (at most kQuotedPathLimit) before it within kMessageLimit.
inline constexpr std::size_t kMessageTextLimit = kMessageLimit - 256;

// The mark put where quoted text is left out.
inline constexpr std::string_view kCutMark = "...";

// `text` in the form a terminal shows as written: every character is_escaped_character names
// (support/terminal_characters.hpp) and every byte outside well-formed UTF-8 is written as `\xNN`
// per byte, with two lower-case hexadecimal digits; everything else is kept. The one escaping
// rule of every name, path and text from outside that reaches a terminal.
std::string escape_controls(std::string_view text);

// One line as a listing or a report draws it whole: escape_controls, except that a tab is written
// as a tab. A line feed is escaped.
std::string escape_line(std::string_view line);

// A text of several lines as a listing or a report writes it: every line through escape_line, the
// line feeds between them kept as line breaks. Nothing is cut.
std::string printable_lines(std::string_view text);

// Finds, at `pos` of a quoted piece, text that is removed before the piece is shown (the merged
// prefix of a name), so that it does not count toward the cut: its length in bytes, or 0.
using UncountedText = std::size_t (*)(std::string_view text, std::size_t pos);

// One piece of user text ready to stand inside a message: escape_controls, and when that is longer
// than kQuotedTextLimit + kCutMark bytes, its first kQuotedTextLimit bytes at most (never splitting
// a character or an escape) and kCutMark. Quoting twice gives the same text.
std::string quoted_text(std::string_view text);

// quoted_text, where the text `uncounted` finds is kept but counts for nothing: once it is removed,
// the piece is cut as quoted_text cuts the rest.
std::string quoted_text(std::string_view text, UncountedText uncounted);

// A path ready to stand inside a message: escape_controls, and when that is longer than
// kQuotedPathLimit bytes, its beginning and its end (where the file name is) around kCutMark.
std::string quoted_path(std::string_view path);

// A message whose user text is quoted between backticks, made bounded and safe where it is made:
// every backtick-quoted piece is cut as quoted_text cuts (with `uncounted`), control characters are
// escaped everywhere, and a whole longer than kMessageTextLimit bytes keeps its beginning and its
// end around kCutMark, dropping whole pieces and characters. Bounding twice gives the same text.
std::string bounded_message(std::string_view message, UncountedText uncounted = nullptr);

// One piece of a line a person reads, as the line cap sees it.
struct LinePiece {
    enum class Kind {
        Kept,      // printable already and never cut: our own words, a line of a listing
        Whole,     // printable already and cut where it was made (quoted_text, quoted_path): the
                   // cap keeps it or leaves it out whole
        Text,      // the user's text as it came: escaped as escape_controls escapes
        TextLine,  // a line from elsewhere as it came: escaped as escape_line escapes (a tab kept)
    };
    Kind kind;
    std::string_view text;
};

// The line cap, the one for every line: the printable form of `pieces`, whole when it is at most
// `limit` bytes. Otherwise the cap cuts the user's pieces before they are escaped: every Kept
// piece stays, and of the rest (taken unit by unit, a Whole piece as one unit) the first units
// that fit in half of what the Kept pieces leave and the last that fit in the other half, around
// one kCutMark; so the beginning of the line (its code) and its end (the reason) stay. A unit, a
// character or an escape, is never split. A line whose Kept pieces alone pass `limit` keeps them.
std::string capped_line(std::span<const LinePiece> pieces, std::size_t limit = kMessageLimit);

// One message line as it may reach a terminal, whoever made it: escape_controls, and when that is
// longer than kMessageLimit bytes, its beginning and its end around kCutMark (never splitting a
// character or an escape), so that the code at the start of a line and the reason at its end stay.
// capped_line of the message as one Text piece.
std::string printable_message(std::string_view message);

// printable_message with another cap than kMessageLimit, for a text that may rightly be longer
// than a line (a drawn message that carries a child's diagnostics).
std::string printable_message(std::string_view message, std::size_t limit);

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
