/*
 * Checks and layout come first; the output buffer is allocated only once its final size is known.
 * pack_user_bundle sorts a copy of its inputs, validates each name and payload, gives every
 * payload an offset, then writes the header, the entry records and the payload bytes. Integers go
 * through put_u32, digests come from sha256, and the other bytes are copied straight in. Since
 * names are unique and sorted, the same inputs in another order give the same bundle.
 */
#include "quarn_link/image/qrup.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "support/sha256.hpp"
#include "support/text.hpp"

namespace quarn_native::qrup {
namespace {

using diagnostics::DiagnosticCategory;

std::unexpected<Diagnostic> fail(std::string_view message) {
    return std::unexpected(Diagnostic::make(DiagnosticCategory::InvalidObject, message));
}

// Names come from the command line; they reach a terminal escaped and cut as any quoted name.
std::string in_quotes(std::string_view name) { return "'" + quarn_support::quoted_text(name) + "'"; }

// The length limit equals the 16-byte name field, so a name of full length has no zero byte after
// it inside that field. Lower-case letters, spaces and path separators are refused.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    quarn_support::Sha256 hash;
    hash.update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return hash.finish();
}

std::expected<void, Diagnostic> put_u32(std::vector<std::uint8_t>& buffer, std::uint64_t offset, std::uint32_t value) {
    // The first test keeps offset + 4 from wrapping: an offset of 2^64 - 2 would otherwise become
    // 2 and pass the second test.
    if (offset > std::numeric_limits<std::uint64_t>::max() - 4 || offset + 4 > buffer.size()) {
        return fail("QRUP1 write outside bundle");
    }
    // Shifting makes the byte order independent of the host: 0x01020304 is stored as 04 03 02 01.
    for (std::size_t i = 0; i < 4; ++i) buffer[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return {};
}

std::expected<std::vector<std::uint8_t>, Diagnostic> pack_user_bundle(std::span<const BundleInput> inputs) {
    if (inputs.empty() || inputs.size() > kMaxEntries) return fail("QRUP1 requires between 1 and 16 entries");

    // Entries in byte-wise name order (std::string compares as unsigned bytes); a stable sort.
    std::vector<BundleInput> entries(inputs.begin(), inputs.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const BundleInput& a, const BundleInput& b) { return a.name < b.name; });

    // Each entry's checks, in order, before the next entry is looked at.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (!valid_name(entry.name)) return fail("invalid QRUP1 program name " + in_quotes(entry.name));
        if (entry.elf.empty() || entry.elf.size() > kMaxPayloadBytes) {
            return fail("QRUP1 payload " + in_quotes(entry.name) + " must contain 1..4096 bytes");
        }
        // Sorting has put equal names side by side, so comparing with the previous entry finds
        // every duplicate.
        if (i > 0 && entry.name == entries[i - 1].name) return fail("duplicate QRUP1 name " + in_quotes(entry.name));
    }

    // Layout: each payload at the next multiple of 16 after the previous one.
    std::vector<std::uint64_t> offsets;
    std::uint64_t cursor = kHeaderBytes + kEntryBytes * entries.size();
    for (const auto& entry : entries) {
        if (cursor > std::numeric_limits<std::uint64_t>::max() - 15) return fail("QRUP1 alignment overflow");
        // With two entries the cursor starts at 64 + 128 = 192, already a multiple of 16. If the
        // first payload has 100 bytes the cursor moves to 292, and the second payload starts at
        // (292 + 15) & ~15 = 304.
        const std::uint64_t offset = (cursor + 15) & ~std::uint64_t{15};
        if (entry.elf.size() > std::numeric_limits<std::uint64_t>::max() - offset) return fail("QRUP1 payload overflow");
        offsets.push_back(offset);
        cursor = offset + entry.elf.size();
    }
    // Entries that are each valid can still fail here: 16 payloads of 4096 bytes fill 64 KiB
    // before the 1088 bytes of header and records. Passing this test also makes the 32-bit casts
    // of sizes and offsets lossless.
    if (cursor > kMaxBundleBytes) return fail("QRUP1 bundle exceeds 64 KiB");
    const auto total = static_cast<std::uint32_t>(cursor);
    const auto count = static_cast<std::uint32_t>(entries.size());

    // The zero fill supplies the reserved fields, the tails of short names and the gaps between
    // payloads, none of which is written later.
    std::vector<std::uint8_t> bundle(total, 0);
    constexpr std::string_view kMagic = "QRUP1";
    std::copy(kMagic.begin(), kMagic.end(), bundle.begin());
    const std::pair<std::uint64_t, std::uint32_t> header[] = {
        {8, 1}, {12, count}, {16, kHeaderBytes}, {20, kEntryBytes}, {24, kHeaderBytes + kEntryBytes * count}, {28, total},
    };
    for (const auto& [at, value] : header) {
        if (auto written = put_u32(bundle, at, value); !written) return std::unexpected(written.error());
    }

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        const std::uint64_t at = kHeaderBytes + kEntryBytes * i;
        const std::pair<std::uint64_t, std::uint32_t> fields[] = {
            {at, static_cast<std::uint32_t>(entry.name.size())},
            {at + 4, static_cast<std::uint32_t>(offsets[i])},
            {at + 8, static_cast<std::uint32_t>(entry.elf.size())},
        };
        for (const auto& [field, value] : fields) {
            if (auto written = put_u32(bundle, field, value); !written) return std::unexpected(written.error());
        }
        const auto digest = sha256(entry.elf);
        std::copy(digest.begin(), digest.end(), bundle.begin() + static_cast<std::ptrdiff_t>(at + 12));
        std::copy(entry.name.begin(), entry.name.end(), bundle.begin() + static_cast<std::ptrdiff_t>(at + 44));
        std::copy(entry.elf.begin(), entry.elf.end(), bundle.begin() + static_cast<std::ptrdiff_t>(offsets[i]));
    }
    return bundle;
}

}  // namespace quarn_native::qrup
