// The x86-64 object driver. It reads as its pipeline:
//   1. check that program and target are 64-bit;
//   2. legalise and optimise a copy (the caller's program stays as it was);
//   3. place every function (stub, code, symbols, relocations, statistics) in .text;
//   4. add the interrupt marker symbols;
//   5. lay out the globals in .data, .rodata and .bss;
//   6. declare what is referenced but not defined;
//   7. decide the entry record;
//   8. hand the image to the writer of the target's object format.
// Steps 1 to 7 are select_object_image, step 8 select_project_object.
#include "quarn_codegen/x86_64/driver.hpp"

#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "quarn_codegen/x86_64/frame.hpp"
#include "quarn_codegen/x86_64/interrupt_stubs.hpp"
#include "quarn_native/opt/legalize.hpp"
#include "quarn_native/opt/optimize.hpp"
#include "quarn_native/opt/regalloc.hpp"
#include "quarn_object/coff/coff64.hpp"
#include "quarn_object/elf64/object64.hpp"

namespace quarn_native::native_select_x86_64 {

namespace {

using object64::Section;
using object64::SymbolBinding;
using object64::SymbolKind;

// 0x90 is the one-byte x86 NOP, so the gap between two functions still decodes as instructions
// whatever its length.
constexpr std::uint8_t kTextPadding = 0x90;
// Every function start is rounded up to this. With 37 bytes already in .text, 11 padding bytes
// follow and the next function starts at 48.
constexpr std::uint64_t kFunctionAlignment = 16;

// The object under construction.
struct ObjectBuilder {
    // Buffer positions double as section offsets: a symbol's value is the size of its buffer at
    // the moment its bytes are appended, so nothing may be inserted earlier in a buffer
    // afterwards.
    std::vector<std::uint8_t> text;
    std::vector<std::uint8_t> rodata;
    std::vector<std::uint8_t> data;
    // A running size in place of a buffer, since .bss occupies no bytes in the object.
    std::uint64_t bss_size = 0;
    std::vector<object64::Symbol> symbols;
    std::vector<object64::Relocation> relocations;
    // Holds local names as well as global ones; a relocation to either kind must not produce an
    // undefined symbol later.
    std::set<std::string> defined;
    // Filled while functions are placed and turned into symbols once at the end. The set drops a
    // marker that several functions ask for and fixes the order of output.
    std::set<std::string> markers;
    CodegenStatistics totals;

    void define(std::string name, Section section, std::uint64_t value, std::uint64_t size, SymbolBinding binding,
                SymbolKind kind) {
        // Has to come before the next statement, which moves `name` away.
        defined.insert(name);
        symbols.push_back(object64::Symbol{std::move(name), object64::SymbolDefinition{section, value}, size, binding, kind});
    }

    // A selector relocation at `base` + its field offset in .text, addend -4.
    void relocate(const NativeRelocation& relocation, std::uint64_t base) {
        // The selector knows two relocation kinds. A third is a programming error rather than a
        // property of the input program, hence an exception instead of a NativeMirError.
        object64::RelocationKind kind;
        switch (relocation.kind) {
            case NativeRelocation::kPcRelative: kind = object64::RelocationKind::R_X86_64_PC32; break;
            case NativeRelocation::kCall: kind = object64::RelocationKind::R_X86_64_PLT32; break;
            default: throw std::logic_error("x86-64 selector made a relocation of unknown kind");
        }
        // The addend accounts for the displacement counting from the end of its 4-byte field. A
        // field at 0x21 aimed at 0x100 gets 0x100 - 4 - 0x21 = 0xDB, and 0x25 + 0xDB is 0x100
        // again.
        relocations.push_back(object64::Relocation{relocation.symbol, base + relocation.offset, -4, kind, Section::Text});
    }
};

using Status = std::expected<void, NativeMirError>;

// Stub (for a handler), code, symbols, relocations and statistics of one function.
Status place_function(ObjectBuilder& object, const NativeMirFunction& function, const target::TargetSpec& target,
                      NativeOptimizationLevel level) {
    while (object.text.size() % kFunctionAlignment != 0) object.text.push_back(kTextPadding);
    // Taken after the padding, so it is the aligned address that the function's public symbol
    // gets, with or without a stub.
    const std::uint64_t start = object.text.size();

    // Two layers: the outer one fails when the classification is refused, the inner one is empty
    // for an ordinary function, which then gets no stub.
    auto interrupt_class = interrupt_class_of(function);
    if (!interrupt_class) return std::unexpected(interrupt_class.error());
    std::optional<SelectedInterruptStub> stub;
    if (*interrupt_class) {
        auto built = select_interrupt_stub(function, **interrupt_class);
        if (!built) return std::unexpected(built.error());
        // Stub relocations count from the start of the stub, unlike those of the function's own
        // code below, which count from `code_start`.
        for (const auto& relocation : built->relocations) object.relocate(relocation, start);
        object.text.insert(object.text.end(), built->code.begin(), built->code.end());
        // The stub is kept past this block because its size and presence decide the symbols
        // defined below.
        stub = std::move(*built);
    }

    auto selected = select_function_for_target(function, target, level);
    if (!selected) return std::unexpected(selected.error());

    // Read between the two appends: the stub is already in .text, the code is not. For a 40-byte
    // stub at 32 the code starts at 72; without a stub this equals `start`. The code after a stub
    // gets no padding of its own.
    const std::uint64_t code_start = object.text.size();
    // For a handler the public name covers the stub alone, so whoever refers to the function by
    // name reaches the stub first; the body is defined separately under a local name.
    object.define(function.name, Section::Text, start, stub ? stub->code.size() : selected->code.size(),
                  SymbolBinding::Global, SymbolKind::Function);
    if (stub) {
        object.define(interrupt_body_symbol(function.name), Section::Text, code_start, selected->code.size(),
                      SymbolBinding::Local, SymbolKind::Function);
        object.markers.insert(interrupt_definition_marker(**interrupt_class, function.name));
    }
    // Runs for ordinary functions too, not just for handlers.
    collect_interrupt_use_markers(function, object.markers);
    for (const auto& relocation : selected->relocations) object.relocate(relocation, code_start);
    if (auto r = add_statistics(object.totals, selected->statistics); !r) return r;
    object.text.insert(object.text.end(), selected->code.begin(), selected->code.end());
    return {};
}

// One global in .data, .rodata or .bss.
Status place_global(ObjectBuilder& object, const native_mir::NativeMirGlobal& global) {
    // Zero would make the modulo below divide by zero and would turn the .bss mask into all ones.
    if (global.align == 0) return std::unexpected(codegen_error("zero global alignment"));
    // Initial bytes, not mutability, decide between file-backed storage and .bss: an immutable
    // global without bytes also lands in .bss.
    if (!global.bytes.empty()) {
        // Fewer bytes than the size are fine, the rest is zero-filled. More would be cut off
        // silently by the resize below, so they are refused here.
        if (global.bytes.size() > global.size) return std::unexpected(codegen_error("native global bytes exceed usize"));
        const Section section = global.is_mutable ? Section::Data : Section::Rodata;
        std::vector<std::uint8_t>& bytes = global.is_mutable ? object.data : object.rodata;
        while (bytes.size() % global.align != 0) bytes.push_back(0);
        // Offset after alignment. With 5 bytes present and alignment 4, padding brings the buffer
        // to 8; a global of size 8 with 3 initial bytes then fills 8 to 10, and the resize to 16
        // adds five zeros.
        const std::uint64_t value = bytes.size();
        bytes.insert(bytes.end(), global.bytes.begin(), global.bytes.end());
        bytes.resize(value + global.size, 0);
        object.define(global.name, section, value, global.size, SymbolBinding::Global, SymbolKind::Object);
        return {};
    }
    // Rounds up with a mask, as no buffer exists to pad. For bss_size 20, alignment 16 and size
    // 12: mask 15, (20 + 15) & ~15 = 32, and the new bss_size is 44.
    const std::uint64_t mask = std::uint64_t{global.align} - 1;
    // Tested before adding, because unsigned addition would wrap to a small offset and place this
    // global over earlier ones.
    if (object.bss_size > std::numeric_limits<std::uint64_t>::max() - mask) {
        return std::unexpected(codegen_error("global alignment exceeds u64"));
    }
    const std::uint64_t value = (object.bss_size + mask) & ~mask;
    // The same precaution for the end of the global, so that the sum stored in `bss_size` cannot
    // wrap.
    if (value > std::numeric_limits<std::uint64_t>::max() - global.size) {
        return std::unexpected(codegen_error("native BSS exceeds u64"));
    }
    object.bss_size = value + global.size;
    object.define(global.name, Section::Bss, value, global.size, SymbolBinding::Global, SymbolKind::Object);
    return {};
}

// The entry record: the first function named exactly "main" takes nothing or (argc, argv, envp).
std::expected<std::optional<object64::EntryAbi>, NativeMirError> entry_of(const NativeMirProject& program) {
    // Three outcomes: an error for a `main` with another parameter count, such as two; an empty
    // optional when no function has that name, which is not an error; otherwise the record.
    // Parameter types are not looked at.
    for (const auto& function : program.functions) {
        if (function.name != "main") continue;
        if (function.params.empty()) return object64::EntryAbi::NoArguments;
        if (function.params.size() == 3) return object64::EntryAbi::ArgcArgvEnvp;
        return std::unexpected(codegen_error("Linux main has unsupported QUARN64 entry arity"));
    }
    return std::nullopt;
}

// Takes the vector by value so that callers can move their buffer in without copying it.
object64::SectionData section_bytes(std::vector<std::uint8_t> bytes, std::uint64_t alignment) {
    return object64::SectionData{object64::FileBytes{std::move(bytes)}, alignment};
}

}  // namespace

std::expected<SelectedObjectImage, NativeMirError> select_object_image(const NativeMirProject& program,
                                                                       const target::TargetSpec& target,
                                                                       NativeOptimizationLevel level) {
    if (target.machine != target::MachineTarget::X86_64 || program.pointer_bytes != 8) {
        return std::unexpected(codegen_error("QUARN64 selection requires an x86_64 target and layout"));
    }

    // The passes rewrite a copy; their errors keep their own codes.
    NativeMirProject copy = program;
    if (auto r = native_mir::legalize_project(copy, target); !r) return std::unexpected(r.error());
    if (auto r = native_mir::optimize(copy, level); !r) return std::unexpected(r.error());

    // Local to this call, so any early return below discards a half-built object as a whole.
    ObjectBuilder object;
    for (const auto& function : copy.functions) {
        if (auto r = place_function(object, function, target, level); !r) return std::unexpected(r.error());
    }
    // Markers are local functions of value 0, in sorted order.
    for (const auto& marker : object.markers) {
        object.define(marker, Section::Text, 0, 0, SymbolBinding::Local, SymbolKind::Function);
    }
    for (const auto& global : copy.globals) {
        if (auto r = place_global(object, global); !r) return std::unexpected(r.error());
    }
    // Has to wait until functions, markers and globals are all defined: a function may refer to
    // one placed after it, which would look undefined if checked earlier. The set yields one
    // symbol per name however many relocations use it.
    std::set<std::string> undefined;
    for (const auto& relocation : object.relocations) {
        if (!object.defined.contains(relocation.symbol)) undefined.insert(relocation.symbol);
    }
    for (const auto& name : undefined) {
        object.symbols.push_back(object64::Symbol{name, std::nullopt, 0, SymbolBinding::Global, SymbolKind::Function});
    }
    auto entry = entry_of(copy);
    if (!entry) return std::unexpected(entry.error());

    SelectedObjectImage result;
    object64::ObjectImage& image = result.image;
    image.target = target;
    image.entry = *entry;
    // This alignment must be at least `kFunctionAlignment`; function offsets are multiples of 16
    // within the section, which says nothing about final addresses unless the section itself is
    // aligned as strictly.
    image.sections[Section::Text] = section_bytes(std::move(object.text), 16);
    // Empty sections are left out of the image, while .text is present even for a program without
    // functions.
    if (!object.rodata.empty()) image.sections[Section::Rodata] = section_bytes(std::move(object.rodata), 8);
    if (!object.data.empty()) image.sections[Section::Data] = section_bytes(std::move(object.data), 8);
    if (object.bss_size != 0) {
        image.sections[Section::Bss] = object64::SectionData{object64::Uninitialized{object.bss_size}, 8};
    }
    image.symbols = std::move(object.symbols);
    image.relocations = std::move(object.relocations);
    // Dumps the rewritten copy, so the text shows the program that was actually selected, after
    // legalisation and optimisation, not the caller's input.
    result.ir = "optimization=" + std::string(native_mir::name(level)) + "\n" + copy.dump();
    result.machine_code = format_statistics(level, object.totals);
    return result;
}

std::expected<ModernObject64, NativeMirError> select_project_object(const NativeMirProject& program,
                                                                    const target::TargetSpec& target,
                                                                    NativeOptimizationLevel level) {
    auto selected = select_object_image(program, target, level);
    if (!selected) return std::unexpected(selected.error());

    // Each case either assigns this or returns. The writers report plain strings, which are
    // wrapped as codegen errors after the switch; selection errors above pass through unchanged.
    std::expected<object64::WrittenObject, std::string> written;
    switch (target.object_format) {
        case target::ObjectFormat::Elf64: written = object64::write_relocatable(selected->image); break;
        case target::ObjectFormat::CoffAmd64: written = coff64::write_object(selected->image); break;
        case target::ObjectFormat::Elf32: return std::unexpected(codegen_error("x86_64 selection cannot write ELF32"));
    }
    if (!written) return std::unexpected(codegen_error(written.error()));

    ModernObject64 result;
    result.object = std::move(written->bytes);
    result.symbol_count = written->symbol_count;
    result.relocation_count = written->relocation_count;
    result.ir = std::move(selected->ir);
    result.machine_code = std::move(selected->machine_code);
    return result;
}

// Starts from the common policy and narrows it for one combination: a C-convention function on a
// Windows x64 target. Own-convention functions there, and C functions on System V, keep the full
// set.
native_mir::RegisterPolicy register_policy_for(const NativeMirFunction& function, const target::TargetSpec& target) {
    auto policy = quarn64_register_policy();
    if (function.convention != native_mir::CallConvention::C || target.c_abi != target::CAbi::Win64) return policy;
    // Windows x64 callers expect RDI and RSI preserved, and the frame never saves them.
    const auto preserved = [](native_mir::PhysicalRegister reg) {
        return reg == static_cast<native_mir::PhysicalRegister>(x86_64::Register::RDI) ||
               reg == static_cast<native_mir::PhysicalRegister>(x86_64::Register::RSI);
    };
    // With the pair gone from the allocatable list no value of this function is assigned to it, at
    // the cost of fewer registers to choose from.
    std::erase_if(policy.allocatable, preserved);
    std::erase_if(policy.call_clobbered, preserved);
    return policy;
}

std::expected<SelectedNativeFunction, NativeMirError> select_function_for_target(const NativeMirFunction& function,
                                                                                 const target::TargetSpec& target,
                                                                                 NativeOptimizationLevel level) {
    // Validation comes first so that the allocator and the selector work on a function already
    // found well-formed.
    if (auto r = function.validate(); !r) return std::unexpected(r.error());
    auto allocation = native_mir::allocate_registers(function, register_policy_for(function, target), level);
    if (!allocation) return std::unexpected(allocation.error());
    // Must be computed before the next statement moves the allocation into the selector.
    auto saved = saved_registers(*allocation);
    auto selector = Selector::make(target, function, std::move(*allocation), std::move(saved));
    if (!selector) return std::unexpected(native_mir::at_source_position(selector.error(), function.span));
    // Selection consumes the selector, which is good for one function; the next function gets a
    // new one.
    auto selected = std::move(*selector).select();
    // A refusal not tied to one instruction (a signature, a frame) points at the function.
    if (!selected) return std::unexpected(native_mir::at_source_position(selected.error(), function.span));
    return selected;
}

std::string format_statistics(NativeOptimizationLevel level, const CodegenStatistics& s) {
    std::string line = "native-codegen opt=" + std::string(native_mir::name(level));
    // Appends one space-separated pair: field("calls", 3) adds " calls=3". The order of the calls
    // below is the order in the line, which ends with a newline.
    const auto field = [&line](std::string_view label, std::uint32_t value) {
        line += ' ';
        line += label;
        line += '=';
        line += std::to_string(value);
    };
    field("mir", s.mir);
    field("selected", s.selected);
    field("text", s.text);
    field("frame-max", s.frame_max);
    field("vregs", s.vregs);
    field("assigned", s.assigned);
    field("spills", s.spills);
    field("reloads", s.reloads);
    field("loads", s.loads);
    field("stores", s.stores);
    field("calls", s.calls);
    field("branches", s.branches);
    line += '\n';
    return line;
}

}  // namespace quarn_native::native_select_x86_64
