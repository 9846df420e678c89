#include "quarn_cli/terminal.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace quarn {
namespace {

// The pieces of one line, the user's longest cut first until the whole fits the message cap.
void cap_line(std::vector<TerminalText::Piece>& line) {
    std::size_t total = 0;
    for (const auto& piece : line) total += piece.text.size();
    while (total > quarn_support::kMessageLimit) {
        auto longest = line.end();
        for (auto it = line.begin(); it != line.end(); ++it) {
            if (it->cuttable && it->text.size() > quarn_support::kCutMark.size() &&
                (longest == line.end() || it->text.size() > longest->text.size())) {
                longest = it;
            }
        }
        if (longest == line.end()) return;  // our own words alone; nothing of the user's is left to cut
        const std::size_t excess = total - quarn_support::kMessageLimit;
        const std::size_t before = longest->text.size();
        const std::size_t target =
            before > excess + quarn_support::kCutMark.size() ? before - excess : quarn_support::kCutMark.size();
        longest->text = cut_printable_text(std::move(longest->text), target);
        longest->cuttable = false;
        total = total - before + longest->text.size();
    }
}

// The line not yet ended, capped, added to the finished text.
void settle(TerminalText& text) {
    cap_line(text.line);
    for (auto& piece : text.line) text.done += piece.text;
    text.line.clear();
}

}  // namespace

std::string cut_printable_text(std::string line, std::size_t limit) {
    const std::string_view mark = quarn_support::kCutMark;
    if (line.size() <= limit) return line;
    std::size_t cut = limit > mark.size() ? limit - mark.size() : 0;
    // Never inside a character: back to the start of the one the cut falls in.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    // Never inside an escape: a `\xNN` that starts up to three bytes before the cut goes whole.
    for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
        const std::size_t at = cut - back;
        if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == 'x') {
            cut = at;
            break;
        }
    }
    line.resize(cut);
    line += mark;
    return line;
}

TerminalText& TerminalText::own(std::string_view words) {
    line.push_back({std::string(words), false});
    return *this;
}

TerminalText& TerminalText::number(std::uint64_t value) { return own(std::to_string(value)); }

TerminalText& TerminalText::quoted(std::string_view text) {
    line.push_back({quarn_support::quoted_text(text), true});
    return *this;
}

TerminalText& TerminalText::path(std::string_view path) {
    line.push_back({quarn_support::quoted_path(path), true});
    return *this;
}

TerminalText& TerminalText::path(const std::filesystem::path& path) {
    return this->path(std::string_view(path.native()));
}

TerminalText& TerminalText::path(const std::string& path) { return this->path(std::string_view(path)); }

TerminalText& TerminalText::text(std::string_view text) {
    line.push_back({quarn_support::escape_controls(text), true});
    return *this;
}

TerminalText& TerminalText::lines(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t feed = text.find('\n', start);
        line.push_back(
            {quarn_support::escape_line(text.substr(start, feed == std::string_view::npos ? feed : feed - start)), true});
        if (feed == std::string_view::npos) return *this;
        end_line();
        start = feed + 1;
    }
}

TerminalText& TerminalText::program_output(std::string_view bytes) {
    // Written as it is: the lines before are finished first, so the cap never reaches into it.
    settle(*this);
    done += bytes;
    return *this;
}

TerminalText& TerminalText::end_line() {
    settle(*this);
    done += '\n';
    return *this;
}

TerminalText& TerminalText::then(TerminalText&& rest) {
    if (!rest.done.empty()) {
        // The first line of `rest` is finished already: what is here goes before it as it is.
        settle(*this);
        done += rest.done;
    }
    for (auto& piece : rest.line) line.push_back(std::move(piece));
    rest.line.clear();
    rest.done.clear();
    return *this;
}

std::string TerminalText::finish() && {
    settle(*this);
    return std::move(done);
}

void write_text(std::FILE* stream, TerminalText&& text) {
    const std::string out = std::move(text).finish();
    std::fwrite(out.data(), 1, out.size(), stream);
    std::fflush(stream);
}

void write_text(std::FILE* stream, TerminalText& text) { write_text(stream, std::move(text)); }

}  // namespace quarn
