// The x86-64 linker among many inputs: a reader's or archive's failure names the input (and the
// member), a symbol whose range passes its section is refused with its object's name, the largest
// input section is reported for the routes' image bounds, and a chain archive of a few hundred
// members pulls the members the rescanning rule pulls, in its order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quarn_link/x86_64/linker.hpp"
#include "quarn_object/archive/archive.hpp"
#include "tests/common/foreign64_builders.hpp"
#include "tests/quarn_object/object64_support.hpp"

namespace {

using namespace quarn_native;
using linker64::LinkInput;
using object64::Section;
using object64::SymbolBinding;
using object64::SymbolKind;
using object64_test::Bytes;
using object64_test::ImageBuilder;

constexpr std::array<std::uint64_t, 4> kBases = {0x100000, 0x200000, 0x300000, 0x400000};

std::expected<linker64::LinkedSections, std::string> link(const std::vector<LinkInput>& inputs,
                                                          std::string_view triple = "x86_64-quarn-none") {
    return linker64::link_objects_with_image_start(inputs, object64_test::target_named(triple), kBases, "start",
                                                   std::nullopt);
}

std::string link_error(const std::vector<LinkInput>& inputs, std::string_view triple = "x86_64-quarn-none") {
    auto linked = link(inputs, triple);
    return linked ? std::string("<linked>") : linked.error();
}

Bytes start_object(std::string_view triple = "x86_64-quarn-none") {
    ImageBuilder b(triple);
    b.bytes(Section::Text, {0xC3}).defined("start", Section::Text, 0);
    return triple == "x86_64-quarn-windows" ? object64_test::write_coff(b.image) : object64_test::write_elf(b.image);
}

Bytes archive_of(const std::vector<archive::ArchiveMember>& members) {
    auto written = archive::write_archive(members);
    if (!written) throw std::logic_error(written.error().message);
    return std::move(*written);
}

// ---------------------------------------------------------------------------------------------
// Reader and archive failures name their input

TEST(Linker64Refusals, ReaderAndArchiveFailuresNameTheInput) {
    Bytes damaged_own = start_object();
    damaged_own[18] = 3;  // e_machine: still marked as this toolchain's object
    Bytes damaged_coff = start_object("x86_64-quarn-windows");
    damaged_coff[2] = 9;  // the section count
    Bytes cut_archive = archive_of({{"m.o", start_object()}});
    cut_archive.resize(cut_archive.size() - 3);
    struct Case {
        std::string label;
        std::string triple;
        std::vector<LinkInput> inputs;
        std::string error;  // the whole text, or its start when `prefix`
        bool prefix = false;
    };
    const Case cases[] = {
        {"a foreign object no reader takes, among good ones",
         "x86_64-quarn-linux",
         {{"a.o", start_object("x86_64-quarn-linux")}, {"junk.o", Bytes{1, 2, 3}}, {"z.o", Bytes{}}},
         "E_LINK64_EXTERNAL_OBJECT: junk.o: E_EXTERNAL_ELF64: external ELF64 object size is outside the supported bound"},
        {"a damaged object of this toolchain",
         "x86_64-quarn-none",
         {{"a.o", start_object()}, {"dir/bad.o", damaged_own}},
         "E_LINK64_OBJECT: dir/bad.o: E_OBJECT64_",
         true},
        {"a user link reads no foreign object",
         "x86_64-quarn-user",
         {{"u\x01.o", Bytes{0x7F, 'E', 'L', 'F'}}},
         "E_LINK64_OBJECT: u\\x01.o: E_OBJECT64_",
         true},
        {"a damaged COFF object of this toolchain",
         "x86_64-quarn-windows",
         {{"b.obj", damaged_coff}, {"a.obj", start_object("x86_64-quarn-windows")}},
         "E_LINK64_COFF_OBJECT: b.obj: E_COFF_",
         true},
        {"a member names its archive and itself",
         "x86_64-quarn-none",
         {{"a.o", start_object()},
          {"lib.a", foreign64_test::archive_without_index({{"ok.o", start_object()}, {"m.o", damaged_own}})}},
         "E_LINK64_OBJECT: lib.a(m.o): E_LINK64_OBJECT: E_OBJECT64_",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string error = link_error(c.inputs, c.triple);
        if (c.prefix) {
            EXPECT_TRUE(error.starts_with(c.error)) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    // The archive reader's diagnostic, its category standing for the code.
    EXPECT_EQ(link_error({{"a.o", start_object()}, {"lib\x1b.a", cut_archive}}),
              "InvalidObject: lib\\x1b.a: truncated archive member");
}

// ---------------------------------------------------------------------------------------------
// Symbol ranges

TEST(Linker64Refusals, EverySymbolLiesInsideItsSection) {
    struct Case {
        std::string label;
        ImageBuilder object;
        std::string error;  // empty: links
    };
    const auto base = [] {
        ImageBuilder b("x86_64-quarn-none");
        b.bytes(Section::Text, Bytes(8, 0x90)).bytes(Section::Rodata, Bytes(4, 0), 4).bytes(Section::Data, Bytes(4, 0), 4);
        b.bss(16);
        return b;
    };
    const auto with = [&](std::string name, Section section, std::uint64_t value, std::uint64_t size,
                          SymbolBinding binding = SymbolBinding::Global, SymbolKind kind = SymbolKind::Function) {
        ImageBuilder b = base();
        b.defined(std::move(name), section, value, binding, kind, size);
        return b;
    };
    const auto exceeds = [](std::string_view symbol, std::string_view section) {
        return "E_LINK64_SYMBOL: f.o: linked symbol '" + std::string(symbol) + "' exceeds " + std::string(section) +
               " bounds";
    };
    const std::uint64_t kMax64 = ~std::uint64_t{0};
    const Case cases[] = {
        {"a function covering the whole text", with("f", Section::Text, 0, 8), ""},
        {"an empty label at the end of the data", with("end", Section::Data, 4, 0, SymbolBinding::Global, SymbolKind::Object), ""},
        {"the BSS filled exactly", with("b", Section::Bss, 8, 8, SymbolBinding::Global, SymbolKind::Object), ""},
        {"a function one byte past the text", with("f", Section::Text, 4, 5), exceeds("f", ".text")},
        {"a local function past the text", with("g", Section::Text, 8, 1, SymbolBinding::Local), exceeds("g", ".text")},
        {"rodata past its end", with("r", Section::Rodata, 1, 4, SymbolBinding::Global, SymbolKind::Object),
         exceeds("r", ".rodata")},
        {"data past its end", with("d", Section::Data, 0, 5, SymbolBinding::Global, SymbolKind::Object),
         exceeds("d", ".data")},
        {"BSS past its end", with("b", Section::Bss, 16, 1, SymbolBinding::Global, SymbolKind::Object),
         exceeds("b", ".bss")},
        {"a size that wraps around", with("w", Section::Text, 1, kMax64), exceeds("w", ".text")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<LinkInput> inputs = {{"a.o", start_object()}, {"f.o", object64_test::write_elf(c.object.image)}};
        EXPECT_EQ(link_error(inputs), c.error.empty() ? "<linked>" : c.error);
    }
}

// ---------------------------------------------------------------------------------------------
// The largest input section

TEST(Linker64Refusals, TheLargestSectionOfAnyLinkedObjectIsReported) {
    const Bytes small = object64_test::write_elf(
        ImageBuilder("x86_64-quarn-none").bytes(Section::Data, Bytes(64, 1), 8).bss(32).defined("start", Section::Data, 0).image);
    const Bytes same_size = object64_test::write_elf(
        ImageBuilder("x86_64-quarn-none").bytes(Section::Rodata, Bytes(64, 2), 8).image);
    const Bytes big_bss = object64_test::write_elf(
        ImageBuilder("x86_64-quarn-none").bytes(Section::Text, Bytes(80, 0x90)).bss(std::uint64_t{64} << 30).image);
    const Bytes big_text = object64_test::write_elf(
        ImageBuilder("x86_64-quarn-none").bytes(Section::Text, Bytes(100, 0x90)).defined("f", Section::Text, 0).image);
    struct Case {
        std::string label;
        std::vector<LinkInput> inputs;
        std::string object;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"a BSS counts though it has no bytes", {{"a.o", small}, {"huge.o", big_bss}}, "huge.o", std::uint64_t{64} << 30},
        {"file sections count", {{"a.o", small}, {"b.o", big_text}}, "b.o", 100},
        {"the first object on a tie", {{"b.o", small}, {"a.o", same_size}}, "a.o", 64},
        {"a member never pulled does not count",
         {{"a.o", small}, {"lib.a", archive_of({{"huge.o", big_bss}})}},
         "a.o",
         64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto linked = link(c.inputs);
        ASSERT_TRUE(linked) << linked.error();
        EXPECT_EQ(linked->largest_input_section.object, c.object);
        EXPECT_EQ(linked->largest_input_section.size, c.size);
    }
}

// ---------------------------------------------------------------------------------------------
// Archive selection at size

// Two bytes that say which object a piece of the merged text came from.
Bytes id_bytes(unsigned id) { return {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)}; }

// `id`'s bytes appended where the merge puts the next object's text: at the next multiple of 16,
// the alignment of an object's text.
void append_placed(Bytes& text, unsigned id) {
    text.resize((text.size() + 15) / 16 * 16, 0);
    const Bytes bytes = id_bytes(id);
    text.insert(text.end(), bytes.begin(), bytes.end());
}

Bytes member(unsigned id, std::vector<std::string> defines, std::vector<std::string> needs) {
    ImageBuilder b("x86_64-quarn-none");
    b.bytes(Section::Text, id_bytes(id));
    for (std::string& name : defines) b.defined(std::move(name), Section::Text, 0);
    for (std::string& name : needs) b.undefined(std::move(name));
    return object64_test::write_elf(b.image);
}

std::string numbered(const char* pattern, unsigned n) {
    char text[32];
    std::snprintf(text, sizeof text, pattern, n);
    return text;
}

// liba.a holds a chain of 300 members, member k defining s_k and needing s_{k+1}, named so that
// their order runs against the chain; every fiftieth also needs t_k from libb.a, whose members
// need u_k back from liba.a; members nobody needs sit in both. The rule pulls the whole chain
// first (liba.a is scanned before libb.a on every step), then, in libb.a's member order, each
// t_k followed at once by its u_k from liba.a.
TEST(Linker64Refusals, AChainArchivePullsTheSameMembersInTheSameOrder) {
    constexpr unsigned kChain = 300;
    std::vector<archive::ArchiveMember> liba;
    std::vector<archive::ArchiveMember> libb;
    std::vector<unsigned> t_ks;
    for (unsigned k = 0; k < kChain; ++k) {
        std::vector<std::string> needs;
        if (k + 1 < kChain) needs.push_back("s" + std::to_string(k + 1));
        if (k % 50 == 0) {
            needs.push_back("t" + std::to_string(k));
            t_ks.push_back(k);
            libb.push_back({numbered("t%03u.o", kChain - k), member(1000 + k, {"t" + std::to_string(k)},
                                                                     {"u" + std::to_string(k)})});
            liba.push_back({numbered("u%03u.o", k), member(2000 + k, {"u" + std::to_string(k)}, {})});
        }
        liba.push_back({numbered("c%03u.o", kChain - 1 - k), member(k + 1, {"s" + std::to_string(k)}, needs)});
    }
    liba.push_back({"dead.o", member(9000, {"dead"}, {"s0"})});
    libb.push_back({"zzz.o", member(9001, {"s5", "unused"}, {})});
    const Bytes root = member(0xFFFF, {"start"}, {"s0"});

    Bytes expected = id_bytes(0xFFFF);
    for (unsigned k = 0; k < kChain; ++k) append_placed(expected, k + 1);
    // libb.a's members in name order: the largest k first.
    for (auto k = t_ks.rbegin(); k != t_ks.rend(); ++k) {
        append_placed(expected, 1000 + *k);
        append_placed(expected, 2000 + *k);
    }
    // The inputs in any order: archives and members are taken in name order.
    auto linked = link({{"libb.a", archive_of(libb)}, {"main.o", root}, {"liba.a", archive_of(liba)}});
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->text, expected);
    // The globals pulled in, and the kernel image's two symbols of the linker.
    EXPECT_EQ(linked->symbols.size(), 1 + kChain + 2 * t_ks.size() + 2);
    EXPECT_FALSE(linked->symbols.contains("dead"));
    EXPECT_FALSE(linked->symbols.contains("unused"));
}

}  // namespace
