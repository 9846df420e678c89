// The i686 object driver: layout of functions, interrupt stubs and globals, symbols, markers and
// relocations, read back through the object reader, plus the real tools' view of one object.
#include <gtest/gtest.h>

#include <algorithm>

#include "i686_functions.hpp"
#include "disassembly.hpp"
#include "quarn_codegen/i686/object_driver.hpp"
#include "quarn_object/elf32/reader.hpp"

namespace quarn_codegen_test {
namespace {

namespace ob = quarn_native::object;
using I = nm::NativeMirInst;
using nm::MachineType;
using Intrinsic = nm::HirIntrinsic::Value;

// Wraps functions and globals in a project with four-byte pointers, the width the selector
// requires. The test for the refusal changes it afterwards.
nm::NativeMirProject project(std::vector<nm::NativeMirFunction> functions, std::vector<nm::NativeMirGlobal> globals = {}) {
    nm::NativeMirProject p;
    p.pointer_bytes = 4;
    p.functions = std::move(functions);
    p.globals = std::move(globals);
    return p;
}

// fn name() -> i32 { return value }
nm::NativeMirFunction returning(std::string name, std::uint32_t value, std::vector<nm::NativeMirInst> before = {}) {
    // There are no parameters, so the single type listed here belongs to register 0, which holds
    // the result. Instructions passed in before run ahead of the constant, and a caller whose
    // instructions use register 1 must append its type to the function afterwards.
    std::vector<MachineType> types{MachineType::I32};
    before.push_back(I::Const{vr(0), value, MachineType::I32});
    auto f = make_function(std::move(name), nm::CallConvention::Quarn, {}, types, std::move(before), nm::NativeTerminator::Return{vr(0)});
    f.result = MachineType::I32;
    return f;
}

// The driver's output together with the same object bytes parsed back, so that tests check what a
// reader of the file would see.
struct Selected {
    sel::ModernObject32 product;
    ob::ObjectImage image;
};

// Failures are recorded with ADD_FAILURE because the fatal gtest assertions cannot be used in a
// function that returns a value. The test then carries on with an empty result, in which symbol
// finds nothing and value_of throws. Tests that expect a refusal call the driver directly instead.
Selected select(const nm::NativeMirProject& p, nm::NativeOptimizationLevel level = nm::NativeOptimizationLevel::O0,
                std::vector<std::string> markers = {}, std::set<std::string> locals = {}) {
    auto product = sel::select_project_object_with_metadata_and_locals(p, level, markers, locals);
    if (!product) {
        ADD_FAILURE() << product.error().code << ": " << product.error().message;
        return {};
    }
    auto image = ob::parse_relocatable(product->object);
    if (!image) {
        ADD_FAILURE() << "object does not read back: " << image.error().message;
        return {};
    }
    return Selected{std::move(*product), std::move(*image)};
}

// Returns the first symbol of that name, or null. The pointer refers into the image and is good
// only as long as that image is alive and unchanged.
const ob::ObjectSymbol* symbol(const ob::ObjectImage& image, const std::string& name) {
    const auto found = std::find_if(image.symbols.begin(), image.symbols.end(), [&](const ob::ObjectSymbol& s) { return s.name == name; });
    return found == image.symbols.end() ? nullptr : &*found;
}

// The offset of a defined symbol in its section. A missing symbol throws here and an undefined one
// throws from std::get, and gtest reports either as a failure of the running test.
std::uint32_t value_of(const ob::ObjectImage& image, const std::string& name) {
    const auto* s = symbol(image, name);
    if (s == nullptr) throw std::logic_error("no symbol " + name);
    return std::get<ob::Defined>(s->definition).value;
}

const std::vector<std::uint8_t>& text_of(const ob::ObjectImage& image) {
    return std::get<ob::FileBytes>(image.sections.at(ob::ObjectSection::Text).payload).bytes;
}

// A marker carries its information in its name alone, so it is a local symbol of size zero at the
// start of the text. The fatal assertion below leaves only this helper, and the calling test goes
// on.
void expect_marker(const ob::ObjectImage& image, const std::string& name) {
    const auto* s = symbol(image, name);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_EQ(s->definition, (ob::SymbolDefinition{ob::Defined{ob::ObjectSection::Text, 0}}));
    EXPECT_EQ(s->size, 0u);
    EXPECT_EQ(s->binding, ob::SymbolBinding::Local);
    EXPECT_EQ(s->kind, ob::SymbolKind::Function);
}

TEST(I686Object, RefusesPointerWidthEightFirst) {
    auto p = project({returning("f", 1)});
    p.pointer_bytes = 8;
    p.functions[0].blocks.clear();  // would fail validation, but the width is checked first
    auto r = sel::select_project_object_with_metadata_and_locals(p, nm::NativeOptimizationLevel::O0, {}, {});
    ASSERT_FALSE(r);
    // The message is what proves the order of the checks, since the function without blocks would
    // be refused as well, but for another reason.
    EXPECT_EQ(r.error().message, "QUARN32 selection requires a four-byte target layout");
    EXPECT_EQ(r.error().code, "E_NATIVE_SELECT_I686");
}

TEST(I686Object, FunctionsAreAlignedAndReportedInOrder) {
    const auto p = project({returning("first", 1), returning("second", 2)});
    // A copy to compare with after selection: optimizing at O1 must not show in the caller's
    // project.
    const auto before = p;
    const Selected s = select(p, nm::NativeOptimizationLevel::O1);
    EXPECT_EQ(p, before);
    const std::uint32_t second = value_of(s.image, "second");
    EXPECT_EQ(second % 16, 0u);
    EXPECT_GT(second, 0u);
    const auto* first = symbol(s.image, "first");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->binding, ob::SymbolBinding::Global);
    EXPECT_EQ(first->kind, ob::SymbolKind::Function);
    const auto& text = text_of(s.image);
    // The symbol's size ends with the code and leaves out the padding. If first took 11 bytes,
    // second would start at 16 and bytes 11 to 15 would have to be zero.
    for (std::uint32_t i = first->size; i < second; ++i) EXPECT_EQ(text[i], 0) << i;

    const std::string& stats = s.product.machine_code;
    ASSERT_TRUE(stats.starts_with("function first opt=O1 mir=")) << stats;
    const auto line_end = stats.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_TRUE(stats.substr(line_end + 1).starts_with("function second opt=O1 mir=")) << stats;
    EXPECT_TRUE(stats.ends_with("\n"));
    EXPECT_EQ(std::count(stats.begin(), stats.end(), '\n'), 2);
    EXPECT_NE(stats.find(" branches="), std::string::npos);
    // The reported text size must equal the symbol's size. The spaces around the number keep a
    // size of 1 from matching 12.
    EXPECT_NE(stats.find(" text=" + std::to_string(first->size) + " "), std::string::npos) << stats;
    EXPECT_TRUE(s.product.ir.starts_with("optimization=O1\nnative-mir pointer-bytes=4")) << s.product.ir;
    EXPECT_FALSE(s.product.object_dump.empty());
}

// A handler takes one pointer and returns nothing. What makes it a handler is the
// InterruptDefinition in its body, and a count of two builds the duplicate that the driver
// refuses.
nm::NativeMirFunction handler(std::string name, nm::InterruptClass c, std::size_t definitions = 1) {
    std::vector<nm::NativeMirInst> body;
    for (std::size_t i = 0; i < definitions; ++i) body.push_back(I::InterruptDefinition{c});
    auto f = make_function(std::move(name), nm::CallConvention::Quarn, {MachineType::Pointer}, {}, std::move(body),
                           nm::NativeTerminator::Return{});
    return f;
}

TEST(I686Object, InterruptHandlersGetTheirStubBodySymbolAndMarker) {
    struct Case {
        nm::InterruptClass c;
        std::uint32_t stub;
        std::uint32_t field;
        std::string marker;
    };
    for (const Case& c : {Case{nm::InterruptClass::ErrorCode, 30, 12, "__quarn_interrupt:def:error_code:isr"},
                          Case{nm::InterruptClass::NoErrorCode, 19, 7, "__quarn_interrupt:def:no_error_code:isr"},
                          Case{nm::InterruptClass::ErrorCodeCpl3Transition, 30, 12,
                               "__quarn_interrupt:def:error_code,cpl3_transition:isr"}}) {
        SCOPED_TRACE(c.marker);
        // An ordinary function goes first so that the handler does not start at offset zero. A
        // symbol or relocation that forgot to add the handler's own offset would otherwise still
        // look right.
        const Selected s = select(project({returning("before", 1), handler("isr", c.c)}));
        const std::uint32_t f = value_of(s.image, "isr");
        EXPECT_EQ(f % 16, 0u);
        // The handler's public name covers only the stub, and the body follows directly under a
        // local symbol of its own. There is no alignment in between: a stub of 19 bytes puts the
        // body at f + 19.
        EXPECT_EQ(symbol(s.image, "isr")->size, c.stub);
        const auto* body = symbol(s.image, "__quarn_interrupt_isr_body");
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(body->binding, ob::SymbolBinding::Local);
        EXPECT_EQ(value_of(s.image, "__quarn_interrupt_isr_body"), f + c.stub);
        expect_marker(s.image, c.marker);
        ASSERT_EQ(s.image.relocations.size(), 1u);
        const ob::ObjectRelocation& r = s.image.relocations[0];
        EXPECT_EQ(r.offset, f + c.field);
        EXPECT_EQ(r.kind, ob::RelocationKind::Pc32);
        // A PC-relative field is resolved against its own address, while the processor counts from
        // the end of the four-byte field, hence -4. It is stored in the field itself, which is why
        // the expected stub bytes contain FC FF FF FF.
        EXPECT_EQ(r.addend, -4);
        EXPECT_EQ(s.image.symbols[r.symbol].name, "__quarn_interrupt_isr_body");
        const auto& text = text_of(s.image);
        const std::vector<std::uint8_t> stub(text.begin() + f, text.begin() + f + c.stub);
        if (c.stub == 30) {
            EXPECT_EQ(hex_bytes(stub), "60 8B 44 24 20 8D 54 24 24 52 50 E8 FC FF FF FF 81 C4 08 00 00 00 61 81 C4 04 00 00 00 CF");
        } else {
            EXPECT_EQ(hex_bytes(stub), "60 8D 44 24 20 50 E8 FC FF FF FF 81 C4 04 00 00 00 61 CF");
        }
    }

    // Two definitions are refused even though both name the same interrupt class.
    auto twice = sel::select_project_object_with_metadata_and_locals(
        project({handler("isr", nm::InterruptClass::ErrorCode, 2)}), nm::NativeOptimizationLevel::O0, {}, {});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "function 'isr' contains duplicate interrupt definition metadata");
}

TEST(I686Object, ReloadSegmentsInAHandlerJumpsWithinItsBody) {
    auto f = handler("isr", nm::InterruptClass::NoErrorCode);
    // Register 0 is already the handler's pointer parameter, so the two types added here belong to
    // registers 1 and 2, which receive the constants below.
    f.register_types.push_back(MachineType::I32);
    f.register_types.push_back(MachineType::I32);
    auto& body = f.blocks[0].instructions;
    body.push_back({I::Const{vr(1), 0x08, MachineType::I32}, {}});
    body.push_back({I::Const{vr(2), 0x10, MachineType::I32}, {}});
    I::Intrinsic reload;
    reload.intrinsic = Intrinsic::CpuReloadSegments;
    reload.arguments = {vr(1), vr(2)};
    reload.is_volatile = true;
    body.push_back({reload, {}});
    const Selected s = select(project({f}));
    const std::uint32_t b = value_of(s.image, "__quarn_interrupt_isr_body");
    // The stub's call to the body leaves a PC-relative relocation in the same object, so the far
    // jump is found by its absolute kind and not by its place in the list.
    const auto far = std::find_if(s.image.relocations.begin(), s.image.relocations.end(),
                                  [](const ob::ObjectRelocation& r) { return r.kind == ob::RelocationKind::Abs32; });
    ASSERT_NE(far, s.image.relocations.end());
    // The target is expressed from the start of the body, not from the handler's public symbol, so
    // the addend must leave out the stub. With the body at 19 and the operand at 40, it would be
    // 40 + 6 - 19 = 27.
    EXPECT_EQ(s.image.symbols[far->symbol].name, "__quarn_interrupt_isr_body");
    // The jump lands right after its own 6-byte operand (offset, selector).
    EXPECT_EQ(static_cast<std::uint32_t>(far->addend), far->offset + 6 - b);
    EXPECT_EQ(text_of(s.image)[far->offset - 1], 0xEA);
}

TEST(I686Object, MarkerSymbols) {
    // The three instructions write the same register because only their presence matters. The one
    // TaskAddress accounts for both the def and the use marker of worker, and the address of the
    // trampoline global gives the trampoline marker.
    auto uses = returning("uses", 0,
                          {I::InterruptAddress{vr(1), 8, "isr", nm::InterruptClass::ErrorCode},
                           I::TaskAddress{vr(1), "worker"}, I::GlobalAddress{vr(1), "__quarn_task_trampoline"}});
    uses.register_types.push_back(MachineType::Pointer);
    // The parameters of kernel_main decide its entry marker: none gives the legacy one, while an
    // integer and a pointer give multiboot_v1. Each project must carry only the marker that fits,
    // so the other is checked to be absent.
    auto legacy = returning("kernel_main", 0);
    auto with_params = make_function("kernel_main", nm::CallConvention::Quarn, {MachineType::I32, MachineType::Pointer}, {}, {},
                                     nm::NativeTerminator::Return{});

    Selected s = select(project({uses, legacy}), nm::NativeOptimizationLevel::O0, {"__quarn_profile:user"});
    for (const char* marker : {"__quarn_interrupt:use:008:error_code:isr", "__quarn_task:def:worker", "__quarn_task:use:worker",
                               "__quarn_task:trampoline", "__quarn_entry:legacy", "__quarn_profile:user"}) {
        expect_marker(s.image, marker);
    }
    EXPECT_EQ(symbol(s.image, "__quarn_entry:multiboot_v1"), nullptr);
    s = select(project({with_params}));
    expect_marker(s.image, "__quarn_entry:multiboot_v1");
    EXPECT_EQ(symbol(s.image, "__quarn_entry:legacy"), nullptr);
}

TEST(I686Object, GlobalsAndUndefinedSymbols) {
    auto f = returning("f", 0);
    f.register_types.push_back(MachineType::Pointer);
    auto& body = f.blocks[0].instructions;
    // Both insertions go to the front, so the final order is the call, the address and then the
    // constant that is returned.
    body.insert(body.begin(), {I::GlobalAddress{vr(1), "__quarn_stack_top"}, {}});
    auto call = I::Call{};
    call.callee = nm::NativeCallee::Direct{"elsewhere"};
    body.insert(body.begin(), {call, {}});
    // The fields after the name are the initial bytes, the size, the alignment and whether the
    // global is writable. Empty initial bytes put a global in bss whatever the last flag says, as
    // zeroes and private_global show. Otherwise the flag chooses between data and rodata.
    const std::vector<nm::NativeMirGlobal> globals = {
        nm::NativeMirGlobal{"counter", {1, 2, 3}, 8, 4, true},
        nm::NativeMirGlobal{"table", {9}, 1, 1, false},
        nm::NativeMirGlobal{"zeroes", {}, 16, 8, false},
        nm::NativeMirGlobal{"__quarn_string_0", {'h', 'i'}, 2, 1, false},
        nm::NativeMirGlobal{"private_global", {}, 4, 4, true},
    };
    const Selected s = select(project({f, returning("helper", 0)}, globals), nm::NativeOptimizationLevel::O0, {},
                              {"private_global", "helper", "not_defined_here"});

    const auto& data = std::get<ob::FileBytes>(s.image.sections.at(ob::ObjectSection::Data).payload).bytes;
    // Three initial bytes in a global of size 8 are filled up with zeros to the full size.
    EXPECT_EQ(hex_bytes(data), "01 02 03 00 00 00 00 00");
    EXPECT_EQ(symbol(s.image, "counter")->size, 8u);
    EXPECT_EQ(std::get<ob::Defined>(symbol(s.image, "counter")->definition).section, ob::ObjectSection::Data);
    EXPECT_EQ(std::get<ob::Defined>(symbol(s.image, "table")->definition).section, ob::ObjectSection::Rodata);
    EXPECT_EQ(std::get<ob::Defined>(symbol(s.image, "zeroes")->definition).section, ob::ObjectSection::Bss);
    // zeroes takes the first 16 bytes of bss, and 16 already suits an alignment of 4, so
    // private_global follows without a gap and the section ends at 20.
    EXPECT_EQ(std::get<ob::Defined>(symbol(s.image, "private_global")->definition), (ob::Defined{ob::ObjectSection::Bss, 16}));
    EXPECT_EQ(std::get<ob::Uninitialized>(s.image.sections.at(ob::ObjectSection::Bss).payload).size, 20u);
    EXPECT_EQ(symbol(s.image, "counter")->binding, ob::SymbolBinding::Global);
    EXPECT_EQ(symbol(s.image, "counter")->kind, ob::SymbolKind::Object);
    // The string is local although the set of locals does not name it. helper and private_global
    // are local because the set does, and a name in the set that nothing defines creates no
    // symbol.
    EXPECT_EQ(symbol(s.image, "__quarn_string_0")->binding, ob::SymbolBinding::Local);
    EXPECT_EQ(symbol(s.image, "private_global")->binding, ob::SymbolBinding::Local);
    EXPECT_EQ(symbol(s.image, "helper")->binding, ob::SymbolBinding::Local);
    EXPECT_EQ(symbol(s.image, "f")->binding, ob::SymbolBinding::Global);
    EXPECT_EQ(symbol(s.image, "not_defined_here"), nullptr);

    const auto* elsewhere = symbol(s.image, "elsewhere");
    ASSERT_NE(elsewhere, nullptr);
    EXPECT_EQ(elsewhere->definition, (ob::SymbolDefinition{ob::Undefined{}}));
    EXPECT_EQ(elsewhere->binding, ob::SymbolBinding::Global);
    // An undefined symbol takes its kind from its use: the target of a call is a function, while a
    // name whose address is taken as a global is an object.
    EXPECT_EQ(elsewhere->kind, ob::SymbolKind::Function);
    const auto* stack_top = symbol(s.image, "__quarn_stack_top");
    ASSERT_NE(stack_top, nullptr);
    EXPECT_EQ(stack_top->definition, (ob::SymbolDefinition{ob::Undefined{}}));
    EXPECT_EQ(stack_top->kind, ob::SymbolKind::Object);
}

TEST(I686Object, AlignBytes) {
    std::vector<std::uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(sel::align_bytes(bytes, 8));
    EXPECT_EQ(hex_bytes(bytes), "01 02 03 00 00 00 00 00");
    // Bytes that already end on the boundary must not grow by another full step. The refusal of
    // zero is checked last.
    ASSERT_TRUE(sel::align_bytes(bytes, 8));
    EXPECT_EQ(bytes.size(), 8u);
    auto zero = sel::align_bytes(bytes, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "zero alignment");
}

// readelf, objdump and ld on one object with calls, an absolute address and a handler.
TEST(I686ObjectTools, ReadelfObjdumpAndLdAcceptTheObject) {
    auto f = returning("f", 0);
    f.register_types.push_back(MachineType::Pointer);
    auto& body = f.blocks[0].instructions;
    body.insert(body.begin(), {I::GlobalAddress{vr(1), "table"}, {}});
    auto call = I::Call{};
    call.callee = nm::NativeCallee::Direct{"elsewhere"};
    body.insert(body.begin(), {call, {}});
    // This one object brings together the relocations looked for below: a call to a name it does
    // not define, the absolute address of table, and the stub's call to the handler body.
    const Selected s = select(project({f, handler("isr", nm::InterruptClass::ErrorCode)}, {nm::NativeMirGlobal{"table", {1, 2, 3, 4}, 4, 4, true}}));
    const auto dir = scratch_directory("i686_object_tools");
    const auto path = dir / "unit.o";
    write_file(path, s.product.object);

    auto readelf = run_tool("readelf", "binutils", {"-W", "-h", "-S", "-s", "-r", path.string()});
    ASSERT_TRUE(readelf) << readelf.error();
    EXPECT_TRUE(readelf->status.success()) << readelf->err;
    // readelf can print warnings about a damaged file and still end with success, so its error
    // output has to be empty too.
    EXPECT_EQ(readelf->err, "");
    EXPECT_NE(readelf->out.find("ELF32"), std::string::npos);

    auto objdump = run_tool("objdump", "binutils", {"-dr", "-M", "intel", path.string()});
    ASSERT_TRUE(objdump) << objdump.error();
    EXPECT_TRUE(objdump->status.success()) << objdump->err;
    EXPECT_NE(objdump->out.find("R_386_PC32\telsewhere"), std::string::npos) << objdump->out;
    EXPECT_NE(objdump->out.find("R_386_32\ttable"), std::string::npos) << objdump->out;
    EXPECT_NE(objdump->out.find("R_386_PC32\t__quarn_interrupt_isr_body"), std::string::npos) << objdump->out;
    EXPECT_NE(objdump->out.find("iret"), std::string::npos);

    // A relocatable link (-r) lets elsewhere stay undefined, where a final link would stop at it.
    // The linker still has to read and merge the sections, symbols and relocations.
    auto ld = run_tool("ld", "binutils", {"-m", "elf_i386", "-r", "-o", (dir / "merged.o").string(), path.string()});
    ASSERT_TRUE(ld) << ld.error();
    EXPECT_TRUE(ld->status.success()) << ld->err;
}

}  // namespace
}  // namespace quarn_codegen_test
