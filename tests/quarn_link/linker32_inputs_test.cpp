// Link input names, object reading with the foreign fallback, and archive member selection.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "linker32_test_support.hpp"
#include "quarn_link/i686/inputs.hpp"
#include "quarn_object/elf32/reader.hpp"
#include "quarn_object/elf32/writer.hpp"
#include "../quarn_codegen/disassembly.hpp"
#include "support/file.hpp"

namespace {

using namespace linker32_test;
using Bytes = std::vector<std::uint8_t>;

// Each case holds either the leaf name or the exact message of the refusal, so one table covers
// both outcomes.
TEST(Linker32Inputs, LeafNames) {
    struct Case {
        std::string name;
        std::expected<std::string, std::string> expected;
    };
    // Both slashes separate components, and empty components are skipped, so "lib/" gives "lib". A
    // last component of "." or ".." is refused as unstable, while "//" has no component at all and
    // counts as empty. The NUL case passes its length, 5, because a string built from the bare
    // literal would end at the NUL and hold just "a".
    const std::vector<Case> cases = {
        {"build/m0000.o", "m0000.o"},
        {"build\\m0000.o", "m0000.o"},
        {"lib/", "lib"},
        {"a//b.o", "b.o"},
        {"./", std::unexpected("linker input name has no stable leaf component")},
        {"dir/..", std::unexpected("linker input name has no stable leaf component")},
        {"//", std::unexpected("linker input name is empty")},
        {"", std::unexpected("linker input name is empty")},
        {std::string("a\0b.o", 5), std::unexpected("linker input name contains NUL")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto leaf = linker::input_leaf_name(c.name);
        if (c.expected) {
            ASSERT_TRUE(leaf.has_value()) << leaf.error().message;
            EXPECT_EQ(*leaf, *c.expected);
        } else {
            expect_failure(leaf, DiagnosticCategory::Link, c.expected.error());
            // The leaf function leaves the path unset; in the reading tests below, the diagnostics
            // do carry one.
            EXPECT_FALSE(leaf.error().path.has_value());
        }
    }
}

// Goes through the real object writer, so the canonical reader gets bytes in its own format. A
// writer failure is thrown, as it means that the test's setup is wrong.
Bytes canonical_bytes(std::vector<object::ObjectSymbol> symbols) {
    object::ObjectImage image = object::ObjectImage::empty();
    image.symbols = std::move(symbols);
    auto artifact = object::write_relocatable(image);
    if (!artifact) throw std::logic_error(artifact.error().message);
    return artifact->bytes;
}

// A stand-in for the foreign reader: accepts bytes beginning "FOREIGN", refuses others.
linker::InputReaders fake_readers(int* foreign_calls = nullptr) {
    linker::InputReaders readers;
    // Captures the pointer by value, so the counter it points to must outlive the readers. Null
    // means that nobody is counting.
    readers.foreign_object = [foreign_calls](std::span<const std::uint8_t> bytes)
        -> std::expected<object::ObjectImage, Diagnostic> {
        // Counted before the bytes are looked at, so refusals count as well.
        if (foreign_calls) ++*foreign_calls;
        const std::string_view magic = "FOREIGN";
        // The size is compared first because std::equal would otherwise read past the end of a
        // short input.
        if (bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin())) {
            auto image = object::ObjectImage::empty();
            image.symbols.push_back(defined("from_foreign"));
            return image;
        }
        return std::unexpected(Diagnostic::make(DiagnosticCategory::InvalidObject, "foreign reader refuses"));
    };
    readers.archive = [](std::span<const std::uint8_t>) -> std::expected<std::vector<linker::ArchiveMemberBytes>, Diagnostic> {
        return std::unexpected(Diagnostic::make(DiagnosticCategory::Object, "archive reader refuses"));
    };
    return readers;
}

// The canonical reader goes first, and the foreign one is tried only after an InvalidObject
// refusal. The call counter shows which path was taken: it stays at 0 for the canonical object and
// rises to 1 for the foreign one.
TEST(Linker32Inputs, ObjectReadingChoosesBetweenCanonicalAndForeignReaders) {
    const Bytes canonical = canonical_bytes({defined("kernel_main")});
    int calls = 0;
    const auto readers = fake_readers(&calls);

    auto parsed = linker::parse_input_object_with(canonical, readers);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->symbols.at(0).name, "kernel_main");
    EXPECT_EQ(calls, 0);

    const Bytes foreign = {'F', 'O', 'R', 'E', 'I', 'G', 'N', 0, 0, 0};
    parsed = linker::parse_input_object_with(foreign, readers);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->symbols.at(0).name, "from_foreign");
    EXPECT_EQ(calls, 1);

    // A canonical refusal other than InvalidObject never reaches the foreign reader.
    Bytes wrong_machine = canonical;
    // Bytes 18 and 19 of an ELF header hold the machine number, low byte first, and 62 stands for
    // x86-64. The rest of the object stays as it was written.
    wrong_machine[18] = 62;
    wrong_machine[19] = 0;
    // The reference error comes from the canonical reader itself, so the comparison below covers
    // the whole diagnostic and the test needs no copy of its wording. The two assertions make sure
    // that the case really has another category than InvalidObject.
    const auto canonical_error = object::parse_relocatable(wrong_machine);
    ASSERT_FALSE(canonical_error.has_value());
    ASSERT_NE(canonical_error.error().category, DiagnosticCategory::InvalidObject);
    parsed = linker::parse_input_object_with(wrong_machine, readers);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), canonical_error.error());
    // Still 1 from the foreign object above, so this refusal was returned without asking the
    // foreign reader.
    EXPECT_EQ(calls, 1);

    // Both refuse: ".quarn." in the bytes chooses the canonical reader's message.
    Bytes damaged = canonical;
    // Cutting off the last eight bytes has to yield InvalidObject, as asserted below, or the
    // fallback would not be tried and the choice between two messages would not arise.
    damaged.resize(damaged.size() - 8);
    const auto damaged_error = object::parse_relocatable(damaged);
    ASSERT_FALSE(damaged_error.has_value());
    ASSERT_EQ(damaged_error.error().category, DiagnosticCategory::InvalidObject);
    parsed = linker::parse_input_object_with(damaged, readers);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), damaged_error.error());

    // These bytes do not contain ".quarn.", so the foreign reader's message is the one returned.
    const Bytes random = {0x13, 0x37, 0x00, 0xFF, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42};
    parsed = linker::parse_input_object_with(random, readers);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, "foreign reader refuses");
}

// Follows a failure from each stage of reading: a plain object, an archive as a whole, and a
// member inside an archive. The path in the diagnostic tells them apart.
TEST(Linker32Inputs, ReadingFailuresCarryTheirPaths) {
    auto readers = fake_readers();
    const Bytes bad = {1, 2, 3};
    const std::vector<linker::LinkInput> plain = {linker::LinkInput::make("build/x\x1b.o", bad)};
    auto result = linker::parse_inputs_and_archives_with(plain, "kernel_main", readers);
    ASSERT_FALSE(result.has_value());
    // The directory is dropped, and the control byte 0x1B appears as the four characters \x1b, so
    // the path can be printed.
    EXPECT_EQ(result.error().path, std::optional<std::string>("x\\x1b.o"));

    // Seven bytes spelling the archive magic without its line feed are an object.
    const Bytes short_magic = {'!', '<', 'a', 'r', 'c', 'h', '>'};
    result = linker::parse_inputs_and_archives_with(std::vector{linker::LinkInput::make("m.o", short_magic)},
                                                    "kernel_main", readers);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "foreign reader refuses");

    // With the line feed the magic has its full eight bytes, and the input goes to the archive
    // reader. That reader's refusal is final; the bytes are not tried as an object afterwards.
    const Bytes archive_magic = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
    result = linker::parse_inputs_and_archives_with(std::vector{linker::LinkInput::make("lib/libk.a", archive_magic)},
                                                    "kernel_main", readers);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "archive reader refuses");
    EXPECT_EQ(result.error().path, std::optional<std::string>("libk.a"));

    // An unreadable member fails the link although nothing needs it.
    readers.archive = [](std::span<const std::uint8_t>) -> std::expected<std::vector<linker::ArchiveMemberBytes>, Diagnostic> {
        return std::vector<linker::ArchiveMemberBytes>{{"io.o", Bytes{9, 9}}};
    };
    result = linker::parse_inputs_and_archives_with(std::vector{linker::LinkInput::make("libk.a", archive_magic)},
                                                    "kernel_main", readers);
    ASSERT_FALSE(result.has_value());
    // The path names the archive with the member in parentheses, unlike the libk_a__io.o form that
    // a selected member gets as its input name.
    EXPECT_EQ(result.error().path, std::optional<std::string>("libk.a(io.o)"));
}

// Only main.o is a direct input, and it needs io_write. That brings in io.o from libk.a, which in
// turn needs port_out and so brings in port.o. The other io.o defines io_write too, but by then
// the name is no longer needed, and nothing asks for "never".
TEST(Linker32Inputs, ArchiveMembersAreNamedAndSelectedByNeed) {
    auto readers = fake_readers();
    const Bytes main_object = canonical_bytes({defined("kernel_main"), undefined("io_write")});
    const Bytes io = canonical_bytes({defined("io_write"), undefined("port_out")});
    const Bytes port = canonical_bytes({defined("port_out")});
    const Bytes unused = canonical_bytes({defined("never")});
    const Bytes other_io = canonical_bytes({defined("io_write"), defined("other_marker")});
    // Captures the objects above by reference, so they must stay alive until the inputs have been
    // parsed.
    readers.archive = [&](std::span<const std::uint8_t> bytes)
        -> std::expected<std::vector<linker::ArchiveMemberBytes>, Diagnostic> {
        // The reader is given bytes and no file name, so the ninth byte, right after the magic,
        // tells the two libraries apart.
        if (bytes.size() > 8 && bytes[8] == 'z') return std::vector<linker::ArchiveMemberBytes>{{"io.o", other_io}};
        return std::vector<linker::ArchiveMemberBytes>{{"unused.o", unused}, {"port.o", port}, {"io.o", io}};
    };
    const Bytes libk = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n', 'k'};
    const Bytes libz = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n', 'z'};
    // libz.a is listed first on purpose: were archives searched in the order given, its io.o would
    // be chosen.
    const std::vector<linker::LinkInput> inputs = {linker::LinkInput::make("z/libz.a", libz),
                                                   linker::LinkInput::make("main.o", main_object),
                                                   linker::LinkInput::make("libk.a", libk)};
    const auto result = linker::parse_inputs_and_archives_with(inputs, "kernel_main", readers);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    std::vector<std::string> names;
    for (const auto& parsed : *result) names.push_back(parsed.name);
    // libk.a sorts before libz.a and so supplies io_write; port.o comes in on a later pass.
    EXPECT_EQ(names, (std::vector<std::string>{"main.o", "libk_a__io.o", "libk_a__port.o"}));
}

// The selection as a literal sequence of passes, each rebuilding both sets from scratch.
std::vector<std::string> pass_selection(std::vector<linker::ParsedInput> direct,
                                        std::vector<linker::ArchiveRecord> archives, const std::string& entry) {
    // The sorts are stable, so archives with equal leaf names, and members with equal names, keep
    // the order in which they were given.
    std::stable_sort(archives.begin(), archives.end(), [](const auto& a, const auto& b) { return a.leaf < b.leaf; });
    for (auto& archive : archives) {
        std::stable_sort(archive.members.begin(), archive.members.end(),
                         [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    std::vector<linker::ParsedInput> result = direct;
    // Keyed by position, not by name, because the random archives may repeat both leaf names and
    // member names.
    std::set<std::pair<std::size_t, std::size_t>> selected;
    while (true) {
        // The entry is needed from the start, so an archive can supply it even when no direct
        // object mentions it.
        std::set<std::string> needed = {entry};
        std::set<std::string> defined_names;
        for (const auto& object : result) {
            for (const auto& symbol : object.object.symbols) {
                // Local symbols neither satisfy a need nor create one.
                if (symbol.binding != object::SymbolBinding::Global) continue;
                if (std::holds_alternative<object::Defined>(symbol.definition)) {
                    defined_names.insert(symbol.name);
                } else {
                    needed.insert(symbol.name);
                }
            }
        }
        // Done after all objects have been read, so it does not matter whether a definition comes
        // before or after its reference.
        for (const auto& name : defined_names) needed.erase(name);
        bool picked = false;
        // Each pass takes at most one member and then starts again at the first archive. A member
        // passed over earlier can thus be chosen once a later one needs it, and it comes before
        // members that stand further back.
        for (std::size_t a = 0; a < archives.size() && !picked; ++a) {
            for (std::size_t m = 0; m < archives[a].members.size() && !picked; ++m) {
                if (selected.contains({a, m})) continue;
                for (const auto& symbol : archives[a].members[m].object.symbols) {
                    if (symbol.binding == object::SymbolBinding::Global &&
                        std::holds_alternative<object::Defined>(symbol.definition) && needed.contains(symbol.name)) {
                        selected.insert({a, m});
                        result.push_back(archives[a].members[m]);
                        picked = true;
                        // Leaves just the loop over symbols; the picked flag in the two outer
                        // conditions ends the rest of the pass.
                        break;
                    }
                }
            }
        }
        // Reached when a full scan adds nothing. Since every other pass uses up one member, the
        // loop must end.
        if (!picked) break;
    }
    std::vector<std::string> names;
    for (const auto& object : result) names.push_back(object.name);
    return names;
}

// Compares the linker's selection with the plain algorithm above on 300 random sets of objects and
// archives. The order of the names counts as well as which members were chosen.
TEST(Linker32Inputs, IncrementalSelectionEqualsThePassAlgorithm) {
    std::mt19937 random(20261215);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        // With only 2 to 13 names in play, references often meet definitions, and several objects
        // may define the same name.
        const int name_count = 2 + static_cast<int>(random() % 12);
        const auto symbol_name = [&] { return "s" + std::to_string(random() % name_count); };
        const auto random_object = [&](std::string name) {
            std::vector<object::ObjectSymbol> symbols;
            const int count = static_cast<int>(random() % 5);
            for (int i = 0; i < count; ++i) {
                // Two of the four values reach the default, so about half the symbols are global
                // definitions and a quarter each are undefined or local.
                switch (random() % 4) {
                    case 0: symbols.push_back(undefined(symbol_name())); break;
                    case 1: symbols.push_back(local_function(symbol_name())); break;
                    default: symbols.push_back(defined(symbol_name())); break;
                }
            }
            // The entry may be defined in a direct object, in an archive member, in several places
            // or nowhere, so selection also has to cope with an entry that nothing supplies.
            if (random() % 6 == 0) symbols.push_back(defined("kernel_main"));
            return input(std::move(name), std::move(symbols));
        };
        std::vector<linker::ParsedInput> direct;
        // Zero to two direct objects; with none, the entry alone drives the selection.
        for (int i = static_cast<int>(random() % 3); i > 0; --i) direct.push_back(random_object("d" + std::to_string(i)));
        std::vector<linker::ArchiveRecord> archives;
        int members_left = 1 + static_cast<int>(random() % 40);
        while (members_left > 0) {
            linker::ArchiveRecord archive{"lib" + std::to_string(random() % 4) + ".a", {}};
            // The member count is capped by what is left of the total. Every archive takes at
            // least one member, so the outer loop ends.
            for (int m = 1 + static_cast<int>(random() % 10); m > 0 && members_left > 0; --m, --members_left) {
                // Twenty possible member names and four archive names make ties likely, which puts
                // the order among equal names to the test.
                archive.members.push_back(random_object(archive.leaf + "__m" + std::to_string(random() % 20)));
            }
            archives.push_back(std::move(archive));
        }
        // The reference takes its arguments by value and sorts its own copies, so the linker gets
        // the archives in their unsorted order.
        const auto expected = pass_selection(direct, archives, "kernel_main");
        const auto selected = linker::select_archive_members(direct, archives, "kernel_main");
        std::vector<std::string> names;
        for (const auto& object : selected) names.push_back(object.name);
        // Stops at the first difference, and the trace above names the round in which it occurred.
        ASSERT_EQ(names, expected);
    }
}

}  // namespace

namespace {

// The readers of a real link: a member pulled from an archive written by the archive writer, and
// an object assembled by GNU as read through the foreign fallback.
TEST(Linker32Inputs, RealReadersTakeArchivesAndForeignObjects) {
    // Needs the binutils assembler on the host; a missing tool fails the test at the assertions
    // below.
    const auto dir = quarn_codegen_test::scratch_directory("linker32_real_readers");
    quarn_codegen_test::write_file(dir / "io.s", ".text\n.globl io_write\nio_write:\n  ret\n");
    // The --32 option makes an assembler on a 64-bit host write an i386 object.
    const auto assembled = quarn_codegen_test::run_tool(
        "as", "binutils", {"--32", "-o", (dir / "io.o").string(), (dir / "io.s").string()});
    ASSERT_TRUE(assembled.has_value()) << assembled.error();
    ASSERT_TRUE(assembled->status.success()) << assembled->err;
    auto foreign = quarn_support::read_file_bounded(dir / "io.o", 1 << 20);
    ASSERT_TRUE(foreign.has_value());
    const Bytes foreign_bytes(foreign->begin(), foreign->end());

    // Called without a readers argument, so the linker's own canonical and foreign readers do the
    // work.
    const auto parsed = linker::parse_input_object(foreign_bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;

    const Bytes port = canonical_bytes({defined("port_out")});
    const Bytes unused = canonical_bytes({defined("never")});
    // Only port.o is needed below; unused.o is there to show that a member nobody asks for stays
    // out.
    const std::vector<quarn_native::archive::ArchiveMember> members = {{"port.o", port}, {"unused.o", unused}};
    const auto library = quarn_native::archive::write_archive(members);
    ASSERT_TRUE(library.has_value()) << library.error().message;

    const Bytes main_object = canonical_bytes({defined("kernel_main"), undefined("io_write"), undefined("port_out")});
    // io.o is a direct input and satisfies io_write itself, so port_out is the one name left for
    // the library.
    const std::vector<linker::LinkInput> inputs = {linker::LinkInput::make("main.o", main_object),
                                                   linker::LinkInput::make("io.o", foreign_bytes),
                                                   linker::LinkInput::make("lib/libk.a", *library)};
    const auto result = linker::parse_inputs_and_archives(inputs, "kernel_main");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    std::vector<std::string> names;
    for (const auto& input : *result) names.push_back(input.name);
    EXPECT_EQ(names, (std::vector<std::string>{"main.o", "io.o", "libk_a__port.o"}));

    // Bytes that neither reader takes end in the foreign reader's refusal.
    const Bytes garbage = {1, 2, 3, 4};
    EXPECT_FALSE(linker::parse_input_object(garbage).has_value());
    // A failed assertion returns before this line and leaves the directory with its files in
    // place.
    std::filesystem::remove_all(dir);
}

}  // namespace
