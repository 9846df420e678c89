#include "quarn_cli/report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quarn_frontend/client.hpp"
#include "quarn_hir/modules/comptime.hpp"
#include "quarn_hir/modules/locations.hpp"
#include "quarn_lexer/lexer.hpp"
#include "quarn_parser/parser.hpp"
#include "quarn_frontend/protocol.hpp"
#include "support/file.hpp"
#include "support/process.hpp"
#include "support/report_bounds.hpp"
#include "support/terminal_characters.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn {
namespace {

void write_stderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

std::string_view source_line(std::string_view source, std::uint64_t line) {
    if (line == 0) return {};
    std::size_t start = 0;
    for (std::uint64_t n = 1; n < line; ++n) {
        const std::size_t lf = source.find('\n', start);
        if (lf == std::string_view::npos) return {};
        start = lf + 1;
    }
    if (start >= source.size()) return {};
    std::size_t end = source.find('\n', start);
    if (end == std::string_view::npos) end = source.size();
    std::string_view text = source.substr(start, end - start);
    if (!text.empty() && text.back() == '\r' && end < source.size()) text.remove_suffix(1);
    return text;
}

SourceWindow source_window(std::string_view line, std::uint64_t column) {
    // Byte offsets of the scalar values of the line, so that columns count characters.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if ((static_cast<unsigned char>(line[at]) & 0xC0) != 0x80) starts.push_back(at);
    }
    const std::uint64_t length = starts.size();
    const std::uint64_t caret = column > 1 ? column - 1 : 0;  // characters before the caret
    if (length <= kSourceWindowWidth && caret <= kSourceWindowWidth) return SourceWindow{std::string(line), caret};

    // The characters [first, last) of the line are shown, with a mark on each side that leaves
    // text out; the caret stays under the character it points at.
    constexpr std::uint64_t mark = kLeftOutMark.size();
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (caret < kSourceWindowWidth - mark) {
        last = kSourceWindowWidth - mark;
    } else {
        // The caret in the middle, unless the window then reaches the end of the line (or the
        // caret lies past it): then the window ends there, with room for one mark only.
        first = caret - (kSourceWindowWidth - 2 * mark) / 2;
        last = first + (kSourceWindowWidth - 2 * mark);
        if (last >= length) {
            last = std::max(length, caret + 1);
            first = last - (kSourceWindowWidth - mark);
        }
    }
    const auto byte_at = [&](std::uint64_t character) {
        return character >= length ? line.size() : starts[static_cast<std::size_t>(character)];
    };
    SourceWindow window;
    if (first > 0) window.text += kLeftOutMark;
    window.text += line.substr(byte_at(first), byte_at(last) - byte_at(first));
    if (last < length) window.text += kLeftOutMark;
    window.caret_offset = (first > 0 ? mark : 0) + caret - first;
    return window;
}

std::string visible_line(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t at = 0; at < line.size();) {
        const auto decoded = quarn_support::decode_utf8(line, at);
        if (!decoded) {
            quarn_support::append_utf8(out, U'\uFFFD');
            ++at;
            continue;
        }
        const char32_t c = decoded->value;
        if (c == U'\t' || !quarn_support::is_escaped_character(c)) {
            out.append(line.substr(at, decoded->length));
        } else if (c < 0x20) {
            quarn_support::append_utf8(out, U'\u2400' + c);  // the control pictures of C0
        } else if (c == 0x7F) {
            quarn_support::append_utf8(out, U'\u2421');
        } else {
            // The C1 controls and the bidirectional formatting characters have no pictures.
            quarn_support::append_utf8(out, U'\uFFFD');
        }
        at += decoded->length;
    }
    return out;
}

std::string render_error(std::string_view kind, std::string_view message, std::uint64_t line,
                         std::uint64_t column, std::string_view path, std::string_view source) {
    // The lexer skips byte-order marks at the start of a file, so columns on the first line count
    // from after them.
    std::string_view text = source_line(source, line);
    if (line == 1) text = quarn_lexer::without_byte_order_marks(text);
    const SourceWindow shown = source_window(visible_line(text), column);
    // The heading is one line under the one cap: the kind stays, the message (a failing front
    // end's standard error among them) keeps its beginning and its end.
    const std::string heading = quarn_support::concat("\x1b[1;31m", kind, "\x1b[0m: ");
    const quarn_support::LinePiece pieces[] = {{quarn_support::LinePiece::Kind::Kept, heading},
                                               {quarn_support::LinePiece::Kind::Text, message}};
    std::string out = quarn_support::capped_line(pieces);
    out += "\n \x1b[1;34m-->\x1b[0m ";
    out += quarn_support::quoted_path(path);
    out += ':' + std::to_string(line) + ':' + std::to_string(column) + '\n';
    out += "  \x1b[1;34m|\x1b[0m\n";
    std::string number = std::to_string(line);
    if (number.size() < 3) number.insert(0, 3 - number.size(), ' ');
    out += "\x1b[1;34m" + number + " |\x1b[0m ";
    out += shown.text;
    out += "\n  \x1b[1;34m|\x1b[0m ";
    out.append(shown.caret_offset, ' ');
    out += "\x1b[1;31m^\x1b[0m\n\n";
    return out;
}

void print_error(std::string_view kind, std::string_view message, std::uint64_t line,
                 std::uint64_t column, std::string_view path, std::string_view source) {
    write_stderr(render_error(kind, message, line, column, path, source));
    std::fflush(stderr);
}

void print_diagnostics(const std::vector<quarn_hir::Diagnostic>& diagnostics,
                       const std::function<void(const quarn_hir::Diagnostic&)>& draw) {
    const std::size_t shown = std::min(diagnostics.size(), quarn_support::kShownDiagnosticLimit);
    for (std::size_t i = 0; i < shown; ++i) draw(diagnostics[i]);
    if (shown < diagnostics.size()) {
        write_stderr(quarn_support::more_diagnostics_line(diagnostics.size() - shown) + "\n");
        std::fflush(stderr);
    }
}

void print_hir_diagnostics(std::string_view path, std::string_view source,
                           const std::vector<quarn_hir::Diagnostic>& diagnostics) {
    print_diagnostics(diagnostics, [&](const quarn_hir::Diagnostic& d) {
        const auto at = quarn_hir::project::source_position(d.span, 0);
        print_error(d.code, quarn_hir::project::located_message(d.message, at), at.line, at.column, path, source);
    });
}

void print_cannot_read(std::string_view path, std::string_view reason) {
    std::string out = "\x1b[1;31merror\x1b[0m: cannot read `";
    out += quarn_support::quoted_path(path);
    out += "`: ";
    out += quarn_support::printable_message(reason);
    out += '\n';
    write_stderr(out);
    std::fflush(stderr);
}

namespace {

// Whether `text`, a prefix cut from a longer file, is UTF-8 up to a last sequence that the cut may
// have left incomplete.
bool is_valid_utf8_prefix(std::string_view text) {
    std::size_t cut = text.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
        const auto c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (need > back) cut = text.size() - back;
        break;
    }
    return quarn_support::is_valid_utf8(text.substr(0, cut));
}

}  // namespace

std::string not_regular_file_reason(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return quarn_support::os_error_text({EISDIR, std::generic_category()});
    }
    return "not a regular file";
}

std::expected<std::string, std::string> read_source_file(const std::string& path) {
    using Kind = quarn_support::ReadFileError::Kind;
    constexpr std::size_t kLimit = quarn_frontend::protocol::kMaxSourceBytes;
    auto bytes = quarn_support::read_regular_file_bounded(path, kLimit);
    if (!bytes) {
        switch (bytes.error().kind) {
            case Kind::TooLarge: {
                // The first limit + 1 bytes go on to the front end, whose own size check gives
                // the protocol's error for them.
                std::string prefix = std::move(bytes.error().prefix);
                if (!is_valid_utf8_prefix(prefix)) return std::unexpected("stream did not contain valid UTF-8");
                return prefix;
            }
            case Kind::NotRegular: return std::unexpected(not_regular_file_reason(path));
            case Kind::Io: break;
        }
        return std::unexpected(quarn_support::os_error_text(bytes.error().error));
    }
    if (!quarn_support::is_valid_utf8(*bytes)) return std::unexpected("stream did not contain valid UTF-8");
    return std::move(*bytes);
}

std::optional<TokenizedFile> tokenize_file(const std::string& path) {
    auto text = read_source_file(path);
    if (!text) {
        print_cannot_read(path, text.error());
        return std::nullopt;
    }
    auto records = quarn_frontend::tokenize_records(*text);
    if (!records) {
        print_error("LexError", records.error().message, records.error().line, records.error().column, path, *text);
        return std::nullopt;
    }
    return TokenizedFile{std::move(*text), std::move(*records)};
}

std::optional<ParsedFile> parse_file(const std::string& path) {
    auto file = tokenize_file(path);
    if (!file) return std::nullopt;
    auto program = quarn_parser::parse_program(std::move(file->records).into_tokens());
    if (!program) {
        print_error("ParseError", program.error().message, program.error().line, program.error().col, path,
                    file->text);
        return std::nullopt;
    }
    auto expanded = quarn_hir::ctfe::expand_comptime_program(std::move(program->stmts));
    if (!expanded) {
        print_hir_diagnostics(path, file->text, expanded.error());
        return std::nullopt;
    }
    return ParsedFile{std::move(file->text), quarn_ast::Program{std::move(*expanded)}};
}

}  // namespace quarn
