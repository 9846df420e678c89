// What the commands write for a person to read. Every message, row, listing and header line is put
// together from our own words and the user's text, and written by write_text: the user's text
// (a name, a path, a word typed, a folder entry, a reason) is escaped with the one rule of
// quarn_support::escape_controls as it is put in and cut there once; our own words and colour
// sequences are kept; a program's own output is kept as it is. A line cap is the last guard: it
// only ever cuts the user's text, never our words, so a message's code and reason stay.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

struct TerminalText {
    // Our own words and colour sequences, kept as they are.
    TerminalText& own(std::string_view words);
    TerminalText& number(std::uint64_t value);
    // One piece of the user's text (a word, a name, a symbol, a folder entry): escaped, and cut as
    // quarn_support::quoted_text cuts.
    TerminalText& quoted(std::string_view text);
    // A path: escaped, and cut to its beginning and end as quarn_support::quoted_path cuts, so the
    // file name stays.
    TerminalText& path(std::string_view path);
    TerminalText& path(const std::filesystem::path& path);
    TerminalText& path(const std::string& path);
    // The user's text of no fixed length (a reason from the system or a child, a line another part
    // made): escaped; this is what the line cap cuts first.
    TerminalText& text(std::string_view text);
    // Several lines another part made (a listing, a report): every line escaped (its tabs kept) and
    // capped on its own; the line feeds between them are kept.
    TerminalText& lines(std::string_view text);
    // A program's own output: kept as it is, never escaped or cut.
    TerminalText& program_output(std::string_view bytes);
    // Ends the current line with a line feed.
    TerminalText& end_line();
    // `rest` put after what is here: its first line continues the current one (and is capped with
    // it when `rest` has a single line).
    TerminalText& then(TerminalText&& rest);

    // Everything put in, the last line capped.
    std::string finish() &&;

    struct Piece {
        std::string text;
        bool cuttable = false;
    };
    // The pieces of the line not yet ended; `done` holds the lines before.
    std::vector<Piece> line;
    std::string done;
};

// `text` finished and written to `stream` at once, then flushed. The text is used up: a line put
// together in place is written as `write_text(stderr, TerminalText().own("...").path(p).end_line())`.
void write_text(std::FILE* stream, TerminalText&& text);
void write_text(std::FILE* stream, TerminalText& text);

// `line` (already printable: our words and escaped text) cut to at most `limit` bytes with the cut
// mark at its end, never inside a character or an escape `\xNN`; unchanged when it fits.
std::string cut_printable_text(std::string line, std::size_t limit);

}  // namespace quarn
