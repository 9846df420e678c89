/*
 * Builds terminal output from typed pieces, writes it, and turns a failed write to standard output
 * into an exit status. The builder methods only append pieces; finish() joins them line by line,
 * and write_text sends the result and flushes it. The write functions share a record of the first
 * standard output failure, which finish_output reads, so it has to run after the command's last
 * output.
 */
#include "quarn_cli/terminal.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "support/file.hpp"
#include "support/program_entry.hpp"
#include "support/text.hpp"

namespace quarn {
namespace {

// The first reason a write to standard output failed (an errno value), or 0.
int g_output_failure = 0;

// Whether the command wrote its standard output itself and answered for it (finish_output then
// adds nothing).
bool g_output_answered = false;

// Callers set errno to 0 before the stream call, so a value found here belongs to that call; a
// failure that leaves none counts as EIO.
void note_failure(std::FILE* stream) {
    if (stream == stdout && g_output_failure == 0) g_output_failure = errno != 0 ? errno : EIO;
}

}  // namespace

TerminalText& TerminalText::own(std::string_view words) {
    pieces_.push_back({Kind::Kept, std::string(words)});
    return *this;
}

TerminalText& TerminalText::number(std::uint64_t value) { return own(std::to_string(value)); }

TerminalText& TerminalText::quoted(std::string_view text) {
    pieces_.push_back({Kind::Whole, quarn_support::quoted_text(text)});
    return *this;
}

TerminalText& TerminalText::path(std::string_view path) {
    pieces_.push_back({Kind::Whole, quarn_support::quoted_path(path)});
    return *this;
}

TerminalText& TerminalText::path(const std::filesystem::path& path) {
    return this->path(std::string_view(path.native()));
}

// A std::string converts equally well to a string_view and to a filesystem path, so without this
// overload such a call would be ambiguous.
TerminalText& TerminalText::path(const std::string& path) { return this->path(std::string_view(path)); }

TerminalText& TerminalText::text(std::string_view text) {
    pieces_.push_back({Kind::Text, std::string(text)});
    return *this;
}

// A line end goes between lines, not after the last: "a\nb" gives a, a line end, b, and the caller
// ends the final line.
TerminalText& TerminalText::lines(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t feed = text.find('\n', start);
        pieces_.push_back({Kind::TextLine, std::string(text.substr(start, feed == std::string_view::npos ? feed : feed - start))});
        if (feed == std::string_view::npos) return *this;
        end_line();
        start = feed + 1;
    }
}

TerminalText& TerminalText::listing(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t feed = text.find('\n', start);
        // Each line is escaped here and added as a Kept piece, whereas lines() hands over the raw
        // text as TextLine pieces for finish() to pass on.
        own(quarn_support::escape_line(text.substr(start, feed == std::string_view::npos ? feed : feed - start)));
        if (feed == std::string_view::npos) return *this;
        end_line();
        start = feed + 1;
    }
}

TerminalText& TerminalText::program_output(std::string_view bytes) {
    pieces_.push_back({Kind::ProgramOutput, std::string(bytes)});
    return *this;
}

TerminalText& TerminalText::end_line() {
    pieces_.push_back({Kind::LineEnd, {}});
    return *this;
}

// If this text's last line is still open, the first pieces of `rest` continue it and share its
// cap.
TerminalText& TerminalText::then(TerminalText&& rest) {
    for (auto& piece : rest.pieces_) pieces_.push_back(std::move(piece));
    rest.pieces_.clear();
    return *this;
}

std::string TerminalText::finish() && {
    using quarn_support::LinePiece;
    std::string out;
    std::vector<LinePiece> line;
    // The line not yet ended, through the one cap. A program's output ends it too, so that the cap
    // never reaches into the output.
    const auto settle = [&out, &line] {
        // A blank line has no pieces, so it yields just the newline added by LineEnd.
        if (line.empty()) return;
        out += quarn_support::capped_line(line);
        line.clear();
    };
    for (const Piece& piece : pieces_) {
        switch (piece.kind) {
            case Kind::Kept: line.push_back({LinePiece::Kind::Kept, piece.text}); break;
            case Kind::Whole: line.push_back({LinePiece::Kind::Whole, piece.text}); break;
            case Kind::Text: line.push_back({LinePiece::Kind::Text, piece.text}); break;
            case Kind::TextLine: line.push_back({LinePiece::Kind::TextLine, piece.text}); break;
            case Kind::LineEnd:
                settle();
                out += '\n';
                break;
            case Kind::ProgramOutput:
                settle();
                out += piece.text;
                break;
        }
    }
    settle();
    pieces_.clear();
    return out;
}

void write_bytes(std::FILE* stream, std::string_view bytes) {
    // A standard output that was closed is /dev/null now: what goes to it is lost all the same.
    if (stream == stdout && !bytes.empty() && quarn_support::standard_output_was_closed() && g_output_failure == 0) {
        g_output_failure = EBADF;
    }
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) note_failure(stream);
}

void write_text(std::FILE* stream, TerminalText&& text) {
    write_bytes(stream, std::move(text).finish());
    // Buffered bytes may fail only when flushed, so the flush is checked as well as the write.
    errno = 0;
    if (std::fflush(stream) != 0) note_failure(stream);
}

// The builder methods return an lvalue reference, so a chained call lands here; the text is
// emptied by it.
void write_text(std::FILE* stream, TerminalText& text) { write_text(stream, std::move(text)); }

void claim_standard_output() { quarn_support::claim_standard_output(); }

void standard_output_answered() { g_output_answered = true; }

int finish_output(int status) {
    if (g_output_answered) return status;
    errno = 0;
    // ferror also catches failures of writes that did not go through write_bytes.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) note_failure(stdout);
    // EPIPE means the reader has gone away, as when output is piped to `head`; the status stays as
    // it was and nothing is printed.
    if (g_output_failure == 0 || g_output_failure == EPIPE) return status;
    const std::string reason = quarn_support::os_error_text(std::error_code(g_output_failure, std::generic_category()));
    write_text(stderr, TerminalText()
                           .own("\x1b[1;31merror\x1b[0m: cannot write standard output: ")
                           .text(reason)
                           .end_line());
    // A command that had already failed keeps its own status: 0 becomes 1, but 2 stays 2.
    return status == 0 ? 1 : status;
}

}  // namespace quarn
