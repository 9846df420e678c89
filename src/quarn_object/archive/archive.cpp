/*
 * Builds a static archive as one byte image and reads such an image back into named members.
 * Writing works in two passes: the first checks and sorts the members, gathers their symbols and
 * computes each header's final offset, and the second emits bytes that must land on those offsets,
 * because the index at the front refers to them. Reading walks the headers one after another,
 * collects the index offsets on the way, and compares them with the real header positions once the
 * walk is done. Both directions share the same name rule and the same even alignment of member
 * data, and failures come back as diagnostics rather than partial results.
 */
#include "quarn_object/archive/archive.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <numeric>

#include "quarn_object/coff/coff64.hpp"
#include "quarn_object/elf32/reader.hpp"
#include "quarn_object/elf64/object64.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn_native::archive {

namespace {

using quarn_native::diagnostics::DiagnosticCategory;

std::unexpected<Diagnostic> fail(std::string message) {
    return std::unexpected(Diagnostic::make(DiagnosticCategory::InvalidObject, message));
}

// Replaces the first "{}" in the text with the quoted name. The text must contain one: otherwise
// find returns npos and replace throws. A "{}" inside the name itself is left alone, since the
// search runs before the insertion.
std::string quoted(std::string_view text, std::string_view name) {
    std::string out(text);
    const auto at = out.find("{}");
    out.replace(at, 2, quarn_support::quoted_text(name));
    return out;
}

bool is_blank(std::uint8_t b) {
    return b == ' ' || b == '\t' || b == '\n' || b == 0x0B || b == 0x0C || b == '\r';
}

constexpr std::string_view kQuarnPrefix = "__quarn_";

// Big-endian 32-bit read; the caller has checked the range.
std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Each byte is widened to 32 unsigned bits before its shift. Left as a byte it would be
    // promoted to a signed int, and a first byte of 0x80 or more would be shifted into the sign
    // bit. The bytes 00 00 00 52 give 82.
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// One walked header: its offset, the trimmed name, the data range.
struct HeaderView {
    std::uint64_t offset = 0;
    std::string name;
    // read_header only returns a view whose data_begin + size lies within the archive, so callers
    // may take a subspan of it without another check. The size excludes the padding byte.
    std::uint64_t data_begin = 0;
    std::uint64_t size = 0;
};

// Reads the header at p, which must not exceed bytes.size(): the first subtraction is unsigned and
// would wrap to a huge remainder. Both walkers ensure this through their loop condition.
std::expected<HeaderView, Diagnostic> read_header(std::span<const std::uint8_t> bytes, std::uint64_t p) {
    if (bytes.size() - p < kHeaderBytes) return fail("truncated archive member header");
    const auto header = bytes.subspan(static_cast<std::size_t>(p), kHeaderBytes);
    if (header[58] != 0x60 || header[59] != 0x0A) return fail("invalid archive member trailer");
    auto name = ascii_field(header.subspan(0, 16), "member name");
    if (!name) return std::unexpected(name.error());
    auto size = parse_decimal(header.subspan(48, 10));
    if (!size) return std::unexpected(size.error());
    const std::uint64_t begin = p + kHeaderBytes;
    // Comes before the addition below, which could otherwise wrap to a small number and pass the
    // truncation check.
    if (*size > std::numeric_limits<std::uint64_t>::max() - begin) return fail("archive member range overflow");
    if (begin + *size > bytes.size()) return fail("truncated archive member");
    return HeaderView{p, std::move(*name), begin, *size};
}

// Records the offsets of one symbol index after checking its layout.
std::expected<void, Diagnostic> read_symbol_index(std::span<const std::uint8_t> data,
                                                  std::vector<std::uint32_t>& offsets) {
    // The offsets are only gathered here, since the members they refer to usually follow the index
    // and are not known yet. parse_archive checks them after its walk.
    if (data.size() < 4) return fail("truncated archive symbol count");
    // Held in 64 bits so that 4 + 4 * count cannot wrap: even a count of 0xFFFFFFFF gives
    // 17179869184, which then fails the size check instead of passing as a small number.
    const std::uint64_t count = be32(data, 0);
    if (data.size() < 4 + 4 * count) return fail("truncated archive symbol offsets");
    // The names start right after the offset table. With two symbols "a" and "bc" they start at
    // 12, and the position moves to 14 and then 17, one past the last terminator.
    std::size_t at = static_cast<std::size_t>(4 + 4 * count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto rest = data.subspan(at);
        const auto* zero = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
        // Also covers an index with fewer names than its count: the rest is then empty or has no
        // terminator left to find.
        if (zero == nullptr) return fail("unterminated archive symbol name");
        const std::size_t length = static_cast<std::size_t>(zero - rest.data());
        const std::string_view name(reinterpret_cast<const char*>(rest.data()), length);
        if (!quarn_support::is_valid_utf8(name)) return fail("archive symbol name is not UTF-8");
        if (name.empty()) return fail("archive symbol name cannot be empty");
        offsets.push_back(be32(data, static_cast<std::size_t>(4 + 4 * i)));
        at += length + 1;
    }
    // GNU ar and llvm-ar pad the index data with zero bytes inside its size; nothing else may
    // follow the last name.
    for (std::size_t i = at; i < data.size(); ++i) {
        if (data[i] != 0) return fail("archive symbol table has trailing bytes");
    }
    return {};
}

bool starts_with_elf_magic(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

}  // namespace

// All checks run before the first insertion, so a rejected member leaves the output as it was. The
// bytes added are exactly the header, the data and the padding, and write_archive relies on that
// sum for its precomputed offsets.
std::expected<void, Diagnostic> append_member(std::vector<std::uint8_t>& out, std::string_view header_name,
                                              std::span<const std::uint8_t> data) {
    const std::string size_text = std::to_string(data.size());
    const bool ascii = std::ranges::all_of(header_name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // These limits are the widths of the name and size fields. They also keep the unchecked copies
    // below inside their fields. A 15-byte member name plus its "/" just fits in 16.
    if (header_name.size() > 16 || !ascii || size_text.size() > 10) {
        return fail("archive header field is not representable");
    }
    std::array<char, kHeaderBytes> header;
    // Short texts are padded on the right with spaces, so the whole header is blanked before the
    // fields are written over it.
    header.fill(' ');
    const auto put = [&header](std::size_t at, std::string_view text) {
        std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(0, header_name);
    put(16, "0");
    put(28, "0");
    put(34, "0");
    put(40, "100644");
    put(48, size_text);
    header[58] = 0x60;
    header[59] = 0x0A;
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    // The padding is not counted in the size field: 13 data bytes give a header that says 13 and
    // are followed by one more byte, so the next header starts at an even offset.
    if (data.size() % 2 == 1) out.push_back(0x0A);
    return {};
}

// The whole field is checked for ASCII before trimming. A field of blanks gives an empty string,
// not an error, and blanks between other characters stay, so callers must reject those themselves.
std::expected<std::string, Diagnostic> ascii_field(std::span<const std::uint8_t> field,
                                                   std::string_view field_name) {
    for (const std::uint8_t b : field) {
        if (b >= 0x80) return fail("archive " + std::string(field_name) + " is not ASCII");
    }
    std::size_t begin = 0;
    std::size_t end = field.size();
    while (begin < end && is_blank(field[begin])) ++begin;
    while (end > begin && is_blank(field[end - 1])) --end;
    return std::string(reinterpret_cast<const char*>(field.data()) + begin, end - begin);
}

std::expected<std::uint64_t, Diagnostic> parse_decimal(std::span<const std::uint8_t> field) {
    auto text = ascii_field(field, "member size");
    if (!text) return std::unexpected(text.error());
    std::string_view digits = *text;
    // from_chars does not accept a leading plus sign, so it is removed first. A lone "+" leaves no
    // digits and is rejected below.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits. Together with the
    // digit check this means from_chars cannot fail, which is why its result is not examined.
    // Leading zeros are accepted.
    const bool canonical = !digits.empty() && digits.size() <= 19 &&
                           std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    if (!canonical) return fail("archive member size is not canonical decimal");
    std::uint64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// Excluding "/" keeps the header form unambiguous: a stored name ends in its only slash, and since
// it cannot be empty it can never look like the bare "/" of the symbol index.
std::expected<void, Diagnostic> validate_name(std::string_view name) {
    const bool valid = !name.empty() && name.size() <= 15 && std::ranges::all_of(name, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && b != 0x00 && b != 0x09 && b != 0x0A && b != 0x0C && b != 0x0D && b != ' ' &&
               b != '/' && b != '\\';
    });
    if (!valid) return fail(quoted("invalid archive member name '{}'", name));
    return {};
}

// Starts right behind the magic without checking it, so the caller must have done so. Members come
// out in file order, which makes their offsets ascending, and the binary search in parse_archive
// needs that.
std::expected<std::vector<MemberOffset>, Diagnostic> scan_member_offsets(std::span<const std::uint8_t> bytes) {
    std::vector<MemberOffset> members;
    std::uint64_t p = kMagic.size();
    while (p < bytes.size()) {
        auto header = read_header(bytes, p);
        if (!header) return fail("truncated archive during index validation");
        if (header->name != "/") members.push_back(MemberOffset{p, header->name});
        const std::uint64_t end = header->data_begin + header->size;
        // Leaves room for the padding byte, so the addition below cannot wrap and send the walk
        // backwards.
        if (end > std::numeric_limits<std::uint64_t>::max() - 1) return fail("archive scan overflow");
        p = end + header->size % 2;
    }
    return members;
}

std::expected<MemberSymbols, Diagnostic> defined_global_symbols(std::span<const std::uint8_t> member) {
    MemberSymbols result;
    // Names dropped here are absent from the index and also from the duplicate check in
    // write_archive, so several members may define the same prefixed symbol.
    const auto keep = [&result](std::string_view name) {
        if (!name.starts_with(kQuarnPrefix)) result.names.emplace_back(name);
    };
    if (starts_with_elf_magic(member)) {
        // The magic check only covers the first four bytes, so the length is tested again before
        // the class byte at position 4 is read.
        if (member.size() < 5 || (member[4] != 1 && member[4] != 2)) {
            return fail("archive member has unsupported ELF class");
        }
        if (member[4] == 1) {
            auto image = quarn_native::object::parse_relocatable(member);
            // This reader already returns a Diagnostic, which is passed through. The errors of the
            // other two readers are wrapped by fail.
            if (!image) return std::unexpected(image.error());
            result.tag = "elf32-i386";
            for (const auto& symbol : image->symbols) {
                if (symbol.binding == quarn_native::object::SymbolBinding::Global &&
                    std::holds_alternative<quarn_native::object::Defined>(symbol.definition)) {
                    keep(symbol.name);
                }
            }
            return result;
        }
        auto image = quarn_native::object64::parse_relocatable(member);
        if (!image) return fail(image.error());
        // The triple is part of the tag, so two members of the same object format but with
        // different triples count as mixed targets.
        result.tag = "elf64-x86-64:" + std::string(image->target.triple);
        for (const auto& symbol : image->symbols) {
            if (symbol.binding == quarn_native::object64::SymbolBinding::Global && symbol.definition) {
                keep(symbol.name);
            }
        }
        return result;
    }
    // Whatever lacks the ELF magic is tried as COFF, so unrecognised data is reported with the
    // message of that reader.
    auto image = quarn_native::coff64::parse_object(member);
    if (!image) return fail(image.error());
    result.tag = "coff-amd64:" + std::string(image->target.triple);
    for (const auto& symbol : image->symbols) {
        if (symbol.binding == quarn_native::object64::SymbolBinding::Global && symbol.definition) {
            keep(symbol.name);
        }
    }
    return result;
}

std::expected<std::vector<std::uint8_t>, Diagnostic> write_archive(std::span<const ArchiveMember> members) {
    if (members.empty()) return fail("static archive cannot be empty");
    if (members.size() > kMaxMembers) return fail("static archive member count exceeds bound");

    // Indices are sorted instead of the members, which avoids copying their contents. From here on
    // a member is identified by its rank in this order, not by its place in the caller's list.
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, [&members](std::size_t a, std::size_t b) {
        return members[a].name < members[b].name;
    });
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (members[order[i - 1]].name == members[order[i]].name) {
            return fail(quoted("duplicate archive member '{}'", members[order[i]].name));
        }
    }

    std::string archive_tag;
    std::vector<std::pair<std::string, std::size_t>> symbols;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const ArchiveMember& member = members[order[i]];
        if (auto valid = validate_name(member.name); !valid) return std::unexpected(valid.error());
        auto found = defined_global_symbols(member.bytes);
        if (!found) return std::unexpected(found.error());
        if (i == 0) {
            archive_tag = found->tag;
        } else if (found->tag != archive_tag) {
            return fail("archive members have mixed object targets");
        }
        // Stores the rank i, which is also the subscript into member_offsets, because that vector
        // is filled in the same order.
        for (auto& name : found->names) symbols.emplace_back(std::move(name), i);
    }
    // Puts equal names next to each other, so comparing neighbours finds every duplicate, whether
    // the two definitions come from different members or from the same one.
    std::ranges::sort(symbols);
    for (std::size_t i = 1; i < symbols.size(); ++i) {
        if (symbols[i - 1].first == symbols[i].first) {
            return fail(quoted("duplicate global archive symbol '{}'", symbols[i].first));
        }
    }

    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t index_size = 4;
    for (const auto& symbol : symbols) {
        // One index entry takes a 4-byte offset, the name and its terminating zero.
        const std::uint64_t entry = 4 + std::uint64_t{symbol.first.size()} + 1;
        if (entry < symbol.first.size() || index_size > kMax - entry) return fail("archive symbol table overflow");
        index_size += entry;
    }
    const std::uint64_t head = kMagic.size() + kHeaderBytes;
    if (index_size > kMax - head - 1) return fail("archive size overflow");
    // Position of the first member header. With the single symbol "main" the index takes 4 + 9 =
    // 13 bytes, padded to 14, so the first member starts at 8 + 60 + 14 = 82.
    std::uint64_t offset = head + index_size + index_size % 2;

    std::vector<std::uint32_t> member_offsets;
    member_offsets.reserve(order.size());
    for (const std::size_t position : order) {
        // Must precede the cast, since an index entry holds only 32 bits and a larger offset would
        // lose its upper part. The total size is not checked until after the loop.
        if (offset > std::numeric_limits<std::uint32_t>::max()) return fail("archive offset exceeds u32");
        member_offsets.push_back(static_cast<std::uint32_t>(offset));
        const std::uint64_t n = members[position].bytes.size();
        offset += kHeaderBytes + n + n % 2;  // below 2^32 + 2^33: no overflow for in-memory data
    }
    if (offset > kMaxArchiveBytes) return fail("archive exceeds 64 MiB bound");

    std::vector<std::uint8_t> index;
    index.reserve(static_cast<std::size_t>(index_size));
    put_be32(index, static_cast<std::uint32_t>(symbols.size()));
    // The offsets and the names are written in two separate loops over the same sorted list, as
    // the reader pairs the n-th offset with the n-th name. Symbols of one member repeat its
    // offset.
    for (const auto& symbol : symbols) put_be32(index, member_offsets[symbol.second]);
    for (const auto& symbol : symbols) {
        index.insert(index.end(), symbol.first.begin(), symbol.first.end());
        index.push_back(0);
    }

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(offset));
    out.insert(out.end(), kMagic.begin(), kMagic.end());
    if (auto appended = append_member(out, "/", index); !appended) return std::unexpected(appended.error());
    for (const std::size_t position : order) {
        const ArchiveMember& member = members[position];
        auto appended = append_member(out, member.name + "/", member.bytes);
        if (!appended) return std::unexpected(appended.error());
    }
    return out;
}

std::expected<std::vector<ArchiveMember>, Diagnostic> parse_archive(std::span<const std::uint8_t> bytes) {
    // The length test comes first, so the comparison never reads past the end of a shorter input.
    const bool magic = bytes.size() >= kMagic.size() &&
                       std::equal(kMagic.begin(), kMagic.end(), bytes.begin(),
                                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    if (bytes.size() > kMaxArchiveBytes || !magic) return fail("invalid or oversized static archive");
    if (bytes.size() == kMagic.size()) return fail("static archive contains no object members");

    std::vector<ArchiveMember> members;
    std::vector<std::uint32_t> index_offsets;
    std::uint64_t p = kMagic.size();
    while (p < bytes.size()) {
        auto header = read_header(bytes, p);
        if (!header) return std::unexpected(header.error());
        const auto data = bytes.subspan(static_cast<std::size_t>(header->data_begin),
                                        static_cast<std::size_t>(header->size));
        if (header->name == "/") {
            // An index is accepted at any position and more than once. All offsets go into one
            // list and are checked together.
            if (auto read = read_symbol_index(data, index_offsets); !read) return std::unexpected(read.error());
        } else {
            if (header->name.empty() || header->name.back() != '/') {
                return fail("archive member name is not canonical");
            }
            std::string name = header->name.substr(0, header->name.size() - 1);
            if (auto valid = validate_name(name); !valid) return std::unexpected(valid.error());
            members.push_back(ArchiveMember{std::move(name), std::vector<std::uint8_t>(data.begin(), data.end())});
        }
        const std::uint64_t end = header->data_begin + header->size;
        // The bounds test stands before the read of the padding byte, so an odd-sized last member
        // without padding is reported rather than read past the end.
        if (header->size % 2 == 1 && (end >= bytes.size() || bytes[static_cast<std::size_t>(end)] != 0x0A)) {
            return fail("archive member padding is not canonical");
        }
        // Tested on each step rather than after the loop, so the copying of members stops as soon
        // as the limit is passed.
        if (members.size() > kMaxMembers) return fail("archive member count exceeds bound");
        p = end + header->size % 2;
    }
    // Reached with no members when the archive holds nothing but symbol indexes.
    if (members.empty()) return fail("static archive contains no object members");

    auto scanned = scan_member_offsets(bytes);
    if (!scanned) return std::unexpected(scanned.error());
    std::vector<std::uint64_t> member_offsets;
    member_offsets.reserve(scanned->size());
    for (const auto& member : *scanned) member_offsets.push_back(member.offset);  // ascending
    // Several symbols of one member share its header offset, so repeats are normal. They are
    // removed to look up each offset once.
    std::ranges::sort(index_offsets);
    const auto unique_end = std::ranges::unique(index_offsets);
    index_offsets.erase(unique_end.begin(), unique_end.end());
    for (const std::uint32_t offset : index_offsets) {
        // An offset must hit the start of a member header exactly. One that points into the data,
        // or at an index header, which the scan leaves out, is refused.
        if (!std::ranges::binary_search(member_offsets, std::uint64_t{offset})) {
            return fail("archive symbol table references a non-member offset");
        }
    }

    std::ranges::stable_sort(members, [](const ArchiveMember& a, const ArchiveMember& b) { return a.name < b.name; });
    for (std::size_t i = 1; i < members.size(); ++i) {
        if (members[i - 1].name == members[i].name) {
            return fail(quoted("duplicate archive member '{}'", members[i].name));
        }
    }
    return members;
}

}  // namespace quarn_native::archive
