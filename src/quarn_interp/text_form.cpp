/*
 * Builds the printed text of runtime values by appending to a caller's string, leaving what the
 * string already holds untouched. Lossy UTF-8 text is produced in a single forward pass that asks
 * `scan_sequence` for the extent of each non-ASCII sequence, good or bad. The float and pointer
 * forms share `append_hex`, and the view form goes through `append_decimal`. No state is kept
 * between calls, so the writers can be called in whatever order the output line needs.
 */
#include "quarn_interp/text_form.hpp"

#include <charconv>
#include <cstddef>

namespace quarn_interp {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool in(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// The length of the well-formed sequence at `bytes[pos]`, or, when there is none, the negated
// length of its maximal invalid subsequence (at least 1).
std::ptrdiff_t scan_sequence(std::string_view bytes, std::size_t pos) {
    const auto at = [&](std::size_t index) { return static_cast<unsigned char>(bytes[index]); };
    const unsigned char lead = at(pos);
    if (lead < 0x80) return 1;
    // The range of the second byte and the sequence length, by lead byte.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t length = 0;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which have a
    // one-byte form.
    if (in(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (lead == 0xE0) {
        // A second byte below 0xA0 would spell a value under 0x800, which fits in two bytes.
        length = 3, low = 0xA0;
    } else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) {
        length = 3;
    } else if (lead == 0xED) {
        // A second byte above 0x9F would give a surrogate, U+D800 to U+DFFF.
        length = 3, high = 0x9F;
    } else if (lead == 0xF0) {
        length = 4, low = 0x90;
    } else if (in(lead, 0xF1, 0xF3)) {
        length = 4;
    } else if (lead == 0xF4) {
        // Anything higher would pass U+10FFFF.
        length = 4, high = 0x8F;
    } else {
        return -1;  // 0x80..0xC1, 0xF5..0xFF never start a sequence
    }
    std::size_t taken = 1;
    for (; taken < length; ++taken) {
        if (pos + taken >= bytes.size()) break;
        const unsigned char next = at(pos + taken);
        const bool ok = taken == 1 ? in(next, low, high) : in(next, 0x80, 0xBF);
        if (!ok) break;
    }
    // For E2 82 41 the third byte fails, so the result is -2 and 0x41 is scanned afresh; ED A0
    // fails at its second byte and gives -1.
    if (taken == length) return static_cast<std::ptrdiff_t>(length);
    return -static_cast<std::ptrdiff_t>(taken);
}

}  // namespace

// `bytes` must not view `out` itself, since an append may move that buffer.
void append_lossy_utf8(std::string& out, std::string_view bytes) {
    std::size_t pos = 0;
    std::size_t clean_start = 0;  // start of the run of well-formed bytes not yet appended
    while (pos < bytes.size()) {
        // ASCII is the common case: one comparison per byte, appended later as part of a run.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::ptrdiff_t length = scan_sequence(bytes, pos);
        if (length > 0) {
            pos += static_cast<std::size_t>(length);
            continue;
        }
        out.append(bytes.substr(clean_start, pos - clean_start));
        out.append(kReplacement);
        pos += static_cast<std::size_t>(-length);
        clean_start = pos;
    }
    out.append(bytes.substr(clean_start));
}

void append_hex_bytes(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    out.resize(start + bytes.size() * 2);
    // Taken after the resize, which may have moved the characters.
    char* cursor = out.data() + start;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        *cursor++ = kHexDigits[byte >> 4];
        *cursor++ = kHexDigits[byte & 0x0F];
    }
}

namespace {

// Lower-case hexadecimal of `value`, zero-padded to at least `min_digits`.
void append_hex(std::string& out, std::uint64_t value, int min_digits) {
    char digits[16];
    int count = 0;
    // Digits fill the buffer from its end, and the body runs once even for 0, which yields "0".
    // For 0x1f with `min_digits` 8, `count` is 2, so six zeros precede "1f".
    do {
        digits[15 - count] = kHexDigits[value & 0x0F];
        value >>= 4;
        ++count;
    } while (value != 0);
    for (int pad = count; pad < min_digits; ++pad) out += '0';
    out.append(digits + 16 - count, static_cast<std::size_t>(count));
}

}  // namespace

void append_f32_bits_text(std::string& out, std::uint32_t bits) {
    out += "<f32 bits=0x";
    append_hex(out, bits, 8);
    out += '>';
}

void append_f64_bits_text(std::string& out, std::uint64_t bits) {
    out += "<f64 bits=0x";
    append_hex(out, bits, 16);
    out += '>';
}

void append_pointer_text(std::string& out, std::uint64_t address) {
    out += "0x";
    append_hex(out, address, 8);
}

void append_view_text(std::string& out, std::uint64_t length, bool is_mutable, bool is_string_view) {
    if (is_string_view) {
        out += "<StringView ";
        append_decimal(out, length);
        out += " bytes>";
    } else {
        out += is_mutable ? "<mut_slice " : "<slice ";
        append_decimal(out, length);
        out += " elements>";
    }
}

void append_decimal(std::string& out, std::int64_t value) {
    // The longest 64-bit decimal has 20 characters, sign included, so the conversion always fits
    // and its error code needs no check.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void append_decimal(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

}  // namespace quarn_interp
