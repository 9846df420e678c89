#include "support/text.hpp"

#include <array>
#include <optional>
#include <vector>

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

void append_hex_escape(std::string& out, unsigned char byte) {
    const auto escape = hex_escape(byte);
    out.append(escape.data(), escape.size());
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Gives `put` the pieces of the unit of the printable form at `pos`: a character as it is, or the
// escapes of a control character or of one byte outside well-formed UTF-8. Returns the position
// after it. Allocates nothing.
template <class Put>
std::size_t put_printable_unit(Put&& put, std::string_view text, std::size_t pos) {
    const auto decoded = decode_utf8(text, pos);
    if (!decoded) {
        const auto escape = hex_escape(static_cast<unsigned char>(text[pos]));
        put(std::string_view(escape.data(), escape.size()));
        return pos + 1;
    }
    if (is_control(decoded->value)) {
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

// The printable form of `text` when it is at most `whole` bytes long; otherwise its first units
// that fit in `head` bytes and kCutMark, and `cut` set. Stops reading as soon as the answer is known.
std::string printable_within(std::string_view text, std::size_t head, std::size_t whole, bool* cut = nullptr) {
    std::string out;
    std::size_t fit = std::string::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t before = out.size();
        pos = append_printable_unit(out, text, pos);
        if (out.size() > head && fit == std::string::npos) fit = before;
        if (out.size() > whole) {
            out.resize(fit);
            out += kCutMark;
            if (cut != nullptr) *cut = true;
            return out;
        }
    }
    return out;
}

// `text` (already printable) cut to at most `limit` bytes with kCutMark at the end, never inside a
// character or an escape; unchanged when it fits.
std::string cut_printable(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit - kCutMark.size();
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
        if (text[cut - back] == '\\' && cut - back + 1 < text.size() && text[cut - back + 1] == 'x') {
            cut -= back;
            break;
        }
    }
    text.resize(cut);
    text += kCutMark;
    return text;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) pos = append_printable_unit(out, text, pos);
    return out;
}

std::string quoted_text(std::string_view text) {
    return printable_within(text, kQuotedTextLimit, kQuotedTextLimit + kCutMark.size());
}

std::string quoted_path(std::string_view path) {
    constexpr std::size_t kHead = (kQuotedPathLimit - kCutMark.size()) / 2;
    constexpr std::size_t kTail = kQuotedPathLimit - kCutMark.size() - kHead;
    bool cut = false;
    std::string out = printable_within(path, kHead, kQuotedPathLimit, &cut);
    if (!cut) return out;
    // The end: the units of the last kTail source bytes (escapes only grow), fewest dropped from
    // the front until they fit.
    std::size_t start = path.size() > kTail ? path.size() - kTail : 0;
    while (start < path.size() && (static_cast<unsigned char>(path[start]) & 0xC0) == 0x80) ++start;
    std::vector<std::size_t> unit_ends;
    std::string tail;
    for (std::size_t pos = start; pos < path.size();) {
        pos = append_printable_unit(tail, path, pos);
        unit_ends.push_back(tail.size());
    }
    std::size_t drop = 0;
    for (std::size_t i = 0; tail.size() - drop > kTail && i < unit_ends.size(); ++i) drop = unit_ends[i];
    out.append(tail, drop);
    return out;
}

std::string bounded_message(std::string_view message) {
    std::string out;
    std::size_t pos = 0;
    while (pos < message.size()) {
        if (message[pos] == '`') {
            const std::size_t close = message.find('`', pos + 1);
            if (close != std::string_view::npos) {
                // A piece that its maker quoted already may carry a pair of brackets around the
                // quoted text (`{name...}`): it stays as it is.
                constexpr std::size_t kWhole = kQuotedTextLimit + kCutMark.size() + 2;
                out += '`';
                out += printable_within(message.substr(pos + 1, close - pos - 1), kQuotedTextLimit, kWhole);
                out += '`';
                pos = close + 1;
                continue;
            }
        }
        pos = append_printable_unit(out, message, pos);
        if (out.size() > kMessageLimit) break;
    }
    return cut_printable(std::move(out), kMessageLimit);
}

std::string printable_message(std::string_view message) {
    return printable_within(message, kMessageLimit - kCutMark.size(), kMessageLimit);
}

void write_printable_message(std::FILE* stream, std::string_view message) {
    // As printable_message: the whole when its printable form fits, else the units that fit
    // before the cut mark.
    const auto count = [](std::size_t& size) { return [&size](std::string_view piece) { size += piece.size(); }; };
    std::size_t total = 0;
    for (std::size_t pos = 0; pos < message.size() && total <= kMessageLimit;) pos = put_printable_unit(count(total), message, pos);
    const bool whole = total <= kMessageLimit;
    std::size_t written = 0;
    for (std::size_t pos = 0; pos < message.size();) {
        std::size_t unit = 0;
        const std::size_t next = put_printable_unit(count(unit), message, pos);
        if (!whole && written + unit > kMessageLimit - kCutMark.size()) break;
        put_printable_unit([stream](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stream); },
                           message, pos);
        written += unit;
        pos = next;
    }
    if (!whole) std::fwrite(kCutMark.data(), 1, kCutMark.size(), stream);
}

std::string printable_report(std::string_view report) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = report.find('\n', start);
        out += printable_message(report.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return out;
        out += '\n';
        start = end + 1;
    }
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

std::string printable_name(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            append_hex_escape(out, byte);
        } else {
            out += c;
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
