/*
 * Fixes the wire protocol at byte level: source request frames, token and error responses, the
 * numeric codes of token kinds, and which error a bad response gives. Small builders assemble
 * records by hand, so that expected bytes need not come from the encoders being tested, and
 * display_of flattens a decoding result into one string that tables can compare. The malformed
 * responses serve twice, once against the whole-response decoder and once against the streaming
 * decoder fed in pieces of many sizes. Round trips are mostly checked by encoding again and
 * comparing bytes.
 */
#include "quarn_frontend/protocol.hpp"
#include "quarn_lexer/lexer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

using namespace quarn_frontend::protocol;
using quarn_lexer::LexError;
using quarn_lexer::Token;
using quarn_lexer::TokenKind;
using quarn_lexer::TokenTag;
using Kind = ProtocolError::Kind;

// "01 20 0a" -> the three bytes.
std::string hex(std::string_view text) {
    std::string out;
    unsigned value = 0;
    int digits = 0;
    for (char c : text) {
        if (c == ' ') continue;
        // Setting bit 0x20 lowercases a letter, so both cases work: 'F' becomes 'f', and 'f' - 'a'
        // + 10 is 15. Characters are not validated, so callers must pass only hex digits and
        // spaces.
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        // A byte is emitted after every second digit, wherever the spaces stand; an odd last digit
        // would be dropped silently.
        if (++digits == 2) {
            out += static_cast<char>(value);
            value = 0;
            digits = 0;
        }
    }
    return out;
}

// Lowest byte first, whatever the host's byte order: 300 is 0x12C and becomes 2c 01 00 00.
std::string u32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// The magic includes its final NUL, so the length is given explicitly; the constructor without a
// length would stop after seven characters.
const std::string kHeader("QRNTOK1\0", 8);

// Builds a token record: a 14-byte head (tag, kind code, then line, column and payload length of
// four bytes each) followed by the payload. Neither tag nor code is checked, which lets the
// malformed cases use values the decoder must refuse.
std::string record(std::uint8_t tag, std::uint8_t code, std::string_view payload, std::uint32_t line = 1,
                   std::uint32_t column = 1) {
    std::string out;
    out += static_cast<char>(tag);
    out += static_cast<char>(code);
    out += u32(line) + u32(column) + u32(static_cast<std::uint32_t>(payload.size()));
    out += payload;
    return out;
}

// A record whose declared payload length differs from the bytes that follow.
std::string record_declaring(std::uint8_t code, std::uint32_t declared, std::string_view payload) {
    // Tag and position are fixed to a valid token record at 1:1, so the declared length, the code
    // and the payload are the only things that can be wrong.
    std::string out;
    out += '\x01';
    out += static_cast<char>(code);
    out += u32(1) + u32(1) + u32(declared);
    out += payload;
    return out;
}

// 69 is the code of Eof. With no payload this record is just the 14-byte head, and most
// well-formed streams below end with it.
const std::string kEofRecord = record(1, 69, "");

// An error record has no kind code, so its head is 13 bytes, one less than a token record's. The
// declared length is a separate argument so that it can disagree with the message.
std::string error_record(std::string_view message, std::uint32_t declared) {
    return std::string("\x02", 1) + u32(1) + u32(1) + u32(declared) + std::string(message);
}

// The error branch has to come first, because dereferencing a failed result is undefined. The
// position of a lexical error is left out of the text, so tests that care about it must look at
// the LexError itself.
std::string display_of(const std::expected<Response, ProtocolError>& r) {
    if (!r) return display(r.error());
    if (std::holds_alternative<LexError>(*r)) return "lex error: " + std::get<LexError>(*r).message;
    std::string out;
    for (const Token& t : std::get<std::vector<Token>>(*r)) {
        // Each token ends with a space, the last one too, which is why the expected strings in the
        // tables have a trailing space.
        out += debug(t.kind) + "@" + std::to_string(t.line) + ":" + std::to_string(t.column) + " ";
    }
    return out;
}

TEST(ProtocolError, DisplayTexts) {
    const std::pair<ProtocolError, std::string_view> cases[] = {
        {{Kind::InvalidHeader}, "invalid QRNTOK1 header"},
        {{Kind::TruncatedRecord}, "truncated QRNTOK1 record"},
        {{Kind::SourceTooLarge}, "QRNSRC1 source exceeds the protocol limit"},
        {{Kind::OutputTooLarge}, "QRNTOK1 output exceeds its checked bound"},
        {{Kind::LengthOverflow}, "protocol length arithmetic overflow"},
        {ProtocolError::unknown_record(3), "unknown QRNTOK1 record 3"},
        {ProtocolError::unknown_token(255), "unknown QRNTOK1 token 255"},
        {{Kind::InvalidPayload}, "invalid QRNTOK1 payload"},
        {{Kind::MissingEof}, "QRNTOK1 token stream is missing EOF"},
        {{Kind::TrailingData}, "QRNTOK1 response has trailing data"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(display(error), text);
    // Pins the number behind the last listed kind, so a change to the enumeration that shifts it
    // is noticed.
    EXPECT_EQ(static_cast<int>(Kind::TrailingData), 9);
}

TEST(ProtocolWireCodes, TableAndRoundTrip) {
    // The codes are written as literals because the loop further down checks only that both
    // directions agree: a table shifted consistently within 1..71 could pass that loop but not
    // this list. Note that the braces, 70 and 71, come after Eof at 69.
    const std::pair<TokenTag, int> cases[] = {
        {TokenTag::Let, 1},       {TokenTag::False, 31},   {TokenTag::Ident, 32},  {TokenTag::Int, 33},
        {TokenTag::Float, 34},    {TokenTag::Str, 35},     {TokenTag::Bytes, 36},  {TokenTag::Plus, 37},
        {TokenTag::RBracket, 62}, {TokenTag::Dot, 63},     {TokenTag::At, 65},     {TokenTag::Newline, 66},
        {TokenTag::Indent, 67},   {TokenTag::Dedent, 68},  {TokenTag::Eof, 69},    {TokenTag::LBrace, 70},
        {TokenTag::RBrace, 71},
    };
    for (const auto& [tag, code] : cases) {
        EXPECT_EQ(wire_code(tag), code) << tag_name(tag);
        EXPECT_EQ(tag_from_wire_code(static_cast<std::uint8_t>(code)), tag) << code;
    }
    // Every kind has a distinct code in 1..71 that maps back to it.
    std::vector<bool> seen(256, false);
    for (std::size_t i = 0; i < quarn_lexer::kTokenKindCount; ++i) {
        // Relies on the tags being numbered from 0 without gaps up to kTokenKindCount - 1.
        const auto tag = static_cast<TokenTag>(i);
        const std::uint8_t code = wire_code(tag);
        EXPECT_TRUE(code >= 1 && code <= 71);
        // Two kinds sharing a code would make decoding ambiguous; the second one to claim it fails
        // here.
        EXPECT_FALSE(seen[code]) << static_cast<int>(code);
        seen[code] = true;
        EXPECT_EQ(tag_from_wire_code(code), tag);
    }
    // 0 and 72 are the nearest values outside the valid range on either side.
    for (int code : {0, 72, 128, 255}) EXPECT_FALSE(tag_from_wire_code(static_cast<std::uint8_t>(code)));
}

TEST(ProtocolRequest, FrameLayout) {
    // A request is the eight-byte magic with its NUL, the source length as eight bytes with the
    // lowest first, then the source bytes. An empty source is therefore a frame of 16 bytes.
    EXPECT_EQ(encode_source(""), hex("51 52 4e 53 52 43 31 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(encode_source("x"), hex("51 52 4e 53 52 43 31 00 01 00 00 00 00 00 00 00 78"));
    // 300 needs two length bytes (0x012C), so this frame shows their order, which a length of 0 or
    // 1 cannot fully settle. Its size is 16 + 300 = 316.
    const std::string big(300, 'a');
    const std::string frame = encode_source(big);
    ASSERT_EQ(frame.size(), 316u);
    EXPECT_EQ(frame.substr(8, 8), hex("2c 01 00 00 00 00 00 00"));
    EXPECT_EQ(frame.substr(16), big);
    EXPECT_EQ(kMaxSourceBytes, 64u * 1024 * 1024);
}

TEST(ProtocolRequest, ResponseLimit) {
    // The limit is 32 times the source length plus 4096, so even an empty source leaves room for a
    // small response.
    EXPECT_EQ(response_limit(0), 4096u);
    EXPECT_EQ(response_limit(kMaxSourceBytes), 32u * kMaxSourceBytes + 4096);
    // Here only the addition overflows: the maximum divided by 32 and multiplied back is 2^64 -
    // 32, which fits, but adding 4096 does not. The next check overflows already in the
    // multiplication, so both steps have to be guarded.
    EXPECT_EQ(response_limit(std::numeric_limits<std::uint64_t>::max() / 32),
              std::unexpected(ProtocolError{Kind::LengthOverflow}));
    EXPECT_EQ(response_limit(std::numeric_limits<std::uint64_t>::max()),
              std::unexpected(ProtocolError{Kind::LengthOverflow}));
}

TEST(ProtocolResponse, WorkedBytesForX) {
    // The parts are the 8-byte header, an Ident record of 14 + 1 bytes (code 0x20 is 32) and an
    // Eof record of 14 bytes (code 0x45 is 69), 37 in all.
    const std::string expected = kHeader +
                                 hex("01 20 01 00 00 00 02 00 00 00 01 00 00 00 78") +
                                 hex("01 45 01 00 00 00 02 00 00 00 00 00 00 00");
    ASSERT_EQ(expected.size(), 37u);
    const std::vector<Token> tokens = {{TokenKind::ident("x"), 1, 2}, {TokenTag::Eof, 1, 2}};
    EXPECT_EQ(encode_stage0_tokens(tokens), expected);
    EXPECT_EQ(encode_response(tokens), expected);
    EXPECT_EQ(display_of(decode_response(expected)), "Ident(\"x\")@1:2 Eof@1:2 ");
}

TEST(ProtocolResponse, WorkedBytesForLexicalError) {
    // 0x18 is 24, the length of the message in bytes, so the total is 8 + 13 + 24 = 45. Unlike a
    // token stream, an error response has no Eof record after it.
    const std::string expected = kHeader + hex("02 01 00 00 00 01 00 00 00 18 00 00 00") +
                                 "unexpected character ';'";
    ASSERT_EQ(expected.size(), 45u);
    const LexError error{"unexpected character ';'", 1, 1};
    EXPECT_EQ(encode_error_response(error), expected);
    // encode_response takes the lexer's result as a whole and has to choose the same form as the
    // dedicated error encoder.
    EXPECT_EQ(encode_response(std::unexpected(error)), expected);
    auto decoded = decode_response(expected);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_TRUE(std::holds_alternative<LexError>(*decoded));
    const auto& lex = std::get<LexError>(*decoded);
    EXPECT_EQ(lex.message, "unexpected character ';'");
    EXPECT_EQ(lex.line, 1u);
    EXPECT_EQ(lex.column, 1u);
}

// The reference lexer's verdict on a source, in the response form the front-end program writes.
TEST(ProtocolResponse, ResponsesForLexedSources) {
    EXPECT_EQ(encode_response(quarn_lexer::tokenize("x")),
              kHeader + hex("01 20 01 00 00 00 02 00 00 00 01 00 00 00 78") +
                  hex("01 45 01 00 00 00 02 00 00 00 00 00 00 00"));
    const std::string semicolon = encode_response(quarn_lexer::tokenize(";"));
    EXPECT_EQ(semicolon.size(), 45u);
    EXPECT_EQ(semicolon, kHeader + hex("02 01 00 00 00 01 00 00 00 18 00 00 00") + "unexpected character ';'");
    // A whole text survives the round trip through the wire form unchanged.
    const std::string source = "fn f(a):\n    return b\"\\x01\" + 0x1F * 2.5 # c\n";
    const auto tokens = quarn_lexer::tokenize(source);
    ASSERT_TRUE(tokens.has_value());
    const std::string wire = encode_response(tokens);
    auto decoded = decode_response(wire);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_TRUE(std::holds_alternative<std::vector<Token>>(*decoded));
    // Comparing the encoded bytes covers kinds, payloads and positions at once, without a
    // field-by-field comparison of tokens.
    EXPECT_EQ(encode_stage0_tokens(std::get<std::vector<Token>>(*decoded)), wire);
}

TEST(ProtocolResponse, Stage0Encoding) {
    EXPECT_EQ(encode_stage0_tokens({}), kHeader);
    // Integers travel as eight bytes with the lowest first: 31 becomes 1F and seven zeros, hence
    // the payload length of 8. Code 0x21 is 33, Int.
    const std::vector<Token> one = {{TokenKind::integer(31), 2, 10}};
    EXPECT_EQ(encode_stage0_tokens(one),
              kHeader + hex("01 21 02 00 00 00 0A 00 00 00 08 00 00 00 1F 00 00 00 00 00 00 00"));
    // No Eof is required, nothing is added, and positions keep their low 32 bits.
    const std::vector<Token> wide = {{TokenTag::Plus, 0x100000002ull, 0xFFFFFFFFull}};
    EXPECT_EQ(encode_stage0_tokens(wide), kHeader + hex("01 25 02 00 00 00 FF FF FF FF 00 00 00 00"));
    // A float goes as its bit pattern, so comparison of encodings is bit for bit.
    const std::vector<Token> zero = {{TokenKind::floating(0.0), 1, 1}};
    const std::vector<Token> negative_zero = {{TokenKind::floating(-0.0), 1, 1}};
    // The two zeros are equal under ==, but they differ in the sign bit and so must differ on the
    // wire.
    EXPECT_NE(encode_stage0_tokens(zero), encode_stage0_tokens(negative_zero));
}

TEST(ProtocolResponse, RoundTripOfEveryKindAndPayload) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < quarn_lexer::kTokenKindCount; ++i) {
        const auto tag = static_cast<TokenTag>(i);
        // Five of these kinds carry a payload and are added by hand below. Eof is held back
        // because the decoder accepts nothing after it.
        if (tag == TokenTag::Eof || tag == TokenTag::Ident || tag == TokenTag::Int || tag == TokenTag::Float ||
            tag == TokenTag::Str || tag == TokenTag::Bytes) {
            continue;
        }
        Token& token = tokens.emplace_back();
        token.kind.tag = tag;
        // Line and column differ from each other and from token to token, so swapped fields or
        // records out of order would show.
        token.line = i + 1;
        token.column = i + 2;
    }
    tokens.push_back({TokenKind::ident("\xC3\xA9t\xC3\xA9"), 7, 8});
    tokens.push_back({TokenKind::ident(""), 1, 1});
    tokens.push_back({TokenKind::str("a\"b\n\xF0\x9F\x98\x80"), 9, 9});
    tokens.push_back({TokenKind::str(""), 1, 1});
    // The minimum and -1 set the top bit of the eight-byte value, so a decoder that lost the sign
    // would fail here.
    tokens.push_back({TokenKind::integer(std::numeric_limits<std::int64_t>::min()), 1, 1});
    tokens.push_back({TokenKind::integer(-1), 1, 1});
    tokens.push_back({TokenKind::floating(std::numeric_limits<double>::infinity()), 1, 1});
    tokens.push_back({TokenKind::floating(0.1), 1, 1});
    tokens.push_back({TokenKind::bytes({}), 1, 1});
    // 0x80 and 0xFF are not valid UTF-8 on their own. Bytes payloads must pass through unexamined,
    // whereas Ident and Str payloads are checked.
    tokens.push_back({TokenKind::bytes({0, 0x80, 0xFF}), 1, 1});
    tokens.push_back({TokenTag::Eof, 4294967295u, 4294967295u});

    auto decoded = decode_tokens(encode_stage0_tokens(tokens));
    ASSERT_TRUE(decoded.has_value()) << display(decoded.error());
    ASSERT_EQ(decoded->size(), tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& want = tokens[i];
        const Token& got = (*decoded)[i];
        EXPECT_EQ(debug(got.kind), debug(want.kind));
        EXPECT_EQ(got.line, want.line);
        EXPECT_EQ(got.column, want.column);
        // Compares the bits as well, so the test does not depend on how many digits debug prints
        // for a float.
        if (want.kind.tag == TokenTag::Float) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.kind.float_value()),
                      std::bit_cast<std::uint64_t>(want.kind.float_value()));
        }
    }
    EXPECT_EQ(decoded->back().line, 4294967295u);
}

// A named response and what decoding it gives (see display_of).
struct ResponseCase {
    const char* name;
    std::string response;
    std::string expected;
};

TEST(ProtocolResponse, WellFormedEdgeResponses) {
    // These are the limits of what is accepted: a stream holding only Eof, zero-length names and
    // strings, and positions at the 32-bit maximum. An error response is complete after its single
    // record, even when the message is empty.
    const ResponseCase cases[] = {
        {"single Eof record", kHeader + kEofRecord, "Eof@1:1 "},
        {"code 70 is LBrace, 71 RBrace, 63 Dot", kHeader + record(1, 70, "") + record(1, 71, "") +
                                                     record(1, 63, "") + kEofRecord,
         "LBrace@1:1 RBrace@1:1 Dot@1:1 Eof@1:1 "},
        {"empty Ident and Str payloads", kHeader + record(1, 32, "") + record(1, 35, "") + kEofRecord,
         "Ident(\"\")@1:1 Str(\"\")@1:1 Eof@1:1 "},
        {"largest line and column", kHeader + record(1, 69, "", 0xFFFFFFFF, 0xFFFFFFFF),
         "Eof@4294967295:4294967295 "},
        {"error record with empty message", kHeader + error_record("", 0), "lex error: "},
        {"error record recognised by its first byte only", kHeader + error_record("m", 1), "lex error: m"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_of(decode_response(c.response)), c.expected) << c.name;
}

// Malformed responses, each giving the first failing check in the decoder's order: header,
// record tag, truncation, kind code, payload, then the stream's end.
std::vector<ResponseCase> malformed_cases() {
    // Eight zero bytes, the exact payload size of Int and Float. One more byte makes it invalid,
    // and with the right size the missing Eof becomes the first fault found.
    const std::string int8(8, '\0');
    // Rows named "wins over" break two rules at once, so the expected text shows which check comes
    // first: code 200 with three declared bytes but only two present is truncated, not an unknown
    // token. Lengths near 2^32 are there for the bounds check, which would wrap if done in 32
    // bits: 14 + 0xFFFFFFFF becomes 13 and would seem to fit. An error record cut to 12 bytes is
    // one short of its head.
    return {
        // Header.
        {"empty", "", "invalid QRNTOK1 header"},
        {"seven bytes", kHeader.substr(0, 7), "invalid QRNTOK1 header"},
        {"eighth byte not zero", std::string("QRNTOK1X") + kEofRecord, "invalid QRNTOK1 header"},
        {"request magic", std::string("QRNSRC1\0", 8) + kEofRecord, "invalid QRNTOK1 header"},
        {"header alone", kHeader, "QRNTOK1 token stream is missing EOF"},
        // Record tag.
        {"tag 0 first", kHeader + record(0, 69, ""), "unknown QRNTOK1 record 0"},
        {"tag 3 first", kHeader + record(3, 69, ""), "unknown QRNTOK1 record 3"},
        {"tag 2 after a token record", kHeader + record(1, 37, "") + error_record("m", 1),
         "unknown QRNTOK1 record 2"},
        {"unknown tag wins over truncation", kHeader + std::string("\x07", 1), "unknown QRNTOK1 record 7"},
        // Truncation.
        {"head of 13 bytes", kHeader + kEofRecord.substr(0, 13), "truncated QRNTOK1 record"},
        {"lone tag byte", kHeader + std::string("\x01", 1), "truncated QRNTOK1 record"},
        {"payload past the end", kHeader + record_declaring(32, 5, "abcd"), "truncated QRNTOK1 record"},
        {"payload length near 2^32", kHeader + record_declaring(32, 0xFFFFFFFF, "abcd"),
         "truncated QRNTOK1 record"},
        {"truncation wins over unknown kind", kHeader + record_declaring(200, 3, "ab"),
         "truncated QRNTOK1 record"},
        {"truncated after good records", kHeader + record(1, 37, "") + kEofRecord.substr(0, 10),
         "truncated QRNTOK1 record"},
        // Kind code.
        {"code 0", kHeader + record(1, 0, ""), "unknown QRNTOK1 token 0"},
        {"code 72", kHeader + record(1, 72, ""), "unknown QRNTOK1 token 72"},
        {"code 255", kHeader + record(1, 255, "xyz"), "unknown QRNTOK1 token 255"},
        {"unknown kind wins over payload", kHeader + record(1, 72, "p"), "unknown QRNTOK1 token 72"},
        // Payload.
        {"Int of 4 bytes", kHeader + record(1, 33, "\x1f\0\0\0") + kEofRecord, "invalid QRNTOK1 payload"},
        {"Float of 9 bytes", kHeader + record(1, 34, int8 + "x") + kEofRecord, "invalid QRNTOK1 payload"},
        {"Newline with a payload", kHeader + record(1, 66, "x") + kEofRecord, "invalid QRNTOK1 payload"},
        {"Eof with a payload", kHeader + record(1, 69, "x"), "invalid QRNTOK1 payload"},
        {"Ident not UTF-8", kHeader + record(1, 32, "\xff") + kEofRecord, "invalid QRNTOK1 payload"},
        {"Str with a surrogate", kHeader + record(1, 35, "\xed\xa0\x80") + kEofRecord, "invalid QRNTOK1 payload"},
        {"payload wins over trailing data", kHeader + record(1, 69, "x") + kEofRecord, "invalid QRNTOK1 payload"},
        // Stream end.
        {"record after Eof", kHeader + kEofRecord + record(1, 37, ""), "QRNTOK1 response has trailing data"},
        {"garbage after Eof", kHeader + kEofRecord + "\xff", "QRNTOK1 response has trailing data"},
        {"second Eof", kHeader + kEofRecord + kEofRecord, "QRNTOK1 response has trailing data"},
        {"last record not Eof", kHeader + record(1, 37, ""), "QRNTOK1 token stream is missing EOF"},
        {"Int 8 bytes without Eof", kHeader + record(1, 33, int8), "QRNTOK1 token stream is missing EOF"},
        // Error record.
        {"error record of 20 bytes", kHeader + error_record("", 0).substr(0, 12), "truncated QRNTOK1 record"},
        {"error record tag alone", kHeader + std::string("\x02", 1), "truncated QRNTOK1 record"},
        {"error message shorter than declared", kHeader + error_record("abc", 4), "truncated QRNTOK1 record"},
        {"error length near 2^32", kHeader + error_record("abc", 0xFFFFFFFF), "truncated QRNTOK1 record"},
        {"error message not UTF-8", kHeader + error_record("\xc0\x80", 2), "invalid QRNTOK1 payload"},
        {"bad message wins over extra bytes", kHeader + error_record("\xc0\x80xyz", 2), "invalid QRNTOK1 payload"},
        {"three extra bytes", kHeader + error_record("abcxyz", 3), "QRNTOK1 response has trailing data"},
        {"Eof after error record", kHeader + error_record("abc", 3) + kEofRecord,
         "QRNTOK1 response has trailing data"},
    };
}

TEST(ProtocolResponse, MalformedResponsesInCheckOrder) {
    for (const auto& c : malformed_cases()) {
        EXPECT_EQ(display_of(decode_response(c.response)), c.expected) << c.name;
    }
}

// The response fed to a ResponseDecoder in pieces of `piece` bytes (0: all at once).
std::expected<Response, ProtocolError> decode_in_pieces(std::string_view response, std::size_t piece) {
    ResponseDecoder decoder;
    if (piece == 0) {
        decoder.feed(response);
    } else {
        // substr shortens the last piece when fewer bytes remain. An empty response never enters
        // the loop, so finish then has to give its verdict without any feed.
        for (std::size_t at = 0; at < response.size(); at += piece) decoder.feed(response.substr(at, piece));
    }
    // Whatever went wrong in an earlier piece has to surface here, since this helper looks at no
    // result from feed.
    return decoder.finish();
}

TEST(ProtocolStreamingDecoder, PiecesGiveWhatTheWholeResponseGives) {
    const auto tokens = quarn_lexer::tokenize("let s = \"h\xC3\xA9\" + b\"\\x01\"\nif 2.5 >= 0x10:\n    f(s)\n");
    ASSERT_TRUE(tokens.has_value());
    std::vector<ResponseCase> cases = malformed_cases();
    // The long Ident is larger than the biggest piece size used below, 4096, so its payload has to
    // be collected across several feeds.
    const std::string good[] = {
        encode_response(tokens),
        encode_error_response(LexError{"unexpected character ';'", 3, 7}),
        kHeader + kEofRecord,
        kHeader + record(1, 32, std::string(20000, 'a')) + kEofRecord,  // a record over many reads
    };
    for (const std::string& full : good) {
        // From here on the expected text comes from the whole-response decoder, so these cases
        // prove that the two agree rather than that either is right. The malformed cases above
        // bring their own fixed texts.
        cases.push_back({"well formed", full, display_of(decode_response(full))});
        // Every truncation, and every single byte changed to a few telling values.
        for (std::size_t cut = 0; cut < full.size() && cut < 300; ++cut) {
            // The cut stops at 300 bytes to keep the number of cases bounded for the 20000-byte
            // record. A cut of 0 gives the empty response.
            cases.push_back({"cut", full.substr(0, cut), display_of(decode_response(full.substr(0, cut)))});
            // The values are chosen by where they may land: 1 and 2 are the valid record tags,
            // 0x45 is the Eof code, 0 is no valid tag or code, and 0xff is neither a code nor part
            // of any UTF-8 text.
            for (const char flip : {'\x00', '\x01', '\x02', '\x45', '\xff'}) {
                std::string changed = full;
                changed[cut] = flip;
                cases.push_back({"changed", changed, display_of(decode_response(changed))});
            }
        }
    }
    for (const auto& c : cases) {
        // The sizes lie around the format's own boundaries: 8 is the header, 13 the head of an
        // error record, 14 that of a token record. Small pieces split every multi-byte field, and
        // 0 hands over everything in one call.
        for (const std::size_t piece : {0, 1, 2, 3, 5, 8, 13, 14, 15, 4096}) {
            ASSERT_EQ(display_of(decode_in_pieces(c.response, piece)), c.expected)
                << c.name << " in pieces of " << piece << ": " << hex(c.response.substr(0, 64));
        }
    }
}

// The records kept by the decoder are the tokens of the vector, in order, also when they fill
// many blocks and when one record is larger than a block.
TEST(ProtocolStreamingDecoder, KeptRecordsAreTheTokens) {
    std::vector<Token> tokens;
    for (std::uint32_t i = 0; i < 200000; ++i) {
        // Mixes text, integers, floats, raw bytes and a kind without payload, so neighbouring
        // records differ in size and in how their payload is kept.
        switch (i % 5) {
            case 0: tokens.push_back({TokenKind::ident("name" + std::to_string(i)), i + 1, 2}); break;
            case 1: tokens.push_back({TokenKind::integer(-static_cast<std::int64_t>(i)), 3, i}); break;
            case 2: tokens.push_back({TokenKind::floating(i / 7.0), 4, 5}); break;
            case 3: tokens.push_back({TokenKind::bytes({1, 2, static_cast<std::uint8_t>(i)}), 6, 7}); break;
            default: tokens.push_back({TokenTag::LBrace, 8, 9}); break;
        }
    }
    // 3 << 20 is 3 MiB in a single record.
    tokens.push_back({TokenKind::str(std::string(3 << 20, 'q')), 10, 11});
    tokens.push_back({TokenTag::Eof, 12, 13});
    const std::string response = encode_stage0_tokens(tokens);

    ResponseDecoder decoder;
    // The string_view makes each substr a view into response instead of a copy. Records will
    // straddle the 8192-byte pieces.
    for (std::size_t at = 0; at < response.size(); at += 8192) decoder.feed(std::string_view(response).substr(at, 8192));
    auto outcome = decoder.finish_records();
    ASSERT_TRUE(outcome.has_value()) << display(outcome.error());
    const auto& records = std::get<quarn_frontend::protocol::TokenRecords>(*outcome);
    // Must hold before the walk below, which indexes tokens by the number of records seen.
    ASSERT_EQ(records.size(), tokens.size());
    std::size_t i = 0;
    records.for_each([&](const quarn_frontend::protocol::TokenRecords::Record& r) {
        const Token one{quarn_frontend::protocol::TokenRecords::kind_of(r), r.line, r.column};
        // Encodes one token at a time so that a failure names its index. The assertion leaves only
        // the lambda, not the test: for_each goes on, but i is not advanced for the failing
        // record, so the count check afterwards fails as well.
        ASSERT_EQ(encode_stage0_tokens(std::span(&one, 1)), encode_stage0_tokens(std::span(&tokens[i], 1))) << i;
        ++i;
    });
    EXPECT_EQ(i, tokens.size());

    // into_tokens is called on a moved-from-here value, and records refers to that same object, so
    // records must not be used after this point.
    auto whole = std::move(std::get<quarn_frontend::protocol::TokenRecords>(*outcome)).into_tokens();
    ASSERT_EQ(whole.size(), tokens.size());
    EXPECT_EQ(encode_stage0_tokens(whole), response);
}

// No proper prefix of a well-formed response decodes: a response cut short anywhere is refused
// with the error its cut point calls for, never taken as a shorter result.
TEST(ProtocolResponse, EveryTruncationIsRefused) {
    const auto tokens = quarn_lexer::tokenize("let s = \"h\xC3\xA9\" + b\"\\x01\"\nif 2.5 >= 0x10:\n    f(s)\n");
    ASSERT_TRUE(tokens.has_value());
    const std::string responses[] = {
        encode_response(tokens),
        encode_error_response(LexError{"unexpected character ';'", 3, 7}),
    };
    for (const std::string& full : responses) {
        // Shows that the uncut response is accepted, so the refusals below are due to the cut
        // alone.
        ASSERT_TRUE(decode_response(full).has_value());
        for (std::size_t cut = 0; cut < full.size(); ++cut) {
            const auto decoded = decode_response(std::string_view(full).substr(0, cut));
            ASSERT_FALSE(decoded.has_value()) << "prefix of " << cut << " bytes";
            const Kind kind = decoded.error().kind;
            // Fewer than eight bytes is a bad header, a cut between records leaves a stream
            // without Eof, and a cut inside a record is truncation. For the error response, only
            // the cut at 8 gives a missing Eof, because its one record begins there.
            EXPECT_TRUE(kind == Kind::InvalidHeader || kind == Kind::TruncatedRecord || kind == Kind::MissingEof)
                << cut << ": " << display(decoded.error());
        }
    }
}

TEST(ProtocolResponse, DecodeTokensRejectsErrorRecords) {
    const std::string response = kHeader + error_record("abc", 3);
    // decode_response would turn this record into a LexError. decode_tokens accepts token records
    // only, so tag 2 is just another unknown one.
    EXPECT_EQ(decode_tokens(response).error(), ProtocolError::unknown_record(2));
    EXPECT_EQ(decode_tokens(kHeader).error(), ProtocolError{Kind::MissingEof});
    EXPECT_EQ(decode_tokens("QRN").error(), ProtocolError{Kind::InvalidHeader});
}

TEST(ProtocolUtf8, StrictDecoding) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The valid rows include the first and last scalar value of the multi-byte lengths, and the
    // refused ones often sit right beside them: f4 8f bf bf is the last accepted value, and f4 90
    // 80 80 would be the next. Overlong rows encode a value in more bytes than it needs, as e0 9f
    // bf does for U+07FF.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\x7f", true},
        {"\xc2\x80", true},                    // U+0080
        {"\xdf\xbf", true},                    // U+07FF
        {"\xe0\xa0\x80", true},                // U+0800
        {"\xef\xbf\xbf", true},                // U+FFFF
        {"\xf0\x90\x80\x80", true},            // U+10000
        {"\xf4\x8f\xbf\xbf", true},            // U+10FFFF
        {"\xc0\xaf", false},                   // overlong '/'
        {"\xc1\xbf", false},                   // overlong
        {"\xe0\x9f\xbf", false},               // overlong 3-byte
        {"\xf0\x8f\xbf\xbf", false},           // overlong 4-byte
        {"\xed\xa0\x80", false},               // U+D800
        {"\xed\xbf\xbf", false},               // U+DFFF
        {"\xf4\x90\x80\x80", false},           // U+110000
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},                       // lone continuation
        {"\xc3", false},                       // truncated
        {"\xe2\x82", false},                   // truncated
        {"a\xc3(", false},                     // bad continuation
        {std::string("a\0b", 3), true},        // NUL is a valid scalar value
    };
    for (const auto& c : cases) {
        auto decoded = decode_utf8(c.bytes);
        EXPECT_EQ(decoded.has_value(), c.valid) << testing::PrintToString(c.bytes);
        if (decoded) {
            // Decoding validates without changing anything, so the result must equal the input
            // byte for byte, an embedded NUL included.
            EXPECT_EQ(*decoded, c.bytes);
        } else {
            EXPECT_EQ(decoded.error(), ProtocolError{Kind::InvalidPayload});
        }
    }
}

}  // namespace
