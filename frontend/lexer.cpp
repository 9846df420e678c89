// The front-end program's lexer and response writer. Tokens are never stored: the error scan
// discards them and the token pass writes each record as soon as it is produced. Literal bodies
// are not decoded while lexing; only their decoded length is counted, and the escapes are
// resolved again while the payload is written.
#include "frontend/lexer.hpp"

#include "frontend/decimal64.hpp"
#include "frontend/unicode.hpp"

namespace quarn_frontend_program {

namespace {

// A literal is read as an unsigned 64-bit value; analysis decides which type holds it.
constexpr uint64_t kMaxInt = 0xFFFFFFFFFFFFFFFFull;

struct Keyword {
    const char* spelling;
    uint8_t length;
};

// In wire order: the keyword at index i has kind i + 1.
constexpr Keyword kKeywords[31] = {
    {"let", 3},    {"fn", 2},       {"drop", 4},    {"unit", 4},   {"interrupt", 9}, {"return", 6},
    {"if", 2},     {"else", 4},     {"while", 5},   {"for", 3},    {"in", 2},        {"import", 6},
    {"as", 2},     {"pub", 3},      {"const", 5},   {"static", 6}, {"mut", 3},       {"struct", 6},
    {"enum", 4},   {"packed", 6},   {"match", 5},   {"case", 4},   {"borrow", 6},    {"move", 4},
    {"defer", 5},  {"break", 5},    {"continue", 8}, {"extern", 6}, {"null", 4},     {"true", 4},
    {"false", 5},
};

// Decoding results are judged by `length`, not by `code_point`: a NUL byte in the source decodes
// validly to code point 0 with length 1, while a failure is 0 with length 0.
struct Decoded {
    uint32_t code_point;
    uint32_t length;  // 0 when the bytes do not decode
};

bool is_ascii_letter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// Value of a hexadecimal digit, or 16 when `c` is none.
uint32_t hex_value(uint32_t c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 16;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decode_char(const LexerState& s, uint64_t at) {
    if (at >= s.length) {
        return {0, 0};
    }
    const uint8_t first = s.source[at];
    if (first < 0x80) {
        return {first, 1};
    }
    uint32_t more = 0;
    uint32_t code_point = 0;
    // These bounds apply to the first continuation byte only. Raising `low` after E0 or F0 rejects
    // overlong forms, lowering `high` after ED rejects surrogates, and lowering it after F4
    // rejects values above U+10FFFF. C0 and C1 never get this far, because the two-byte range
    // starts at C2.
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        more = 1;
        code_point = first & 0x1Fu;
    } else if (first >= 0xE0 && first <= 0xEF) {
        more = 2;
        code_point = first & 0x0Fu;
        if (first == 0xE0) {
            low = 0xA0;
        } else if (first == 0xED) {
            high = 0x9F;
        }
    } else if (first >= 0xF0 && first <= 0xF4) {
        more = 3;
        code_point = first & 0x07u;
        if (first == 0xF0) {
            low = 0x90;
        } else if (first == 0xF4) {
            high = 0x8F;
        }
    } else {
        return {0, 0};
    }
    // `at` is below the length here, so the subtraction cannot wrap. Without this test, a sequence
    // cut off by the end of the source would be read past its last byte.
    if (s.length - at - 1 < more) {
        return {0, 0};
    }
    for (uint32_t i = 1; i <= more; ++i) {
        const uint8_t byte = s.source[at + i];
        const uint8_t lo = i == 1 ? low : 0x80;
        const uint8_t hi = i == 1 ? high : 0xBF;
        if (byte < lo || byte > hi) {
            return {0, 0};
        }
        code_point = (code_point << 6) | (byte & 0x3Fu);
    }
    return {code_point, more + 1};
}

// True when the byte `offset` places ahead exists. It compares against the remaining length
// instead of adding to the position, so a large offset cannot wrap around. `peek` does no check of
// its own and relies on this having returned true.
bool has(const LexerState& s, uint64_t offset) {
    return s.position < s.length && offset < s.length - s.position;
}

uint8_t peek(const LexerState& s, uint64_t offset) {
    return s.source[s.position + offset];
}

// Moves past one character of `length` bytes: a line feed starts the next line at column 1, any
// other character takes one column.
void step_over(LexerState& s, uint32_t length, bool line_feed) {
    s.position += length;
    if (line_feed) {
        ++s.line;
        s.column = 1;
    } else {
        ++s.column;
    }
}

// Consumes one byte that the caller has already checked is present. It counts a full column for
// that byte, so it suits ASCII; a multi-byte character must go through `advance_char`, or the
// column would grow once per byte.
uint8_t advance_byte(LexerState& s) {
    const uint8_t c = s.source[s.position];
    step_over(s, 1, c == '\n');
    return c;
}

// Consumes one character; a character that does not decode is left unconsumed and reported as
// the length 0.
Decoded advance_char(LexerState& s) {
    const Decoded d = decode_char(s, s.position);
    if (d.length != 0) {
        step_over(s, d.length, d.code_point == '\n');
    }
    return d;
}

// The result starts zeroed, so a token without a payload keeps payload length 0, and that is the
// length its record carries. The functions that attach a payload overwrite those fields
// afterwards.
ScanResult token(uint8_t kind, uint32_t line, uint32_t column) {
    ScanResult r{};
    r.tag = 0;
    r.token.kind = kind;
    r.token.line = line;
    r.token.column = column;
    r.token.payload_class = kPayloadNone;
    return r;
}

ScanResult error_at(uint8_t code, uint32_t line, uint32_t column) {
    ScanResult r{};
    r.tag = 1;
    r.error.code = code;
    r.error.line = line;
    r.error.column = column;
    return r;
}

// A number token with its 8-byte value.
ScanResult value_token(uint8_t kind, uint32_t line, uint32_t column, uint64_t value) {
    ScanResult r = token(kind, line, column);
    r.token.payload_class = kPayloadValue;
    r.token.payload_length = 8;
    r.token.value = value;
    return r;
}

// A string or byte-string token whose body runs from `start` up to the closing quote at the
// current position; consumes that quote. `count` is the body's length once escapes are resolved.
ScanResult literal_token(LexerState& s, uint8_t kind, uint8_t payload_class, uint32_t line, uint32_t column,
                         uint64_t start, uint64_t count) {
    ScanResult r = token(kind, line, column);
    r.token.payload_class = payload_class;
    r.token.payload_start = start;
    // The raw length has to be taken before the closing quote is consumed, or the quote would
    // count as part of the body. For the body a\n, written as three source bytes, the raw length
    // is 3 and the payload length is 2.
    r.token.raw_length = s.position - start;
    r.token.payload_length = static_cast<uint32_t>(count);
    advance_byte(s);
    return r;
}

// Records where the offending character lies in the source instead of copying it; `error_message`
// picks up the bytes later, so the source must still be there by then. The character itself is not
// consumed.
ScanResult unexpected_character(const LexerState& s, uint64_t length) {
    ScanResult r = error_at(kErrorUnexpectedCharacter, s.line, s.column);
    r.error.quote_start = s.position;
    r.error.quote_length = length;
    return r;
}

ScanResult lex_identifier(LexerState& s) {
    const uint64_t start = s.position;
    advance_char(s);  // the caller has seen that the first character decodes
    // The position is read after the first character has been consumed, so an identifier starting
    // at column 1 is reported at column 2. `lex_number` and the two string functions likewise read
    // it after their opening characters, whereas `punctuation` reads it before consuming anything.
    const uint32_t line = s.line;
    const uint32_t column = s.column;
    while (s.position < s.length) {
        const uint8_t c = s.source[s.position];
        // ASCII fast path. The bytes accepted here can never be a line feed, so moving the
        // position and column directly gives the same result as `advance_byte`.
        if (c < 0x80) {
            if (!is_ascii_letter(c) && !is_digit(c) && c != '_') {
                break;
            }
            ++s.position;
            ++s.column;
            continue;
        }
        const Decoded d = decode_char(s, s.position);
        if (d.length == 0) {
            return error_at(kErrorUnterminatedString, s.line, s.column);
        }
        // A valid character that is not alphanumeric ends the identifier without being consumed;
        // the next call to `next_token` decides what it is. Columns count code points here, not
        // bytes.
        if (!is_alphanumeric(d.code_point)) {
            break;
        }
        s.position += d.length;
        ++s.column;
    }
    const uint64_t length = s.position - start;
    // A cheap filter before the table search: the keywords are 2 to 9 bytes long and start with a
    // letter from a to w. A new keyword outside those limits would never be matched unless they
    // are widened, and the loop bound of 31 must follow the table size as well.
    if (length >= 2 && length <= 9 && s.source[start] >= 'a' && s.source[start] <= 'w') {
        for (uint8_t k = 0; k < 31; ++k) {
            if (kKeywords[k].length != length || static_cast<uint8_t>(kKeywords[k].spelling[0]) != s.source[start]) {
                continue;
            }
            bool same = true;
            for (uint64_t i = 0; i < length; ++i) {
                if (static_cast<uint8_t>(kKeywords[k].spelling[i]) != s.source[start + i]) {
                    same = false;
                    break;
                }
            }
            if (same) {
                // The kind is computed from the table index, so index 0 gives kWireLet and index 1
                // the kind after it. Reordering the table without the wire kinds would mislabel
                // keywords.
                return token(static_cast<uint8_t>(kWireLet + k), line, column);
            }
        }
    }
    ScanResult r = token(kWireIdent, line, column);
    r.token.payload_class = kPayloadSlice;
    r.token.payload_start = start;
    r.token.raw_length = length;
    r.token.payload_length = static_cast<uint32_t>(length);
    return r;
}

ScanResult lex_number(LexerState& s) {
    const uint64_t start = s.position;
    const uint8_t first = advance_byte(s);
    const uint32_t line = s.line;
    const uint32_t column = s.column;
    uint64_t value = 0;
    // Only a lowercase x directly after a single 0 starts a hexadecimal literal. The text 0X1 is
    // read as the integer 0, and X1 is left to become an identifier.
    if (first == '0' && has(s, 0) && peek(s, 0) == 'x') {
        advance_byte(s);
        uint64_t digits = 0;
        while (has(s, 0)) {
            const uint32_t d = hex_value(peek(s, 0));
            if (d == 16) {
                break;
            }
            // Tests for overflow before multiplying, by asking whether value * 16 + d would still
            // fit. With value 0x0FFFFFFFFFFFFFFF and d 15 the quotient equals value, so the
            // largest 64-bit number passes; any larger value is rejected.
            if (value > (kMaxInt - d) / 16) {
                return error_at(kErrorIntegerRange, line, column);
            }
            value = value * 16 + d;
            advance_byte(s);
            ++digits;
        }
        if (digits == 0) {
            return error_at(kErrorInvalidHex, line, column);
        }
    } else {
        while (has(s, 0) && is_digit(peek(s, 0))) {
            advance_byte(s);
        }
        // A dot belongs to the number only if a digit follows it. In 1.x the integer token is 1,
        // and the dot is left for `punctuation`.
        if (has(s, 1) && peek(s, 0) == '.' && is_digit(peek(s, 1))) {
            const uint64_t integer_digits = s.position - start;
            advance_byte(s);
            const uint64_t fraction_start = s.position;
            while (has(s, 0) && is_digit(peek(s, 0))) {
                advance_byte(s);
            }
            // The converter reads the digits again from the source, starting at the first integer
            // digit and stepping over the dot. For 12.50 it receives 2 integer digits and 2
            // fraction digits. The scratch memory must be sized for the longest such literal in
            // the source.
            const DecimalResult converted =
                decimal_to_binary64(s.source, start, integer_digits, s.position - fraction_start, s.scratch);
            if (converted.tag != kDecimalOk) {
                return error_at(kErrorDecimalConversion, line, column);
            }
            return value_token(kWireFloat, line, column, converted.bits);
        }
        // Digits are accumulated only once the literal is known not to be a float, so a long
        // integer part before a dot never raises the range error. At the limit,
        // 1844674407370955161 followed by 5 gives 18446744073709551615 and fits, while a following
        // 6 makes the quotient one smaller and is rejected.
        for (uint64_t i = start; i < s.position; ++i) {
            const uint64_t d = static_cast<uint64_t>(s.source[i] - '0');
            if (value > (kMaxInt - d) / 10) {
                return error_at(kErrorIntegerRange, line, column);
            }
            value = value * 10 + d;
        }
    }
    return value_token(kWireInt, line, column, value);
}

// Scans up to the closing quote, counting the bytes the body will have once `append_literal` has
// resolved its escapes. The two must agree, because the count is written ahead of the payload.
// Line feeds are allowed in the body. Errors point at the start of the literal, not at the place
// where scanning stopped.
ScanResult lex_string(LexerState& s) {
    advance_byte(s);
    const uint32_t line = s.line;
    const uint32_t column = s.column;
    const uint64_t start = s.position;
    uint64_t count = 0;
    for (;;) {
        if (!has(s, 0)) {
            return error_at(kErrorUnterminatedString, line, column);
        }
        uint8_t c = peek(s, 0);
        if (c == '"') {
            return literal_token(s, kWireStr, kPayloadString, line, column, start, count);
        }
        // Any character may follow a backslash, including a quote, which then does not close the
        // string. Dropping the backslash and counting the next character at its own size matches
        // the writer: \n counts 1, and an escaped two-byte character counts 2.
        if (c == '\\') {
            advance_byte(s);
            if (!has(s, 0)) {
                return error_at(kErrorUnterminatedString, line, column);
            }
            c = peek(s, 0);
        }
        if (c < 0x80) {
            advance_byte(s);
            ++count;
        } else {
            const Decoded d = advance_char(s);
            if (d.length == 0) {
                return error_at(kErrorUnterminatedString, line, column);
            }
            count += d.length;
        }
    }
}

ScanResult lex_byte_string(LexerState& s) {
    advance_byte(s);
    advance_byte(s);
    const uint32_t line = s.line;
    const uint32_t column = s.column;
    const uint64_t start = s.position;
    uint64_t count = 0;
    for (;;) {
        if (!has(s, 0)) {
            return error_at(kErrorUnterminatedBytes, line, column);
        }
        const uint8_t c = peek(s, 0);
        if (c == '"') {
            return literal_token(s, kWireBytes, kPayloadByteString, line, column, start, count);
        }
        // Checked before the backslash case, so a byte-string body holds plain ASCII. A non-ASCII
        // byte directly after a backslash is caught further down, as an invalid escape.
        if (c >= 0x80) {
            return error_at(kErrorNonAsciiByte, line, column);
        }
        if (c != '\\') {
            advance_byte(s);
            ++count;
            continue;
        }
        advance_byte(s);
        if (!has(s, 0)) {
            return error_at(kErrorInvalidByteEscape, line, column);
        }
        const uint8_t e = peek(s, 0);
        if (e == 'n' || e == 'r' || e == 't' || e == '\\' || e == '"') {
            advance_byte(s);
            ++count;
            continue;
        }
        if (e != 'x') {
            return error_at(kErrorInvalidByteEscape, line, column);
        }
        advance_byte(s);
        // The two places after x are whole characters, so that a message quoting them never
        // cuts a multi-byte character in half.
        if (!has(s, 0)) {
            return error_at(kErrorIncompleteHexEscape, line, column);
        }
        const Decoded high = decode_char(s, s.position);
        if (high.length == 0) {
            return error_at(kErrorUnterminatedString, line, column);
        }
        // The second place begins after the whole first character, which may be up to 4 bytes
        // long, so the look-ahead is by its length and not by 1.
        if (!has(s, high.length)) {
            return error_at(kErrorIncompleteHexEscape, line, column);
        }
        const Decoded low = decode_char(s, s.position + high.length);
        if (low.length == 0) {
            return error_at(kErrorUnterminatedString, line, column);
        }
        // Whole code points are tested, not single bytes. In b"\x4" the second place is the
        // closing quote, so the message quotes 4 followed by the quote mark. Both characters are
        // still unconsumed, so the quoted text starts at the current position.
        if (hex_value(high.code_point) == 16 || hex_value(low.code_point) == 16) {
            ScanResult r = error_at(kErrorInvalidHexEscape, line, column);
            r.error.quote_start = s.position;
            r.error.quote_length = high.length + low.length;
            return r;
        }
        // Both places are now known to be hexadecimal digits, hence ASCII, so two single-byte
        // steps are enough. All four source bytes of the escape count as one decoded byte.
        advance_byte(s);
        advance_byte(s);
        ++count;
    }
}

ScanResult punctuation(LexerState& s, uint8_t c) {
    const uint32_t line = s.line;
    const uint32_t column = s.column;
    advance_byte(s);
    // At the end of the source `next` becomes 0, which matches no second character, so a trailing
    // operator falls back to its one-character kind.
    const uint8_t next = has(s, 0) ? peek(s, 0) : 0;
    uint8_t kind = 0;
    switch (c) {
        case '+': kind = kWirePlus; break;
        case '*': kind = kWireStar; break;
        case '/': kind = kWireSlash; break;
        case '%': kind = kWirePercent; break;
        case '&': kind = kWireAmpersand; break;
        case '|': kind = kWirePipe; break;
        case '^': kind = kWireCaret; break;
        case '~': kind = kWireTilde; break;
        case ':': kind = kWireColon; break;
        case ',': kind = kWireComma; break;
        case '(': kind = kWireLParen; break;
        case ')': kind = kWireRParen; break;
        case '[': kind = kWireLBracket; break;
        case ']': kind = kWireRBracket; break;
        case '{': kind = kWireLBrace; break;
        case '}': kind = kWireRBrace; break;
        case '.': kind = kWireDot; break;
        case '?': kind = kWireQuestion; break;
        case '@': kind = kWireAt; break;
        case '-':
            kind = next == '>' ? kWireArrow : kWireMinus;
            break;
        case '=':
            kind = next == '=' ? kWireEqualEqual : kWireEqual;
            break;
        case '!':
            kind = next == '=' ? kWireBangEqual : kWireBang;
            break;
        case '<':
            // The two-character forms are tried first, so << is one token and not two. A third
            // character is never considered: <<= gives a left shift followed by an equals sign.
            kind = next == '<' ? kWireShiftLeft : next == '=' ? kWireLessEqual : kWireLess;
            break;
        case '>':
            kind = next == '>' ? kWireShiftRight : next == '=' ? kWireGreaterEqual : kWireGreater;
            break;
        default:
            break;
    }
    if (kind == kWireArrow || kind == kWireEqualEqual || kind == kWireBangEqual || kind == kWireShiftLeft ||
        kind == kWireLessEqual || kind == kWireShiftRight || kind == kWireGreaterEqual) {
        advance_byte(s);
    }
    return token(kind, line, column);
}

// Must accept the same characters as the switch in `punctuation`. One accepted here but absent
// there would come out as a token of kind 0.
bool is_punctuation(uint8_t c) {
    switch (c) {
        case '+': case '-': case '*': case '/': case '%': case '!': case '&': case '|': case '^':
        case '~': case '=': case '<': case '>': case ':': case ',': case '(': case ')': case '[':
        case ']': case '{': case '}': case '.': case '?': case '@':
            return true;
        default:
            return false;
    }
}

}  // namespace

void lexer_init(LexerState& state, const uint8_t* source, uint64_t length, uint64_t* indentation, uint32_t* scratch) {
    state.source = source;
    state.length = length;
    state.position = 0;
    while (length - state.position >= 3 && source[state.position] == 0xEF && source[state.position + 1] == 0xBB &&
           source[state.position + 2] == 0xBF) {
        state.position += 3;
    }
    state.line = 1;
    state.column = 1;
    state.indentation = indentation;
    // The indentation stack starts with a base level of width 0 that is never popped, so depth
    // stays at least 1 and reading the top entry is valid. The array needs room for that base plus
    // one entry per nested level.
    state.indentation[0] = 0;
    state.depth = 1;
    state.at_line_start = 1;
    state.pending_dedents = 0;
    state.pending_line = 1;
    state.pending_column = 1;
    state.scratch = scratch;
}

// Returns one token per call and keeps what is left over in the state. Owed dedents come first,
// then indentation at the start of a line, then the token under the cursor. After the end of the
// source, open levels are closed one per call before the end token appears.
ScanResult next_token(LexerState& s) {
    if (s.pending_dedents > 0) {
        --s.pending_dedents;
        return token(kWireDedent, s.pending_line, s.pending_column);
    }
    for (;;) {
        if (s.at_line_start) {
            uint64_t width = 0;
            while (has(s, 0)) {
                const uint8_t c = peek(s, 0);
                if (c == ' ') {
                    width += 1;
                } else if (c == '\t') {
                    // A tab adds 4 to the indentation width wherever it stands, yet moves the
                    // column by only 1, so width and column can differ.
                    width += 4;
                } else {
                    break;
                }
                advance_byte(s);
            }
            s.at_line_start = 0;
            // Lines that are empty or hold only a comment do not touch the indentation stack, so a
            // comment at the left margin inside a block does not close it. Their newline token is
            // still produced.
            const bool blank = !has(s, 0) || peek(s, 0) == '\n' || peek(s, 0) == '\r' || peek(s, 0) == '#';
            if (!blank) {
                const uint64_t top = s.indentation[s.depth - 1];
                if (width > top) {
                    s.indentation[s.depth++] = width;
                    return token(kWireIndent, s.line, s.column);
                }
                if (width < top) {
                    uint64_t count = 0;
                    // Levels wider than the line are closed. With levels 0, 4 and 8, a line of
                    // width 0 closes two: one dedent is returned now and one stays pending at the
                    // same position. A width of 6 closes only the 8, and the 6 is not pushed.
                    while (s.depth > 1 && s.indentation[s.depth - 1] > width) {
                        --s.depth;
                        ++count;
                    }
                    // Cannot wrap below zero: the line is narrower than the top level and the base
                    // is 0, so at least one level has been popped.
                    s.pending_dedents = count - 1;
                    s.pending_line = s.line;
                    s.pending_column = s.column;
                    return token(kWireDedent, s.line, s.column);
                }
            }
        }
        if (!has(s, 0)) {
            if (s.depth > 1) {
                --s.depth;
                return token(kWireDedent, s.line, s.column);
            }
            return token(kWireEof, s.line, s.column);
        }
        const uint8_t c = peek(s, 0);
        if (c == ' ' || c == '\t' || c == '\r') {
            // A run of blanks inside a line: none of them ends the line or starts a token.
            do {
                ++s.position;
                ++s.column;
            } while (has(s, 0) && (peek(s, 0) == ' ' || peek(s, 0) == '\t' || peek(s, 0) == '\r'));
            continue;
        }
        if (c == '#') {
            // The line feed is left in place, so that the newline branch produces its token and
            // marks the next line start. Comment text must still be valid UTF-8, since a byte that
            // does not decode ends the scan with an error.
            while (has(s, 0) && peek(s, 0) != '\n') {
                if (peek(s, 0) < 0x80) {
                    advance_byte(s);
                } else if (advance_char(s).length == 0) {
                    return error_at(kErrorUnterminatedString, s.line, s.column);
                }
            }
            continue;
        }
        if (c == '\n') {
            // The token is built before the line feed is consumed, because consuming it moves the
            // state to column 1 of the next line.
            const ScanResult r = token(kWireNewline, s.line, s.column);
            advance_byte(s);
            s.at_line_start = 1;
            return r;
        }
        if (c == '"') {
            return lex_string(s);
        }
        // Must come before the identifier test, as b is also a letter. With a space before the
        // quote, b is an ordinary identifier followed by a string.
        if (c == 'b' && has(s, 1) && peek(s, 1) == '"') {
            return lex_byte_string(s);
        }
        if (is_ascii_letter(c) || c == '_') {
            return lex_identifier(s);
        }
        if (c >= 0x80) {
            const Decoded d = decode_char(s, s.position);
            if (d.length == 0) {
                return error_at(kErrorUnterminatedString, s.line, s.column);
            }
            if (is_alphabetic(d.code_point)) {
                return lex_identifier(s);
            }
            return unexpected_character(s, d.length);
        }
        if (is_digit(c)) {
            return lex_number(s);
        }
        if (is_punctuation(c)) {
            return punctuation(s, c);
        }
        return unexpected_character(s, 1);
    }
}

// Runs the lexer over the whole source without keeping any token. The result is either the first
// error or, with tag 0, the end token.
ScanResult scan_lexical_error(LexerState& state, const uint8_t* source, uint64_t length, uint64_t* indentation,
                              uint32_t* scratch) {
    lexer_init(state, source, length, indentation, scratch);
    for (;;) {
        const ScanResult r = next_token(state);
        if (r.tag != 0) {
            return r;
        }
        if (r.token.kind == kWireEof) {
            ScanResult clean{};
            clean.tag = 0;
            clean.token = r.token;
            return clean;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Response writer

namespace {

struct Text {
    const char* bytes;
    uint64_t length;
};

// Indexed by error code, so the order has to follow the codes; entry 0 serves codes outside the
// known range. The lengths are given by hand, without the terminating zero, and must change along
// with the text.
constexpr Text kMessages[] = {
    {"lexical error", 13},
    {"unexpected character '", 22},
    {"integer literal does not fit in 64 bits", 39},
    {"invalid hexadecimal integer literal", 35},
    {"unterminated string", 19},
    {"non-ASCII character in byte literal", 35},
    {"invalid byte escape", 19},
    {"invalid byte escape: incomplete hex sequence", 44},
    {"invalid byte escape: '\\x", 24},
    {"unterminated byte literal", 25},
    {"self-hosted decimal conversion failed", 37},
};

constexpr Text kUnexpectedTail = {"'", 1};
constexpr Text kHexEscapeTail = {"' is not a valid hex sequence", 29};

// Returns the offset just past the copied bytes, so calls can be chained to build a message piece
// by piece. It does no bounds check; the caller provides the room.
uint64_t put(uint8_t* out, uint64_t at, const uint8_t* bytes, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        out[at + i] = bytes[i];
    }
    return at + length;
}

uint64_t put(uint8_t* out, uint64_t at, Text text) {
    return put(out, at, reinterpret_cast<const uint8_t*>(text.bytes), text.length);
}

// Least significant byte first, whatever the host's byte order: 0x0102 is written as 02 01 00 00.
void put_u32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

bool flush(ResponseBuffer& out) {
    if (out.used == 0) {
        return true;
    }
    const uint64_t size = out.used;
    // The buffer is emptied before the write, so a failed write drops those bytes and a later
    // flush does not send them again.
    out.used = 0;
    return out.sink.write(out.sink.context, out.data, size);
}

// Makes room for `size` bytes (at most the capacity) in the buffer.
bool reserve(ResponseBuffer& out, uint64_t size) {
    return out.capacity - out.used >= size || flush(out);
}

bool append(ResponseBuffer& out, const uint8_t* bytes, uint64_t size) {
    // Data larger than the whole buffer bypasses it. What is already buffered has to go out first
    // to keep the output in order.
    if (size > out.capacity) {
        return flush(out) && out.sink.write(out.sink.context, bytes, size);
    }
    if (!reserve(out, size)) {
        return false;
    }
    out.used = put(out.data, out.used, bytes, size);
    return true;
}

bool append_byte(ResponseBuffer& out, uint8_t byte) {
    if (!reserve(out, 1)) {
        return false;
    }
    out.data[out.used++] = byte;
    return true;
}

// Writes a literal body with its escapes resolved: n, r and t are translated, \xHH (byte strings
// only) gives one byte, and any other escaped byte stands for itself.
bool append_literal(ResponseBuffer& out, const uint8_t* body, uint64_t length, bool byte_string) {
    for (uint64_t i = 0; i < length; ++i) {
        uint8_t c = body[i];
        // Continuation bytes of a multi-byte character are 0x80 or above and so never look like a
        // backslash; copying byte by byte keeps such characters intact.
        if (c == '\\' && i + 1 < length) {
            c = body[++i];
            if (c == 'n') {
                c = 0x0A;
            } else if (c == 'r') {
                c = 0x0D;
            } else if (c == 't') {
                c = 0x09;
            } else if (c == 'x' && byte_string && i + 2 < length) {
                // For \x41 this gives 16 * 4 + 1 = 65. The lexer has already rejected places that
                // are not hexadecimal digits, so `hex_value` does not return 16 here.
                c = static_cast<uint8_t>(16 * hex_value(body[i + 1]) + hex_value(body[i + 2]));
                i += 2;
            }
        }
        if (!append_byte(out, c)) {
            return false;
        }
    }
    return true;
}

// A record is a fixed 14-byte head (marker 1, kind, line, column, payload length) followed by the
// payload. The length goes out before the payload is produced, so it relies on the count made
// while lexing.
bool write_token_record(ResponseBuffer& out, const ScannedToken& t, const uint8_t* source) {
    uint8_t head[14];
    head[0] = 1;
    head[1] = t.kind;
    put_u32(head + 2, t.line);
    put_u32(head + 6, t.column);
    put_u32(head + 10, t.payload_length);
    if (!append(out, head, 14)) {
        return false;
    }
    switch (t.payload_class) {
        case kPayloadSlice:
            return t.raw_length == 0 || append(out, source + t.payload_start, t.raw_length);
        case kPayloadValue: {
            uint8_t value[8];
            for (int i = 0; i < 8; ++i) {
                value[i] = static_cast<uint8_t>(t.value >> (8 * i));
            }
            return append(out, value, 8);
        }
        case kPayloadString:
        case kPayloadByteString:
            return append_literal(out, source + t.payload_start, t.raw_length, t.payload_class == kPayloadByteString);
        default:
            return true;
    }
}

}  // namespace

// Writes the message without a terminator and returns its length. The longest is the invalid hex
// escape, 24 + 8 + 29 = 61 bytes, so `out` needs at least that much room.
uint64_t error_message(const ScanError& error, const uint8_t* source, uint8_t* out) {
    const uint8_t code = error.code <= kErrorDecimalConversion ? error.code : 0;
    uint64_t at = put(out, 0, kMessages[code]);
    if (code == kErrorUnexpectedCharacter || code == kErrorInvalidHexEscape) {
        at = put(out, at, source + error.quote_start, error.quote_length);
        at = put(out, at, code == kErrorUnexpectedCharacter ? kUnexpectedTail : kHexEscapeTail);
    }
    return at;
}

uint8_t write_response(const uint8_t* source, uint64_t length, uint64_t* indentation, uint32_t* scratch,
                       LexerState& scan_state, LexerState& token_state, ResponseBuffer& out) {
    static constexpr uint8_t kHeader[8] = {'Q', 'R', 'N', 'T', 'O', 'K', '1', 0};
    out.used = 0;
    // The whole source is checked before anything is written, so a source with a lexical error
    // gets one error record and no token records. The second pass can reuse the same indentation
    // and scratch memory, because the first is finished and `lexer_init` sets up the stack again.
    const ScanResult scan = scan_lexical_error(scan_state, source, length, indentation, scratch);
    if (scan.tag != 0) {
        if (!append(out, kHeader, 8) || !flush(out)) {
            return kStatusHeaderWrite;
        }
        // Quoted characters are at most 8 bytes, so the whole record fits in 128.
        uint8_t record[128];
        // The message is placed at offset 13 first, since its length is needed for the head that
        // is then filled in before it: marker 2, line, column and length.
        const uint64_t message_length = error_message(scan.error, source, record + 13);
        record[0] = 2;
        put_u32(record + 1, scan.error.line);
        put_u32(record + 5, scan.error.column);
        put_u32(record + 9, static_cast<uint32_t>(message_length));
        if (!append(out, record, 13 + message_length) || !flush(out)) {
            return kStatusErrorRecord;
        }
        return kStatusOk;
    }
    lexer_init(token_state, source, length, indentation, scratch);
    if (!append(out, kHeader, 8) || !flush(out)) {
        return kStatusHeaderWrite;
    }
    for (;;) {
        const ScanResult r = next_token(token_state);
        if (r.tag != 0) {
            // Cannot happen after a clean scan; the records before it still go out, as they
            // would without the buffer.
            flush(out);
            return kStatusErrorRecord;
        }
        if (!write_token_record(out, r.token, source)) {
            return kStatusTokenWrite;
        }
        // The end token gets a record too, so the loop stops only after writing it. The final
        // flush decides the status, as records may still be waiting in the buffer.
        if (r.token.kind == kWireEof) {
            return flush(out) ? kStatusOk : kStatusTokenWrite;
        }
    }
}

}  // namespace quarn_frontend_program
