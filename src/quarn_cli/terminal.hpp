// What the commands write for a person to read. Every message, row, listing and header line is put
// together from our own words and the user's text, and written by write_text: the user's text
// (a name, a path, a word typed, a folder entry, a reason) is escaped with the one rule of
// quarn_support::escape_controls; a name or a path is cut once where it is put in; our own words
// and colour sequences are kept; a program's own output is kept as it is. The line cap
// (quarn_support::capped_line) is the last guard: it cuts only the user's text, before it is
// escaped, and keeps the line's beginning and end, so a message's code and reason stay. A listing
// is escaped and never cut.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

class TerminalText {
public:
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
    // made): escaped; this is what the line cap cuts.
    TerminalText& text(std::string_view text);
    // Several lines another part made (a report): every line escaped (its tabs kept) and capped on
    // its own; the line feeds between them are kept. The first continues the current line.
    TerminalText& lines(std::string_view text);
    // A listing or a dump: every line escaped (its tabs kept) and never cut; the line feeds between
    // them are kept. The first continues the current line.
    TerminalText& listing(std::string_view text);
    // A program's own output: kept as it is, never escaped or cut.
    TerminalText& program_output(std::string_view bytes);
    // Ends the current line with a line feed.
    TerminalText& end_line();
    // `rest` put after what is here: its first line continues the current one and is capped with
    // it, as if it had been put in here.
    TerminalText& then(TerminalText&& rest);

    // Everything put in, each line capped.
    std::string finish() &&;

private:
    enum class Kind {
        Kept,           // printable and never cut: our words, a listing's line
        Whole,          // printable and cut where it was put in: a quoted piece, a path
        Text,           // the user's text as it came
        TextLine,       // a report's line as it came
        LineEnd,        // a line feed
        ProgramOutput,  // a program's own bytes
    };
    struct Piece {
        Kind kind;
        std::string text;
    };
    std::vector<Piece> pieces_;
};

// `text` finished and written to `stream` at once, then flushed. The text is used up: a line put
// together in place is written as `write_text(stderr, TerminalText().own("...").path(p).end_line())`.
// A failure to write standard output is kept for finish_output.
void write_text(std::FILE* stream, TerminalText&& text);
void write_text(std::FILE* stream, TerminalText& text);

// `bytes` written to `stream` as they are, not flushed, for a writer that makes its output piece
// by piece and already printable (a dump). A failure to write standard output is kept for
// finish_output.
void write_bytes(std::FILE* stream, std::string_view bytes);

// The start of a command: a standard output that is not open is taken by /dev/null, so that no
// file or pipe the command opens can become it; writing anything to it later counts as lost
// (nothing written, nothing lost).
void claim_standard_output();

// Said by a command that writes standard output itself and answers for it in its own result (the
// native build's dumps, whose failure is its one error): finish_output then adds nothing.
void standard_output_answered();

// The end of a command that returned `status`: standard output is flushed, and when anything
// written to it was lost, the reason goes to standard error and the status becomes 1 (if it was
// 0). A reader that went away (a broken pipe) ends it quietly with the status as it is.
int finish_output(int status);

}  // namespace quarn
