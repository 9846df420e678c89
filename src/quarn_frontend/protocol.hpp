// The token stream protocol between the driver and the front-end program: one request frame
// ("QRNSRC1": magic, source length, source bytes) answered by one response stream ("QRNTOK1":
// magic, then token records ending with the Eof record, or a single error record).
//
// All integers on the wire are little-endian and unsigned. Byte buffers are held in std::string
// (bytes, not necessarily text), which is what pipes and files deliver here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_lexer/token.hpp"

namespace quarn_frontend::protocol {

// Magic of the request frame and of the response stream: seven characters and a zero byte.
inline constexpr std::string_view kSourceMagic{"QRNSRC1\0", 8};
inline constexpr std::string_view kTokenMagic{"QRNTOK1\0", 8};

// Largest source one request may carry (64 MiB). Checked by the client before it builds a frame;
// neither the encoder nor the front-end program checks it.
inline constexpr std::uint64_t kMaxSourceBytes = 67108864;

// The client accepts at most kResponseBytesPerSourceByte * n + kResponseSlackBytes bytes of
// response for a source of n bytes.
inline constexpr std::uint64_t kResponseBytesPerSourceByte = 32;
inline constexpr std::uint64_t kResponseSlackBytes = 4096;

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kFrameHeaderSize = 16;
inline constexpr std::size_t kTokenRecordHeadSize = 14;
inline constexpr std::size_t kErrorRecordHeadSize = 13;

inline constexpr std::uint8_t kTokenRecordTag = 1;
inline constexpr std::uint8_t kErrorRecordTag = 2;

// One malformed frame or stream. Variants in their fixed order; UnknownRecord and UnknownToken
// carry the offending byte.
struct ProtocolError {
    enum class Kind : std::uint8_t {
        InvalidHeader,
        TruncatedRecord,
        SourceTooLarge,
        OutputTooLarge,
        LengthOverflow,
        UnknownRecord,
        UnknownToken,
        InvalidPayload,
        MissingEof,
        TrailingData,
    };

    Kind kind = Kind::InvalidHeader;
    std::uint8_t byte = 0;  // meaningful for UnknownRecord and UnknownToken only

    static ProtocolError unknown_record(std::uint8_t tag) { return {Kind::UnknownRecord, tag}; }
    static ProtocolError unknown_token(std::uint8_t code) { return {Kind::UnknownToken, code}; }

    friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

// The fixed display text ("truncated QRNTOK1 record", "unknown QRNTOK1 token 72", ...).
std::string display(const ProtocolError& error);

// Wire kind code (1 to 71) of a token kind.
std::uint8_t wire_code(quarn_lexer::TokenTag tag);

// Token kind of a wire code; nothing for 0 and 72 to 255.
std::optional<quarn_lexer::TokenTag> tag_from_wire_code(std::uint8_t code);

// Largest response accepted for a source of `source_length` bytes: 32 per byte plus 4096, or
// LengthOverflow when that does not fit in 64 bits.
std::expected<std::uint64_t, ProtocolError> response_limit(std::uint64_t source_length);

// The request frame for `source`: exactly 16 + n bytes.
std::string encode_source(std::string_view source);

// What a well-formed response says: the tokens, or the program's lexical verdict.
using Response = std::variant<std::vector<quarn_lexer::Token>, quarn_lexer::LexError>;

// Decodes the whole standard output of the front-end program.
std::expected<Response, ProtocolError> decode_response(std::string_view response);

// Decodes a response made of token records (header included); used by decode_response for
// every response that does not begin with an error record.
std::expected<std::vector<quarn_lexer::Token>, ProtocolError> decode_tokens(std::string_view response);

// Token records that passed every check of decode_tokens, kept in their wire form: a lean form
// of the token vector (the 14-byte record head and the payload per token, in blocks that never
// move), which the `tokens` command prints from directly and which becomes the token vector of
// the right size at once.
class TokenRecords {
public:
    // One checked record; the payload points into the kept bytes.
    struct Record {
        quarn_lexer::TokenTag tag;
        std::uint32_t line;
        std::uint32_t column;
        std::string_view payload;
    };

    std::size_t size() const { return count_; }

    // Calls `visit` with each record in order.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (const Block& block : blocks_) {
            std::string_view rest = block.bytes();
            while (!rest.empty()) {
                const Record record = read(rest);
                rest.remove_prefix(kTokenRecordHeadSize + record.payload.size());
                visit(record);
            }
        }
    }

    // The kind a record stands for.
    static quarn_lexer::TokenKind kind_of(const Record& record);

    // The token vector, reserved to its size once; each block of records is released as soon as
    // its tokens are made.
    std::vector<quarn_lexer::Token> into_tokens() &&;

    // Keeps one checked record (head and payload).
    void append(std::string_view record);

private:
    // Memory of its own for a block of records, given back to the system as soon as the block
    // goes (so that the records' memory is free again while the token vector is being filled).
    // A `huge` block is aligned to the large page size and asks for large pages, so that filling
    // it costs a few page faults instead of one per 4 KiB.
    class Block {
    public:
        Block() = default;
        Block(std::size_t capacity, bool huge);
        Block(Block&& other) noexcept;
        Block& operator=(Block&& other) noexcept;
        ~Block();
        std::string_view bytes() const { return {data_, size_}; }
        std::size_t room() const { return capacity_ - size_; }
        void append(std::string_view record);

    private:
        void release() noexcept;

        char* data_ = nullptr;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
    };

    static Record read(std::string_view record);

    std::vector<Block> blocks_;
    std::size_t count_ = 0;
};

// Decodes a response as it arrives, a piece at a time, with exactly the outcome that
// decode_response gives for the whole: the same checks, in the same order, so the same
// ProtocolError for a defect wherever the pieces happen to split the stream. Token records are
// checked as soon as they are complete and kept in their wire form; only the incomplete tail of a
// record is carried over (and, for a response that begins with an error record, that record).
// Decoding stops at the first defect; later pieces are ignored.
class ResponseDecoder {
public:
    ResponseDecoder() = default;

    void feed(std::string_view bytes);
    // The outcome once the last piece has been fed.
    std::expected<Response, ProtocolError> finish();
    // The same outcome with the tokens left in their checked wire form.
    std::expected<std::variant<TokenRecords, quarn_lexer::LexError>, ProtocolError> finish_records();

private:
    enum class Mode : std::uint8_t { Header, Tokens, ErrorRecord, Failed };

    // Checks and keeps the record at the start of `record` if it is complete; gives its size,
    // 0 when more bytes are needed, or sets the failure.
    std::size_t step(std::string_view record);
    void fail(ProtocolError error);

    Mode mode_ = Mode::Header;
    std::string pending_;
    TokenRecords records_;
    bool body_seen_ = false;
    bool after_eof_ = false;
    ProtocolError error_{};
};

// The bytes as text when they are strict UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF); InvalidPayload otherwise.
std::expected<std::string, ProtocolError> decode_utf8(std::string_view bytes);

// The response header followed by one token record per token, as the front-end program writes
// them. Writes the low 32 bits of line, column and payload length; the sequence is written as
// given (no Eof is required or added).
std::string encode_stage0_tokens(std::span<const quarn_lexer::Token> tokens);

// The response the front-end program writes for a lexical failure: header and one error record.
std::string encode_error_response(const quarn_lexer::LexError& error);

// The response for the outcome of lexing a whole text: tokens or the error.
std::string encode_response(const std::expected<std::vector<quarn_lexer::Token>, quarn_lexer::LexError>& result);

}  // namespace quarn_frontend::protocol
