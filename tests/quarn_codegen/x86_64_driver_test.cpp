// The x86-64 object driver: .text layout with padding and stubs, globals, symbol and relocation
// lists, the entry record, the statistics line, the refusals, and readelf, llvm-readobj and the
// COFF reader on the written objects.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <tuple>

#include "execute.hpp"
#include "quarn_codegen/x86_64/driver.hpp"
#include "quarn_object/coff/coff64.hpp"
#include "quarn_object/elf64/object64.hpp"

namespace {

using namespace quarn_x86_64_test;
using Bytes = std::vector<std::uint8_t>;
using Level = mir::NativeOptimizationLevel;
using quarn_native::object64::ObjectImage;
using quarn_native::object64::RelocationKind;
using quarn_native::object64::Section;
using quarn_native::object64::Symbol;
using quarn_native::object64::SymbolBinding;
using quarn_native::object64::SymbolKind;

// Builds the whole expected error, message and code together, so the refusal tests compare
// complete error values with EXPECT_EQ and notice a changed code as well as a changed message.
mir::NativeMirError select_error(std::string message) {
    return mir::NativeMirError::make(std::move(message), "E_NATIVE_SELECT_X86_64");
}

// Wraps functions and globals in a project with 8-byte pointers, the width the driver accepts for
// x86_64. Their order is kept, and the tests rely on it: text offsets, data offsets and symbol
// positions follow it.
mir::NativeMirProject project_of(std::vector<NativeMirFunction> functions, std::vector<mir::NativeMirGlobal> globals = {}) {
    mir::NativeMirProject project;
    project.pointer_bytes = 8;
    project.functions = std::move(functions);
    project.globals = std::move(globals);
    return project;
}

// fn name() { return } followed by `traps` unreachable blocks ending in a trap (kept at O0:
// 4 + 5 + 2 * traps + 2 bytes).
NativeMirFunction returning(std::string name, std::size_t traps = 0, std::size_t params = 0) {
    FunctionBuilder b(std::move(name));
    // The parameters are never read. They only give the function an arity, which is what the entry
    // checks on main look at.
    for (std::size_t i = 0; i < params; ++i) b.param(MachineType::I64);
    const BlockId entry = b.block();
    b.end(entry, NativeTerminator::Return{});
    // Nothing branches to these blocks, so they only add length: 13 traps give 4 + 5 + 26 + 2 = 37
    // bytes, a size that is not a multiple of 16 and so forces padding after the function.
    for (std::size_t i = 0; i < traps; ++i) b.end(b.block(), NativeTerminator::Trap{});
    return b.function;
}

// fn name() { v = &symbol (for each); return }
NativeMirFunction addressing(std::string name, std::vector<std::string> symbols) {
    FunctionBuilder b(std::move(name));
    const BlockId entry = b.block();
    // Each address goes into a register of its own, so the number of symbols is also the number of
    // virtual registers the statistics test expects. A repeated name still makes a separate
    // instruction and a separate relocation, and a name that no global defines ends up as an
    // undefined symbol.
    for (auto& symbol : symbols) b.add(entry, NativeMirInst::GlobalAddress{b.reg(MachineType::Pointer), std::move(symbol)});
    b.end(entry, NativeTerminator::Return{});
    return b.function;
}

// fn name() { callee() for each callee; return }
NativeMirFunction calling(std::string name, std::vector<std::string> callees) {
    FunctionBuilder b(std::move(name));
    const BlockId entry = b.block();
    for (auto& callee : callees) {
        // Each entry in the list becomes its own direct call with no arguments, so a repeated
        // callee gives repeated relocations but a single symbol.
        b.add(entry, NativeMirInst::Call{std::nullopt, mir::NativeCallee::Direct{std::move(callee)}, {}, {},
                                         mir::CallConvention::Quarn, std::nullopt, std::nullopt});
    }
    b.end(entry, NativeTerminator::Return{});
    return b.function;
}

// `size` may exceed the number of bytes given, in which case the rest is expected to be
// zero-filled. Empty bytes send the global to .bss; otherwise `writable` chooses between .data and
// .rodata.
mir::NativeMirGlobal global(std::string name, Bytes bytes, std::uint32_t size, std::uint32_t align, bool writable) {
    return mir::NativeMirGlobal{std::move(name), std::move(bytes), size, align, writable};
}

// Runs selection as far as the in-memory image, before any object format is written, so tests can
// compare lists directly. It throws on a refusal because gtest's ASSERT macros cannot be used in a
// function that returns a value; tests that expect a refusal call select_project_object
// themselves.
ObjectImage image_of(const mir::NativeMirProject& project, Level level = Level::O1,
                     const quarn_native::target::TargetSpec& target = linux_target()) {
    auto selected = sel::select_object_image(project, target, level);
    if (!selected) throw std::runtime_error(selected.error().message);
    return std::move(selected->image);
}

// Returns a reference into `image`, so the image must be a named object that outlives the result;
// a temporary would leave it dangling. An absent section throws from at(), and a payload that is
// not FileBytes throws from std::get, which is why the .bss checks go through size() instead.
const Bytes& section_bytes(const ObjectImage& image, Section section) {
    return std::get<quarn_native::object64::FileBytes>(image.sections.at(section).payload).bytes;
}

// Shorthand for a symbol that has a definition. `value` is the offset within the section and comes
// before `size`; both are 64-bit integers, so swapping them would compile without complaint.
Symbol defined(std::string name, Section section, std::uint64_t value, std::uint64_t size, SymbolBinding binding,
               SymbolKind kind) {
    return Symbol{std::move(name), quarn_native::object64::SymbolDefinition{section, value}, size, binding, kind};
}

// The counter `name` of a statistics line.
std::uint64_t statistic(const std::string& line, const std::string& name) {
    // The leading space makes the match start at a whole key: without it, looking up "loads" would
    // find the tail of "reloads=" first.
    const auto at = line.find(" " + name + "=");
    if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + line);
    // The 2 skips the space and the equals sign. For " mir=4" and the name "mir" the number starts
    // at + 5, and stoull stops at the space or newline after the digits.
    return std::stoull(line.substr(at + name.size() + 2));
}

// Fixes the exact statistics line, with all its keys printed even when they are zero, since
// statistic() depends on this spelling. It also shows that an empty program is a valid object and
// not a refusal.
TEST(X86_64Driver, EmptyProgramGivesOnlyAnEmptyText) {
    const auto project = project_of({});
    auto object = sel::select_project_object(project, linux_target(), Level::O1);
    ASSERT_TRUE(object.has_value()) << object.error().message;
    EXPECT_EQ(object->machine_code,
              "native-codegen opt=O1 mir=0 selected=0 text=0 frame-max=0 vregs=0 assigned=0 spills=0 reloads=0 loads=0 "
              "stores=0 calls=0 branches=0\n");
    // The ir text is the level header followed by the project's own dump, so it shows the input
    // program and not the selected instructions.
    EXPECT_EQ(object->ir, "optimization=O1\n" + project.dump());
    EXPECT_EQ(object->symbol_count, 0u);
    EXPECT_EQ(object->relocation_count, 0u);

    const auto image = image_of(project);
    // .text is present with its 16-byte alignment even with no code in it, while the data sections
    // appear only when a global needs them.
    ASSERT_EQ(image.sections.size(), 1u);
    EXPECT_EQ(image.sections.at(Section::Text).alignment, 16u);
    EXPECT_TRUE(section_bytes(image, Section::Text).empty());
    EXPECT_FALSE(image.entry.has_value());

    auto parsed = quarn_native::object64::parse_relocatable(object->object);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->target, linux_target());
    EXPECT_TRUE(parsed->symbols.empty());
}

// The first function is 37 bytes, so the second must start at 48, the next multiple of 16. The
// section ends right after the second function's 11 bytes, at 59, with no padding at the end.
TEST(X86_64Driver, FunctionsStartAtMultiplesOfSixteen) {
    const auto project = project_of({returning("first", 13), returning("second")});
    const auto image = image_of(project, Level::O0);
    const Bytes& text = section_bytes(image, Section::Text);
    // This has to be an ASSERT: the iterator ranges below reach up to offset 52 and would run past
    // the end of a shorter section.
    ASSERT_EQ(text.size(), 48u + 11u);
    // The gap from 37 to 48 is 11 bytes, filled with the one-byte nop 0x90.
    EXPECT_EQ(Bytes(text.begin() + 37, text.begin() + 48), Bytes(11, 0x90));
    // The symbol's size is 37 and not 48: padding belongs to no function.
    EXPECT_EQ(image.symbols.at(0), defined("first", Section::Text, 0, 37, SymbolBinding::Global, SymbolKind::Function));
    EXPECT_EQ(image.symbols.at(1), defined("second", Section::Text, 48, 11, SymbolBinding::Global, SymbolKind::Function));
    // Both start with push rbp; mov rbp, rsp.
    EXPECT_EQ(Bytes(text.begin() + 48, text.begin() + 52), (Bytes{0x55, 0x48, 0x89, 0xE5}));

    auto object = sel::select_project_object(project, linux_target(), Level::O0);
    ASSERT_TRUE(object.has_value());
    // text counts the code of both functions, not the gap.
    EXPECT_EQ(statistic(object->machine_code, "text"), 48u);
    EXPECT_EQ(object->machine_code.substr(0, 22), "native-codegen opt=O0 ");
    EXPECT_EQ(object->ir.substr(0, 16), "optimization=O0\n");
}

// Covers the choice of section, the alignment of each global within it, zero filling, and the
// symbols that result. The symbol list keeps the order in which the globals were declared.
TEST(X86_64Driver, GlobalsInDataRodataAndBss) {
    const auto project = project_of({}, {
                                            global("small", {1, 2}, 2, 2, true),
                                            global("wide", {3, 4, 5, 6}, 8, 4, true),
                                            global("text", {'h', 'i'}, 3, 1, false),
                                            global("word", {9}, 8, 8, false),
                                            global("zeroed", {}, 3, 1, true),
                                            global("aligned", {}, 16, 16, false),
                                        });
    const auto image = image_of(project);
    // `small` fills offsets 0 and 1, two padding bytes bring `wide` to its 4-byte boundary at 4,
    // and its four given bytes are followed by four zeros to reach size 8, so the section ends at
    // 12.
    EXPECT_EQ(section_bytes(image, Section::Data), (Bytes{1, 2, 0, 0, 3, 4, 5, 6, 0, 0, 0, 0}));
    // `text` has two bytes but size 3, so offset 2 is its own zero; offsets 3 to 7 are padding
    // that brings `word` to its 8-byte boundary.
    EXPECT_EQ(section_bytes(image, Section::Rodata), (Bytes{'h', 'i', 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(image.sections.at(Section::Data).alignment, 8u);
    EXPECT_EQ(image.sections.at(Section::Rodata).alignment, 8u);
    const auto& bss = image.sections.at(Section::Bss);
    // `zeroed` takes 0 to 3, `aligned` moves up to 16 and takes 16 bytes, which gives 32.
    // `aligned` is not writable and still lands here, because having no bytes is decided before
    // writability.
    EXPECT_EQ(bss.size(), 32u);
    EXPECT_EQ(bss.alignment, 8u);
    const std::vector<Symbol> expected = {
        defined("small", Section::Data, 0, 2, SymbolBinding::Global, SymbolKind::Object),
        defined("wide", Section::Data, 4, 8, SymbolBinding::Global, SymbolKind::Object),
        defined("text", Section::Rodata, 0, 3, SymbolBinding::Global, SymbolKind::Object),
        defined("word", Section::Rodata, 8, 8, SymbolBinding::Global, SymbolKind::Object),
        defined("zeroed", Section::Bss, 0, 3, SymbolBinding::Global, SymbolKind::Object),
        defined("aligned", Section::Bss, 16, 16, SymbolBinding::Global, SymbolKind::Object),
    };
    EXPECT_EQ(image.symbols, expected);
}

// The entry record depends on a function named exactly `main` and on how many parameters it takes:
// none or three are accepted, and other counts tested here are refused. Without such a function
// there is no record, and that is not an error.
TEST(X86_64Driver, EntryRecordFromTheFirstMain) {
    using quarn_native::object64::EntryAbi;
    EXPECT_EQ(image_of(project_of({returning("main")})).entry, EntryAbi::NoArguments);
    // `main` is found although it is second, and the one-parameter helper before it does not count
    // towards the arity.
    EXPECT_EQ(image_of(project_of({returning("helper", 0, 1), returning("main", 0, 3)})).entry, EntryAbi::ArgcArgvEnvp);
    EXPECT_EQ(image_of(project_of({returning("kernel_main")}), Level::O1, target_of("x86_64-quarn-none")).entry, std::nullopt);
    EXPECT_EQ(image_of(project_of({returning("user_main")}), Level::O1, target_of("x86_64-quarn-user")).entry, std::nullopt);
    // The name match is exact: a different case or a trailing underscore does not make an entry.
    EXPECT_EQ(image_of(project_of({returning("Main"), returning("main_")})).entry, std::nullopt);

    // Read back from the ELF record.
    auto object = sel::select_project_object(project_of({returning("main", 0, 3)}), linux_target(), Level::O0);
    ASSERT_TRUE(object.has_value());
    auto parsed = quarn_native::object64::parse_relocatable(object->object);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->entry, EntryAbi::ArgcArgvEnvp);

    // The arity check does not depend on the target. The message is the same for all four triples,
    // its "Linux" included, so the expected text is not built from the triple.
    for (const char* triple : {"x86_64-quarn-linux", "x86_64-quarn-none", "x86_64-quarn-user", "x86_64-quarn-windows"}) {
        SCOPED_TRACE(triple);
        for (std::size_t params : {1u, 2u, 4u}) {
            auto refused = sel::select_project_object(project_of({returning("main", 0, params)}), target_of(triple), Level::O1);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error(), select_error("Linux main has unsupported QUARN64 entry arity"));
        }
    }
}

// The pointer width and the target architecture are checked separately but share one message, so
// each case breaks just one of the two.
TEST(X86_64Driver, RefusesOtherWidthsAndTargets) {
    auto narrow = project_of({returning("f")});
    narrow.pointer_bytes = 4;
    EXPECT_EQ(sel::select_project_object(narrow, linux_target(), Level::O1).error(),
              select_error("QUARN64 selection requires an x86_64 target and layout"));
    EXPECT_EQ(sel::select_project_object(project_of({returning("f")}), target_of("i686-quarn-none"), Level::O1).error(),
              select_error("QUARN64 selection requires an x86_64 target and layout"));

    FunctionBuilder b("isr");
    const BlockId entry = b.block();
    b.add(entry, NativeMirInst::InterruptDefinition{mir::InterruptClass::NoErrorCode});
    // The second definition has a different class from the first, which shows that a second record
    // is refused even when it is not an identical copy.
    b.add(entry, NativeMirInst::InterruptDefinition{mir::InterruptClass::ErrorCode});
    b.end(entry, NativeTerminator::Return{});
    EXPECT_EQ(sel::select_project_object(project_of({b.function}), target_of("x86_64-quarn-none"), Level::O1).error(),
              select_error("function 'isr' contains duplicate interrupt definition metadata"));
}

// A kernel-like program: a handler with a stub, a function taking its address and two data
// addresses (one defined nowhere, twice), globals in two sections.
mir::NativeMirProject kernel_project() {
    // The interrupt definition is what makes the driver emit two pieces for this function: a stub
    // under the name `isr14` and the compiled code under a local body name.
    FunctionBuilder isr("isr14");
    const BlockId isr_entry = isr.block();
    isr.add(isr_entry, NativeMirInst::InterruptDefinition{mir::InterruptClass::ErrorCode});
    isr.end(isr_entry, NativeTerminator::Return{});

    FunctionBuilder install("install");
    const BlockId entry = install.block();
    // The same handler address is taken twice, so that the tests can tell apart what is recorded
    // once (the use marker symbol) from what is recorded for each instruction (the relocation).
    install.add(entry, NativeMirInst::InterruptAddress{install.reg(MachineType::Pointer), 14, "isr14",
                                                       mir::InterruptClass::ErrorCode});
    install.add(entry, NativeMirInst::InterruptAddress{install.reg(MachineType::Pointer), 14, "isr14",
                                                       mir::InterruptClass::ErrorCode});
    install.add(entry, NativeMirInst::GlobalAddress{install.reg(MachineType::Pointer), "ticks"});
    install.add(entry, NativeMirInst::GlobalAddress{install.reg(MachineType::Pointer), "external"});
    install.add(entry, NativeMirInst::GlobalAddress{install.reg(MachineType::Pointer), "external"});
    install.end(entry, NativeTerminator::Return{});

    // `aaa_external` is referenced after `external` but sorts before it, so the symbol order
    // reveals whether undefined names are listed by name or by first use.
    return project_of({isr.function, install.function, addressing("also", {"aaa_external"})},
                      {global("ticks", {}, 8, 8, true), global("banner", {'o', 'k'}, 2, 1, false)});
}

// Checks the whole order of the symbol list: functions with each stub just before its body, then
// the interrupt markers, then the globals, then the undefined names sorted by name.
TEST(X86_64Driver, SymbolsAndRelocationsOfAKernelObject) {
    const auto image = image_of(kernel_project(), Level::O0, target_of("x86_64-quarn-none"));
    // Guards the reads of symbols[1] just below; the exact count is asserted afterwards.
    ASSERT_GE(image.symbols.size(), 3u);
    const std::uint64_t body_size = image.symbols[1].size;
    // Rounds the end of the body up to a multiple of 16. A body of 11 bytes would end at 127, and
    // (127 + 15) / 16 * 16 is 128.
    const std::uint64_t install_start = (116 + body_size + 15) / 16 * 16;
    ASSERT_EQ(image.symbols.size(), 10u);
    EXPECT_EQ(image.symbols[0], defined("isr14", Section::Text, 0, 116, SymbolBinding::Global, SymbolKind::Function));
    // The body starts at 116, directly after the stub, although 116 is not a multiple of 16: the
    // alignment rule applies to the stub and body as one unit.
    EXPECT_EQ(image.symbols[1], defined("__quarn_interrupt_isr14_body", Section::Text, 116, body_size, SymbolBinding::Local,
                                        SymbolKind::Function));
    EXPECT_EQ(image.symbols[2].name, "install");
    EXPECT_EQ(image.symbols[2].definition->value, install_start);
    EXPECT_EQ(image.symbols[3].name, "also");
    EXPECT_EQ(image.symbols[4], defined("__quarn_interrupt:def:error_code:isr14", Section::Text, 0, 0, SymbolBinding::Local,
                                        SymbolKind::Function));
    // One marker stands for both uses of vector 14. The vector is written with three digits, and
    // the marker has size 0 and sits at offset 0, so it carries its information in its name.
    EXPECT_EQ(image.symbols[5], defined("__quarn_interrupt:use:014:error_code:isr14", Section::Text, 0, 0,
                                        SymbolBinding::Local, SymbolKind::Function));
    EXPECT_EQ(image.symbols[6], defined("ticks", Section::Bss, 0, 8, SymbolBinding::Global, SymbolKind::Object));
    EXPECT_EQ(image.symbols[7], defined("banner", Section::Rodata, 0, 2, SymbolBinding::Global, SymbolKind::Object));
    const Symbol undefined_aaa{"aaa_external", std::nullopt, 0, SymbolBinding::Global, SymbolKind::Function};
    const Symbol undefined_external{"external", std::nullopt, 0, SymbolBinding::Global, SymbolKind::Function};
    EXPECT_EQ(image.symbols[8], undefined_aaa);
    EXPECT_EQ(image.symbols[9], undefined_external);

    // The stub's call, then install's five lea rip (each field 3 bytes into its instruction),
    // then also's one; all PC32 with addend -4.
    ASSERT_EQ(image.relocations.size(), 7u);
    // The field is relative to the address just after its own 4 bytes, hence the addend of -4. The
    // stub reaches its body with PC32, unlike ordinary calls, which use PLT32.
    EXPECT_EQ(image.relocations[0], (quarn_native::object64::Relocation{"__quarn_interrupt_isr14_body", 69, -4,
                                                                        RelocationKind::R_X86_64_PC32, Section::Text}));
    const std::vector<std::string> names = {"isr14", "isr14", "ticks", "external", "external", "aaa_external"};
    const Bytes& text = section_bytes(image, Section::Text);
    for (std::size_t i = 1; i < image.relocations.size(); ++i) {
        const auto& relocation = image.relocations[i];
        EXPECT_EQ(relocation.symbol, names[i - 1]);
        EXPECT_EQ(relocation.kind, RelocationKind::R_X86_64_PC32);
        EXPECT_EQ(relocation.addend, -4);
        EXPECT_EQ(relocation.section, Section::Text);
        // lea r64, [rip+0]: 48 or 4C, 8D, ModRM 05+8r, then the field.
        ASSERT_GE(relocation.offset, 3u);
        EXPECT_EQ(text.at(relocation.offset - 2), 0x8D);
        // The mask 0xC7 drops the three register bits and keeps mod and r/m, so any destination
        // register passes: a ModRM of 0x0D also gives 0x05, the rip-relative form.
        EXPECT_EQ(text.at(relocation.offset - 1) & 0xC7, 0x05);
        EXPECT_EQ(relocation.offset > install_start, true);
    }
    // The stub sits before the body in .text.
    EXPECT_EQ(Bytes(text.begin() + 114, text.begin() + 116), (Bytes{0x48, 0xCF}));
}

// A call to a function of the same object is still relocated (PLT32); a name defined nowhere
// becomes one undefined symbol however often it is called.
TEST(X86_64Driver, CallsBecomePlt32Relocations) {
    const auto project =
        project_of({returning("callee"), calling("caller", {"callee", "elsewhere", "callee", "elsewhere", "elsewhere"})});
    for (auto level : {Level::O0, Level::O1}) {
        SCOPED_TRACE(mir::name(level));
        const auto image = image_of(project, level);
        // Five calls to two names give only three symbols: the two functions and one undefined
        // `elsewhere`.
        ASSERT_EQ(image.symbols.size(), 3u);
        EXPECT_EQ(image.symbols[0].name, "callee");
        EXPECT_EQ(image.symbols[1].name, "caller");
        EXPECT_EQ(image.symbols[2], (Symbol{"elsewhere", std::nullopt, 0, SymbolBinding::Global, SymbolKind::Function}));
        const Bytes& text = section_bytes(image, Section::Text);
        const std::uint64_t caller_start = image.symbols[1].definition->value;
        const std::vector<std::string> callees = {"callee", "elsewhere", "callee", "elsewhere", "elsewhere"};
        ASSERT_EQ(image.relocations.size(), callees.size());
        for (std::size_t i = 0; i < callees.size(); ++i) {
            const auto& relocation = image.relocations[i];
            EXPECT_EQ(relocation.symbol, callees[i]);
            EXPECT_EQ(relocation.kind, RelocationKind::R_X86_64_PLT32);
            EXPECT_EQ(relocation.addend, -4);
            // `callee` makes no calls, so every relocation has to fall inside `caller`.
            EXPECT_GT(relocation.offset, caller_start);
            // E8 is the one-byte opcode of a near relative call, so the relocated field starts one
            // byte after the instruction does.
            EXPECT_EQ(text.at(relocation.offset - 1), 0xE8);
        }
        auto object = sel::select_project_object(project, linux_target(), level);
        ASSERT_TRUE(object.has_value()) << object.error().message;
        EXPECT_EQ(statistic(object->machine_code, "calls"), 5u);
        EXPECT_EQ(object->relocation_count, 5u);
    }
}

TEST(X86_64Driver, StatisticsSumExceptFrameMax) {
    // At O0 every register gets a slot: one slot is a 16-byte frame, three slots a 32-byte one.
    const auto project = project_of({addressing("one", {"g"}), addressing("three", {"g", "g", "g"})},
                                    {global("g", {}, 8, 8, true)});
    auto object = sel::select_project_object(project, linux_target(), Level::O0);
    ASSERT_TRUE(object.has_value()) << object.error().message;
    const std::string& line = object->machine_code;
    // The two frames are 16 and 32 bytes. A sum would give 48, so 32 shows that the maximum is
    // kept, while the counters below add 1 and 3 to give 4.
    EXPECT_EQ(statistic(line, "frame-max"), 32u) << line;
    EXPECT_EQ(statistic(line, "vregs"), 4u) << line;
    EXPECT_EQ(statistic(line, "spills"), 4u) << line;
    EXPECT_EQ(statistic(line, "assigned"), 0u) << line;
    EXPECT_EQ(statistic(line, "stores"), 4u) << line;
    // Four address instructions are counted; the two returns are terminators and do not add to
    // `mir`.
    EXPECT_EQ(statistic(line, "mir"), 4u) << line;

    // text excludes the stub and the gaps: the body alone.
    auto kernel = sel::select_project_object(kernel_project(), target_of("x86_64-quarn-none"), Level::O0);
    ASSERT_TRUE(kernel.has_value());
    const auto image = image_of(kernel_project(), Level::O0, target_of("x86_64-quarn-none"));
    // symbols[0], the 116-byte stub, is left out of the sum on purpose; 1 to 3 are the body,
    // `install` and `also`.
    EXPECT_EQ(statistic(kernel->machine_code, "text"), image.symbols[1].size + image.symbols[2].size + image.symbols[3].size);
}

// readelf's view of the written kernel object agrees with the image lists.
TEST(X86_64Driver, ReadelfAgreesWithTheLists) {
    const auto target = target_of("x86_64-quarn-none");
    auto project = kernel_project();
    // The kernel project has no PLT32 relocation of its own, so this function adds three.
    // `aaa_external` is now both addressed and called, which must still leave it a single
    // undefined symbol.
    project.functions.push_back(calling("boot", {"install", "aaa_external", "install"}));
    const auto image = image_of(project, Level::O0, target);
    auto object = sel::select_project_object(project, target, Level::O0);
    ASSERT_TRUE(object.has_value()) << object.error().message;
    // The counts reported with the object must equal the lengths of the image's lists, before
    // readelf's output is compared row by row.
    EXPECT_EQ(object->symbol_count, image.symbols.size());
    EXPECT_EQ(object->relocation_count, image.relocations.size());

    const auto dir = quarn_codegen_test::scratch_directory("x86_64_driver");
    const auto path = dir / "kernel.o";
    quarn_codegen_test::write_file(path, object->object);
    // -s, -S and -r print symbols, sections and relocations, and -W keeps each entry on one line,
    // which the line-by-line patterns below need.
    auto run = quarn_codegen_test::run_tool("readelf", "binutils", {"-sSrW", path.string()});
    // The directory is removed before the assertions, because a failing ASSERT returns at once and
    // would leave it behind. The output is already held in `run`.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->status.success()) << run->err;
    EXPECT_EQ(run->err, "");
    const std::string& out = run->out;

    // Symbols: "Num: Value Size Type Bind Vis Ndx Name".
    static const std::regex symbol_line(
        R"(^\s*\d+: ([0-9a-f]{16})\s+(\d+)\s+(FUNC|OBJECT|NOTYPE|SECTION|FILE)\s+(LOCAL|GLOBAL)\s+\w+\s+(\w+)\s+(\S+)\s*$)");
    std::map<std::string, std::smatch> symbols;
    std::map<std::string, std::string> section_index;
    std::istringstream lines(out);
    // The lines are kept because they are scanned three times. Sections must come first: the
    // symbol pass turns a section index into a name through section_index.
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    // The groups are index, name, size in hexadecimal and alignment in decimal. The flags column
    // is matched with \S* because it can be blank.
    static const std::regex section_line(R"(^\s*\[\s*(\d+)\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+\S*\s+\d+\s+\d+\s+(\d+)\s*$)");
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sections;  // name -> size, alignment
    for (const auto& line : all) {
        std::smatch m;
        if (std::regex_match(line, m, section_line)) {
            section_index[m[1].str()] = m[2].str();
            sections[m[2].str()] = {std::stoull(m[3].str(), nullptr, 16), std::stoull(m[4].str())};
        }
    }
    ASSERT_TRUE(sections.contains(".text")) << out;
    EXPECT_EQ(sections[".text"].first, section_bytes(image, Section::Text).size()) << out;
    EXPECT_EQ(sections[".text"].second, 16u) << out;
    // .rodata holds the two bytes of `banner`, and .bss the eight bytes of `ticks`.
    EXPECT_EQ(sections[".rodata"].first, 2u) << out;
    EXPECT_EQ(sections[".bss"].first, 8u) << out;

    const std::map<Section, std::string> section_names = {
        {Section::Text, ".text"}, {Section::Rodata, ".rodata"}, {Section::Data, ".data"}, {Section::Bss, ".bss"}};
    std::size_t matched = 0;
    for (const auto& line : all) {
        std::smatch m;
        if (!std::regex_match(line, m, symbol_line)) continue;
        const std::string name = m[6].str();
        const auto found = std::find_if(image.symbols.begin(), image.symbols.end(), [&](const Symbol& s) { return s.name == name; });
        // Names that are not in the image's list are skipped, so the table may hold further
        // symbols. The count after the loop makes sure that none of the image's own symbols was
        // passed over.
        if (found == image.symbols.end()) continue;
        ++matched;
        SCOPED_TRACE(name);
        EXPECT_EQ(m[4].str(), found->binding == SymbolBinding::Global ? "GLOBAL" : "LOCAL");
        if (found->definition) {
            EXPECT_EQ(std::stoull(m[1].str(), nullptr, 16), found->definition->value);
            EXPECT_EQ(std::stoull(m[2].str()), found->size);
            EXPECT_EQ(m[3].str(), found->kind == SymbolKind::Function ? "FUNC" : "OBJECT");
            // readelf prints a section number here, so it is looked up by name; the test does not
            // depend on the order of sections in the file.
            EXPECT_EQ(section_index[m[5].str()], section_names.at(found->definition->section));
        } else {
            EXPECT_EQ(m[5].str(), "UND");
        }
    }
    EXPECT_EQ(matched, image.symbols.size()) << out;

    // Relocations: "Offset Info Type Symbol's Value Symbol's Name + Addend".
    static const std::regex relocation_line(R"(^([0-9a-f]{16})\s+[0-9a-f]{16}\s+(R_X86_64_\w+)\s+[0-9a-f]{16}\s+(\S+) - 4\s*$)");
    using Row = std::tuple<std::uint64_t, std::string, std::string>;  // offset, type, symbol
    // Multisets make the comparison independent of the order of rows while still counting repeats.
    // The pattern requires " - 4", so a row with another addend is not collected and the final
    // comparison fails.
    std::multiset<Row> seen;
    for (const auto& line : all) {
        std::smatch m;
        if (!std::regex_match(line, m, relocation_line)) continue;
        seen.insert({std::stoull(m[1].str(), nullptr, 16), m[2].str(), m[3].str()});
    }
    std::multiset<Row> expected;
    for (const auto& relocation : image.relocations) {
        const bool call = relocation.kind == RelocationKind::R_X86_64_PLT32;
        expected.insert({relocation.offset, call ? "R_X86_64_PLT32" : "R_X86_64_PC32", relocation.symbol});
    }
    // Only the three calls in `boot` count here; the stub's call to its body is a PC32 relocation.
    EXPECT_EQ(std::count_if(expected.begin(), expected.end(), [](const Row& row) { return std::get<1>(row) == "R_X86_64_PLT32"; }),
              3);
    EXPECT_EQ(seen, expected) << out;
}

// The Windows target writes COFF; the strict reader and llvm-readobj read it back.
TEST(X86_64Driver, WindowsTargetWritesCoff) {
    const auto windows = target_of("x86_64-quarn-windows");
    const auto project = project_of({addressing("main", {"counter", "imported"}), returning("helper")},
                                    {global("counter", {1, 0, 0, 0}, 4, 4, true)});
    const auto image = image_of(project, Level::O0, windows);
    auto object = sel::select_project_object(project, windows, Level::O0);
    ASSERT_TRUE(object.has_value()) << object.error().message;
    ASSERT_GE(object->object.size(), 2u);
    EXPECT_EQ(object->object[0], 0x64);  // IMAGE_FILE_MACHINE_AMD64
    // The 16-bit machine value 0x8664 is stored low byte first, so 0x64 comes before 0x86.
    EXPECT_EQ(object->object[1], 0x86);

    auto parsed = quarn_native::coff64::parse_object(object->object);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->target, windows);
    // COFF symbols carry no size.
    auto by_name = [](std::vector<Symbol> symbols) {
        // The lists are taken by value, so sorting and clearing sizes leaves the originals alone.
        // Sorting removes any difference in order, and zeroing both sides removes the sizes that
        // the image has and the parsed file lacks.
        std::sort(symbols.begin(), symbols.end(), [](const Symbol& a, const Symbol& b) { return a.name < b.name; });
        for (auto& symbol : symbols) symbol.size = 0;
        return symbols;
    };
    EXPECT_EQ(by_name(parsed->symbols), by_name(image.symbols));
    EXPECT_EQ(parsed->sections.at(Section::Text).size(), image.sections.at(Section::Text).size());
    ASSERT_EQ(parsed->relocations.size(), 2u);
    // The reader is expected to report the same -4 as the ELF path, so both formats describe a
    // rip-relative field in one convention.
    for (const auto& relocation : parsed->relocations) EXPECT_EQ(relocation.addend, -4);

    const auto dir = quarn_codegen_test::scratch_directory("x86_64_driver_coff");
    const auto path = dir / "main.obj";
    quarn_codegen_test::write_file(path, object->object);
    auto run = quarn_codegen_test::run_tool("llvm-readobj", "llvm", {"--sections", "--symbols", "--relocations", path.string()});
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_TRUE(run->status.success()) << run->err;
    EXPECT_EQ(run->err, "");
    // The relocation type and its symbol are searched as one string, so each must appear on the
    // same row. `imported` is checked as well because it has no definition in this object.
    EXPECT_NE(run->out.find("IMAGE_REL_AMD64_REL32 counter"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("IMAGE_REL_AMD64_REL32 imported"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("Name: helper"), std::string::npos) << run->out;
}

}  // namespace
