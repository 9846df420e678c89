// The i686 object driver: optimise, select every function (with the entry stub of an interrupt
// handler in front of its body), lay out the sections, name the symbols and markers the i686
// linker reads, and write the relocatable object.
#include "quarn_codegen/i686/object_driver.hpp"

#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quarn_ast/text.hpp"
#include "quarn_codegen/i686/selector.hpp"
#include "quarn_native/opt/optimize.hpp"
#include "quarn_native/opt/regalloc.hpp"
#include "quarn_object/elf32/writer.hpp"

namespace quarn_native::native_select_i686 {

namespace {

using x86::Register;
using native_mir::InterruptClass;
using native_mir::NativeMirProject;
using native_mir::NativeOptimizationLevel;
using object::ObjectSection;
using object::ObjectSymbol;
using object::SymbolBinding;
using object::SymbolKind;

// Upper bound for section sizes and offsets, kept as a 64-bit value so that sums can be compared
// with it before they are narrowed to 32 bits.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kStubLimit = 256;

std::unexpected<NativeMirError> fail(std::string message) {
    return std::unexpected(NativeMirError::make(std::move(message), "E_NATIVE_SELECT_I686"));
}

// Name of the code that follows an interrupt handler's stub. The stub's relocation, the selector's
// code symbol and the symbol table entry all build the name here, so they must keep agreeing: a
// handler tick has its body under __quarn_interrupt_tick_body.
std::string body_symbol(const std::string& function) {
    return "__quarn_interrupt_" + function + "_body";
}

// True for the two classes where the CPU leaves an error code on the stack. This decides both what
// the stub passes to the body and whether it must drop an extra slot before returning.
bool has_error_code(InterruptClass c) {
    return c == InterruptClass::ErrorCode || c == InterruptClass::ErrorCodeCpl3Transition;
}

// Entry code placed directly in front of a handler's body, with the one relocation for its call.
// The relocation offset counts from the start of the stub, not of the text section.
struct SelectedInterruptStub {
    std::vector<std::uint8_t> code;
    PendingRelocation relocation;
};

// Result of selecting one function body. The relocation offsets count from the first byte of the
// body, so the driver adds the body's place in the text section later.
struct SelectedFunction {
    std::string name;
    std::vector<std::uint8_t> code;
    std::vector<PendingRelocation> relocations;
    SelectionStatistics statistics;
};

// Turns an encoder error into a NativeMirError and moves the value out on success, so encoder
// calls that return a value can be checked like the others.
template <class T>
std::expected<T, NativeMirError> encoded(std::expected<T, x86::EncoderError> result) {
    if (!result) return std::unexpected(encode_error(result.error()));
    return std::move(*result);
}

// PUSHAD; the handler's arguments; call the body; drop the arguments; POPAD; drop the CPU's error
// code; IRETD.
std::expected<SelectedInterruptStub, NativeMirError> build_stub(const std::string& function, InterruptClass c) {
    x86::Encoder e = x86::Encoder::make(kStubLimit);
    const bool error_code = has_error_code(c);
    // Same conversion as encoded, for encoder calls whose value is not needed. Each step is
    // checked at once, so the first failure ends the stub.
    auto step = [&](x86::Encoder::Result result) -> std::expected<void, NativeMirError> {
        if (!result) return std::unexpected(encode_error(result.error()));
        return {};
    };
    if (auto ok = step(e.raw({0x60})); !ok) return std::unexpected(ok.error());
    if (error_code) {
        // PUSHAD stores eight 4-byte registers, so what the CPU pushed starts at esp+32. Here that
        // slot is the error code, and the interrupt frame begins one slot higher, at esp+36. Both
        // values are taken before any further push, which would shift these offsets. EAX and EDX
        // are free to use because their old values are already saved.
        if (auto ok = step(e.raw({0x8B, 0x44, 0x24, 0x20})); !ok) return std::unexpected(ok.error());  // mov eax, [esp+32]
        if (auto ok = step(e.raw({0x8D, 0x54, 0x24, 0x24})); !ok) return std::unexpected(ok.error());  // lea edx, [esp+36]
        // The frame address is pushed before the error code, so the error code ends up in the
        // lower slot as the first stack argument and the frame address as the second.
        if (auto ok = step(e.push_reg(Register::Edx)); !ok) return std::unexpected(ok.error());
    } else {
        // With no error code the frame itself starts at esp+32, and its address is the only
        // argument.
        if (auto ok = step(e.raw({0x8D, 0x44, 0x24, 0x20})); !ok) return std::unexpected(ok.error());  // lea eax, [esp+32]
    }
    if (auto ok = step(e.push_reg(Register::Eax)); !ok) return std::unexpected(ok.error());
    auto field = encoded(e.call_rel32_placeholder());
    if (!field) return std::unexpected(field.error());
    // Removes the pushed arguments, two slots or one, so that ESP points at the saved registers
    // again; otherwise POPAD would load registers from the argument slots. The flags this ADD
    // changes do not matter, since IRETD restores EFLAGS from the frame.
    if (auto ok = step(e.add_reg_imm32(Register::Esp, error_code ? 8 : 4)); !ok) return std::unexpected(ok.error());
    if (auto ok = step(e.popad()); !ok) return std::unexpected(ok.error());
    if (error_code) {
        // IRETD expects the return EIP on top of the stack, so the error code has to go first. It
        // lies above the saved registers and can only be dropped after POPAD.
        if (auto ok = step(e.add_reg_imm32(Register::Esp, 4)); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = step(e.iretd()); !ok) return std::unexpected(ok.error());
    auto offset = checked_u32(*field, "interrupt body call relocation");
    if (!offset) return std::unexpected(offset.error());
    auto code = encoded(std::move(e).finish());
    if (!code) return std::unexpected(code.error());
    // The addend is -4 because a call displacement counts from the end of its 4-byte field, while
    // a PC-relative relocation counts from the start: for a field at P and a target S, the stored
    // value is S - 4 - P.
    return SelectedInterruptStub{std::move(code->bytes),
                                 PendingRelocation{*offset, body_symbol(function), -4, object::RelocationKind::Pc32}};
}

// Allocation, frame, and every instruction and terminator of one function.
std::expected<SelectedFunction, NativeMirError> select_function_body(const NativeMirFunction& function,
                                                                     NativeOptimizationLevel level, bool has_stub) {
    if (auto ok = function.validate(); !ok) return std::unexpected(ok.error());
    auto allocation = native_mir::allocate_registers(function, quarn32_register_policy(), level);
    if (!allocation) return std::unexpected(allocation.error());
    // The selector takes over the register allocation, which therefore has to be finished, at the
    // requested level, before any code is emitted.
    auto made = Selector::make(function, std::move(*allocation));
    if (!made) return std::unexpected(made.error());
    Selector& s = *made;
    // With a stub in front, the plain function name labels the stub, so the selector has to know
    // its own code by the body symbol. It is set before the first emission.
    if (has_stub) s.code_symbol = body_symbol(function.name);
    if (auto ok = s.emit_prologue(); !ok) return std::unexpected(ok.error());
    if (auto ok = s.move_parameters(); !ok) return std::unexpected(ok.error());
    // Blocks are emitted in their stored order, and each is bound before its instructions so that
    // its id stands for the current position in the code.
    for (const NativeMirBlock& block : function.blocks) {
        if (auto ok = s.bind_block(block.id); !ok) return std::unexpected(ok.error());
        for (const native_mir::SpannedNativeInst& spanned : block.instructions) {
            if (auto ok = s.select_instruction(spanned.inst); !ok) {
                // Attaches the source span of the failing instruction. Errors from blocks and
                // terminators leave without one here and get the function's span in
                // select_function.
                return std::unexpected(native_mir::at_source_position(ok.error(), spanned.span));
            }
        }
        if (auto ok = s.select_terminator(block.terminator); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = s.emit_epilogue(); !ok) return std::unexpected(ok.error());
    auto code = encoded(std::move(s.encoder).finish());
    if (!code) return std::unexpected(code.error());
    auto length = checked_u32(code->bytes.size(), "selected function size");
    if (!length) return std::unexpected(length.error());
    // The code size is known only once the encoder has finished, so it is filled in last, together
    // with the frame size.
    s.statistics.text = *length;
    s.statistics.frame = s.frame_size;
    return SelectedFunction{function.name, std::move(code->bytes), std::move(s.relocations), s.statistics};
}

// A refusal not tied to one instruction (a signature, a frame) points at the function.
std::expected<SelectedFunction, NativeMirError> select_function(const NativeMirFunction& function, NativeOptimizationLevel level,
                                                                bool has_stub) {
    auto selected = select_function_body(function, level, has_stub);
    if (!selected) return std::unexpected(native_mir::at_source_position(selected.error(), function.span));
    return selected;
}

// One newline-terminated text line per function. The driver joins these lines in function order
// and returns them as machine_code.
std::string statistics_line(const std::string& name, NativeOptimizationLevel level, const SelectionStatistics& st) {
    const auto n = [](std::uint32_t value) { return std::to_string(value); };
    return "function " + name + " opt=" + std::string(native_mir::name(level)) + " mir=" + n(st.mir) +
           " selected=" + n(st.selected) + " text=" + n(st.text) + " frame=" + n(st.frame) + " vregs=" + n(st.vregs) +
           " assigned=" + n(st.assigned) + " spills=" + n(st.spills) + " reloads=" + n(st.reloads) +
           " loads=" + n(st.loads) + " stores=" + n(st.stores) + " calls=" + n(st.calls) +
           " branches=" + n(st.branches) + "\n";
}

// Names that get an object symbol instead of a function symbol when the program refers to them
// without defining them.
bool is_linker_object(const std::string& name) {
    return name == "__quarn_image_start" || name == "__quarn_image_end" || name == "__quarn_stack_top" ||
           name == "__quarn_stack_bottom";
}

// A marker carries its information in its name alone: it is a local symbol of size 0 at text
// offset 0, whatever it describes.
ObjectSymbol marker_symbol(std::string name) {
    return ObjectSymbol{std::move(name), object::Defined{ObjectSection::Text, 0}, 0, SymbolBinding::Local, SymbolKind::Function};
}

// The markers of the address instructions of the optimised program.
void collect_markers(const NativeMirProject& program, std::set<std::string>& markers) {
    // Results go into a set, so an address taken several times gives one marker, and the markers
    // come out in sorted order.
    for (const NativeMirFunction& function : program.functions) {
        for (const NativeMirBlock& block : function.blocks) {
            for (const native_mir::SpannedNativeInst& spanned : block.instructions) {
                const NativeMirInst& inst = spanned.inst;
                if (const auto* use = inst.get_if<NativeMirInst::InterruptAddress>()) {
                    // Room for three digits and the terminator: vector 14 becomes 014.
                    char vector[4];
                    std::snprintf(vector, sizeof vector, "%03u", static_cast<unsigned>(use->vector));
                    markers.insert("__quarn_interrupt:use:" + std::string(vector) + ":" +
                                   std::string(quarn_ast::surface(use->interrupt_class)) + ":" + use->symbol);
                } else if (const auto* task = inst.get_if<NativeMirInst::TaskAddress>()) {
                    // Taking a task's address records both the definition and the use marker for
                    // its symbol.
                    markers.insert("__quarn_task:def:" + task->symbol);
                    markers.insert("__quarn_task:use:" + task->symbol);
                } else if (const auto* global = inst.get_if<NativeMirInst::GlobalAddress>()) {
                    if (global->symbol == "__quarn_task_trampoline") markers.insert("__quarn_task:trampoline");
                }
            }
        }
    }
}

}  // namespace

std::expected<void, NativeMirError> align_bytes(std::vector<std::uint8_t>& section, std::uint32_t alignment) {
    // Bounding the size first keeps the 64-bit rounding below from overflowing, and the zero check
    // must precede the division.
    if (section.size() > kU32Max) return fail("section size exceeds u32");
    if (alignment == 0) return fail("zero alignment");
    const std::uint64_t length = section.size();
    // Rounds up to the next multiple: a length of 21 with alignment 16 gives (21 + 15) / 16 * 16 =
    // 32. A length that is already a multiple stays as it is. The gap is filled with zero bytes.
    const std::uint64_t rounded = (length + alignment - 1) / alignment * alignment;
    if (rounded > kU32Max) return fail("alignment exceeds u32");
    section.resize(rounded, 0);
    return {};
}

std::expected<ModernObject32, NativeMirError> select_project_object_with_metadata_and_locals(
    const NativeMirProject& program, NativeOptimizationLevel level, const std::vector<std::string>& extra_markers,
    const std::set<std::string>& local_names, const std::set<std::string>& external_objects) {
    if (program.pointer_bytes != 4) return fail("QUARN32 selection requires a four-byte target layout");

    // Optimisation changes the program in place, so it runs on a copy and leaves the caller's
    // program untouched. The result is validated again before selection, and everything below,
    // markers and dump included, reads the optimised copy.
    NativeMirProject copy = program;
    if (auto ok = native_mir::optimize(copy, level); !ok) return std::unexpected(ok.error());
    if (auto ok = copy.validate(); !ok) return std::unexpected(ok.error());

    std::vector<std::uint8_t> text;
    std::vector<std::uint8_t> rodata;
    std::vector<std::uint8_t> data;
    std::uint32_t bss = 0;
    std::vector<ObjectSymbol> symbols;
    std::map<std::string, object::SymbolId> symbol_map;
    // Relocations wait here with the text offset of the stub or body they belong to. They can be
    // resolved only when all functions, globals and undefined names have symbol ids.
    std::vector<std::pair<std::uint32_t, PendingRelocation>> pending;
    std::string statistics;

    // A symbol's id is its position in the vector, so the map entry is made before the push, and
    // the vector must not be reordered afterwards. Unmapped symbols, the markers, cannot become
    // the target of a relocation.
    const auto add_symbol = [&](ObjectSymbol symbol, bool mapped) {
        if (mapped) symbol_map[symbol.name] = static_cast<object::SymbolId>(symbols.size());
        symbols.push_back(std::move(symbol));
    };

    for (const NativeMirFunction& function : copy.functions) {
        // Each function starts on a 16-byte boundary, matching the alignment given to the text
        // section below. For a handler this is where the stub starts; the body follows it directly
        // with no padding.
        if (auto ok = align_bytes(text, 16); !ok) return std::unexpected(ok.error());
        auto f = checked_u32(text.size(), "function offset");
        if (!f) return std::unexpected(f.error());

        // Handlers are recognised by a metadata instruction that may sit in any block. The whole
        // function is searched before selection because the stub has to be in the text section
        // ahead of the body. A second definition is refused.
        std::optional<InterruptClass> handler;
        for (const NativeMirBlock& block : function.blocks) {
            for (const native_mir::SpannedNativeInst& spanned : block.instructions) {
                if (const auto* definition = spanned.inst.get_if<NativeMirInst::InterruptDefinition>()) {
                    if (handler) return fail("function '" + function.name + "' contains duplicate interrupt definition metadata");
                    handler = definition->interrupt_class;
                }
            }
        }
        std::optional<SelectedInterruptStub> stub;
        if (handler) {
            auto built = build_stub(function.name, *handler);
            if (!built) return std::unexpected(built.error());
            stub = std::move(*built);
            pending.emplace_back(*f, stub->relocation);
            text.insert(text.end(), stub->code.begin(), stub->code.end());
        }
        auto b = checked_u32(text.size(), "function body offset");
        if (!b) return std::unexpected(b.error());

        auto selected = select_function(function, level, handler.has_value());
        if (!selected) return std::unexpected(selected.error());
        auto body_size = checked_u32(selected->code.size(), "function body size");
        if (!body_size) return std::unexpected(body_size.error());
        // The function's own symbol covers the body, or only the stub if there is one. Taking a
        // handler's address therefore gives the stub, which ends in IRETD.
        std::uint32_t symbol_size = *body_size;
        if (stub) {
            auto stub_size = checked_u32(stub->code.size(), "interrupt stub size");
            if (!stub_size) return std::unexpected(stub_size.error());
            symbol_size = *stub_size;
        }

        const SymbolBinding binding = local_names.contains(function.name) ? SymbolBinding::Local : SymbolBinding::Global;
        add_symbol(ObjectSymbol{function.name, object::Defined{ObjectSection::Text, *f}, symbol_size, binding, SymbolKind::Function}, true);
        // The entry marker tells the linker which form kernel_main has: legacy without parameters,
        // multiboot_v1 with any.
        if (function.name == "kernel_main") {
            add_symbol(marker_symbol(function.params.empty() ? "__quarn_entry:legacy" : "__quarn_entry:multiboot_v1"), false);
        }
        if (stub) {
            // The body symbol is local even if the handler is global, and it is mapped so that the
            // stub's call can find it.
            add_symbol(ObjectSymbol{body_symbol(function.name), object::Defined{ObjectSection::Text, *b}, *body_size,
                                    SymbolBinding::Local, SymbolKind::Function},
                       true);
            add_symbol(marker_symbol("__quarn_interrupt:def:" + std::string(quarn_ast::surface(*handler)) + ":" + function.name), false);
        }
        // These offsets are relative to the body, so they are paired with the body offset and not
        // with the function offset. For a stub of 20 bytes at offset 32, the base is 52.
        for (const PendingRelocation& relocation : selected->relocations) pending.emplace_back(*b, relocation);
        statistics += statistics_line(selected->name, level, selected->statistics);
        text.insert(text.end(), selected->code.begin(), selected->code.end());
    }

    for (const native_mir::NativeMirGlobal& global : copy.globals) {
        ObjectSection section = ObjectSection::Bss;
        std::uint32_t offset = 0;
        // A global without initial bytes only reserves space in BSS, whether or not it is mutable.
        // With bss at 5, alignment 4 and size 6, it is placed at (5 + 3) / 4 * 4 = 8 and bss
        // becomes 14.
        if (global.bytes.empty()) {
            if (global.align == 0) return fail("zero alignment");
            const std::uint64_t rounded = (std::uint64_t{bss} + global.align - 1) / global.align * global.align;
            if (rounded > kU32Max) return fail("alignment exceeds u32");
            offset = static_cast<std::uint32_t>(rounded);
            if (std::uint64_t{offset} + global.size > kU32Max) return fail("BSS exceeds u32");
            bss = offset + global.size;
        } else {
            // Any initial bytes, even zeros, put the global in a section with file contents, and
            // mutability picks which one.
            section = global.is_mutable ? ObjectSection::Data : ObjectSection::Rodata;
            std::vector<std::uint8_t>& bytes = global.is_mutable ? data : rodata;
            if (auto ok = align_bytes(bytes, global.align); !ok) return std::unexpected(ok.error());
            auto placed = checked_u32(bytes.size(), global.is_mutable ? "data global offset" : "rodata global offset");
            if (!placed) return std::unexpected(placed.error());
            offset = *placed;
            bytes.insert(bytes.end(), global.bytes.begin(), global.bytes.end());
            const std::uint32_t end = offset + global.size;  // 32-bit arithmetic, as the layout records it
            // With 3 initial bytes at offset 8 and a size of 8, end is 16 and five zero bytes are
            // appended.
            if (end > bytes.size()) bytes.resize(end, 0);
        }
        // Globals with the string prefix stay local to this object, as do those the caller lists.
        const bool local = global.name.starts_with("__quarn_string_") || local_names.contains(global.name);
        add_symbol(ObjectSymbol{global.name, object::Defined{section, offset}, global.size,
                                local ? SymbolBinding::Local : SymbolBinding::Global, SymbolKind::Object},
                   true);
    }

    // Runs after all definitions are mapped, so forward references do not count as undefined. The
    // set gives each missing name one entry in sorted order, however often it is used.
    std::set<std::string> undefined;
    for (const auto& [base, relocation] : pending) {
        if (!symbol_map.contains(relocation.symbol)) undefined.insert(relocation.symbol);
    }
    for (const std::string& name : undefined) {
        add_symbol(ObjectSymbol{name, object::Undefined{}, 0, SymbolBinding::Global,
                                is_linker_object(name) || external_objects.contains(name) ? SymbolKind::Object
                                                                                          : SymbolKind::Function},
                   true);
    }

    // The caller's markers and the collected ones share a set, so a marker present in both is
    // written once.
    std::set<std::string> markers(extra_markers.begin(), extra_markers.end());
    collect_markers(copy, markers);
    for (const std::string& marker : markers) add_symbol(marker_symbol(marker), false);

    object::ObjectImage image;
    for (const auto& [base, relocation] : pending) {
        // Base plus local offset gives the place in the text section. The sum is made in 64 bits
        // so that an overflow is seen before narrowing.
        const std::uint64_t offset = std::uint64_t{base} + relocation.offset;
        if (offset > kU32Max) return fail("text relocation offset exceeds u32");
        const auto symbol = symbol_map.find(relocation.symbol);
        // Each pending name was either defined or added as undefined above, so a miss breaks the
        // driver's own rule and throws instead of returning an error.
        if (symbol == symbol_map.end()) throw std::logic_error("relocation symbol without a symbol entry");
        image.relocations.push_back(object::ObjectRelocation{ObjectSection::Text, static_cast<std::uint32_t>(offset),
                                                             relocation.kind, symbol->second, relocation.addend});
    }
    // The symbols move into the image in the order they were added, because the relocations refer
    // to them by position.
    image.symbols = std::move(symbols);
    image.sections[ObjectSection::Text] = object::ObjectSectionData{object::FileBytes{std::move(text)}, 16};
    image.sections[ObjectSection::Rodata] = object::ObjectSectionData{object::FileBytes{std::move(rodata)}, 4};
    image.sections[ObjectSection::Data] = object::ObjectSectionData{object::FileBytes{std::move(data)}, 4};
    image.sections[ObjectSection::Bss] = object::ObjectSectionData{object::Uninitialized{bss}, 4};

    auto artifact = object::write_relocatable(image);
    if (!artifact) return fail(artifact.error().message);

    ModernObject32 result;
    result.object = std::move(artifact->bytes);
    result.object_dump = std::move(artifact->dump);
    // The dump shows the program after optimisation, the form the machine code was selected from.
    result.ir = "optimization=" + std::string(native_mir::name(level)) + "\n" + copy.dump();
    result.machine_code = std::move(statistics);
    return result;
}

}  // namespace quarn_native::native_select_i686
