// The front-end program's lexer and response writer. It works on the bytes of one source buffer,
// decodes UTF-8 itself, produces wire kind numbers directly and never allocates: the indentation
// stack and the decimal scratch are handed in by the caller, sized from the source length.
// Freestanding: nothing beyond <stdint.h>, no constructors, no system calls (output goes through
// a caller-supplied sink), so the same code also runs in-process in the ordinary test library.
#pragma once

#include <stdint.h>

namespace quarn_frontend_program {

// Wire kind numbers of the token stream protocol.
enum : uint8_t {
    kWireLet = 1,  // keywords run from 1 (let) to 31 (false) in table order
    kWireIdent = 32,
    kWireInt = 33,
    kWireFloat = 34,
    kWireStr = 35,
    kWireBytes = 36,
    kWirePlus = 37,
    kWireMinus = 38,
    kWireStar = 39,
    kWireSlash = 40,
    kWirePercent = 41,
    kWireBang = 42,
    kWireAmpersand = 43,
    kWirePipe = 44,
    kWireCaret = 45,
    kWireTilde = 46,
    kWireEqual = 47,
    kWireEqualEqual = 48,
    kWireBangEqual = 49,
    kWireLess = 50,
    kWireLessEqual = 51,
    kWireGreater = 52,
    kWireGreaterEqual = 53,
    kWireShiftLeft = 54,
    kWireShiftRight = 55,
    kWireArrow = 56,
    kWireColon = 57,
    kWireComma = 58,
    kWireLParen = 59,
    kWireRParen = 60,
    kWireLBracket = 61,
    kWireRBracket = 62,
    kWireDot = 63,
    kWireQuestion = 64,
    kWireAt = 65,
    kWireNewline = 66,
    kWireIndent = 67,
    kWireDedent = 68,
    kWireEof = 69,
    kWireLBrace = 70,
    kWireRBrace = 71,
};

// Lexical error codes; the response writer turns them into message texts.
enum : uint8_t {
    kErrorUnexpectedCharacter = 1,
    kErrorIntegerRange = 2,
    kErrorInvalidHex = 3,
    kErrorUnterminatedString = 4,  // also malformed UTF-8 wherever a character is decoded
    kErrorNonAsciiByte = 5,
    kErrorInvalidByteEscape = 6,
    kErrorIncompleteHexEscape = 7,
    kErrorInvalidHexEscape = 8,
    kErrorUnterminatedBytes = 9,
    kErrorDecimalConversion = 10,
};

enum PayloadClass : uint8_t {
    kPayloadNone = 0,
    kPayloadSlice = 1,       // identifier bytes taken from the source
    kPayloadValue = 2,       // 8-byte integer or binary64 bits
    kPayloadString = 3,      // string body, escapes resolved while writing
    kPayloadByteString = 4,  // byte-string body, escapes resolved while writing
};

struct LexerState {
    const uint8_t* source;
    uint64_t length;
    uint64_t position;
    uint32_t line;
    uint32_t column;
    uint64_t* indentation;  // room for length + 1 widths
    uint64_t depth;         // widths on the stack; the base width 0 is never removed
    uint8_t at_line_start;
    uint64_t pending_dedents;
    uint32_t pending_line;
    uint32_t pending_column;
    uint32_t* scratch;  // decimal conversion scratch: 6 * (length + 64) limbs
};

struct ScannedToken {
    uint8_t kind;
    uint32_t line;
    uint32_t column;
    uint8_t payload_class;
    uint64_t payload_start;   // identifier start, or first byte after a literal's opening quote
    uint64_t raw_length;      // source bytes of the identifier or of the literal's body
    uint32_t payload_length;  // bytes the payload has on the wire
    uint64_t value;           // integer value or binary64 bits
};

struct ScanError {
    uint8_t code;
    uint32_t line;
    uint32_t column;
    // The source bytes that the message quotes (errors 1 and 8): the offending character, or the
    // two characters after a byte escape's x.
    uint64_t quote_start;
    uint64_t quote_length;
};

struct ScanResult {
    uint8_t tag;  // 0 token, 1 error
    ScannedToken token;
    ScanError error;
};

// Prepares `state` for a pass over `source`; leading byte-order marks are skipped.
void lexer_init(LexerState& state, const uint8_t* source, uint64_t length, uint64_t* indentation, uint32_t* scratch);

// The next token, or the first lexical error (after which the state must not be used again).
// After end of file it keeps returning the end-of-file token.
ScanResult next_token(LexerState& state);

// Runs a fresh pass over the whole source, discarding tokens. Tag 0: the source lexes cleanly;
// tag 1: `error` holds the first lexical error and `state` is left where that error stopped it.
ScanResult scan_lexical_error(LexerState& state, const uint8_t* source, uint64_t length, uint64_t* indentation,
                              uint32_t* scratch);

// Where response bytes go. `write` returns true when every byte was written.
struct ResponseSink {
    void* context;
    bool (*write)(void* context, const uint8_t* data, uint64_t size);
};

// Token records are gathered in `data` and handed to the sink in large pieces.
struct ResponseBuffer {
    uint8_t* data;
    uint64_t capacity;  // at least 64 bytes
    uint64_t used;
    ResponseSink sink;
};

// Exit statuses of the response phase.
enum : uint8_t {
    kStatusOk = 0,
    kStatusHeaderWrite = 16,
    kStatusErrorRecord = 17,  // writing the error record failed, or the token pass met an error
    kStatusTokenWrite = 18,
};

// Bytes of the message for `error`, and the message itself written to `out` (which must hold
// at least 64 + quote_length bytes). The quoted bytes are read from `source`.
uint64_t error_message(const ScanError& error, const uint8_t* source, uint8_t* out);

// Lexes `source` twice (an error scan, then the token pass) and writes the whole response:
// the header and either every token record up to end of file or one error record. Returns the
// exit status; after a failed write the sink holds whatever was written before it.
uint8_t write_response(const uint8_t* source, uint64_t length, uint64_t* indentation, uint32_t* scratch,
                       LexerState& scan_state, LexerState& token_state, ResponseBuffer& out);

}  // namespace quarn_frontend_program
