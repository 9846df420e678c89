/*
 * Implements the commands that expose the front end: dumping a file's tokens or syntax tree,
 * showing the front end's status, and comparing the self-hosted tokenizer with stage0. Each
 * command obtains its input, returns 1 if that fails, and otherwise writes its result to standard
 * output. The token dump is gathered in a buffer and written in chunks, while the tree dump goes
 * out piece by piece. The comparison feeds one text to both tokenizers and passes when they give
 * equal tokens or the same lexical error.
 */
#include "quarn_cli/commands.hpp"

#include <charconv>
#include <cstdio>
#include <span>
#include <string_view>

#include "quarn_ast/text.hpp"
#include "quarn_cli/report.hpp"
#include "quarn_cli/terminal.hpp"
#include "quarn_frontend/client.hpp"
#include "quarn_frontend/protocol.hpp"
#include "quarn_hir/modules/shift.hpp"
#include "quarn_lexer/token.hpp"
#include "support/file.hpp"
#include "support/text.hpp"

namespace quarn {
namespace {

std::string position(std::uint64_t line, std::uint64_t column) {
    return std::to_string(line) + ":" + std::to_string(column);
}

std::string token_side(const quarn_lexer::Token& token) {
    return quarn_lexer::debug(token.kind) + "@" + position(token.line, token.column);
}

// Output gathered in a fixed buffer and written whenever it holds this much.
constexpr std::size_t kOutputChunk = std::size_t{1} << 16;

// Appends the same "line:column" form as the function above, but without temporary strings, since
// the token dump does this for every record.
void append_position(std::string& out, std::uint64_t line, std::uint64_t column) {
    // A 64-bit number has at most 20 digits, so two of them and the colon need 41 bytes. The
    // conversions therefore cannot run out of room, and only their end pointers are used.
    char digits[48];
    char* end = std::to_chars(digits, digits + 20, line).ptr;
    *end++ = ':';
    end = std::to_chars(end, digits + sizeof digits, column).ptr;
    out.append(digits, end);
}

}  // namespace

int cmd_tokens(const std::string& path) {
    auto file = tokenize_file(path);
    if (!file) return 1;
    std::string out;
    // Text is flushed once it reaches one chunk, so a record starts with less than 65536 bytes
    // waiting. A line of up to 65536 bytes then fits the reserved 131072 without the buffer
    // growing.
    out.reserve(2 * kOutputChunk);
    file->records.for_each([&out](const quarn_frontend::protocol::TokenRecords::Record& record) {
        append_position(out, record.line, record.column);
        out += ' ';
        switch (record.tag) {
            // Names and texts are shown as they are, but for the control characters a string may
            // hold (or a substituted front end may put in a name), which are escaped so that the
            // dump cannot drive a terminal (a tab in a string stays a tab, as on the line it was
            // written on); other kinds through the one display form.
            case quarn_lexer::TokenTag::Ident: out += quarn_support::escape_controls(record.payload); break;
            // The quotes are added here, around the escaped payload.
            case quarn_lexer::TokenTag::Str:
                out += '"';
                out += quarn_support::escape_line(record.payload);
                out += '"';
                break;
            case quarn_lexer::TokenTag::Int:
            case quarn_lexer::TokenTag::Float:
                quarn_lexer::append_display(out, quarn_frontend::protocol::TokenRecords::kind_of(record));
                break;
            // The remaining kinds are shown by their tag alone, without the payload.
            default: out += quarn_lexer::tag_display(record.tag); break;
        }
        out += '\n';
        // Checked only after the line break, so a chunk always ends with a complete line.
        if (out.size() >= kOutputChunk) {
            // The buffer goes out as the program's own text because its payloads were escaped when
            // they were appended. A new case above that appends outside text has to escape it
            // there.
            write_text(stdout, TerminalText().own(out));
            out.clear();
        }
    });
    // Writes what is left below one chunk; without this a short file would print nothing.
    write_text(stdout, TerminalText().own(out));
    return 0;
}

int cmd_ast(const std::string& path) {
    auto parsed = parse_file(path);
    if (!parsed) return 1;
    // Generated statements show the positions their text gives them.
    for (quarn_ast::Stmt& stmt : parsed->program.stmts) quarn_hir::project::unplace_generated_statement(stmt);
    // The dump must come after the loop above, which changes the statements in place. Its pieces
    // are written as raw bytes and do not pass through the terminal text used elsewhere.
    quarn_ast::write_dump(parsed->program, "\n",
                          [](std::string_view piece) { write_bytes(stdout, piece); });
    return 0;
}

int cmd_frontend_status() {
    auto status = quarn_frontend::frontend_status();
    if (!status) {
        write_text(stderr, TerminalText()
                               .own("FrontendError[")
                               .own(status.error().kind_name())
                               .own("]: ")
                               .lines(status.error().display())
                               .end_line());
        return 1;
    }
    // The lines are gathered first and written in a single call.
    TerminalText out;
    for (const auto& line : quarn_frontend::frontend_status_lines(*status)) out.text(line).end_line();
    write_text(stdout, std::move(out));
    return 0;
}

// Status 0 means the two tokenizers agree, which includes agreeing that the text is wrong; an
// unreadable file and any difference give 1.
int cmd_frontend_compare(const std::string& path) {
    auto text = read_source_file(path);
    if (!text) {
        write_text(stderr, TerminalText()
                               .own("FrontendCompareError: cannot read ")
                               .path(path)
                               .own(": ")
                               .text(text.error())
                               .end_line());
        return 1;
    }
    // Both work on the one text read above, so a change to the file in between cannot cause a
    // difference.
    auto self_hosted = quarn_frontend::tokenize_detailed(*text);
    auto stage0 = quarn_frontend::stage0_tokenize(*text);
    // Makes a fresh prefix for each report, as building and writing a report uses it up.
    const auto fail = [] { return TerminalText().own("QUARN FRONTEND COMPARE: FAIL "); };
    if (self_hosted && stage0) {
        const auto& a = *self_hosted;
        const auto& b = *stage0;
        // Walks only the length both lists share, so the first differing token is reported before
        // a difference in count. With 5 and 7 tokens that differ at index 2, the report names
        // index 2; if the first 5 match, it gives the two counts.
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            // Tokens are compared through their encoded form, one at a time, so two tokens are
            // equal when their encodings are.
            auto left = quarn_frontend::protocol::encode_stage0_tokens(std::span(&a[i], 1));
            auto right = quarn_frontend::protocol::encode_stage0_tokens(std::span(&b[i], 1));
            if (left != right) {
                write_text(stderr, fail()
                                       .own("index=")
                                       .number(i)
                                       .own(" self_hosted=")
                                       .text(token_side(a[i]))
                                       .own(" stage0=")
                                       .text(token_side(b[i]))
                                       .end_line());
                return 1;
            }
        }
        // Reached only when the shared part matches, so one list is the beginning of the other.
        // Two empty lists pass with a count of 0.
        if (a.size() != b.size()) {
            write_text(
                stderr,
                fail().own("token_count self_hosted=").number(a.size()).own(" stage0=").number(b.size()).end_line());
            return 1;
        }
        write_text(stdout, TerminalText().own("QUARN FRONTEND COMPARE: PASS tokens=").number(a.size()).end_line());
        return 0;
    }
    // From here at least one side has failed. If this side has tokens, stage0 must hold an error,
    // which makes reading it valid.
    if (self_hosted) {
        const auto& e = stage0.error();
        write_text(stderr, fail()
                               .own("self_hosted=tokens(")
                               .number(self_hosted->size())
                               .own(") stage0=")
                               .text(e.message)
                               .own("@")
                               .own(position(e.line, e.column))
                               .end_line());
        return 1;
    }
    if (stage0) {
        write_text(stderr, fail()
                               .own("self_hosted=")
                               .text(self_hosted.error().display())
                               .own(" stage0=tokens(")
                               .number(stage0->size())
                               .own(")")
                               .end_line());
        return 1;
    }
    // Both sides have failed, since every case with tokens has returned above. Reading the two
    // errors is valid only because of that order.
    const auto& mine = self_hosted.error();
    const auto& ref = stage0.error();
    // The kind is tested first, so a failure of the self-hosted front end that is not lexical
    // never counts as agreement. Message, line and column must all match: the same message at 3:7
    // and 3:8 is a failure.
    if (mine.kind == quarn_frontend::FrontendError::Kind::Lexical && mine.lex.message == ref.message &&
        mine.lex.line == ref.line && mine.lex.column == ref.column) {
        write_text(stdout, TerminalText()
                               .own("QUARN FRONTEND COMPARE: PASS lexical_error=")
                               .own(position(ref.line, ref.column))
                               .end_line());
        return 0;
    }
    write_text(stderr, fail()
                           .own("self_hosted=")
                           .text(mine.display())
                           .own(" stage0=")
                           .text(ref.message)
                           .own("@")
                           .own(position(ref.line, ref.column))
                           .end_line());
    return 1;
}

}  // namespace quarn
