// The i686 frame: layout when the selector is made, the function's edges (prologue, parameter
// moves, terminators, epilogue) and access to 32-bit virtual registers.
#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

#include "quarn_codegen/i686/selector.hpp"

namespace quarn_native::native_select_i686 {

namespace {

using x86::Register;
using CallConvention = native_mir::CallConvention;

// Both limits are held as 64-bit values, so a sum formed in 64 bits can be compared with them
// before it is narrowed.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kI32Max = std::numeric_limits<std::int32_t>::max();

NativeMirError select_error(std::string message) {
    return NativeMirError::make(std::move(message), "E_NATIVE_SELECT_I686");
}

// Carries a code of its own, so a construct the selector does not handle can be told apart from a
// limit or a broken layout reported through select_error.
NativeMirError unsupported(std::string_view what) {
    return NativeMirError::make("QUARN32 selector does not yet support " + std::string(what), "E_NATIVE_MIR_UNSUPPORTED");
}

// The unexpected value converts to a std::expected of whatever value type the caller returns, so
// one helper serves functions returning numbers, labels, Status and Selector.
std::unexpected<NativeMirError> fail(std::string message) {
    return std::unexpected(select_error(std::move(message)));
}

// A physical register of a location; a number above 7 is a broken invariant of the allocation.
Register hardware(native_mir::PhysicalRegister reg) {
    auto converted = x86::register_from_number(reg);
    if (!converted) throw std::logic_error("register allocation holds " + x86::error_text(converted.error()));
    return *converted;
}

// Bytes of a spill slot holding a value of `type`.
std::uint32_t slot_size(MachineType type) {
    // Narrow types still take 4 bytes, because load_register and store_register move a whole dword
    // to and from the slot.
    return type == MachineType::I64 || type == MachineType::F64 ? 8 : 4;
}

// Types are indexed by register number. A number past the table means the function itself is
// inconsistent, so this throws instead of returning a NativeMirError.
MachineType register_type_of(const NativeMirFunction& function, VirtualRegister v) {
    if (v.value >= function.register_types.size()) {
        throw std::logic_error("v" + std::to_string(v.value) + " has no register type");
    }
    return function.register_types[v.value];
}

// Recognised by name and signature together: `kernel_main` with exactly two plain parameters, an
// I32 and then a pointer. The count is tested first, since params[0] and params[1] are read below.
// A match makes move_parameters look for the first parameter at EBP + 8; a `kernel_main` of
// another shape keeps the order of its own convention.
bool is_multiboot_entry(const NativeMirFunction& function) {
    if (function.name != "kernel_main" || function.params.size() != 2) return false;
    for (const auto& aggregate : function.param_aggregates) {
        if (aggregate) return false;
    }
    return register_type_of(function, function.params[0]) == MachineType::I32 &&
           register_type_of(function, function.params[1]) == MachineType::Pointer;
}

}  // namespace

// EAX, ECX and EDX are left out because the selector uses them as scratch: parameter moves go
// through EAX and EDX, and the aggregate copy counts in ECX. A register added here must also join
// the save list in Selector::make, or the prologue would not preserve it for the caller.
RegisterPolicy quarn32_register_policy() {
    RegisterPolicy policy;
    policy.allocatable = {3, 6, 7};  // EBX, ESI, EDI
    policy.pairs = {native_mir::RegisterPair{6, 7}};
    policy.register_bytes = 4;
    policy.pointer_bytes = 4;
    return policy;
}

NativeMirError encode_error(const x86::EncoderError& error) {
    return select_error(x86::error_text(error));
}

// `what` starts the error message, so it should name the quantity being narrowed.
std::expected<std::uint32_t, NativeMirError> checked_u32(std::uint64_t value, std::string_view what) {
    if (value > kU32Max) return fail(std::string(what) + " exceeds u32");
    return static_cast<std::uint32_t>(value);
}

// Gives the two-bit scale field of an x86 address, which is the power of two: 8 becomes 3 because
// 1 << 3 is 8.
std::expected<std::uint8_t, NativeMirError> scale_value(std::uint32_t scale) {
    switch (scale) {
        case 1: return 0;
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
        default: return fail("i686 address scale must be 1, 2, 4, or 8");
    }
}

// Adds alignment - 1 and clears the low bits, which needs a power of two. For value 13 and
// alignment 8 the sum is 20, and 20 & ~7 is 16. The sum is formed in 64 bits so that a value near
// the top of u32 is refused and does not wrap.
std::expected<std::uint32_t, NativeMirError> align_up(std::uint32_t value, std::uint32_t alignment) {
    const std::uint64_t sum = std::uint64_t{value} + alignment - 1;
    if (alignment == 0 || sum > kU32Max) return fail("alignment exceeds u32");
    return static_cast<std::uint32_t>(sum) & ~(alignment - 1);
}

// ---- Making the selector: frame layout and labels ----

std::expected<Selector, NativeMirError> Selector::make(const NativeMirFunction& function, RegisterAllocation allocation) {
    Selector s(x86::Encoder::make(kFunctionCodeLimit));
    // Only the address is kept, so the function must outlive the selector. The allocation is moved
    // in, and from here on it is read through `s`.
    s.function = &function;
    s.allocation = std::move(allocation);

    // 1. Saved registers: the used ones of EBX, ESI, EDI, in that order.
    std::set<Register> used;
    // Counts virtual registers by the hardware registers they take: one for a single register, two
    // for a pair. Two virtual registers sharing EBX count twice here but appear once in `used`.
    std::uint32_t assigned = 0;
    for (const auto& [v, location] : s.allocation.locations) {
        if (const auto* reg = location.get_if<RegisterLocation::Register>()) {
            used.insert(hardware(reg->reg));
            assigned += 1;
        } else if (const auto* pair = location.get_if<RegisterLocation::Pair>()) {
            used.insert(hardware(pair->low));
            used.insert(hardware(pair->high));
            assigned += 2;
        }
    }
    // This fixed order is the push order of emit_prologue, and emit_epilogue pops it backwards.
    // The number of entries also shifts each displacement below them by 4 bytes apiece, so the
    // list must not change once code has been emitted.
    for (Register reg : {Register::Ebx, Register::Esi, Register::Edi}) {
        if (used.contains(reg)) s.saved_registers.push_back(reg);
    }

    // 2. Spill slots, each as large as the widest register it holds, in slot order.
    std::map<std::uint32_t, std::uint32_t> slot_sizes;
    for (const auto& [v, location] : s.allocation.locations) {
        if (const auto* stack = location.get_if<RegisterLocation::Stack>()) {
            // A slot seen for the first time starts at 0 through operator[]. Registers that share
            // a slot widen it: an I32 and an I64 in the same slot make it 8 bytes.
            std::uint32_t& size = slot_sizes[stack->slot];
            size = std::max(size, slot_size(register_type_of(function, v)));
        }
    }
    std::uint64_t spill_area = 0;
    for (std::uint32_t slot = 0; slot < s.allocation.stack_slots; ++slot) {
        const auto size = slot_sizes.find(slot);
        // Slot numbers must be dense from 0 to stack_slots - 1. A gap has no type to take a size
        // from, so it is an error and not an empty slot.
        if (size == slot_sizes.end()) return fail("allocated spill slot has no virtual register");
        spill_area += size->second;
        if (spill_area > kU32Max) return fail("spill frame exceeds u32");
        // The offset is the running total after the slot, that is, its far end. The frame grows
        // down from EBP, so the negated end is the slot's lowest byte. Slots of 4 and 8 bytes get
        // offsets 4 and 12.
        s.spill_offsets[slot] = static_cast<std::uint32_t>(spill_area);
    }

    // 3. The fixed area: the saved result address of an aggregate return.
    const std::uint64_t fixed_area = function.aggregate_return ? 4 : 0;
    if (spill_area + fixed_area > kU32Max) return fail("native fixed frame exceeds u32");

    // 4. Stack objects, each aligned as it requires, in list order.
    std::uint32_t cursor = static_cast<std::uint32_t>(spill_area + fixed_area);
    // The cursor starts past the spill slots and the result-address slot, so the objects cannot
    // overlap either of them.
    for (const native_mir::NativeStackObject& object : function.stack_objects) {
        if (object.alignment == 0) return fail("zero alignment");
        auto aligned = align_up(cursor, object.alignment);
        if (!aligned) return std::unexpected(aligned.error());
        const std::uint64_t end = std::uint64_t{*aligned} + object.bytes;
        if (end > kU32Max) return fail("stack object layout exceeds u32");
        cursor = static_cast<std::uint32_t>(end);
        // As with spill slots, the end is recorded and not the start, because
        // stack_object_displacement negates it to reach the object's lowest byte.
        s.stack_object_offsets[object.id] = cursor;
    }

    // 5. The frame below the saved registers, a multiple of 4 bytes.
    const std::uint64_t total = cursor;
    if (total > kU32Max) return fail("native frame exceeds u32");
    // 4294967292 is the largest multiple of 4 that fits in u32. Anything above it would round up
    // to 2^32, which the narrowing below would turn into 0.
    if (total > 4294967292u) return fail("alignment exceeds u32");
    s.frame_size = static_cast<std::uint32_t>((total + 3) & ~std::uint64_t{3});

    // 6. The result-address slot, right below the spill area.
    const std::uint64_t saved = s.saved_registers.size();
    // The slot's lowest byte lies beyond the saved registers, the spill area and its own 4 bytes.
    // With two saved registers and 12 spill bytes, x is 8 + 12 + 4 = 24 and the slot is at EBP -
    // 24. Without an aggregate return sret_slot stays unset, and later code tests for that.
    if (function.aggregate_return) {
        const std::uint64_t x = 4 * saved + spill_area + 4;
        if (x > kU32Max) return fail("sret displacement exceeds u32");
        if (x > kI32Max) return fail("sret displacement exceeds i32");
        s.sret_slot = -static_cast<std::int32_t>(x);
    }

    // 8. Labels: one per block in list order, then the epilogue's.
    for (const NativeMirBlock& block : function.blocks) {
        // Labels are created for the whole function before any code is emitted, so a terminator
        // can jump forward to a block that bind_block has not placed yet.
        auto label = s.new_label();
        if (!label) return std::unexpected(label.error());
        s.block_labels[block.id] = *label;
    }
    auto epilogue = s.new_label();
    if (!epilogue) return std::unexpected(epilogue.error());
    s.epilogue_label = *epilogue;

    auto vregs = checked_u32(function.register_types.size(), "virtual register count");
    if (!vregs) return std::unexpected(vregs.error());
    s.statistics.frame = s.frame_size;
    s.statistics.vregs = *vregs;
    s.statistics.assigned = assigned;
    // This counts spill slots, not spilled virtual registers, so registers that share a slot add
    // one between them.
    s.statistics.spills = s.allocation.stack_slots;
    return s;
}

// 7. Displacements from EBP.
std::expected<std::int32_t, NativeMirError> Selector::spill_displacement(std::uint32_t slot) const {
    // The stored offset counts from below the saved registers, so their 4 bytes each are added
    // before negating. With two saved registers, slot ends 4 and 12 give EBP - 12 and EBP - 20.
    // The i32 check comes before the negation so that the narrowed value is exact.
    const auto end = spill_offsets.find(slot);
    if (end == spill_offsets.end()) return fail("spill displacement exceeds u32");
    const std::uint64_t sum = 4 * std::uint64_t{saved_registers.size()} + end->second;
    if (sum > kU32Max) return fail("spill displacement exceeds u32");
    if (sum > kI32Max) return fail("spill displacement exceeds i32");
    return -static_cast<std::int32_t>(sum);
}

// Uses the same base as spill_displacement, since both kinds of offset are measured from the
// bottom of the saved registers. An id that Selector::make did not lay out is reported as an
// error.
std::expected<std::int32_t, NativeMirError> Selector::stack_object_displacement(StackObjectId object) const {
    const auto end = stack_object_offsets.find(object);
    if (end == stack_object_offsets.end()) return fail("unknown stack object");
    const std::uint64_t sum = 4 * std::uint64_t{saved_registers.size()} + end->second;
    if (sum > kU32Max) return fail("stack object displacement exceeds u32");
    if (sum > kI32Max) return fail("stack object displacement exceeds i32");
    return -static_cast<std::int32_t>(sum);
}

// ---- Small helpers ----

Status Selector::emit_raw(std::initializer_list<std::uint8_t> instruction) {
    // The instruction is counted after the encoder has accepted it, so a failed emission does not
    // change the statistics.
    if (auto ok = encoder.raw(instruction); !ok) return std::unexpected(encode_error(ok.error()));
    ++statistics.selected;
    return {};
}

std::expected<RegisterLocation, NativeMirError> Selector::location(VirtualRegister v) const {
    const auto found = allocation.locations.find(v);
    if (found == allocation.locations.end()) return fail("v" + std::to_string(v.value) + " has no register allocation");
    return found->second;
}

std::expected<x86::Label, NativeMirError> Selector::new_label() {
    auto label = encoder.new_label();
    if (!label) return std::unexpected(encode_error(label.error()));
    return *label;
}

Status Selector::bind(x86::Label label) {
    if (auto ok = encoder.bind_label(label); !ok) return std::unexpected(encode_error(ok.error()));
    return {};
}

// Selector::make gives each block in the function's list a label. A miss therefore means a
// terminator names a block outside that list, which is a broken invariant and throws.
x86::Label Selector::label_of(BlockId block) const {
    const auto found = block_labels.find(block);
    if (found == block_labels.end()) throw std::logic_error("branch to block b" + std::to_string(block.value) + " without a label");
    return found->second;
}

// mov target, source (89 /r), left out when both are the same register.
Status Selector::move_reg(Register target, Register source) {
    if (target == source) return {};
    // The second byte is the ModRM byte: 0xC0 selects register to register, the source goes in
    // bits 3 to 5 and the target in bits 0 to 2. For mov eax, esi the source 6 and target 0 give
    // 0xF0, so the bytes are 89 F0.
    return emit_raw({0x89, static_cast<std::uint8_t>(0xC0 | static_cast<int>(source) << 3 | static_cast<int>(target))});
}

// ---- 32-bit value access ----

Status Selector::load_value(const NativeValue& value, Register reg) {
    // The cast keeps the low 32 bits of an immediate. Any other value is taken to be a register,
    // and its pointer is dereferenced without a test.
    if (const auto* imm = value.get_if<NativeValue::Immediate>()) {
        return emit(&x86::Encoder::mov_reg_imm32, reg, static_cast<std::uint32_t>(imm->value));
    }
    return load_register(value.get_if<NativeValue::Register>()->reg, reg);
}

// Brings a 32-bit value from its home into `reg`: a dword load for a spill slot, a register move
// otherwise, and no instruction at all when it already lives in `reg`. A pair is refused because
// one register cannot hold both halves; 64-bit values go through load_wide.
Status Selector::load_register(VirtualRegister v, Register reg) {
    auto home = location(v);
    if (!home) return std::unexpected(home.error());
    if (home->is<RegisterLocation::Pair>()) return fail("scalar i686 value has register-pair location");
    if (const auto* stack = home->get_if<RegisterLocation::Stack>()) {
        auto d = spill_displacement(stack->slot);
        if (!d) return std::unexpected(d.error());
        if (auto ok = emit(&x86::Encoder::mov_reg_from_memory, reg, x86::MemoryOperand{Register::Ebp, std::nullopt, *d},
                           x86::OperandWidth::Dword, std::nullopt); !ok) {
            return ok;
        }
        ++statistics.reloads;
        ++statistics.loads;
        return {};
    }
    return move_reg(reg, hardware(home->get_if<RegisterLocation::Register>()->reg));
}

// The mirror of load_register, with EAX as the fixed source: callers must have the value in EAX
// first. A 64-bit value goes through store_wide_pair instead.
Status Selector::store_register(VirtualRegister v) {
    auto home = location(v);
    if (!home) return std::unexpected(home.error());
    if (home->is<RegisterLocation::Pair>()) return fail("scalar i686 value has register-pair location");
    if (const auto* stack = home->get_if<RegisterLocation::Stack>()) {
        auto d = spill_displacement(stack->slot);
        if (!d) return std::unexpected(d.error());
        if (auto ok = emit(&x86::Encoder::mov_memory_from_reg, x86::MemoryOperand{Register::Ebp, std::nullopt, *d},
                           Register::Eax, x86::OperandWidth::Dword); !ok) {
            return ok;
        }
        ++statistics.stores;
        return {};
    }
    return move_reg(hardware(home->get_if<RegisterLocation::Register>()->reg), Register::Eax);
}

// Works in place on EAX, widening its low part to the full register. A low byte of 0xFF becomes
// 0xFFFFFFFF when signed and 0x000000FF when not. I32 and pointers already fill the register, so
// they emit nothing.
Status Selector::extend_or_truncate(MachineType type, bool is_signed) {
    switch (type) {
        case MachineType::Bool:
        case MachineType::I8:
            return is_signed ? emit_raw({0x0F, 0xBE, 0xC0}) : emit_raw({0x0F, 0xB6, 0xC0});  // movsx/movzx eax, al
        case MachineType::I16:
            return is_signed ? emit_raw({0x0F, 0xBF, 0xC0}) : emit_raw({0x0F, 0xB7, 0xC0});  // movsx/movzx eax, ax
        case MachineType::I32:
        case MachineType::Pointer:
            return {};
        case MachineType::I64:
            return std::unexpected(unsupported("wide normalization in one i686 register"));
        case MachineType::F32:
        case MachineType::F64:
            return std::unexpected(unsupported(kExplicitFloat));
    }
    throw std::logic_error("machine type out of range");
}

// Finds the value of a register that must be a compile-time constant by scanning the constant
// instructions of the given blocks. The scan goes on after a match so that a second definition is
// noticed: with two, the value could depend on the path taken. Values from 0 to 65535 are
// accepted.
std::expected<std::uint16_t, NativeMirError> Selector::constant_u16(const std::vector<NativeMirBlock>& blocks,
                                                                    VirtualRegister v) {
    std::optional<std::uint16_t> found;
    for (const NativeMirBlock& block : blocks) {
        for (const native_mir::SpannedNativeInst& spanned : block.instructions) {
            const auto* constant = spanned.inst.get_if<NativeMirInst::Const>();
            if (constant == nullptr || constant->destination != v) continue;
            if (constant->value > 65535) return fail("i686 intrinsic constant exceeds u16");
            if (found) return fail("virtual register has multiple constant definitions");
            found = static_cast<std::uint16_t>(constant->value);
        }
    }
    if (!found) return std::unexpected(unsupported("i686 intrinsic requires a compile-time u16 argument"));
    return *found;
}

// ---- The function's edges ----

// 9. push ebp; mov ebp, esp; push each saved register; sub esp, frame_size.
Status Selector::emit_prologue() {
    // EBP is fixed before the other pushes, so the saved registers land at EBP - 4, EBP - 8 and so
    // on. The displacement functions count on exactly this layout when they add 4 bytes per saved
    // register.
    if (auto ok = emit(&x86::Encoder::push_reg, Register::Ebp); !ok) return ok;
    if (auto ok = emit_raw({0x89, 0xE5}); !ok) return ok;
    for (Register reg : saved_registers) {
        if (auto ok = emit(&x86::Encoder::push_reg, reg); !ok) return ok;
    }
    if (frame_size > 0) return emit(&x86::Encoder::sub_reg_imm32, Register::Esp, frame_size);
    return {};
}

// Gives the stack bytes the caller used for one parameter, always a multiple of 4. An aggregate is
// rounded up, so 10 bytes take 12.
std::expected<std::uint32_t, NativeMirError> Selector::parameter_size(std::size_t index) const {
    if (const auto& aggregate = function->param_aggregates[index]) {
        // Refusing larger sizes keeps the + 3 below from wrapping around to a tiny result.
        if (aggregate->bytes > 4294967292u) return fail("alignment exceeds u32");
        return (aggregate->bytes + 3) & ~std::uint32_t{3};
    }
    return register_type_of(*function, function->params[index]) == MachineType::I64 ? 8 : 4;
}

// 10. The parameters from the caller's pushes into their homes.
Status Selector::move_parameters() {
    const NativeMirFunction& f = *function;
    // The two lists are read with the same index, here and in parameter_size, so their lengths
    // must agree before the loop.
    if (f.params.size() != f.param_aggregates.size()) return fail("native parameter ABI metadata length mismatch");
    std::vector<std::uint32_t> sizes;
    for (std::size_t i = 0; i < f.params.size(); ++i) {
        auto size = parameter_size(i);
        if (!size) return std::unexpected(size.error());
        sizes.push_back(*size);
    }

    if (f.convention == CallConvention::Quarn && f.aggregate_return) {
        // The caller's result address lies above all parameters.
        std::uint64_t sum = 0;
        // The 8 added below skips the saved EBP and the return address. With parameters of 4 and 8
        // bytes the result address is at EBP + 20. It is copied into the frame's own slot, from
        // which hidden_result and an aggregate return read it later.
        for (std::uint32_t size : sizes) sum += size;
        if (sum > kU32Max || sum + 8 > kU32Max) return fail("sret incoming offset exceeds u32");
        if (sum + 8 > kI32Max) return fail("sret incoming offset exceeds i32");
        if (auto ok = emit(&x86::Encoder::mov_reg_from_ebp_disp32, Register::Eax, static_cast<std::int32_t>(sum + 8)); !ok) return ok;
        if (auto ok = emit(&x86::Encoder::mov_ebp_disp32_from_reg, *sret_slot, Register::Eax); !ok) return ok;
    }
    if (f.convention == CallConvention::C) {
        for (const auto& aggregate : f.param_aggregates) {
            if (aggregate) return std::unexpected(unsupported("aggregate by-value C parameter on i686"));
        }
        if (f.aggregate_return) return std::unexpected(unsupported("aggregate return C ABI on i686"));
    }

    // The language's convention pushes the first parameter first, so the last lies at EBP + 8; the
    // C convention and the Multiboot entry have the first at EBP + 8.
    const bool first_lowest = f.convention == CallConvention::C || is_multiboot_entry(f);
    // `payload` is the size of the parameters lying between EBP + 8 and this one. For sizes 4, 8
    // and 4, the language's order places them at EBP + 20, EBP + 12 and EBP + 8, and the C order
    // at EBP + 8, EBP + 12 and EBP + 20. Values pass through EAX and EDX, which the register
    // policy never hands out, so one move cannot overwrite a parameter already in its home.
    for (std::size_t i = 0; i < f.params.size(); ++i) {
        std::uint64_t payload = 0;
        if (first_lowest) {
            for (std::size_t j = 0; j < i; ++j) payload += sizes[j];
        } else {
            for (std::size_t j = i + 1; j < sizes.size(); ++j) payload += sizes[j];
        }
        if (payload > kU32Max) return fail("parameter payload exceeds u32");
        if (payload + 8 > kU32Max) return fail("parameter displacement exceeds u32");
        if (payload + 8 > kI32Max) return fail("parameter displacement exceeds i32");
        const auto d = static_cast<std::int32_t>(payload + 8);
        const VirtualRegister param = f.params[i];
        const MachineType type = register_type_of(f, param);

        if (f.param_aggregates[i]) {
            // The register holds the address of the caller-pushed copy.
            if (auto ok = emit(&x86::Encoder::lea_reg_from_memory, Register::Eax, x86::MemoryOperand{Register::Ebp, std::nullopt, d}); !ok) return ok;
            if (auto ok = store_register(param); !ok) return ok;
        } else if (type == MachineType::I64) {
            // The high half is read at d + 4, so that displacement has to fit as well as d itself.
            if (std::int64_t{d} + 4 > std::int64_t{kI32Max}) return fail("wide parameter displacement overflows");
            // The low half lies at the lower address and goes to EAX, the high half to EDX, which
            // is where store_wide_pair is given them.
            if (auto ok = emit(&x86::Encoder::mov_reg_from_ebp_disp32, Register::Eax, d); !ok) return ok;
            if (auto ok = emit(&x86::Encoder::mov_reg_from_ebp_disp32, Register::Edx, d + 4); !ok) return ok;
            if (auto ok = store_wide_pair(param); !ok) return ok;
        } else {
            // Narrow parameters are zero-extended whatever their signedness.
            if (auto ok = emit(&x86::Encoder::mov_reg_from_ebp_disp32, Register::Eax, d); !ok) return ok;
            if (auto ok = extend_or_truncate(type, false); !ok) return ok;
            if (auto ok = store_register(param); !ok) return ok;
        }
    }

    // Gives the function body the result address in a register of its own, so an aggregate can be
    // built directly at its destination. This has to follow the copy into sret_slot above, or it
    // would read an unset slot.
    if (f.hidden_result && sret_slot) {
        if (auto ok = emit(&x86::Encoder::mov_reg_from_ebp_disp32, Register::Eax, *sret_slot); !ok) return ok;
        ++statistics.loads;
        if (auto ok = store_register(*f.hidden_result); !ok) return ok;
    }
    return {};
}

// 11. A block starts at its label.
Status Selector::bind_block(BlockId block) {
    return bind(label_of(block));
}

// 12. The block's last transfer.
Status Selector::select_terminator(const NativeTerminator& terminator) {
    using T = NativeTerminator;
    if (const auto* jump = terminator.get_if<T::Jump>()) {
        if (auto ok = emit(&x86::Encoder::jump, label_of(jump->target)); !ok) return ok;
        ++statistics.branches;
        return {};
    }
    // The condition is tested against zero: any nonzero value goes to the then block. Condition
    // code 5 is the x86 "not zero" test. The jump to the else block is emitted even if that block
    // comes next, so block order does not matter for correctness, and both jumps are counted.
    if (const auto* branch = terminator.get_if<T::Branch>()) {
        const x86::Label then_label = label_of(branch->then_block);
        const x86::Label else_label = label_of(branch->else_block);
        if (auto ok = load_value(branch->condition, Register::Eax); !ok) return ok;
        if (auto ok = emit_raw({0x85, 0xC0}); !ok) return ok;  // test eax, eax
        if (auto ok = emit(&x86::Encoder::jump_if, std::uint8_t{5}, then_label); !ok) return ok;
        if (auto ok = emit(&x86::Encoder::jump, else_label); !ok) return ok;
        statistics.branches += 2;
        return {};
    }
    if (const auto* ret = terminator.get_if<T::Return>()) {
        // A 64-bit result is returned in EDX:EAX and a 32-bit one in EAX. A return without a value
        // leaves those registers as they are and just goes to the epilogue.
        if (ret->value) {
            const MachineType type = register_type_of(*function, *ret->value);
            if (type == MachineType::I64) {
                if (auto ok = load_wide(*ret->value, Register::Eax, Register::Edx); !ok) return ok;
            } else if (type == MachineType::F64) {
                return std::unexpected(unsupported(kExplicitFloat));
            } else {
                if (auto ok = load_register(*ret->value, Register::Eax); !ok) return ok;
            }
        }
        if (auto ok = emit(&x86::Encoder::jump, epilogue_label); !ok) return ok;
        ++statistics.branches;
        return {};
    }
    if (const auto* aggregate = terminator.get_if<T::ReturnAggregate>()) {
        // When the source is hidden_result no bytes need copying. Either way EAX ends up holding
        // the result address. An empty hidden_result compares unequal, so that case takes the
        // copying path.
        if (function->hidden_result == aggregate->source) {
            // The aggregate already lies at the result address.
            if (auto ok = load_register(aggregate->source, Register::Eax); !ok) return ok;
        } else {
            if (!sret_slot) return fail("aggregate return has no saved sret pointer");
            // ESI and EDI are pushed here because the copy overwrites them, and the prologue saved
            // them only if the allocation used them. The pushes move ESP, but the slots are
            // addressed from EBP, so the loads below still find them.
            if (auto ok = emit_raw({0x56}); !ok) return ok;  // push esi
            if (auto ok = emit_raw({0x57}); !ok) return ok;  // push edi
            // The source must be loaded before EDI is set: its home may be EDI, and the result
            // address would overwrite it.
            if (auto ok = load_register(aggregate->source, Register::Esi); !ok) return ok;
            if (auto ok = emit(&x86::Encoder::mov_reg_from_ebp_disp32, Register::Edi, *sret_slot); !ok) return ok;
            if (auto ok = emit(&x86::Encoder::mov_reg_imm32, Register::Ecx, aggregate->layout.bytes); !ok) return ok;
            if (auto ok = emit(&x86::Encoder::rep_movsb); !ok) return ok;
            // The copy has advanced EDI past the end of the aggregate, so the address is read
            // again from its slot.
            if (auto ok = emit(&x86::Encoder::mov_reg_from_ebp_disp32, Register::Eax, *sret_slot); !ok) return ok;
            if (auto ok = emit_raw({0x5F}); !ok) return ok;  // pop edi
            if (auto ok = emit_raw({0x5E}); !ok) return ok;  // pop esi
        }
        if (auto ok = emit(&x86::Encoder::jump, epilogue_label); !ok) return ok;
        ++statistics.branches;
        return {};
    }
    // Trap and Unreachable.
    return emit_raw({0x0F, 0x0B});  // ud2
}

// 13. One epilogue after the last block; every call site has removed its own arguments, so ESP
// is back at its value after the prologue.
Status Selector::emit_epilogue() {
    // Return terminators jump here with the result already in EAX, or in EDX:EAX, so nothing in
    // the epilogue may touch those two registers. It undoes the prologue step by step in reverse.
    if (auto ok = bind(epilogue_label); !ok) return ok;
    // Mirrors the test in emit_prologue: a function without a frame has no sub, so it must have no
    // add.
    if (frame_size > 0) {
        if (auto ok = emit(&x86::Encoder::add_reg_imm32, Register::Esp, frame_size); !ok) return ok;
    }
    // The last register pushed is on top of the stack, so walking the list forwards would give the
    // caller its registers back swapped.
    for (auto reg = saved_registers.rbegin(); reg != saved_registers.rend(); ++reg) {
        if (auto ok = emit(&x86::Encoder::pop_reg, *reg); !ok) return ok;
    }
    if (auto ok = emit(&x86::Encoder::pop_reg, Register::Ebp); !ok) return ok;
    return emit(&x86::Encoder::ret);
}

}  // namespace quarn_native::native_select_i686
