/*
 * Checks the manifest reader by two routes: parse, which turns a whole text into a manifest or one
 * error string, and Parser, whose string and value steps are driven directly for escapes and
 * nesting. Inputs are either ManifestSpec texts, edited before or after rendering, or hand-written
 * fragments. The table tests compare error texts in full, so wording and byte offsets are part of
 * what is fixed here. The last test feeds parse seeded random edits and checks only how each
 * message begins.
 */
#include "quarn_frontend/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sidecar_fixture.hpp"

namespace {

using quarn_frontend::manifest::parse;
using quarn_frontend::manifest::Parser;
using quarn_test::ManifestSpec;

// Parentheses matter here: with braces the initializer-list constructor would win and give the two
// characters '@' and 'b' instead of 64 copies of 'b'.
const std::string kDigestB(64, 'b');

std::string valid_text() { return ManifestSpec::valid(kDigestB).render(); }

TEST(ManifestReader, ReadsEveryField) {
    auto spec = ManifestSpec::valid(kDigestB);
    // The odd value shows that parse keeps a source entry as text and does not check that it looks
    // like a digest.
    spec.sources.emplace_back("extra", "not even a digest");
    auto m = parse(spec.render());
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->schema, "quarn-frontend-manifest-v1");
    EXPECT_EQ(m->quarn_version, QUARN_VERSION);
    EXPECT_EQ(m->host_triple, QUARN_HOST_TRIPLE);
    EXPECT_EQ(m->executable, "quarn-frontend");
    EXPECT_EQ(m->executable_sha256, kDigestB);
    EXPECT_EQ(m->source_protocol, "QRNSRC1");
    EXPECT_EQ(m->token_protocol, "QRNTOK1");
    EXPECT_EQ(m->bootstrap_tag, QUARN_BOOTSTRAP_RELEASE_TAG);
    EXPECT_EQ(m->bootstrap_commit, QUARN_BOOTSTRAP_COMMIT);
    // A fifth source key is kept; keys come out in byte order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : m->source_sha256) keys.push_back(k);
    // "extra" was appended last to the spec yet comes out second, so the order is that of the keys
    // and not of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"decimal64", "extra", "lexer", "platform", "unicode"}));
    EXPECT_EQ(m->source_sha256.at("extra"), "not even a digest");
}

TEST(ManifestReader, SizeBoundIsExactly64KiB) {
    std::string text = valid_text();
    // Pads with spaces to exactly 65536 bytes, the largest accepted size. The rendered text must
    // be shorter than that, or resize would cut it instead.
    text.resize(65536, ' ');  // trailing whitespace is allowed
    EXPECT_TRUE(parse(text).has_value());
    text.push_back(' ');
    auto refused = parse(text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "manifest exceeds 64 KiB");
}

TEST(ManifestReader, SyntaxMessagesNameTheByteOffset) {
    struct Case {
        std::string input;
        std::string message;
    };
    // Offsets count from zero and point at the offending byte after skipped whitespace: in {"a":
    // 1} the colon is byte 4, the space byte 5, and the error names byte 6. The hex values are the
    // expected characters: 0x22 a quote, 0x3a a colon, 0x2c a comma. After a value, anything but a
    // closing brace is reported as a missing comma, even at the end of input. The row with a NUL
    // passes an explicit length, because construction from a plain literal would stop at that
    // byte.
    const Case cases[] = {
        {"", "expected JSON string or object at byte 0"},
        {"   ", "expected JSON string or object at byte 3"},
        {"\xEF\xBB\xBF{}", "expected JSON string or object at byte 0"},  // a byte-order mark
        {"[]", "expected JSON string or object at byte 0"},
        {"{\"a\": 1}", "expected JSON string or object at byte 6"},
        {"{\"a\":true}", "expected JSON string or object at byte 5"},
        {"{\"a\": null}", "expected JSON string or object at byte 6"},
        {"{\"a\":-1.5e3}", "expected JSON string or object at byte 5"},
        {"{\"a\":", "expected JSON string or object at byte 5"},
        {"{ \t\r\n", "expected JSON byte 0x22 at byte 5"},
        {"{a:\"b\"}", "expected JSON byte 0x22 at byte 1"},
        {"{\"a\":\"b\",}", "expected JSON byte 0x22 at byte 9"},
        {"{\"a\" \"b\"}", "expected JSON byte 0x3a at byte 5"},
        {"{\"a\"", "expected JSON byte 0x3a at byte 4"},
        {"{\"a\":\"b\" \"c\":\"d\"}", "expected JSON byte 0x2c at byte 9"},
        {"{\"a\":\"b\";", "expected JSON byte 0x2c at byte 8"},
        {"{\"a\":\"b\"", "expected JSON byte 0x2c at byte 8"},
        {"{\"a\":\"b", "unterminated JSON string"},
        {"\"", "unterminated JSON string"},
        {"{\"a\":\"b\\", "truncated JSON escape"},
        {"{\"a\":\"\\u0041\"}", "unsupported or invalid JSON escape"},
        {"{\"a\":\"\\q\"}", "unsupported or invalid JSON escape"},
        {"{\"a\":\"\\'\"}", "unsupported or invalid JSON escape"},
        {"{\"a\":\"b\tc\"}", "control byte in JSON string"},
        {std::string("{\"a\":\"b\0\"}", 9), "control byte in JSON string"},
        {"{\"a\":\"b\",\"a\":\"c\"}", "duplicate manifest field: a"},
        {"{\"s\":{\"lexer\":\"x\",\"lexer\":\"y\"}}", "duplicate manifest field: lexer"},
        {"\"text\"", "manifest root must be an object"},
        {"\"text\" junk", "manifest root must be an object"},  // before the trailing-data test
        {"{} x", "manifest has trailing data"},
        {"{}{}", "manifest has trailing data"},
        {"\xff", "manifest is not UTF-8"},
        {"{\"a\":\"\xC3\"}", "manifest is not UTF-8"},
        {"{} \t\r\n", "manifest is missing schema"},  // trailing whitespace is accepted
    };
    for (const auto& c : cases) {
        auto result = parse(c.input);
        ASSERT_FALSE(result.has_value()) << c.input;
        EXPECT_EQ(result.error(), c.message) << c.input;
    }
}

TEST(ManifestReader, FieldMessages) {
    struct Case {
        std::function<void(ManifestSpec&)> edit;
        std::string extra_members;  // added at the start of the root object
        std::string message;
    };
    // Each edit runs on a fresh valid spec. The schema row erases the original field before adding
    // an object under the same name, since otherwise the duplicate check would answer first. With
    // zeta, b and a all unknown, the message names a: the smallest key in byte order, not the
    // first in the text, and its object value does not change the verdict. An empty message marks
    // a manifest that must be accepted.
    const Case cases[] = {
        {[](ManifestSpec& m) { m.fields.erase(m.fields.begin() + 1); }, "", "manifest is missing quarn_version"},
        {[](ManifestSpec& m) { m.fields.erase(m.fields.begin()); }, "\"schema\": {},", "manifest field schema must be a string"},
        {[](ManifestSpec& m) { m.fields.pop_back(); }, "", "manifest is missing bootstrap_commit"},
        {[](ManifestSpec&) {}, "\"zeta\": \"1\", \"b\": \"2\", \"a\": {},", "unknown manifest field: a"},
        {[](ManifestSpec& m) { m.sources.emplace_back("nested", "x"); }, "", ""},
    };
    for (const auto& c : cases) {
        auto spec = ManifestSpec::valid(kDigestB);
        c.edit(spec);
        std::string text = spec.render();
        // Index 1 is just after the opening brace of the root object. Each non-empty insertion
        // ends in a comma so that the first rendered member can follow it.
        text.insert(1, c.extra_members);
        auto result = parse(text);
        if (c.message.empty()) {
            EXPECT_TRUE(result.has_value()) << text;
        } else {
            ASSERT_FALSE(result.has_value()) << text;
            EXPECT_EQ(result.error(), c.message) << text;
        }
    }
}

TEST(ManifestReader, SourceDigestMessages) {
    // Keeps everything before the source_sha256 member, including the comma that precedes it, so
    // each tail supplies the last member and closes the root. The search text contains the
    // two-space indent and so depends on the layout render produces; without a match, substr would
    // return the whole text.
    const std::string head = [] {
        auto spec = ManifestSpec::valid(kDigestB);
        std::string text = spec.render();
        return text.substr(0, text.find("  \"source_sha256\""));
    }();
    struct Case {
        std::string tail;
        std::string message;
    };
    // The first row has both an unknown field and a missing one, and the missing one is reported.
    // The last row shows that an empty object is enough: parse does not insist on particular
    // source names.
    const Case cases[] = {
        {"\"other\": \"x\"}", "manifest is missing source_sha256"},
        {"\"source_sha256\": \"abc\"}", "source_sha256 must be an object"},
        {"\"source_sha256\": {\"b\": {}, \"a\": {}}}", "source_sha256 values must be strings"},
        {"\"source_sha256\": {}}", ""},
    };
    for (const auto& c : cases) {
        auto result = parse(head + c.tail);
        if (c.message.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_TRUE(result->source_sha256.empty());
        } else {
            ASSERT_FALSE(result.has_value()) << c.tail;
            EXPECT_EQ(result.error(), c.message);
        }
    }
}

TEST(ManifestReader, StringEscapesAndBytes) {
    struct Case {
        std::string input;
        std::string text;
    };
    const Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"\"\x7f\"", "\x7f"},
        {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\"\"", ""},
    };
    for (const auto& c : cases) {
        Parser parser(c.input);
        auto text = parser.string();
        ASSERT_TRUE(text.has_value()) << c.input;
        EXPECT_EQ(*text, c.text);
        // The reader consumes both quotes and stops right behind the closing one; for the empty
        // string "" that is position 2.
        EXPECT_EQ(parser.position(), c.input.size());
    }
    // The string reader itself checks UTF-8 (parse checks the whole manifest first).
    Parser invalid("\"\xC3(\"");
    // 0xC3 opens a two-byte sequence, and the parenthesis after it is not a continuation byte.
    EXPECT_EQ(invalid.string().error(), "manifest string is not valid UTF-8");
    // No whitespace is skipped before a string.
    Parser spaced(" \"a\"");
    EXPECT_EQ(spaced.string().error(), "expected JSON byte 0x22 at byte 0");
}

TEST(ManifestReader, NestingIsBounded) {
    // Each level costs five bytes to open and one to close, plus three bytes for the innermost
    // string.
    auto nested = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
        text += "\"v\"";
        text += std::string(depth, '}');
        return text;
    };
    // Exactly kMaxDepth objects must still be accepted; the refusal starts one level deeper.
    const std::string at_limit = nested(quarn_frontend::manifest::kMaxDepth);
    Parser ok(at_limit);
    EXPECT_TRUE(ok.value().has_value());
    // Deep enough to exhaust a stack if the reader recursed without bound.
    const std::string deep = nested(65536 / 6);
    // 65536 / 6 gives 10922 levels, or 10922 * 6 + 3 = 65535 bytes. That stays within the size
    // bound, so parse below reaches the nesting check instead of refusing the text for its length.
    Parser too_deep(deep);
    auto result = too_deep.value();
    ASSERT_FALSE(result.has_value());
    // The limit is hit at the opening brace of the first object too many. Behind 64 openings of
    // five bytes each, that is byte 320.
    const std::size_t offset = 5 * quarn_frontend::manifest::kMaxDepth;
    EXPECT_EQ(result.error(), "manifest nesting exceeds 64 levels at byte " + std::to_string(offset));
    auto whole = parse(deep);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error(), result.error());
}

}  // namespace

namespace {

// Deterministic mutations of a valid manifest (byte flips, insertions, deletions, truncations):
// the reader must always answer, and only with one of its own messages.
TEST(ManifestReader, MutatedManifestsGiveOnlyKnownMessages) {
    const std::string base = valid_text();
    // Entries that end in a space, a colon or "0x" are followed by a variable part such as an
    // offset or a field name, which is why only the beginning is compared.
    const std::vector<std::string> prefixes = {
        "manifest exceeds 64 KiB", "manifest is not UTF-8", "expected JSON string or object at byte ",
        "expected JSON byte 0x", "unterminated JSON string", "truncated JSON escape",
        "unsupported or invalid JSON escape", "control byte in JSON string", "manifest string is not valid UTF-8",
        "duplicate manifest field: ", "manifest root must be an object", "manifest has trailing data",
        "manifest is missing ", "manifest field ", "source_sha256 must be an object",
        "source_sha256 values must be strings", "unknown manifest field: ", "manifest nesting exceeds ",
    };
    const char interesting[] = {'{', '}', '"', ':', ',', '\\', ' ', '\n', 'u', '0', '\x01', '\x7f', '\xc3', '\xff'};
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    // A xorshift generator over the captured state, so the fixed seed repeats the same mutations
    // on each run. The state must not be zero, as it would then stay zero, and n must not be zero
    // because of the modulo.
    auto next = [&state](std::uint64_t n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state % n;
    };
    std::size_t accepted = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string text = base;
        const auto edits = 1 + next(4);
        // A truncation at 0 or a deletion can empty the text. The loop then has to stop, since
        // next(text.size()) would divide by zero.
        for (std::uint64_t e = 0; e < edits && !text.empty(); ++e) {
            const auto at = next(text.size());
            const char byte = interesting[next(sizeof interesting)];
            switch (next(4)) {
                case 0: text[at] = byte; break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
                // Removes one to eight bytes; erase shortens the count by itself when fewer
                // remain.
                case 2: text.erase(at, 1 + next(8)); break;
                default: text.resize(at); break;
            }
        }
        auto result = parse(text);
        if (result) {
            ++accepted;
            continue;
        }
        const bool known = std::any_of(prefixes.begin(), prefixes.end(),
                                       [&](const std::string& p) { return result.error().starts_with(p); });
        EXPECT_TRUE(known) << result.error() << "\nfor: " << text;
    }
    // Some mutations land in whitespace or inside a text value and keep the manifest valid.
    EXPECT_GT(accepted, 0u);
}

}  // namespace
