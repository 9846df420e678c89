// Program lowering as a whole: the golden cases, link names, global initialisers, the string pool,
// closure naming and environments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/quarn_native/lower/lower_support.hpp"

namespace {

using quarn_hir::Profile;
using quarn_test::function_named;
using quarn_test::instruction_texts;
using quarn_test::lower_source;
using quarn_test::read_fixture;

// Takes a bare file name with its extension, such as globals.qrn. The directory is the one handed
// to run_lowering_cases below, so editing a fixture for one test here can also matter to the
// golden run.
std::string fixture(std::string_view name) {
    return read_fixture(std::string(QUARN_SOURCE_DIR) + "/tests/data/native/lower/" + std::string(name));
}

// Returns a pointer into project.globals, valid while the project lives and its global list is not
// changed. A miss is recorded as a non-fatal failure and gives null, so the test goes on running
// after it.
const quarn_native::native_mir::NativeMirGlobal* global_named(const quarn_native::native_mir::NativeMirProject& project,
                                                            std::string_view name) {
    for (const auto& global : project.globals) {
        if (global.name == name) return &global;
    }
    ADD_FAILURE() << "no global named " << name;
    return nullptr;
}

TEST(NativeLowerGolden, CasesMatchTheirDumps) { quarn_test::run_lowering_cases("tests/data/native/lower"); }

TEST(NativeLowerProgram, CallerLinkNamesApplyToNonGenericCFunctions) {
    const std::string source = fixture("straight_line.qrn");
    // One concrete program is lowered twice below, so the link-name map is the one thing that
    // differs between the plain and the named result.
    const auto program = quarn_test::concrete_program_of(source, Profile::I686None, 4);
    quarn_hir::SymbolId ext{};
    bool found = false;
    // The loop does not stop at the first match, so with several bodiless declarations the last
    // one wins. The names checked below need that one to be ext.
    for (const auto& function : program.functions) {
        if (function.declaration_only) {
            ext = function.symbol;
            found = true;
        }
    }
    // Without a match ext would keep its value-initialised id, and the map entry built from it
    // would name the wrong symbol.
    ASSERT_TRUE(found);
    // Without a caller's name the definition's own (module-qualified) name is used.
    auto plain = quarn_native::native_mir_lower::lower_program_to_native_mir_with_link_names(program, {});
    ASSERT_TRUE(plain.has_value());
    EXPECT_NE(plain->dump().find("Direct { symbol: \"__quarn_m0_ext\" }"), std::string::npos);

    // The caller's name replaces it; an entry for a Quarn-convention function changes nothing.
    quarn_hir::SymbolId nothing_symbol = program.functions.at(0).symbol;
    // The second entry uses the symbol of functions.at(0), which the checks below expect to be the
    // function nothing. Both its definition and the call to it must keep that name although the
    // map offers renamed.
    auto named = quarn_native::native_mir_lower::lower_program_to_native_mir_with_link_names(
        program, {{ext, "ext"}, {nothing_symbol, "renamed"}});
    ASSERT_TRUE(named.has_value());
    const auto* calls = function_named(*named, "calls");
    ASSERT_NE(calls, nullptr);
    // The checks read the first and the last instruction of block 0, so the fixture must keep one
    // call at each end of it. A statement added before or after them would shift what front and
    // back see.
    const auto texts = instruction_texts(calls->blocks.at(0));
    EXPECT_NE(texts.back().find("callee: Direct { symbol: \"ext\" }"), std::string::npos) << texts.back();
    EXPECT_NE(texts.front().find("callee: Direct { symbol: \"nothing\" }"), std::string::npos) << texts.front();
    EXPECT_NE(function_named(*named, "nothing"), nullptr);
}

TEST(NativeLowerProgram, GlobalInitialisersBecomeLittleEndianBytes) {
    auto project = lower_source(fixture("globals.qrn"), Profile::I686None, 4);
    ASSERT_TRUE(project.has_value()) << project.error();
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // The bytes are in memory order, lowest first: 01 00 00 00 05 00 00 00 reads as the 32-bit
    // words 1 and 5, and 0xC8, which is 200, takes one byte or four depending on the size of its
    // global. Four 0xFF bytes are -1 when read as signed. The empty row stands for a global that
    // stores no initial bytes.
    const std::vector<Row> rows{
        {"__quarn_m0_h", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"__quarn_m0_t", {0x01}},
        {"__quarn_m0_p", {0x01, 0, 0, 0, 0x05, 0, 0, 0}},
        {"__quarn_m0_K", {0xC8}},
        {"__quarn_m0_k2", {0xC8, 0, 0, 0}},
        {"__quarn_m0_buf", {}},
        // The inner cast to u8 keeps 255; the outer one widens it without sign.
        {"__quarn_m0_g", {0xFF, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto* global = global_named(*project, row.name);
        ASSERT_NE(global, nullptr);
        EXPECT_EQ(global->bytes, row.bytes);
    }
    // The empty byte vector above does not show how large the buffer is. The dump does: size stays
    // 16 while initialized is 0, so the size is kept apart from the stored bytes.
    EXPECT_NE(project->dump().find("global __quarn_m0_buf size=16 align=1 initialized=0 mutable=true\n"),
              std::string::npos);
}

TEST(NativeLowerProgram, NestedIntegerCastsApplyFromTheInsideOut) {
    struct Row {
        const char* source;
        std::vector<std::uint8_t> bytes;
    };
    // In the first row 300 is 0x12C, the cast to u8 keeps 0x2C, and widening gives 2C 00 00 00;
    // applied the other way round, the byte 01 would survive. In the second and fourth rows the
    // inner i8 is signed, so -1 widens to 0xFF in each byte. In the last row 70000 is 0x11170, the
    // low 16 bits are 0x1170, and they are stored as 70 11.
    const std::vector<Row> rows{
        {"static g: i32 = (300 as u8) as i32\n", {0x2C, 0, 0, 0}},
        {"static g: i32 = (-1 as i8) as i32\n", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"static g: u16 = (-1 as i64) as u16\n", {0xFF, 0xFF}},
        {"static g: i64 = (-1 as i8) as i64\n", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        // One cast only cuts the literal to the global's size.
        {"static g: u16 = 70000 as u16\n", {0x70, 0x11}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source);
        // The row's text ends in a newline, so the added main starts on a line of its own. The
        // global is called g in each row, which is why one link name serves them all.
        auto project = lower_source(std::string(row.source) + "pub fn main() -> i32:\n    return 0\n",
                                    Profile::I686None, 4);
        ASSERT_TRUE(project.has_value()) << project.error();
        const auto* global = global_named(*project, "__quarn_m0_g");
        ASSERT_NE(global, nullptr);
        EXPECT_EQ(global->bytes, row.bytes);
    }
}

TEST(NativeLowerProgram, NonScalarStaticInitialiserNamesItsPosition) {
    std::string source(10, '\n');
    source += "static s: i32 = 40 + 2\npub fn main() -> i32:\n    return s\n";
    auto project = lower_source(source, Profile::I686None, 4);
    ASSERT_FALSE(project.has_value());
    EXPECT_EQ(project.error(),
              "E_NATIVE_MIR_UNSUPPORTED: native MIR does not yet represent non-scalar static initializer at 11:20");
}

TEST(NativeLowerProgram, StringLiteralsArePooledOnceInFirstMetOrder) {
    auto project = lower_source(fixture("literals_and_casts.qrn"), Profile::I686None, 4);
    ASSERT_TRUE(project.has_value()) << project.error();
    const std::string dump = project->dump();
    // The three lines are searched for as one text, which checks their order and that nothing
    // stands between them. Separate searches would also accept another order.
    EXPECT_NE(dump.find("global __quarn_string_0 size=2 align=1 initialized=2 mutable=false\n"
                        "global __quarn_string_1 size=1 align=1 initialized=1 mutable=false\n"
                        "global __quarn_string_2 size=2 align=1 initialized=2 mutable=false\n"),
              std::string::npos);
    // With the names fixed above, the count shows that no literal got a second entry and that the
    // fixture yields no other global.
    EXPECT_EQ(project->globals.size(), 3u);
    EXPECT_EQ(global_named(*project, "__quarn_string_1")->bytes, std::vector<std::uint8_t>{0});
    // The entry holds just the two characters: size 2 in the dump and two bytes here, with no
    // terminating zero added.
    EXPECT_EQ(global_named(*project, "__quarn_string_2")->bytes, (std::vector<std::uint8_t>{'H', 'i'}));
    const auto* s = function_named(*project, "s");
    ASSERT_NE(s, nullptr);
    EXPECT_NE(instruction_texts(s->blocks.at(0)).back().find("symbol: \"__quarn_string_0\""), std::string::npos);
}

TEST(NativeLowerProgram, ClosureFunctionTakesItsEnvironmentFirst) {
    auto project = lower_source(fixture("closure_borrow.qrn"), Profile::X86_64Linux, 8);
    ASSERT_TRUE(project.has_value()) << project.error();
    const auto* closure = function_named(*project, "__quarn_closure_0");
    ASSERT_NE(closure, nullptr);
    using quarn_native::native_mir::VirtualRegister;
    // Position in params decides the order of arguments, not the register number: the environment
    // comes first although it is v2 and the other parameter is v1.
    EXPECT_EQ(closure->params, (std::vector<VirtualRegister>{VirtualRegister{2}, VirtualRegister{1}}));
    // There is one layout slot for each parameter, which the MIR checker also demands. The
    // environment's slot is empty because it arrives as a plain register value and not as an
    // aggregate.
    EXPECT_EQ(closure->param_aggregates.size(), 2u);
    EXPECT_FALSE(closure->param_aggregates[0].has_value());
    EXPECT_EQ(closure->instance, 0u);
    // Closures follow every instance.
    EXPECT_EQ(project->functions.back().name, "__quarn_closure_0");
}

TEST(NativeLowerProgram, ClosuresMetTwiceAreLoweredOncePerInstance) {
    auto in_defer = lower_source(fixture("closure_in_defer.qrn"), Profile::X86_64Linux, 8);
    ASSERT_TRUE(in_defer.has_value()) << in_defer.error();
    std::vector<std::string> names;
    for (const auto& function : in_defer->functions) names.push_back(function.name);
    // The whole function list is compared, so a second copy of the closure would fail the test
    // whatever name it had.
    EXPECT_EQ(names, (std::vector<std::string>{"d", "__quarn_closure_0"}));

    auto in_generic = lower_source(fixture("closure_in_generic.qrn"), Profile::X86_64Linux, 8);
    ASSERT_TRUE(in_generic.has_value()) << in_generic.error();
    names.clear();
    std::vector<std::uint32_t> instances;
    for (const auto& function : in_generic->functions) {
        if (function.name.starts_with("__quarn_closure_")) {
            names.push_back(function.name);
            instances.push_back(function.instance);
        }
    }
    // The name carries the instance as a suffix when it is not 0: closure 1 appears once for
    // instance 1 and once for instance 2, while closure 0, in instance 0, has no suffix. The
    // instances compared next must pair up with these names in the same order.
    EXPECT_EQ(names, (std::vector<std::string>{"__quarn_closure_0", "__quarn_closure_1_1", "__quarn_closure_1_2"}));
    EXPECT_EQ(instances, (std::vector<std::uint32_t>{0, 1, 2}));
    // The project check refuses two functions of one name, so passing it also shows that the
    // suffixes keep the closure names apart.
    EXPECT_TRUE(in_generic->validate().has_value());
}

// A closure that owns a value with a drop (captured by move) has a release function of its own,
// named after its code; a closure owning nothing with a drop has none.
TEST(NativeLowerProgram, ClosuresOwningDroppedValuesHaveAReleaseFunction) {
    // Both closures capture by move. They differ in what they own: t has a drop function and n is
    // a plain i64, so a release function for the second closure would mean that the capture mode
    // alone was looked at.
    const std::string source =
        "struct T:\n    id: i64\n\ndrop fn rel(t: borrow mut T):\n    return\n\n"
        "pub fn f() -> i64:\n    let t = T(id=1)\n    let n: i64 = 2\n"
        "    let owns = fn [move t]() -> i64:\n        return t.id\n"
        "    let plain = fn [move n]() -> i64:\n        return n\n"
        "    return owns() + plain()\n";
    auto project = lower_source(source, Profile::X86_64Linux, 8);
    ASSERT_TRUE(project.has_value()) << project.error();
    std::vector<std::string> names;
    for (const auto& function : project->functions) {
        if (function.name.starts_with("__quarn_closure_")) names.push_back(function.name);
    }
    // Release functions come after the closures themselves, not next to the closure they belong
    // to.
    EXPECT_EQ(names, (std::vector<std::string>{"__quarn_closure_0", "__quarn_closure_1", "__quarn_closure_0_release"}));
    const auto* release = function_named(*project, "__quarn_closure_0_release");
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(release->params.size(), 1u);  // the environment
    EXPECT_FALSE(release->result.has_value());
}

TEST(NativeLowerProgram, ClosureEnvironmentLayouts) {
    using quarn_native::native_mir_lower::closure_environment_layout;
    using quarn_native::native_mir_lower::ProgramLayouts;
    using quarn_hir::executable::HirCapture;
    using quarn_hir::executable::LocalId;
    // Both captures are borrows, so each takes one pointer of the row's width. That is why the
    // test needs no real type behind TypeId 0.
    const std::vector<HirCapture> two_borrows{
        HirCapture{{1, 1}, LocalId{0}, quarn_hir::TypeId{0}, quarn_ast::CaptureMode::Borrow},
        HirCapture{{1, 1}, LocalId{1}, quarn_hir::TypeId{0}, quarn_ast::CaptureMode::BorrowMut},
    };
    // With a release word the captures follow one pointer-sized word; an environment without
    // captures stays empty.
    struct Row {
        std::uint32_t width;
        std::vector<HirCapture> captures;
        bool release_word;
        std::uint32_t size, alignment, second_offset;
    };
    // At width 4 two borrows take 4 + 4 = 8 bytes, with the second at offset 4. A release word
    // moves them to offsets 4 and 8 and the size to 12. At width 8 the same steps give offsets 8
    // and 16 and size 24. Without captures the size is 0 and the alignment 1, whether or not a
    // release word is asked for.
    const std::vector<Row> rows{{4, two_borrows, false, 8, 4, 4}, {8, two_borrows, false, 16, 8, 8},
                                {8, {}, false, 0, 1, 0},          {4, two_borrows, true, 12, 4, 8},
                                {8, two_borrows, true, 24, 8, 16}, {8, {}, true, 0, 1, 0}};
    for (const Row& row : rows) {
        quarn_hir::HirProgram program;
        program.layout = quarn_test::data_layout_of(row.width);
        ProgramLayouts layouts(program);
        auto environment = closure_environment_layout(layouts, row.captures, {1, 1}, row.release_word);
        ASSERT_TRUE(environment.has_value());
        EXPECT_EQ(environment->size, row.size);
        EXPECT_EQ(environment->alignment, row.alignment);
        // Rows without captures have no LocalId 1 to look up, so their second_offset of 0 is never
        // compared.
        if (!row.captures.empty()) {
            EXPECT_EQ(environment->captures.at(LocalId{1}).offset, row.second_offset);
        }
    }
}

}  // namespace
