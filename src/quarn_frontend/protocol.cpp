/*
 * Turns source text into request frames and token or error responses into bytes, and checks and
 * decodes those responses. A whole response goes through decode_response, which hands token
 * records to decode_tokens. A response arriving in pieces goes through feed, which passes records
 * to step; step keeps them as raw bytes in TokenRecords until into_tokens builds the vector. The
 * two routes repeat the same checks in the same order, so a change to one must be made in the
 * other. Later reads of kept records do no checking of their own and rely on step having done it.
 */
#include "quarn_frontend/protocol.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "support/utf8.hpp"

namespace quarn_frontend::protocol {

using quarn_lexer::LexError;
using quarn_lexer::Token;
using quarn_lexer::TokenKind;
using quarn_lexer::TokenTag;

namespace {

// Upper bound for tag_from_wire_code; a larger code must be refused there, because the arithmetic
// below it would cast it to an ordinal with no meaning.
constexpr std::uint8_t kLastWireCode = 71;

// Little-endian unsigned integers of the wire: reading N bytes at an offset the caller has
// checked, and appending N bytes.
template <typename T>
T read_le(std::string_view bytes, std::size_t offset) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The step through unsigned char stops a byte such as 0xFF from being sign-extended over
        // the higher bytes. Widening to T before the shift keeps shifts of up to 56 bits valid for
        // 64-bit values.
        value |= static_cast<T>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

template <typename T>
void put_le(std::string& out, T value) {
    // Lowest byte first: the 32-bit value 0x01020304 is appended as 04 03 02 01. The width on the
    // wire is the width of T, so callers cast to the exact type they mean.
    for (std::size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The magic is compared over its full eight bytes, including the closing zero byte, which a C
// string comparison would miss.
bool has_header(std::string_view response) {
    return response.size() >= kHeaderSize && response.substr(0, kHeaderSize) == kTokenMagic;
}

// For kinds that carry no byte. Leaving it 0 keeps such errors equal under the defaulted
// comparison.
ProtocolError error(ProtocolError::Kind kind) { return ProtocolError{kind, 0}; }

// The payload bytes of one token as they go on the wire.
std::string payload_bytes(const TokenKind& kind) {
    std::string out;
    switch (kind.tag) {
        case TokenTag::Ident:
        case TokenTag::Str: out = kind.text(); break;
        // Signed values travel as their two's complement bits, so -1 becomes eight FF bytes and
        // decode_payload casts them back.
        case TokenTag::Int: put_le(out, static_cast<std::uint64_t>(kind.int_value())); break;
        // The bit pattern is sent rather than a decimal text, so the value comes back exactly,
        // negative zero included.
        case TokenTag::Float: put_le(out, std::bit_cast<std::uint64_t>(kind.float_value())); break;
        case TokenTag::Bytes: {
            const auto& bytes = kind.byte_values();
            out.assign(bytes.begin(), bytes.end());
            break;
        }
        // The remaining kinds are fully described by their code, and decode_payload refuses a
        // payload for them.
        default: break;
    }
    return out;
}

// Checks and takes the payload of a record whose kind is known.
std::expected<TokenKind, ProtocolError> decode_payload(TokenTag tag, std::string_view payload) {
    // The rules here must match payload_is_valid case by case; otherwise a response would be
    // accepted by one decoding route and refused by the other.
    switch (tag) {
        case TokenTag::Ident:
        case TokenTag::Str: {
            auto text = decode_utf8(payload);
            if (!text) return std::unexpected(text.error());
            return tag == TokenTag::Ident ? TokenKind::ident(std::move(*text)) : TokenKind::str(std::move(*text));
        }
        case TokenTag::Int:
            // The size must be exactly 8: a shorter payload would make read_le run past its end,
            // and a longer one would hide extra bytes.
            if (payload.size() != 8) return std::unexpected(error(ProtocolError::Kind::InvalidPayload));
            return TokenKind::integer(static_cast<std::int64_t>(read_le<std::uint64_t>(payload, 0)));
        case TokenTag::Float:
            if (payload.size() != 8) return std::unexpected(error(ProtocolError::Kind::InvalidPayload));
            return TokenKind::floating(std::bit_cast<double>(read_le<std::uint64_t>(payload, 0)));
        case TokenTag::Bytes:
            return TokenKind::bytes(std::vector<std::uint8_t>(payload.begin(), payload.end()));
        default:
            if (!payload.empty()) return std::unexpected(error(ProtocolError::Kind::InvalidPayload));
            return TokenKind(tag);
    }
}

// The payload checks of decode_payload without making the kind.
bool payload_is_valid(TokenTag tag, std::string_view payload) {
    // step relies on this before it keeps a record, and kind_of later reads eight bytes for Int
    // and Float without looking at the size again.
    switch (tag) {
        case TokenTag::Ident:
        case TokenTag::Str: return quarn_support::is_valid_utf8(payload);
        case TokenTag::Int:
        case TokenTag::Float: return payload.size() == 8;
        case TokenTag::Bytes: return true;
        default: return payload.empty();
    }
}

// Records are kept in blocks (a larger record gets a block of its own), so that keeping them
// never moves what was kept before. The first block is small and of ordinary pages (most
// responses fit in it); the later ones are each one large page.
constexpr std::size_t kRecordBlockBytes = std::size_t{1} << 20;
// Serves as the alignment unit, the rounding unit and the least capacity of the blocks after the
// first. It must be a power of two multiple of the system page size for the unmapping in Block to
// work.
constexpr std::size_t kHugeBlockBytes = std::size_t{2} << 20;

// Asks for large pages for the whole large pages inside a large buffer that has not been touched
// yet, so that filling it costs a few page faults instead of one per 4 KiB. Only a request: the
// memory works the same without.
void advise_large_pages(void* data, std::size_t size) {
    // A range of at least 4 MiB holds one whole 2 MiB page wherever it starts; smaller buffers are
    // not worth the call.
    if (size < 2 * kHugeBlockBytes) return;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // The start is rounded up and the end down, so that memory of neighbouring allocations is not
    // touched. A 10 MiB buffer starting at 5 MiB gives first = 6 MiB and last = 14 MiB, so 8 MiB
    // are advised.
    const std::uintptr_t first = (start + kHugeBlockBytes - 1) / kHugeBlockBytes * kHugeBlockBytes;
    const std::uintptr_t last = (start + size) / kHugeBlockBytes * kHugeBlockBytes;
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

// The byte is added through std::to_string, so code 72 shows as the digits 72 and not as a
// character.
std::string display(const ProtocolError& e) {
    switch (e.kind) {
        case ProtocolError::Kind::InvalidHeader: return "invalid QRNTOK1 header";
        case ProtocolError::Kind::TruncatedRecord: return "truncated QRNTOK1 record";
        case ProtocolError::Kind::SourceTooLarge: return "QRNSRC1 source exceeds the protocol limit";
        case ProtocolError::Kind::OutputTooLarge: return "QRNTOK1 output exceeds its checked bound";
        case ProtocolError::Kind::LengthOverflow: return "protocol length arithmetic overflow";
        case ProtocolError::Kind::UnknownRecord: return "unknown QRNTOK1 record " + std::to_string(e.byte);
        case ProtocolError::Kind::UnknownToken: return "unknown QRNTOK1 token " + std::to_string(e.byte);
        case ProtocolError::Kind::InvalidPayload: return "invalid QRNTOK1 payload";
        case ProtocolError::Kind::MissingEof: return "QRNTOK1 token stream is missing EOF";
        case ProtocolError::Kind::TrailingData: return "QRNTOK1 response has trailing data";
    }
    return "protocol length arithmetic overflow";  // unreachable: every kind is listed above
}

// The two braces have codes at the end of the range, out of step with their place in the enum.
// Kinds up to RBracket are shifted up by one so that 0 stays unused, and those after the braces
// are shifted down by one to close the gap. Reordering TokenTag would change the wire format.
std::uint8_t wire_code(TokenTag tag) {
    const auto ordinal = static_cast<std::uint8_t>(tag);
    if (tag == TokenTag::LBrace) return 70;
    if (tag == TokenTag::RBrace) return 71;
    if (ordinal <= static_cast<std::uint8_t>(TokenTag::RBracket)) return ordinal + 1;
    return ordinal - 1;  // Dot .. Eof
}

// The inverse of wire_code. Codes 1 to 62 give ordinals 0 to 61 and codes 63 to 69 give 64 to 70;
// ordinals 62 and 63 are skipped because the braces are handled by name.
std::optional<TokenTag> tag_from_wire_code(std::uint8_t code) {
    if (code == 0 || code > kLastWireCode) return std::nullopt;
    if (code == 70) return TokenTag::LBrace;
    if (code == 71) return TokenTag::RBrace;
    if (code <= 62) return static_cast<TokenTag>(code - 1);
    return static_cast<TokenTag>(code + 1);  // 63 .. 69: Dot .. Eof
}

// Both steps are checked, since a wrapped result would be a small limit that looks valid. A source
// of 1000 bytes gives 32000 + 4096 = 36096.
std::expected<std::uint64_t, ProtocolError> response_limit(std::uint64_t source_length) {
    std::uint64_t scaled = 0;
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(source_length, kResponseBytesPerSourceByte, &scaled) ||
        __builtin_add_overflow(scaled, kResponseSlackBytes, &total)) {
        return std::unexpected(error(ProtocolError::Kind::LengthOverflow));
    }
    return total;
}

std::string encode_source(std::string_view source) {
    std::string frame;
    // The full size is reserved first so that the appends do not move the buffer, and the large
    // page request comes before the first byte is written, while the pages are still untouched.
    frame.reserve(kFrameHeaderSize + source.size());
    advise_large_pages(frame.data(), frame.capacity());
    frame.append(kSourceMagic);
    put_le(frame, static_cast<std::uint64_t>(source.size()));
    frame.append(source);
    return frame;
}

// Validates first and copies afterwards, so refused bytes cost no allocation.
std::expected<std::string, ProtocolError> decode_utf8(std::string_view bytes) {
    if (!quarn_support::is_valid_utf8(bytes)) return std::unexpected(error(ProtocolError::Kind::InvalidPayload));
    return std::string(bytes);
}

// The order of the checks decides which error a stream with several defects reports, and step
// follows the same order.
std::expected<std::vector<Token>, ProtocolError> decode_tokens(std::string_view response) {
    if (!has_header(response)) return std::unexpected(error(ProtocolError::Kind::InvalidHeader));
    const std::string_view body = response.substr(kHeaderSize);
    const std::size_t n = body.size();
    // A bare header is well formed but has no Eof record, so it counts as a missing end and not as
    // a truncated record.
    if (n == 0) return std::unexpected(error(ProtocolError::Kind::MissingEof));

    std::vector<Token> tokens;
    bool after_eof = false;
    std::size_t o = 0;
    while (o < n) {
        // Tested at the top of the loop, so it fires only when bytes remain after the Eof record.
        if (after_eof) return std::unexpected(error(ProtocolError::Kind::TrailingData));
        const auto tag = static_cast<std::uint8_t>(body[o]);
        // Looked at before the length, so a single stray byte is reported as an unknown record
        // rather than a truncated one. An error record in the middle of tokens also ends here,
        // with byte 2.
        if (tag != kTokenRecordTag) return std::unexpected(ProtocolError::unknown_record(tag));
        // o < n here, so n - o cannot wrap; comparing against the remaining length avoids any
        // overflow in o + 14 + p.
        const std::size_t remaining = n - o;
        if (remaining < kTokenRecordHeadSize) return std::unexpected(error(ProtocolError::Kind::TruncatedRecord));
        const std::uint32_t p = read_le<std::uint32_t>(body, o + 10);
        // The check above guarantees that the subtraction cannot wrap. With 20 bytes remaining, a
        // payload of 6 fits exactly and one of 7 is truncated.
        if (p > remaining - kTokenRecordHeadSize) {
            return std::unexpected(error(ProtocolError::Kind::TruncatedRecord));
        }
        const auto code = static_cast<std::uint8_t>(body[o + 1]);
        const auto kind_tag = tag_from_wire_code(code);
        // Comes after the truncation checks: a cut record with a bad code is reported as
        // truncated.
        if (!kind_tag) return std::unexpected(ProtocolError::unknown_token(code));
        const std::uint32_t line = read_le<std::uint32_t>(body, o + 2);
        const std::uint32_t column = read_le<std::uint32_t>(body, o + 6);
        auto kind = decode_payload(*kind_tag, body.substr(o + kTokenRecordHeadSize, p));
        if (!kind) return std::unexpected(kind.error());
        tokens.push_back(Token{std::move(*kind), line, column});
        o += kTokenRecordHeadSize + p;
        // Reflects just the latest record, which is enough because the loop refuses whatever
        // follows an Eof.
        after_eof = *kind_tag == TokenTag::Eof;
    }
    if (!after_eof) return std::unexpected(error(ProtocolError::Kind::MissingEof));
    return tokens;
}

std::expected<Response, ProtocolError> decode_response(std::string_view response) {
    if (!has_header(response)) return std::unexpected(error(ProtocolError::Kind::InvalidHeader));
    const std::size_t length = response.size();
    // The length test must come first, since a response that is only a header has no byte at this
    // index. Such a response goes to decode_tokens, which reports the missing Eof.
    if (length == kHeaderSize || static_cast<std::uint8_t>(response[kHeaderSize]) != kErrorRecordTag) {
        auto tokens = decode_tokens(response);
        if (!tokens) return std::unexpected(tokens.error());
        return Response{std::move(*tokens)};
    }
    const std::size_t head_end = kHeaderSize + kErrorRecordHeadSize;  // 21
    if (length < head_end) return std::unexpected(error(ProtocolError::Kind::TruncatedRecord));
    // Offsets here count from the start of the response: the record begins at 8, its tag takes one
    // byte, then line at 9, column at 13, message length at 17 and the message at 21.
    const std::uint32_t m = read_le<std::uint32_t>(response, 17);
    // Subtracting from the known length avoids overflow in head_end + m. A response of 30 bytes
    // leaves 9 for the message, so m = 10 is truncated and m = 8 later counts as trailing data.
    if (length - head_end < m) return std::unexpected(error(ProtocolError::Kind::TruncatedRecord));
    const std::uint32_t line = read_le<std::uint32_t>(response, 9);
    const std::uint32_t column = read_le<std::uint32_t>(response, 13);
    auto message = decode_utf8(response.substr(head_end, m));
    if (!message) return std::unexpected(message.error());
    // Checked after the text, so an invalid message is reported ahead of surplus bytes behind it.
    if (length - head_end > m) return std::unexpected(error(ProtocolError::Kind::TrailingData));
    return Response{LexError{std::move(*message), line, column}};
}

// Expects a record that step has accepted: the code is dereferenced and the length used unchecked.
// The view may run on into following records; the payload is cut to its own length, and callers
// advance by head plus payload.
TokenRecords::Record TokenRecords::read(std::string_view record) {
    return Record{*tag_from_wire_code(static_cast<std::uint8_t>(record[1])), read_le<std::uint32_t>(record, 2),
                  read_le<std::uint32_t>(record, 6),
                  record.substr(kTokenRecordHeadSize, read_le<std::uint32_t>(record, 10))};
}

// Builds the same kinds as decode_payload but cannot fail. Text and bytes are copied, so the
// result stays valid after the record's block has been unmapped.
quarn_lexer::TokenKind TokenRecords::kind_of(const Record& record) {
    switch (record.tag) {
        case TokenTag::Ident: return TokenKind::ident(std::string(record.payload));
        case TokenTag::Str: return TokenKind::str(std::string(record.payload));
        case TokenTag::Int:
            return TokenKind::integer(static_cast<std::int64_t>(read_le<std::uint64_t>(record.payload, 0)));
        case TokenTag::Float: return TokenKind::floating(std::bit_cast<double>(read_le<std::uint64_t>(record.payload, 0)));
        case TokenTag::Bytes:
            return TokenKind::bytes(std::vector<std::uint8_t>(record.payload.begin(), record.payload.end()));
        default: return TokenKind(record.tag);
    }
}

// On failure it throws before a member is set, so there is nothing to release.
TokenRecords::Block::Block(std::size_t capacity, bool huge) {
    if (!huge) {
        void* memory = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(memory);
        capacity_ = capacity;
        return;
    }
    // Map one large page more than needed, then unmap the parts before and after the aligned
    // range, so that the block is exactly the aligned range.
    if (capacity > SIZE_MAX - 2 * kHugeBlockBytes) throw std::bad_alloc();
    // Rounded up to whole large pages. The guard above leaves room for this rounding and for the
    // extra page added next.
    capacity = (capacity + kHugeBlockBytes - 1) / kHugeBlockBytes * kHugeBlockBytes;
    // One extra large page ensures an aligned range of the full capacity lies inside the mapping.
    // For 3 MiB requested, capacity becomes 4 MiB and 6 MiB are mapped; if that starts at 5 MiB,
    // the block is 6 to 10 MiB, and 1 MiB is unmapped at each side.
    const std::size_t mapped = capacity + kHugeBlockBytes;
    void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t aligned = (start + kHugeBlockBytes - 1) / kHugeBlockBytes * kHugeBlockBytes;
    // Skipped when the mapping is already aligned, because unmapping a length of zero is an error;
    // the whole extra page is then cut from the end.
    if (aligned > start) ::munmap(memory, aligned - start);
    const std::uintptr_t end = aligned + capacity;
    if (start + mapped > end) ::munmap(reinterpret_cast<void*>(end), start + mapped - end);
    // The rounded capacity is stored, not the requested one, because release must unmap exactly
    // this range.
    data_ = reinterpret_cast<char*>(aligned);
    capacity_ = capacity;
    // Only a request: without large pages the block works the same with ordinary ones.
    (void)::madvise(data_, capacity_, MADV_HUGEPAGE);
}

// Ownership passes by pointer and the source is left empty, so its destructor unmaps nothing. The
// records stay at the same address when blocks_ grows, which keeps payload views valid.
TokenRecords::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TokenRecords::Block& TokenRecords::Block::operator=(Block&& other) noexcept {
    // Without this test, assigning a block to itself would unmap the memory it is about to keep.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

TokenRecords::Block::~Block() { release(); }

// Leaves the block empty, so calling it again does nothing.
void TokenRecords::Block::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

// Does not check the room; TokenRecords::append has made sure of it.
void TokenRecords::Block::append(std::string_view record) {
    std::memcpy(data_ + size_, record.data(), record.size());
    size_ += record.size();
}

void TokenRecords::append(std::string_view record) {
    // A record is never split across blocks, which lets read and for_each treat each block as a
    // run of whole records. The unused end of the previous block is simply left.
    if (blocks_.empty() || blocks_.back().room() < record.size()) {
        const bool first = blocks_.empty();
        // Capacity grows to fit an oversized record: a 3 MiB record gets a 3 MiB block if it is
        // the first, and 4 MiB after rounding otherwise.
        blocks_.emplace_back(std::max(first ? kRecordBlockBytes : kHugeBlockBytes, record.size()), !first);
    }
    blocks_.back().append(record);
    ++count_;
}

std::vector<Token> TokenRecords::into_tokens() && {
    std::vector<Token> tokens;
    tokens.reserve(count_);
    // Must come after the reserve and before the first push_back, while the buffer is in place but
    // unwritten.
    advise_large_pages(tokens.data(), tokens.capacity() * sizeof(Token));
    for (Block& block : blocks_) {
        std::string_view rest = block.bytes();
        while (!rest.empty()) {
            const Record record = read(rest);
            rest.remove_prefix(kTokenRecordHeadSize + record.payload.size());
            tokens.push_back(Token{kind_of(record), record.line, record.column});
        }
        // Assigning an empty block unmaps the old one now, not at the end, which limits how much
        // of both forms is in memory at once. The tokens made from it own their data.
        block = Block();
    }
    blocks_.clear();
    count_ = 0;
    return tokens;
}

// The stored error is what finish_records returns, and the buffers are dropped because nothing
// more will be decoded. The view given to step may point into pending_, so step must return
// without reading it after calling this.
void ResponseDecoder::fail(ProtocolError e) {
    mode_ = Mode::Failed;
    error_ = e;
    pending_ = std::string();
    records_ = TokenRecords();
}

// Expects at least one byte. A result of 0 means either that more bytes are needed or that
// decoding failed, so callers must look at mode_ before treating it as a wait.
std::size_t ResponseDecoder::step(std::string_view record) {
    // The checks of decode_tokens, in its order, for a record that may not have fully arrived:
    // only a check that needs bytes still missing waits for them.
    if (after_eof_) {
        fail(error(ProtocolError::Kind::TrailingData));
        return 0;
    }
    const auto tag = static_cast<std::uint8_t>(record[0]);
    if (tag != kTokenRecordTag) {
        fail(ProtocolError::unknown_record(tag));
        return 0;
    }
    // A short head is not an error here, since the rest may come with the next piece;
    // finish_records reports it as truncated if it never does.
    if (record.size() < kTokenRecordHeadSize) return 0;
    const std::uint32_t p = read_le<std::uint32_t>(record, 10);
    if (p > record.size() - kTokenRecordHeadSize) return 0;
    // The code has been readable since the second byte, but it is judged only once the record is
    // complete, because decode_tokens puts truncation ahead of an unknown code.
    const auto code = static_cast<std::uint8_t>(record[1]);
    const auto kind_tag = tag_from_wire_code(code);
    if (!kind_tag) {
        fail(ProtocolError::unknown_token(code));
        return 0;
    }
    if (!payload_is_valid(*kind_tag, record.substr(kTokenRecordHeadSize, p))) {
        fail(error(ProtocolError::Kind::InvalidPayload));
        return 0;
    }
    // Only this record's bytes are kept, since the view may also hold the start of later ones.
    records_.append(record.substr(0, kTokenRecordHeadSize + p));
    after_eof_ = *kind_tag == TokenTag::Eof;
    return kTokenRecordHeadSize + p;
}

void ResponseDecoder::feed(std::string_view bytes) {
    if (mode_ == Mode::Failed || bytes.empty()) return;
    if (mode_ == Mode::Header) {
        // Takes at most what the header still lacks, so pending_ holds no more than eight bytes in
        // this mode, even when they arrive one at a time.
        const std::size_t take = std::min(bytes.size(), kHeaderSize - pending_.size());
        pending_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (pending_.size() < kHeaderSize) return;
        if (!has_header(pending_)) {
            fail(error(ProtocolError::Kind::InvalidHeader));
            return;
        }
        // The mode stays Header with a full pending_. The next piece then takes zero bytes here,
        // passes the header check again and goes on to the decision below.
        if (bytes.empty()) return;
        // The first byte after the header decides between an error record and token records.
        if (static_cast<std::uint8_t>(bytes[0]) == kErrorRecordTag) {
            // The header stays in pending_, because finish_records gives the whole response to
            // decode_response.
            mode_ = Mode::ErrorRecord;
        } else {
            mode_ = Mode::Tokens;
            // In token mode pending_ holds only an incomplete record, so the header has to go
            // before step sees it.
            pending_.clear();
        }
    }
    if (mode_ == Mode::ErrorRecord) {
        pending_.append(bytes);
        return;
    }
    body_seen_ = true;
    // Records are decoded straight from the piece; only an incomplete record is carried over,
    // and completed from the front of the next piece before that piece is decoded in place.
    while (!pending_.empty()) {
        // Tried again after each top-up: once when the head is complete, which settles records
        // without a payload, and once more when the payload is.
        const std::size_t size = step(pending_);
        if (mode_ == Mode::Failed) return;
        if (size > 0) {
            pending_.clear();
            break;
        }
        if (bytes.empty()) return;
        // Just the bytes the record still lacks: its head first, then its payload.
        std::size_t wanted = kTokenRecordHeadSize;
        if (pending_.size() >= kTokenRecordHeadSize) {
            wanted += read_le<std::uint32_t>(pending_, 10);
        }
        // The subtraction cannot wrap: pending_ is either shorter than a head, or step returned 0
        // because the payload is still short. With 10 bytes pending, 4 complete the head; if that
        // announces 5 bytes of payload, the next round takes 5.
        const std::size_t take = std::min(bytes.size(), wanted - pending_.size());
        pending_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
    std::size_t used = 0;
    while (used < bytes.size()) {
        const std::size_t size = step(bytes.substr(used));
        if (mode_ == Mode::Failed) return;
        if (size == 0) break;
        used += size;
    }
    // Copies the unfinished tail, as the caller's piece may not outlive this call. From a 40-byte
    // piece with records of 14 and 18 bytes, the last 8 are carried over; if all was used,
    // pending_ becomes empty.
    pending_.assign(bytes.substr(used));
}

std::expected<std::variant<TokenRecords, LexError>, ProtocolError> ResponseDecoder::finish_records() {
    using Outcome = std::variant<TokenRecords, LexError>;
    switch (mode_) {
        case Mode::Failed: return std::unexpected(error_);
        case Mode::ErrorRecord: {
            // A response that begins with an error record decodes to that error or fails.
            auto response = decode_response(pending_);
            if (!response) return std::unexpected(response.error());
            return Outcome{std::move(std::get<LexError>(*response))};
        }
        case Mode::Header:
            // Eight bytes or fewer arrived: a wrong or short header, or the header alone.
            if (pending_.size() < kHeaderSize) return std::unexpected(error(ProtocolError::Kind::InvalidHeader));
            // The header was complete and correct, but no byte followed it, which matches what
            // decode_tokens says about an empty body.
            return std::unexpected(error(ProtocolError::Kind::MissingEof));
        case Mode::Tokens: break;
    }
    if (!pending_.empty()) {
        // A record cut short by the end of the stream: what its first bytes say comes first.
        if (after_eof_) return std::unexpected(error(ProtocolError::Kind::TrailingData));
        const auto tag = static_cast<std::uint8_t>(pending_[0]);
        if (tag != kTokenRecordTag) return std::unexpected(ProtocolError::unknown_record(tag));
        return std::unexpected(error(ProtocolError::Kind::TruncatedRecord));
    }
    if (!body_seen_ || !after_eof_) return std::unexpected(error(ProtocolError::Kind::MissingEof));
    // The records are moved out of the decoder, so the outcome can be taken only once.
    return Outcome{std::move(records_)};
}

// Builds on finish_records, so both ways of finishing report the same errors; only here are the
// records turned into tokens.
std::expected<Response, ProtocolError> ResponseDecoder::finish() {
    auto outcome = finish_records();
    if (!outcome) return std::unexpected(outcome.error());
    if (auto* lexical = std::get_if<LexError>(&*outcome)) return Response{std::move(*lexical)};
    return Response{std::move(std::get<TokenRecords>(*outcome)).into_tokens()};
}

std::string encode_stage0_tokens(std::span<const Token> tokens) {
    std::string out(kTokenMagic);
    for (const Token& token : tokens) {
        const std::string payload = payload_bytes(token.kind);
        out += static_cast<char>(kTokenRecordTag);
        out += static_cast<char>(wire_code(token.kind.tag));
        put_le(out, static_cast<std::uint32_t>(token.line));
        put_le(out, static_cast<std::uint32_t>(token.column));
        put_le(out, static_cast<std::uint32_t>(payload.size()));
        out += payload;
    }
    return out;
}

// The field order must agree with the fixed offsets in decode_response. An empty message still
// gives a valid response of 8 + 13 = 21 bytes.
std::string encode_error_response(const LexError& e) {
    std::string out(kTokenMagic);
    out += static_cast<char>(kErrorRecordTag);
    put_le(out, static_cast<std::uint32_t>(e.line));
    put_le(out, static_cast<std::uint32_t>(e.column));
    put_le(out, static_cast<std::uint32_t>(e.message.size()));
    out += e.message;
    return out;
}

std::string encode_response(const std::expected<std::vector<Token>, LexError>& result) {
    if (!result) return encode_error_response(result.error());
    return encode_stage0_tokens(*result);
}

}  // namespace quarn_frontend::protocol
