#include "support/text.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "support/terminal_characters.hpp"
#include "support/utf8.hpp"

namespace quarn_support {
namespace {

// Length of the longest prefix at `pos` that could still begin a well-formed sequence; that
// prefix (at least one byte) is replaced as a unit.
std::size_t ill_formed_length(std::string_view bytes, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t length = 1;
    for (std::size_t i = 0; i < need && pos + length < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[pos + length]);
        const unsigned char low = i == 0 ? lo : 0x80;
        const unsigned char high = i == 0 ? hi : 0xBF;
        if (c < low || c > high) break;
        ++length;
    }
    return length;
}

constexpr char kHex[] = "0123456789abcdef";

// `\xNN` for one byte, as four characters.
std::array<char, 4> hex_escape(unsigned char byte) { return {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]}; }


// Whether a tab is written as it is (a line drawn whole) or escaped (a piece inside a message).
enum class Tab { Escaped, Kept };

// Gives `put` the pieces of the unit of the printable form at `pos`: a character as it is, or the
// escapes of a control character or of one byte outside well-formed UTF-8. Returns the position
// after it. Allocates nothing.
template <class Put>
std::size_t put_printable_unit(Put&& put, std::string_view text, std::size_t pos, Tab tab = Tab::Escaped) {
    const auto decoded = decode_utf8(text, pos);
    if (!decoded) {
        const auto escape = hex_escape(static_cast<unsigned char>(text[pos]));
        put(std::string_view(escape.data(), escape.size()));
        return pos + 1;
    }
    if (is_escaped_character(decoded->value) && !(decoded->value == U'\t' && tab == Tab::Kept)) {
        for (std::size_t i = 0; i < decoded->length; ++i) {
            const auto escape = hex_escape(static_cast<unsigned char>(text[pos + i]));
            put(std::string_view(escape.data(), escape.size()));
        }
    } else {
        put(text.substr(pos, decoded->length));
    }
    return pos + decoded->length;
}

std::size_t append_printable_unit(std::string& out, std::string_view text, std::size_t pos) {
    return put_printable_unit([&out](std::string_view piece) { out += piece; }, text, pos);
}

// The printable form of `text` when it counts at most `whole` bytes; otherwise its first units
// that count at most `head` bytes, and kCutMark, and `cut` set. The text `uncounted` finds is
// written but not counted. The cut falls between units, never inside a character or an escape.
// Stops reading as soon as the answer is known.
std::string printable_within(std::string_view text, std::size_t head, std::size_t whole, bool* cut = nullptr,
                             UncountedText uncounted = nullptr) {
    std::string out;
    std::size_t counted = 0;
    std::size_t fit = std::string::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        if (uncounted != nullptr) {
            if (const std::size_t skipped = uncounted(text, pos); skipped > 0) {
                const std::size_t end = std::min(text.size(), pos + skipped);
                while (pos < end) pos = append_printable_unit(out, text, pos);
                continue;
            }
        }
        const std::size_t before = out.size();
        pos = append_printable_unit(out, text, pos);
        counted += out.size() - before;
        if (counted > head && fit == std::string::npos) fit = before;
        if (counted > whole) {
            out.resize(fit);
            out += kCutMark;
            if (cut != nullptr) *cut = true;
            return out;
        }
    }
    return out;
}

// Gives `put` the printable form that `walk` gives in segments, whole when it is at most `limit`
// bytes. Otherwise every kept segment (our own words) still, and of the others the first that fit
// in half of what is left and the last that fit in the rest, with kCutMark where the others are
// left out, so that both the beginning of a line (its code) and its end (the reason) stay. A
// segment is never split. `walk(put)` gives each segment with whether it is kept, the same
// segments each time it is called. Allocates nothing.
template <class Walk, class Put>
void put_capped(Walk&& walk, std::size_t limit, Put&& put) {
    std::size_t total = 0;
    std::size_t kept = 0;
    walk([&](std::string_view segment, bool keep) {
        total += segment.size();
        if (keep) kept += segment.size();
    });
    if (total <= limit) {
        walk([&put](std::string_view segment, bool) { put(segment); });
        return;
    }
    const std::size_t room = limit > kept + kCutMark.size() ? limit - kept - kCutMark.size() : 0;
    const std::size_t head = room / 2;
    const std::size_t tail = room - head;
    const std::size_t cuttable = total - kept;
    std::size_t seen = 0;
    bool in_head = true;
    bool marked = false;
    walk([&](std::string_view segment, bool keep) {
        if (keep) {
            put(segment);
            return;
        }
        const std::size_t left = cuttable - seen;  // this segment and all cuttable ones after it
        seen += segment.size();
        if (in_head && seen <= head) {
            put(segment);
            return;
        }
        in_head = false;
        if (left <= tail) {
            put(segment);
        } else if (!marked) {
            put(kCutMark);
            marked = true;
        }
    });
}

// The units of the printable form of `text`, one by one.
// The units of the printable form of `text`, one by one, none of them kept by the cap.
template <class Put>
void put_cuttable_units(Put&& put, std::string_view text, Tab tab) {
    const auto cuttable = [&put](std::string_view unit) { put(unit, false); };
    for (std::size_t pos = 0; pos < text.size();) pos = put_printable_unit(cuttable, text, pos, tab);
}

auto printable_units(std::string_view text) {
    return [text](auto&& put) { put_cuttable_units(put, text, Tab::Escaped); };
}

// Every line of `text` through `shown`; the line feeds between them are kept.
template <class Shown>
std::string each_line(std::string_view text, Shown&& shown) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        out += shown(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return out;
        out += '\n';
        start = end + 1;
    }
}

}  // namespace

bool is_escaped_character(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) pos = append_printable_unit(out, text, pos);
    return out;
}

std::string escape_line(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    const auto put = [&out](std::string_view piece) { out += piece; };
    for (std::size_t pos = 0; pos < line.size();) pos = put_printable_unit(put, line, pos, Tab::Kept);
    return out;
}

std::string printable_lines(std::string_view text) {
    return each_line(text, [](std::string_view line) { return escape_line(line); });
}

std::string quoted_text(std::string_view text) { return quoted_text(text, nullptr); }

std::string quoted_text(std::string_view text, UncountedText uncounted) {
    return printable_within(text, kQuotedTextLimit, kQuotedTextLimit + kCutMark.size(), nullptr, uncounted);
}

std::string quoted_path(std::string_view path) {
    constexpr std::size_t kHead = (kQuotedPathLimit - kCutMark.size()) / 2;
    constexpr std::size_t kTail = kQuotedPathLimit - kCutMark.size() - kHead;
    bool cut = false;
    std::string out = printable_within(path, kHead, kQuotedPathLimit, &cut);
    if (!cut) return out;
    // The end: the last units whose printable form fits in kTail bytes, found from the end. A
    // unit begins at the lead byte of a character; a byte no character takes is a unit alone.
    std::size_t start = path.size();
    std::size_t size = 0;
    while (start > 0) {
        std::size_t unit = start - 1;
        while (unit > 0 && start - unit < 4 && (static_cast<unsigned char>(path[unit]) & 0xC0) == 0x80) --unit;
        std::size_t length = 0;
        const auto count = [&length](std::string_view piece) { length += piece.size(); };
        if (put_printable_unit(count, path, unit) != start) {
            unit = start - 1;
            length = 0;
            put_printable_unit(count, path, unit);
        }
        if (size + length > kTail) break;
        size += length;
        start = unit;
    }
    for (std::size_t pos = start; pos < path.size();) pos = append_printable_unit(out, path, pos);
    return out;
}

std::string bounded_message(std::string_view message, UncountedText uncounted) {
    // The segments a cap keeps or drops whole: each backtick piece with its backticks, and every
    // other unit alone. So a capped message quotes the same pieces when it is bounded again.
    const auto segments = [message, uncounted](auto&& put) {
        std::size_t pos = 0;
        while (pos < message.size()) {
            if (message[pos] == '`') {
                const std::size_t close = message.find('`', pos + 1);
                if (close != std::string_view::npos) {
                    const std::string piece =
                        "`" + quoted_text(message.substr(pos + 1, close - pos - 1), uncounted) + "`";
                    put(std::string_view(piece), false);
                    pos = close + 1;
                    continue;
                }
            }
            pos = put_printable_unit([&put](std::string_view unit) { put(unit, false); }, message, pos);
        }
    };
    std::string out;
    put_capped(segments, kMessageTextLimit, [&out](std::string_view segment) { out += segment; });
    return out;
}

std::string printable_message(std::string_view message) { return printable_message(message, kMessageLimit); }

std::string printable_message(std::string_view message, std::size_t limit) {
    const LinePiece piece{LinePiece::Kind::Text, message};
    return capped_line(std::span(&piece, 1), limit);
}

std::string capped_line(std::span<const LinePiece> pieces, std::size_t limit) {
    const auto segments = [pieces](auto&& put) {
        for (const LinePiece& piece : pieces) {
            switch (piece.kind) {
                case LinePiece::Kind::Kept: put(piece.text, true); break;
                case LinePiece::Kind::Whole: put(piece.text, false); break;
                case LinePiece::Kind::Text: put_cuttable_units(put, piece.text, Tab::Escaped); break;
                case LinePiece::Kind::TextLine: put_cuttable_units(put, piece.text, Tab::Kept); break;
            }
        }
    };
    std::string out;
    put_capped(segments, limit, [&out](std::string_view segment) { out += segment; });
    return out;
}

void write_printable_message(std::FILE* stream, std::string_view message) {
    // As printable_message, piece by piece: nothing is allocated.
    put_capped(printable_units(message), kMessageLimit,
               [stream](std::string_view segment) { std::fwrite(segment.data(), 1, segment.size(), stream); });
}

std::string printable_report(std::string_view report) {
    return each_line(report, [](std::string_view line) { return printable_message(line); });
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (auto decoded = decode_utf8(bytes, pos)) {
            out.append(bytes.substr(pos, decoded->length));
            pos += decoded->length;
        } else {
            out.append("\xEF\xBF\xBD");
            pos += ill_formed_length(bytes, pos);
        }
    }
    return out;
}

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto decoded = decode_utf8(text, begin);
        if (!decoded || !is_white_space(decoded->value)) break;
        begin += decoded->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar value.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto decoded = decode_utf8(text, start);
        if (!decoded || start + decoded->length != end || !is_white_space(decoded->value)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace quarn_support
