// i686 instruction selection: one native instruction at a time into machine code on the
// selector's encoder. Values of 32 bits or less are computed in EAX (second operand EDX, counts
// and divisors ECX) and written to their homes; every I64 form goes to the register-pair code.
//
// Narrow values (Bool, I8, I16) live zero-extended in their 32-bit homes. Constants and immediate
// operands are therefore loaded reduced to their type, and the operations whose result depends on
// the sign (signed comparisons, signed division and remainder, arithmetic right shift) sign-extend
// both operands first.
#include <array>
#include <limits>
#include <stdexcept>

#include "quarn_codegen/i686/selector.hpp"
#include "quarn_native/opt/fold.hpp"

namespace quarn_native::native_select_i686 {

namespace {

using x86::Register;
using native_mir::CallConvention;
using native_mir::NativeBinaryOp;
using native_mir::NativeCallee;
using native_mir::NativeCompareOp;
using native_mir::NativeUnaryOp;
using Intrinsic = native_mir::HirIntrinsic::Value;

// The bound is inclusive: 4096 bytes are accepted and 4097 are refused. It applies to the two
// instructions selected as inline rep loops, the aggregate copy and the aggregate zero; aggregate
// arguments of a call are not measured against it.
constexpr std::uint32_t kAggregateLimit = 4096;

// For input that breaks a rule of the native program or outgrows a 32-bit field. The result is a
// bare std::unexpected, so the same return statement serves functions returning Status and
// functions returning an expected value.
std::unexpected<NativeMirError> fail(std::string message) {
    return std::unexpected(NativeMirError::make(std::move(message), "E_NATIVE_SELECT_I686"));
}

// For programs that are well formed but use something this back end has no code for. The separate
// error code lets a caller tell this apart from the failures reported by fail().
std::unexpected<NativeMirError> unsupported(std::string_view what) {
    return std::unexpected(NativeMirError::make("QUARN32 selector does not yet support " + std::string(what),
                                                "E_NATIVE_MIR_UNSUPPORTED"));
}

std::unexpected<NativeMirError> float_refused() {
    return unsupported(kExplicitFloat);
}

bool is_float(MachineType type) {
    return type == MachineType::F32 || type == MachineType::F64;
}

// The types that leave unused bits in a 32-bit home. The code relies on those bits being zero, so
// whatever can set them has to end in extend_or_truncate before the value is stored.
bool is_narrow(MachineType type) {
    return type == MachineType::Bool || type == MachineType::I8 || type == MachineType::I16;
}

// Register numbers index register_types directly. A number past the end means the program itself
// is malformed, so this throws instead of returning an error that a caller could report as an
// unsupported feature.
MachineType register_type_of(const NativeMirFunction& function, VirtualRegister v) {
    if (v.value >= function.register_types.size()) {
        throw std::logic_error("v" + std::to_string(v.value) + " has no register type");
    }
    return function.register_types[v.value];
}

// Memory access width of a value of 32 bits or less.
x86::OperandWidth access_width(MachineType type) {
    // Bool takes a whole byte in memory. The default branch also catches I64 and the float types,
    // so callers have to divert wide values before asking for a width.
    switch (type) {
        case MachineType::Bool:
        case MachineType::I8: return x86::OperandWidth::Byte;
        case MachineType::I16: return x86::OperandWidth::Word;
        default: return x86::OperandWidth::Dword;
    }
}

// A byte or word load would otherwise leave the upper bits of the register as they were; zero
// extension gives the home form at once. A dword load fills the register and needs no extension.
std::optional<x86::Extension> load_extension(MachineType type) {
    if (access_width(type) == x86::OperandWidth::Dword) return std::nullopt;
    return x86::Extension::Zero;
}

// The second byte of setcc for each comparison, in the operation's order.
constexpr std::array<std::uint8_t, 10> kSetccByte = {0x94, 0x95, 0x9C, 0x9E, 0x9F, 0x9D, 0x92, 0x96, 0x97, 0x93};

// Equality and the unsigned orders are right on zero-extended values, these four are not. For I8,
// 0xFF against 0x01 reads as 255 > 1 when zero-extended, but as -1 < 1 when signed.
bool is_signed_compare(NativeCompareOp op) {
    return op == NativeCompareOp::SignedLess || op == NativeCompareOp::SignedLessEqual ||
           op == NativeCompareOp::SignedGreater || op == NativeCompareOp::SignedGreaterEqual;
}

// Left shift, addition, subtraction and multiplication are absent because the low bits of their
// results do not depend on how the operands were extended. For the arithmetic right shift the
// count is extended too, which is harmless: its low byte, the part that reaches CL, stays the
// same.
bool is_signed_binary(NativeBinaryOp op) {
    return op == NativeBinaryOp::SignedDiv || op == NativeBinaryOp::SignedRem || op == NativeBinaryOp::SignedShiftRight;
}

x86::MemoryOperand at(Register base, std::int32_t displacement = 0) {
    return x86::MemoryOperand{base, std::nullopt, displacement};
}

}  // namespace

// ---- Shared pieces ----

// An operand of a narrow operation: an immediate is loaded reduced to the type, so that it
// compares and computes like the zero-extended values in the homes.
Status Selector::load_narrow_operand(const NativeValue& value, MachineType type, Register reg) {
    // An I8 immediate of -1 has to arrive as 0x000000FF. Loaded as 0xFFFFFFFF it would compare
    // unequal to a register holding the very same byte.
    if (const auto* imm = value.get_if<NativeValue::Immediate>(); imm != nullptr && is_narrow(type)) {
        const auto reduced = native_mir::reduce_value(imm->value, type, 4);
        return emit(&x86::Encoder::mov_reg_imm32, reg, static_cast<std::uint32_t>(reduced));
    }
    // Registers are already in home form, and a 32-bit immediate has nothing to reduce, so both
    // take the ordinary load.
    return load_value(value, reg);
}

// movsx eax, al / ax and movsx edx, dl / dx for a narrow type; nothing for 32-bit types.
Status Selector::sign_extend_operands(MachineType type) {
    // Both registers are extended together, so both operands must be loaded before this is called.
    // As an example, an I8 home of 0x00000080 becomes 0xFFFFFF80, which is -128 in 32-bit
    // arithmetic.
    if (type == MachineType::Bool || type == MachineType::I8) {
        if (auto ok = emit_raw({0x0F, 0xBE, 0xC0}); !ok) return ok;
        return emit_raw({0x0F, 0xBE, 0xD2});
    }
    if (type == MachineType::I16) {
        if (auto ok = emit_raw({0x0F, 0xBF, 0xC0}); !ok) return ok;
        return emit_raw({0x0F, 0xBF, 0xD2});
    }
    return {};
}

// Lets an operation without a result share the path of those with one: with no destination, EAX is
// simply left alone.
Status Selector::store_destination(const std::optional<VirtualRegister>& destination) {
    if (!destination) return {};
    return store_register(*destination);
}

// ---- The dispatch ----

Status Selector::select_instruction(const NativeMirInst& instruction) {
    using I = NativeMirInst;
    // Counted before the kind is known, so an instruction that emits no machine code, such as an
    // interrupt definition, is counted as well.
    ++statistics.mir;

    if (const auto* inst = instruction.get_if<I::Const>()) {
        // The type tests come first in each branch because the code below them handles a single
        // register. An I64 that slipped past would lose its high half.
        if (inst->ty == MachineType::I64) return select_wide_const(*inst);
        if (inst->ty == MachineType::F64) return float_refused();
        const auto reduced = native_mir::reduce_value(inst->value, inst->ty, 4);
        if (auto ok = emit(&x86::Encoder::mov_reg_imm32, Register::Eax, static_cast<std::uint32_t>(reduced)); !ok) return ok;
        return store_register(inst->destination);
    }
    if (const auto* inst = instruction.get_if<I::Copy>()) {
        if (inst->ty == MachineType::I64) return select_wide_copy(*inst);
        if (inst->ty == MachineType::F64) return float_refused();
        // No extension is needed here: the source home already holds the value in the form the
        // destination must have.
        if (auto ok = load_register(inst->source, Register::Eax); !ok) return ok;
        return store_register(inst->destination);
    }
    if (const auto* inst = instruction.get_if<I::Binary>()) {
        if (inst->ty == MachineType::I64) return select_wide_binary(*inst);
        if (inst->ty == MachineType::F64) return float_refused();
        return select_binary(*inst);
    }
    if (const auto* inst = instruction.get_if<I::Unary>()) {
        if (inst->ty == MachineType::I64) return select_wide_unary(*inst);
        if (inst->ty == MachineType::F64) return float_refused();
        // The operand is loaded without reducing immediates. Negate and BitNot only need its low
        // bits to be right, because the step after the switch clears everything above the type's
        // width.
        if (auto ok = load_value(inst->value, Register::Eax); !ok) return ok;
        switch (inst->op) {
            case NativeUnaryOp::Negate:
                if (auto ok = emit_raw({0xF7, 0xD8}); !ok) return ok;  // neg eax
                break;
            case NativeUnaryOp::BitNot:
                if (auto ok = emit_raw({0xF7, 0xD0}); !ok) return ok;  // not eax
                break;
            case NativeUnaryOp::BoolNot:
                // The test looks at all 32 bits, so it depends on the upper bits of a Bool home
                // being zero. Zero gives 1 and anything else gives 0; sete writes AL alone, hence
                // the movzx that clears the rest of EAX.
                if (auto ok = emit_raw({0x85, 0xC0}); !ok) return ok;        // test eax, eax
                if (auto ok = emit_raw({0x0F, 0x94, 0xC0}); !ok) return ok;  // sete al
                if (auto ok = emit_raw({0x0F, 0xB6, 0xC0}); !ok) return ok;  // movzx eax, al
                break;
        }
        // Brings the result back to home form; false asks for zero extension. Negating the I8
        // value 1 gives 0xFFFFFFFF in EAX, which is stored as 0x000000FF.
        if (auto ok = extend_or_truncate(inst->ty, false); !ok) return ok;
        return store_register(inst->destination);
    }
    if (const auto* inst = instruction.get_if<I::Cast>()) return select_cast(*inst);
    if (const auto* inst = instruction.get_if<I::Compare>()) {
        // The type tested here is that of the operands. The result is a 0 or 1 in a 32-bit home
        // whatever was compared.
        if (is_float(inst->ty)) return float_refused();
        if (inst->ty == MachineType::I64) return select_wide_compare(*inst);
        return select_compare(*inst);
    }
    if (const auto* inst = instruction.get_if<I::StackAddress>()) {
        // Stack objects are addressed from EBP, so the address stays right however far ESP has
        // moved.
        auto d = stack_object_displacement(inst->object);
        if (!d) return std::unexpected(d.error());
        if (auto ok = emit(&x86::Encoder::lea_reg_from_memory, Register::Eax, at(Register::Ebp, *d)); !ok) return ok;
        return store_register(inst->destination);
    }
    // Globals, tasks and interrupts differ only in the kind of symbol they name; all three become
    // a relocated 32-bit address in EAX.
    if (const auto* inst = instruction.get_if<I::GlobalAddress>()) return select_symbol_address(inst->destination, inst->symbol);
    if (const auto* inst = instruction.get_if<I::TaskAddress>()) return select_symbol_address(inst->destination, inst->symbol);
    if (const auto* inst = instruction.get_if<I::InterruptAddress>()) return select_symbol_address(inst->destination, inst->symbol);
    // A definition has no effect at the point where it stands in the instruction stream, so it
    // adds no bytes to the function.
    if (instruction.is<I::InterruptDefinition>()) return {};
    if (const auto* inst = instruction.get_if<I::AddressOffset>()) {
        if (auto ok = load_register(inst->base, Register::Eax); !ok) return ok;
        // One lea computes base + index * scale + displacement without touching memory. With base
        // 0x1000, index 3, scale 4 and displacement 8 the result is 0x1014. The sum wraps at 32
        // bits.
        x86::MemoryOperand address = at(Register::Eax, inst->displacement);
        if (inst->index) {
            // The scale is checked only when there is an index, since without one it plays no part
            // in the address. An x86 address can scale by 1, 2, 4 or 8 only.
            auto scale = scale_value(inst->scale);
            if (!scale) return std::unexpected(scale.error());
            if (auto ok = load_register(*inst->index, Register::Edx); !ok) return ok;
            address.index = x86::ScaledIndex{Register::Edx, *scale};
        }
        if (auto ok = emit(&x86::Encoder::lea_reg_from_memory, Register::Eax, address); !ok) return ok;
        return store_register(inst->destination);
    }
    if (const auto* inst = instruction.get_if<I::Load>()) {
        if (inst->ty == MachineType::I64) return select_wide_load(*inst);
        if (inst->ty == MachineType::F64) return float_refused();
        // The address goes to EDX so that EAX is free to receive the value, which is where
        // store_register's callers leave it.
        if (auto ok = load_register(inst->address, Register::Edx); !ok) return ok;
        if (auto ok = emit(&x86::Encoder::mov_reg_from_memory, Register::Eax, at(Register::Edx), access_width(inst->ty),
                           load_extension(inst->ty)); !ok) {
            return ok;
        }
        ++statistics.loads;
        return store_register(inst->destination);
    }
    if (const auto* inst = instruction.get_if<I::Store>()) {
        if (inst->ty == MachineType::I64) return select_wide_store(*inst);
        if (inst->ty == MachineType::F64) return float_refused();
        if (auto ok = load_register(inst->address, Register::Edx); !ok) return ok;
        if (auto ok = load_register(inst->value, Register::Eax); !ok) return ok;
        // Only the type's own bytes are written, so the neighbours of a narrow field keep their
        // contents even though EAX holds 32 bits.
        if (auto ok = emit(&x86::Encoder::mov_memory_from_reg, at(Register::Edx), Register::Eax, access_width(inst->ty)); !ok) return ok;
        ++statistics.stores;
        return {};
    }
    if (const auto* inst = instruction.get_if<I::AggregateCopy>()) return select_aggregate_copy(*inst);
    if (const auto* inst = instruction.get_if<I::AggregateZero>()) {
        if (inst->bytes > kAggregateLimit) return unsupported("aggregate zero larger than 4096 bytes");
        // EDI may hold a live value of this function, and rep stosb advances it, so it is saved
        // and put back. The push comes before the load because the load already replaces it.
        if (auto ok = emit_raw({0x57}); !ok) return ok;  // push edi
        if (auto ok = load_register(inst->destination, Register::Edi); !ok) return ok;
        // stosb stores AL, so EAX supplies the zero byte, and ECX counts bytes. A size of zero
        // makes the rep loop run no times at all.
        if (auto ok = emit(&x86::Encoder::xor_reg_reg, Register::Eax, Register::Eax); !ok) return ok;
        if (auto ok = emit(&x86::Encoder::mov_reg_imm32, Register::Ecx, inst->bytes); !ok) return ok;
        if (auto ok = emit(&x86::Encoder::rep_stosb); !ok) return ok;
        return emit_raw({0x5F});  // pop edi
    }
    if (const auto* inst = instruction.get_if<I::Call>()) return select_call(*inst);
    if (const auto* inst = instruction.get_if<I::Intrinsic>()) return select_intrinsic(*inst);
    // Reaching this point means an instruction kind was added without a branch above; it is
    // treated as a programming error, not as a refused program.
    throw std::logic_error("native instruction kind out of range");
}

// ---- 32-bit arithmetic, comparisons and casts ----

Status Selector::select_binary(const NativeMirInst::Binary& inst) {
    if (auto ok = load_narrow_operand(inst.left, inst.ty, Register::Eax); !ok) return ok;
    if (auto ok = load_narrow_operand(inst.right, inst.ty, Register::Edx); !ok) return ok;
    // Has to come after both loads and before the operation, as it rewrites EAX and EDX in place.
    if (is_signed_binary(inst.op)) {
        if (auto ok = sign_extend_operands(inst.ty); !ok) return ok;
    }
    Status done;
    switch (inst.op) {
        // add eax, edx; the next two cases are sub eax, edx and imul eax, edx. Each works on 32
        // bits even for a narrow type, and the reduction after the switch supplies the
        // wrap-around: for I8, 200 + 100 gives 0x12C, stored as 0x2C.
        case NativeBinaryOp::Add: done = emit_raw({0x01, 0xD0}); break;
        case NativeBinaryOp::Sub: done = emit_raw({0x29, 0xD0}); break;
        case NativeBinaryOp::Mul: done = emit_raw({0x0F, 0xAF, 0xC2}); break;
        case NativeBinaryOp::SignedDiv:
        case NativeBinaryOp::SignedRem:
            // The divisor must leave EDX first, because cdq fills EDX with the sign of EAX to form
            // the 64-bit dividend. The quotient lands in EAX and the remainder in EDX: -7 by 2
            // gives -3 and -1. A zero divisor, or the lowest I32 divided by -1, raises the
            // processor's divide error. For I8, -128 by -1 gives 128 in EAX and is stored as 0x80.
            if (auto ok = emit_raw({0x89, 0xD1}); !ok) return ok;  // mov ecx, edx
            if (auto ok = emit(&x86::Encoder::cdq); !ok) return ok;
            done = emit_raw({0xF7, 0xF9});  // idiv ecx
            if (done && inst.op == NativeBinaryOp::SignedRem) done = emit_raw({0x89, 0xD0});  // mov eax, edx
            break;
        case NativeBinaryOp::UnsignedDiv:
        case NativeBinaryOp::UnsignedRem:
            if (auto ok = emit_raw({0x89, 0xD1}); !ok) return ok;  // mov ecx, edx
            // The unsigned dividend is EDX:EAX as well, so its upper half must be zero. With the
            // divisor still in EDX the quotient would be wrong or too large for EAX, which also
            // raises the divide error.
            if (auto ok = emit_raw({0x31, 0xD2}); !ok) return ok;  // xor edx, edx
            done = emit_raw({0xF7, 0xF1});  // div ecx
            if (done && inst.op == NativeBinaryOp::UnsignedRem) done = emit_raw({0x89, 0xD0});
            break;
        case NativeBinaryOp::BitAnd: done = emit_raw({0x21, 0xD0}); break;
        case NativeBinaryOp::BitOr: done = emit_raw({0x09, 0xD0}); break;
        case NativeBinaryOp::BitXor: done = emit_raw({0x31, 0xD0}); break;
        case NativeBinaryOp::ShiftLeft:
        case NativeBinaryOp::SignedShiftRight:
        case NativeBinaryOp::UnsignedShiftRight: {
            // A variable shift takes its count from CL and nowhere else. The processor uses only
            // the low five bits of it, so a count of 33 shifts by 1.
            if (auto ok = emit_raw({0x89, 0xD1}); !ok) return ok;  // mov ecx, edx
            // The second byte picks the operation on EAX: 0xE0 is shl, 0xF8 is sar and 0xE8 is
            // shr.
            const std::uint8_t form = inst.op == NativeBinaryOp::ShiftLeft ? 0xE0
                                      : inst.op == NativeBinaryOp::SignedShiftRight ? 0xF8 : 0xE8;
            done = emit_raw({0xD3, form});
            break;
        }
    }
    if (!done) return done;
    // Every operation passes through here, including those that cannot set upper bits. The
    // sign-extended operands of a signed division or shift are the clearest need: an I8 result of
    // -3 is 0xFFFFFFFD and must be stored as 0xFD.
    if (auto ok = extend_or_truncate(inst.ty, false); !ok) return ok;
    return store_register(inst.destination);
}

Status Selector::select_compare(const NativeMirInst::Compare& inst) {
    if (auto ok = load_narrow_operand(inst.left, inst.ty, Register::Eax); !ok) return ok;
    if (auto ok = load_narrow_operand(inst.right, inst.ty, Register::Edx); !ok) return ok;
    // The two extensions must agree. Extending only one side would make equal narrow values with
    // the top bit set compare as different.
    if (is_signed_compare(inst.op)) {
        if (auto ok = sign_extend_operands(inst.ty); !ok) return ok;
    }
    if (auto ok = emit_raw({0x39, 0xD0}); !ok) return ok;  // cmp eax, edx
    // The table is indexed by the enumerator's value, so its order has to follow the declaration
    // of NativeCompareOp. Reordering one without the other silently selects the wrong condition.
    if (auto ok = emit_raw({0x0F, kSetccByte[static_cast<std::size_t>(inst.op)], 0xC0}); !ok) return ok;
    // setcc changes AL only; the upper 24 bits of EAX still belong to the left operand until this
    // clears them.
    if (auto ok = emit_raw({0x0F, 0xB6, 0xC0}); !ok) return ok;  // movzx eax, al
    return store_register(inst.destination);
}

Status Selector::select_cast(const NativeMirInst::Cast& inst) {
    // Both ends are checked, since a conversion to or from a float would need floating-point code
    // in either direction.
    if (is_float(inst.from) || is_float(inst.to)) return float_refused();
    const bool wide_from = inst.from == MachineType::I64;
    const bool wide_to = inst.to == MachineType::I64;
    // Nothing is gained or lost between two 64-bit types, so signedness is ignored and both halves
    // are copied.
    if (wide_from && wide_to) return copy_wide(inst.destination, inst.value);
    if (wide_from) {
        // Only the low half matters for the result; EDX is loaded and then dropped. Casting
        // 0x100000102 to I8 leaves 0x102 in EAX, which is cut to 0x02.
        if (auto ok = load_wide(inst.value, Register::Eax, Register::Edx); !ok) return ok;
        if (auto ok = extend_or_truncate(inst.to, false); !ok) return ok;
        return store_register(inst.destination);
    }
    if (wide_to) {
        if (auto ok = load_register(inst.value, Register::Eax); !ok) return ok;
        // The source is extended to 32 bits before the upper half is made, because cdq copies bit
        // 31 of EAX. A signed I8 of 0xFF becomes 0xFFFFFFFF and then the pair for -1. Skipping
        // this step would leave bit 31 clear and give 255. Unsigned casts get a zero upper half
        // instead.
        if (auto ok = extend_or_truncate(inst.from, inst.is_signed); !ok) return ok;
        if (auto ok = inst.is_signed ? emit(&x86::Encoder::cdq) : emit_raw({0x31, 0xD2}); !ok) return ok;
        return store_wide_pair(inst.destination);
    }
    if (auto ok = load_register(inst.value, Register::Eax); !ok) return ok;
    // Signedness matters only when the value grows. A signed I8 of 0x80 cast to I16 becomes
    // 0xFFFFFF80 here and 0xFF80 after the final reduction; a cast to the same or a smaller width
    // goes straight to that reduction.
    if (native_mir::value_bytes(inst.to, 4) > native_mir::value_bytes(inst.from, 4)) {
        // Widening: extend from the source width as asked, then keep the target's home form.
        if (auto ok = extend_or_truncate(inst.from, inst.is_signed); !ok) return ok;
    }
    if (auto ok = extend_or_truncate(inst.to, false); !ok) return ok;
    return store_register(inst.destination);
}

Status Selector::select_symbol_address(VirtualRegister destination, const std::string& symbol) {
    // The position is taken before the instruction is emitted. mov eax, imm32 has a one-byte
    // opcode, so its operand begins at start + 1: an instruction at 0x20 is relocated at 0x21.
    const std::uint64_t start = encoder.bytes().size();
    auto field = checked_u32(start + 1, "absolute relocation");
    if (!field) return std::unexpected(field.error());
    if (auto ok = emit_raw({0xB8, 0x00, 0x00, 0x00, 0x00}); !ok) return ok;  // mov eax, 0
    // The four zero bytes just emitted are filled in when the relocation is applied. Abs32 with
    // addend 0 makes them the address of the symbol itself.
    relocations.push_back(PendingRelocation{*field, symbol, 0, object::RelocationKind::Abs32});
    return store_register(destination);
}

// ---- Aggregates ----

Status Selector::select_aggregate_copy(const NativeMirInst::AggregateCopy& copy) {
    if (copy.bytes > kAggregateLimit) return unsupported("aggregate copy larger than 4096 bytes");
    // rep movsb advances ESI and EDI, and both may hold live values of this function, so they are
    // saved here and popped in reverse order at the end. EAX and ECX serve as scratch and are not
    // saved.
    if (auto ok = emit_raw({0x56}); !ok) return ok;  // push esi
    if (auto ok = emit(&x86::Encoder::push_reg, Register::Edi); !ok) return ok;
    // The destination is read before ESI is overwritten, so either operand may live in ESI or EDI.
    if (auto ok = load_register(copy.destination, Register::Eax); !ok) return ok;
    if (auto ok = load_register(copy.source, Register::Esi); !ok) return ok;
    if (auto ok = emit_raw({0x89, 0xC7}); !ok) return ok;  // mov edi, eax
    // ECX counts bytes, so sizes that are not a multiple of 4 need no special case and a size of
    // zero copies nothing.
    if (auto ok = emit(&x86::Encoder::mov_reg_imm32, Register::Ecx, copy.bytes); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::rep_movsb); !ok) return ok;
    if (auto ok = emit_raw({0x5F}); !ok) return ok;  // pop edi
    return emit_raw({0x5E});                         // pop esi
}

// ---- Calls ----

Status Selector::select_call(const NativeMirInst::Call& call) {
    const NativeMirFunction& f = *function;
    // The two lists run in parallel: entry i of argument_aggregates says whether argument i is an
    // aggregate passed by value. The loop below indexes both with one index, so unequal lengths
    // are refused first.
    if (call.arguments.size() != call.argument_aggregates.size()) return fail("native call ABI metadata length mismatch");
    for (VirtualRegister argument : call.arguments) {
        if (register_type_of(f, argument) == MachineType::F64) return float_refused();
    }
    // For an aggregate result the destination register holds the address of the result storage, so
    // its type says nothing about what the call returns and is left out of the test.
    if (call.result == MachineType::F64 ||
        (call.destination && !call.aggregate_result && register_type_of(f, *call.destination) == MachineType::F64)) {
        return float_refused();
    }
    const bool c_convention = call.convention == CallConvention::C;
    if (c_convention) {
        if (call.aggregate_result) return unsupported("aggregate by-value C call on i686");
        for (const auto& aggregate : call.argument_aggregates) {
            if (aggregate) return unsupported("aggregate by-value C call on i686");
        }
    }

    // Bytes this call has put on the stack, to be removed after it returns. The sum is kept in 64
    // bits so that passing the 32-bit limit is seen as an error and does not wrap.
    std::uint64_t area = 0;
    const auto grow = [&area](std::uint64_t bytes) -> Status {
        area += bytes;
        if (area > std::numeric_limits<std::uint32_t>::max()) return fail("call area exceeds u32");
        return {};
    };

    // The address of the result storage is pushed before everything else and so ends up above the
    // environment and the arguments. With a closure and two I32 arguments, the callee's stack at
    // the call is: second argument at ESP, first at ESP+4, environment at ESP+8, result address at
    // ESP+12, and area is 16.
    if (call.aggregate_result) {
        if (!call.destination) return fail("aggregate call has no result storage");
        if (auto ok = load_register(*call.destination, Register::Eax); !ok) return ok;
        if (auto ok = emit(&x86::Encoder::push_reg, Register::Eax); !ok) return ok;
        area = 4;
    }
    if (const auto* closure = call.callee.get_if<NativeCallee::Closure>()) {
        if (c_convention) return unsupported("i686 C closure call ABI");
        if (auto ok = load_register(closure->environment, Register::Eax); !ok) return ok;
        if (auto ok = emit_raw({0x50}); !ok) return ok;  // push eax
        if (auto ok = grow(4); !ok) return ok;
    }

    const std::size_t count = call.arguments.size();
    for (std::size_t step = 0; step < count; ++step) {
        // C arguments are pushed last to first, so the first one is nearest ESP; three arguments
        // go in the order 2, 1, 0. The native convention pushes them as written, which leaves the
        // last one nearest ESP.
        const std::size_t index = c_convention ? count - 1 - step : step;
        const VirtualRegister v = call.arguments[index];
        if (const auto& aggregate = call.argument_aggregates[index]) {
            const std::uint32_t s = aggregate->bytes;
            // Above this size s + 3 would pass the 32-bit limit, and the rounding below would wrap
            // to zero.
            if (s > 0xFFFFFFFCu) return fail("alignment exceeds u32");
            // Rounds up to whole stack slots of 4 bytes: 7 becomes 8, 8 stays 8 and 0 stays 0.
            const std::uint32_t padded = (s + 3) & ~std::uint32_t{3};
            // For an aggregate the argument register holds the address of the bytes. EAX keeps
            // that address through the copy, which is why the bytes travel through ECX.
            if (auto ok = load_register(v, Register::Eax); !ok) return ok;
            if (auto ok = emit(&x86::Encoder::sub_reg_imm32, Register::Esp, padded); !ok) return ok;
            std::uint32_t o = 0;
            while (o < s) {
                const std::uint32_t rest = s - o;
                // Takes the largest piece that still fits, so no byte past the end of the source
                // is read. Seven bytes are copied as a dword at 0, a word at 4 and a byte at 6,
                // leaving offset 7 to the padding loop.
                const std::uint32_t chunk = rest >= 4 ? 4 : rest >= 2 ? 2 : 1;
                // Displacements are signed 32-bit values; an offset of 0x80000000 would turn
                // negative in the cast below.
                if (o >= 0x80000000u) return fail("aggregate argument offset exceeds i32");
                const auto width = chunk == 4 ? x86::OperandWidth::Dword : chunk == 2 ? x86::OperandWidth::Word : x86::OperandWidth::Byte;
                const auto extension = chunk == 4 ? std::nullopt : std::optional<x86::Extension>(x86::Extension::Zero);
                const auto offset = static_cast<std::int32_t>(o);
                if (auto ok = emit(&x86::Encoder::mov_reg_from_memory, Register::Ecx, at(Register::Eax, offset), width, extension); !ok) return ok;
                if (auto ok = emit(&x86::Encoder::mov_memory_from_reg, at(Register::Esp, offset), Register::Ecx, width); !ok) return ok;
                ++statistics.loads;
                ++statistics.stores;
                o += chunk;
            }
            if (s < padded) {
                // The padding is cleared so that old stack contents do not show up in the argument
                // slot. ECX is free again once the copy is done.
                if (auto ok = emit_raw({0x31, 0xC9}); !ok) return ok;  // xor ecx, ecx
                for (std::uint32_t p = s; p < padded; ++p) {
                    if (p >= 0x80000000u) return fail("aggregate padding offset exceeds i32");
                    if (auto ok = emit(&x86::Encoder::mov_memory_from_reg, at(Register::Esp, static_cast<std::int32_t>(p)),
                                       Register::Ecx, x86::OperandWidth::Byte); !ok) {
                        return ok;
                    }
                    ++statistics.stores;
                }
            }
            if (auto ok = grow(padded); !ok) return ok;
        } else if (register_type_of(f, v) == MachineType::I64) {
            // The high half is pushed first, so the low half lies at the lower address and the two
            // slots read as one little-endian 64-bit value.
            if (auto ok = load_wide(v, Register::Eax, Register::Edx); !ok) return ok;
            if (auto ok = emit(&x86::Encoder::push_reg, Register::Edx); !ok) return ok;
            if (auto ok = emit(&x86::Encoder::push_reg, Register::Eax); !ok) return ok;
            if (auto ok = grow(8); !ok) return ok;
        } else {
            // A narrow argument fills a whole slot, and since its home is zero-extended the callee
            // finds zeros above it.
            if (auto ok = load_register(v, Register::Eax); !ok) return ok;
            if (auto ok = emit(&x86::Encoder::push_reg, Register::Eax); !ok) return ok;
            if (auto ok = grow(4); !ok) return ok;
        }
    }

    if (const auto* direct = call.callee.get_if<NativeCallee::Direct>()) {
        auto field = emit(&x86::Encoder::call_rel32_placeholder);
        if (!field) return std::unexpected(field.error());
        auto offset = checked_u32(*field, "call relocation");
        if (!offset) return std::unexpected(offset.error());
        // The processor counts a rel32 from the end of its field, while Pc32 counts from the
        // start, and the addend of -4 makes up the difference. For a field at 0x10 the stored
        // value is symbol - 0x14, and 0x14 is where the next instruction begins.
        relocations.push_back(PendingRelocation{*offset, direct->symbol, -4, object::RelocationKind::Pc32});
    } else {
        const auto* indirect = call.callee.get_if<NativeCallee::Indirect>();
        // The target is loaded only after all arguments are in place, because the pushing code
        // uses EDX for the high half of I64 arguments.
        const VirtualRegister target = indirect != nullptr ? indirect->address : call.callee.get_if<NativeCallee::Closure>()->code;
        if (auto ok = load_register(target, Register::Edx); !ok) return ok;
        if (auto ok = emit(&x86::Encoder::call_reg, Register::Edx); !ok) return ok;
    }
    ++statistics.calls;
    // The caller removes the arguments under both conventions. Adding to ESP leaves EAX and EDX
    // alone, so the result survives until it is stored below.
    if (area != 0) {
        if (auto ok = emit(&x86::Encoder::add_reg_imm32, Register::Esp, static_cast<std::uint32_t>(area)); !ok) return ok;
    }
    // The destination of an aggregate result already holds the storage address; writing EAX to it
    // would replace that register's value.
    if (call.aggregate_result || !call.destination) return {};
    const MachineType type = register_type_of(f, *call.destination);
    if (type == MachineType::I64) return store_wide_pair(*call.destination);
    // Native callees get no such step: their narrow results are stored as they arrive, so a native
    // function has to return them already zero-extended.
    if (c_convention && is_narrow(type)) {
        // A C callee leaves the bits above a narrow result undefined.
        if (auto ok = extend_or_truncate(type, false); !ok) return ok;
    }
    return store_register(*call.destination);
}

// ---- Intrinsics ----

Status Selector::select_intrinsic(const NativeMirInst::Intrinsic& inst) {
    const auto argument = [&inst](std::size_t index) -> std::expected<VirtualRegister, NativeMirError> {
        // Turns a missing argument into an error at the point of use, so the cases below need no
        // count checks of their own.
        if (index >= inst.arguments.size()) return fail("resolved intrinsic argument is missing");
        return inst.arguments[index];
    };
    const auto load_argument = [&](std::size_t index, Register reg) -> Status {
        auto v = argument(index);
        if (!v) return std::unexpected(v.error());
        return load_register(*v, reg);
    };
    // Address in EDX, value in EAX, for the volatile stores and the port writes.
    const auto load_pair = [&]() -> Status {
        if (auto ok = load_argument(0, Register::Edx); !ok) return ok;
        return load_argument(1, Register::Eax);
    };
    const auto volatile_load = [&](x86::OperandWidth width) -> Status {
        // Emits one memory access of exactly the requested width, which matters for device
        // registers, where the size and number of accesses can have effects. Narrow reads are
        // zero-extended like ordinary loads.
        if (auto ok = load_argument(0, Register::Edx); !ok) return ok;
        const auto extension = width == x86::OperandWidth::Dword ? std::nullopt : std::optional<x86::Extension>(x86::Extension::Zero);
        if (auto ok = emit(&x86::Encoder::mov_reg_from_memory, Register::Eax, at(Register::Edx), width, extension); !ok) return ok;
        ++statistics.loads;
        return {};
    };
    const auto volatile_store = [&](x86::OperandWidth width) -> Status {
        if (auto ok = load_pair(); !ok) return ok;
        if (auto ok = emit(&x86::Encoder::mov_memory_from_reg, at(Register::Edx), Register::Eax, width); !ok) return ok;
        ++statistics.stores;
        return {};
    };
    using Op = x86::Encoder::Result (x86::Encoder::*)();
    // For instructions whose operand register is fixed by their encoding: the first argument is
    // put in that register and the instruction follows with nothing in between to disturb it.
    const auto first_then = [&](Register reg, Op op) -> Status {
        if (auto ok = load_argument(0, reg); !ok) return ok;
        return emit(op);
    };
    using MemoryOp = x86::Encoder::Result (x86::Encoder::*)(const x86::MemoryOperand&);
    // For instructions that take a memory operand: the argument is an address, and lgdt and lidt
    // read their descriptor from it, while invlpg only names the page containing it.
    const auto first_memory = [&](MemoryOp op) -> Status {
        if (auto ok = load_argument(0, Register::Eax); !ok) return ok;
        return emit(op, at(Register::Eax));
    };

    // Multi-step cases emit each step only if the one before succeeded, so the first error is kept
    // and reported after the switch.
    Status done;
    switch (static_cast<Intrinsic>(inst.intrinsic)) {
        case Intrinsic::VolatileLoad8: done = volatile_load(x86::OperandWidth::Byte); break;
        case Intrinsic::VolatileLoad16: done = volatile_load(x86::OperandWidth::Word); break;
        case Intrinsic::VolatileLoad32: done = volatile_load(x86::OperandWidth::Dword); break;
        case Intrinsic::VolatileStore8: done = volatile_store(x86::OperandWidth::Byte); break;
        case Intrinsic::VolatileStore16: done = volatile_store(x86::OperandWidth::Word); break;
        case Intrinsic::VolatileStore32: done = volatile_store(x86::OperandWidth::Dword); break;
        case Intrinsic::IoOut8:
            done = load_pair();
            if (done) done = emit(&x86::Encoder::out_dx_al);
            break;
        case Intrinsic::IoOut16:
            done = load_pair();
            if (done) done = emit(&x86::Encoder::out_dx_ax);
            break;
        case Intrinsic::IoOut32:
            done = load_pair();
            if (done) done = emit(&x86::Encoder::out_dx_eax);
            break;
        case Intrinsic::IoIn8:
            done = first_then(Register::Edx, &x86::Encoder::in_al_dx);
            // in al, dx writes AL alone, so the bits left in EAX from earlier code are cleared
            // here; the 16-bit form below does the same for AX. The 32-bit form fills the
            // register.
            if (done) done = emit_raw({0x0F, 0xB6, 0xC0});  // movzx eax, al
            break;
        case Intrinsic::IoIn16:
            done = first_then(Register::Edx, &x86::Encoder::in_ax_dx);
            if (done) done = emit_raw({0x0F, 0xB7, 0xC0});  // movzx eax, ax
            break;
        case Intrinsic::IoIn32: done = first_then(Register::Edx, &x86::Encoder::in_eax_dx); break;
        case Intrinsic::CpuHlt: done = emit(&x86::Encoder::hlt); break;
        case Intrinsic::CpuCli: done = emit(&x86::Encoder::cli); break;
        case Intrinsic::CpuSti: done = emit(&x86::Encoder::sti); break;
        case Intrinsic::CpuInt3: done = emit(&x86::Encoder::int3); break;
        case Intrinsic::CpuReadEflags:
            // The push and the pop balance, so ESP ends where it started and the flags are left in
            // EAX as the result.
            done = emit(&x86::Encoder::pushfd);
            if (done) done = emit_raw({0x58});  // pop eax
            break;
        case Intrinsic::CpuReadCr0: done = emit(&x86::Encoder::mov_eax_cr0); break;
        case Intrinsic::CpuReadCr2: done = emit(&x86::Encoder::mov_eax_cr2); break;
        case Intrinsic::CpuReadCr3: done = emit(&x86::Encoder::mov_eax_cr3); break;
        case Intrinsic::CpuWriteCr0: done = first_then(Register::Eax, &x86::Encoder::mov_cr0_eax); break;
        case Intrinsic::CpuWriteCr3: done = first_then(Register::Eax, &x86::Encoder::mov_cr3_eax); break;
        case Intrinsic::CpuInvlpg: done = first_memory(&x86::Encoder::invlpg); break;
        case Intrinsic::CpuLgdt: done = first_memory(&x86::Encoder::lgdt); break;
        case Intrinsic::CpuLidt: done = first_memory(&x86::Encoder::lidt); break;
        case Intrinsic::CpuLtr: done = first_then(Register::Eax, &x86::Encoder::ltr_ax); break;
        case Intrinsic::CpuReloadSegments: done = select_reload_segments(inst); break;
        case Intrinsic::TaskBlockTrap:
            done = load_argument(0, Register::Eax);
            if (done) done = load_argument(1, Register::Edx);
            if (done) done = emit(&x86::Encoder::software_interrupt, std::uint8_t{0x81});
            break;
        // Control does not come back from this case. ESP is switched to the saved frame, popad
        // takes the general registers from it, and iretd then pops EIP, CS and EFLAGS, so the
        // frame must lie in that order from the given address upward. The switch must come first,
        // since both later steps read through the new ESP.
        case Intrinsic::InterruptResume:
            done = load_argument(0, Register::Eax);
            if (done) done = emit_raw({0x89, 0xC4});  // mov esp, eax
            if (done) done = emit(&x86::Encoder::popad);
            if (done) done = emit(&x86::Encoder::iretd);
            break;
        // The count passed on includes the call number, so a system call with no arguments of its
        // own passes 1.
        case Intrinsic::UserSyscall0: done = select_user_syscall(inst, 1); break;
        case Intrinsic::UserSyscall1: done = select_user_syscall(inst, 2); break;
        case Intrinsic::UserSyscall2: done = select_user_syscall(inst, 3); break;
        case Intrinsic::UserSyscall3: done = select_user_syscall(inst, 4); break;
        default: return unsupported("resolved i686 intrinsic capability");
    }
    if (!done) return done;
    // Cases that produce a value leave it in EAX in home form, ready to be stored as it is.
    return store_destination(inst.destination);
}

// Interrupt 0x80 with EAX = number, EBX, ECX, EDX = the arguments. EBX may hold a live value of
// this function, so it is saved around the call whenever the call overwrites it.
Status Selector::select_user_syscall(const NativeMirInst::Intrinsic& inst, std::size_t arguments) {
    if (inst.arguments.size() != arguments) return fail("resolved user syscall arity mismatch");
    // With the number alone only EAX is loaded, so EBX needs no saving.
    const bool saves_ebx = arguments > 1;
    if (saves_ebx) {
        if (auto ok = emit_raw({0x53}); !ok) return ok;  // push ebx
    }
    // All values are read onto the stack before any target register is written. Loading them
    // straight into place could overwrite EBX while a later argument still lives there.
    for (VirtualRegister v : inst.arguments) {
        if (auto ok = load_register(v, Register::Eax); !ok) return ok;
        if (auto ok = emit_raw({0x50}); !ok) return ok;  // push eax
    }
    constexpr std::array<std::uint8_t, 4> kTargets = {0, 3, 1, 2};  // EAX, EBX, ECX, EDX
    // Pops run backwards because the last value pushed is on top. For three values the emitted
    // bytes are 0x59, 0x5B and 0x58: pop ecx, pop ebx, pop eax. The decrement inside the condition
    // keeps the unsigned index from passing below zero.
    for (std::size_t i = arguments; i-- > 0;) {
        if (auto ok = emit_raw({static_cast<std::uint8_t>(0x58 + kTargets[i])}); !ok) return ok;
    }
    if (auto ok = emit(&x86::Encoder::software_interrupt, std::uint8_t{0x80}); !ok) return ok;
    // The argument pops have balanced their pushes, so the saved EBX is on top again. The result
    // in EAX is not touched.
    if (saves_ebx) return emit_raw({0x5B});  // pop ebx
    return {};
}

// Reloads CS by a far jump to the next instruction, and the data segment registers from AX.
Status Selector::select_reload_segments(const NativeMirInst::Intrinsic& inst) {
    if (inst.arguments.size() < 2) return fail("resolved intrinsic argument is missing");
    // The selectors must be known at compile time, because both are encoded as immediates: the
    // data selector in the mov to AX, the code selector inside the far jump.
    auto code = constant_u16(function->blocks, inst.arguments[0]);
    if (!code) return std::unexpected(code.error());
    auto data = constant_u16(function->blocks, inst.arguments[1]);
    if (!data) return std::unexpected(data.error());
    if (auto ok = emit(&x86::Encoder::mov_ax_imm16, *data); !ok) return ok;
    if (auto ok = emit(&x86::Encoder::load_data_segments_from_ax); !ok) return ok;
    auto field = emit(&x86::Encoder::far_jump_imm32_placeholder, *code);
    if (!field) return std::unexpected(field.error());
    // Read after the jump has been emitted, so it is the offset of the instruction that follows
    // it, which is where execution continues with the new CS.
    auto destination = checked_u32(encoder.bytes().size(), "far-jump destination");
    if (!destination) return std::unexpected(destination.error());
    auto field_offset = checked_u32(*field, "far-jump relocation offset");
    if (!field_offset) return std::unexpected(field_offset.error());
    if (*destination >= 0x80000000u) return fail("far-jump destination exceeds i32");
    const std::string& symbol = code_symbol.empty() ? function->name : code_symbol;
    // A far jump takes an absolute address, formed here as the symbol plus the offset of the next
    // instruction: if the jump ends at 0x30, the addend is 0x30. This holds only while the chosen
    // symbol marks offset 0 of the encoder's bytes.
    relocations.push_back(
        PendingRelocation{*field_offset, symbol, static_cast<std::int32_t>(*destination), object::RelocationKind::Abs32});
    return {};
}

}  // namespace quarn_native::native_select_i686
