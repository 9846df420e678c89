#include "quarn_cli/commands.hpp"

#include <charconv>
#include <cstdio>
#include <span>
#include <string_view>

#include "quarn_ast/text.hpp"
#include "quarn_cli/report.hpp"
#include "quarn_frontend/client.hpp"
#include "quarn_frontend/protocol.hpp"
#include "quarn_lexer/token.hpp"
#include "support/file.hpp"
#include "support/text.hpp"

namespace quarn {
namespace {

void write_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string position(std::uint64_t line, std::uint64_t column) {
    return std::to_string(line) + ":" + std::to_string(column);
}

std::string token_side(const quarn_lexer::Token& token) {
    return quarn_lexer::debug(token.kind) + "@" + position(token.line, token.column);
}

// Output gathered in a fixed buffer and written whenever it holds this much.
constexpr std::size_t kOutputChunk = std::size_t{1} << 16;

void append_position(std::string& out, std::uint64_t line, std::uint64_t column) {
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
    out.reserve(2 * kOutputChunk);
    file->records.for_each([&out](const quarn_frontend::protocol::TokenRecords::Record& record) {
        append_position(out, record.line, record.column);
        out += ' ';
        switch (record.tag) {
            // Texts are shown as they are, but for the control characters a string may hold,
            // which are escaped so that the dump cannot drive a terminal; other kinds through the
            // one display form.
            case quarn_lexer::TokenTag::Ident: out += record.payload; break;
            case quarn_lexer::TokenTag::Str:
                out += '"';
                out += quarn_support::escape_controls(record.payload);
                out += '"';
                break;
            case quarn_lexer::TokenTag::Int:
            case quarn_lexer::TokenTag::Float:
                quarn_lexer::append_display(out, quarn_frontend::protocol::TokenRecords::kind_of(record));
                break;
            default: out += quarn_lexer::tag_display(record.tag); break;
        }
        out += '\n';
        if (out.size() >= kOutputChunk) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    });
    write_to(stdout, out);
    return 0;
}

int cmd_ast(const std::string& path) {
    auto parsed = parse_file(path);
    if (!parsed) return 1;
    quarn_ast::write_dump(parsed->program, "\n",
                          [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
    std::fflush(stdout);
    return 0;
}

int cmd_frontend_status() {
    auto status = quarn_frontend::frontend_status();
    if (!status) {
        write_to(stderr, "FrontendError[" + std::string(status.error().kind_name()) +
                             "]: " + status.error().display() + "\n");
        return 1;
    }
    std::string out;
    for (const auto& line : quarn_frontend::frontend_status_lines(*status)) out += line + "\n";
    write_to(stdout, out);
    return 0;
}

int cmd_frontend_compare(const std::string& path) {
    auto text = read_source_file(path);
    if (!text) {
        write_to(stderr, "FrontendCompareError: cannot read " + quarn_support::printable_message(path) + ": " + text.error() + "\n");
        return 1;
    }
    auto self_hosted = quarn_frontend::tokenize_detailed(*text);
    auto stage0 = quarn_frontend::stage0_tokenize(*text);
    const std::string fail = "QUARN FRONTEND COMPARE: FAIL ";
    if (self_hosted && stage0) {
        const auto& a = *self_hosted;
        const auto& b = *stage0;
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            auto left = quarn_frontend::protocol::encode_stage0_tokens(std::span(&a[i], 1));
            auto right = quarn_frontend::protocol::encode_stage0_tokens(std::span(&b[i], 1));
            if (left != right) {
                write_to(stderr, fail + "index=" + std::to_string(i) + " self_hosted=" + token_side(a[i]) +
                                     " stage0=" + token_side(b[i]) + "\n");
                return 1;
            }
        }
        if (a.size() != b.size()) {
            write_to(stderr, fail + "token_count self_hosted=" + std::to_string(a.size()) +
                                 " stage0=" + std::to_string(b.size()) + "\n");
            return 1;
        }
        write_to(stdout, "QUARN FRONTEND COMPARE: PASS tokens=" + std::to_string(a.size()) + "\n");
        return 0;
    }
    if (self_hosted) {
        const auto& e = stage0.error();
        write_to(stderr, fail + "self_hosted=tokens(" + std::to_string(self_hosted->size()) + ") stage0=" +
                             quarn_support::printable_message(e.message) + "@" + position(e.line, e.column) + "\n");
        return 1;
    }
    if (stage0) {
        write_to(stderr, fail + "self_hosted=" + quarn_support::printable_message(self_hosted.error().display()) +
                             " stage0=tokens(" + std::to_string(stage0->size()) + ")\n");
        return 1;
    }
    const auto& mine = self_hosted.error();
    const auto& ref = stage0.error();
    if (mine.kind == quarn_frontend::FrontendError::Kind::Lexical && mine.lex.message == ref.message &&
        mine.lex.line == ref.line && mine.lex.column == ref.column) {
        write_to(stdout, "QUARN FRONTEND COMPARE: PASS lexical_error=" + position(ref.line, ref.column) + "\n");
        return 0;
    }
    write_to(stderr, fail + "self_hosted=" + quarn_support::printable_message(mine.display()) +
                         " stage0=" + quarn_support::printable_message(ref.message) + "@" +
                         position(ref.line, ref.column) + "\n");
    return 1;
}

}  // namespace quarn
