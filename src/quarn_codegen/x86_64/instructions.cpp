// Instruction selection: the dispatch over the native instruction kinds and the data-movement
// instructions (constants, copies, casts, addresses, loads, stores, aggregate copies and clears).
// Arithmetic and comparisons are in integer.cpp.
#include <limits>
#include <stdexcept>

#include "quarn_codegen/x86_64/calls.hpp"
#include "quarn_codegen/x86_64/intrinsics.hpp"
#include "quarn_codegen/x86_64/registers.hpp"

namespace quarn_native::native_select_x86_64 {

using x86_64::Encoder;
using x86_64::OperandWidth;
using x86_64::Register;

namespace {

unsigned width_bits(MachineType type) {
    switch (operand_width(type)) {
        case OperandWidth::Byte: return 8;
        case OperandWidth::Word: return 16;
        case OperandWidth::Dword: return 32;
        case OperandWidth::Qword: return 64;
    }
    throw std::logic_error("x86-64 selector: unknown operand width");
}

NativeMirError address_pair() { return codegen_error("x86_64 address has register-pair allocation"); }

constexpr std::uint32_t kAggregateLimit = 4096;

}  // namespace

// Each case returns for itself, and the throw stands for a tag outside the enum. Allocation and
// encoding errors come back as the Status and end the case at the step that failed.
Selector::Status Selector::select_instruction(const NativeMirInst& inst) {
    using Inst = NativeMirInst;
    switch (inst.tag()) {
        case Inst::Tag::Const: {
            const auto& c = *inst.get_if<Inst::Const>();
            // destination_register gives the register in which the value is built, and
            // finish_destination must follow with the same pair. StackAddress, Load and
            // select_symbol_address keep to this too.
            auto d = destination_register(c.destination);
            if (!d) return std::unexpected(d.error());
            if (auto r = emit_immediate(*d, c.value); !r) return r;
            return finish_destination(c.destination, *d);
        }
        case Inst::Tag::Copy: {
            const auto& c = *inst.get_if<Inst::Copy>();
            auto source = location_of(c.source);
            if (!source) return std::unexpected(source.error());
            auto destination = location_of(c.destination);
            if (!destination) return std::unexpected(destination.error());
            const auto* from = source->get_if<RegisterLocation::Register>();
            const auto* to = destination->get_if<RegisterLocation::Register>();
            // Two registers need one move at most. Qword copies the whole register, so the zero
            // bits above a narrow value come along. Other placements go through RAX, as x86 has no
            // memory-to-memory mov.
            if (from && to) {
                if (from->reg == to->reg) return {};
                const auto dst = static_cast<Register>(to->reg);
                const auto src = static_cast<Register>(from->reg);
                return emit([&](Encoder& e) { return e.mov_reg(dst, src, OperandWidth::Qword); });
            }
            if (auto r = load_register(c.source, Register::RAX); !r) return r;
            return store_register(c.destination, Register::RAX);
        }
        case Inst::Tag::Binary: {
            const auto& b = *inst.get_if<Inst::Binary>();
            return select_binary(b.destination, b.op, b.left, b.right, b.ty);
        }
        case Inst::Tag::Unary: {
            const auto& u = *inst.get_if<Inst::Unary>();
            return select_unary(u.destination, u.op, u.value, u.ty);
        }
        case Inst::Tag::Cast: {
            const auto& c = *inst.get_if<Inst::Cast>();
            if (auto r = load_register(c.value, Register::RAX); !r) return r;
            // Signed I8 to I32 with 0xFF (-1): normalize leaves 0xFF, the shift pair by 64 - 8 =
            // 56 spreads the sign over all 64 bits, and the second normalize cuts the result to
            // 0xFFFFFFFF, the canonical I32. An unsigned cast skips the shifts and stays 0xFF.
            if (auto r = normalize(Register::RAX, c.from); !r) return r;
            const unsigned from_bits = width_bits(c.from);
            // A 64-bit source has no higher bits to fill, and its shift amount would be 64 - 64 =
            // 0.
            const bool is_signed = c.is_signed && from_bits != 64;
            if (c.to != MachineType::Bool && c.to != MachineType::I8) {
                if (is_signed && width_bits(c.to) > from_bits) {
                    if (auto r = shift_pair(Register::RAX, 64 - from_bits, x86_64::ShiftKind::Sar); !r) return r;
                }
            }
            if (auto r = normalize(Register::RAX, c.to); !r) return r;
            return store_register(c.destination, Register::RAX);
        }
        case Inst::Tag::Compare: {
            const auto& c = *inst.get_if<Inst::Compare>();
            return select_compare(c.destination, c.op, c.left, c.right, c.ty);
        }
        case Inst::Tag::StackAddress: {
            const auto& s = *inst.get_if<Inst::StackAddress>();
            auto displacement = stack_object_displacement(s.object);
            if (!displacement) return std::unexpected(displacement.error());
            auto d = destination_register(s.destination);
            if (!d) return std::unexpected(d.error());
            if (auto r = emit([&](Encoder& e) { return e.lea_base_disp32(*d, Register::RBP, *displacement); }); !r) {
                return r;
            }
            return finish_destination(s.destination, *d);
        }
        case Inst::Tag::GlobalAddress: {
            const auto& g = *inst.get_if<Inst::GlobalAddress>();
            return select_symbol_address(g.destination, g.symbol);
        }
        // Metadata that emits no code; interrupt_class_of looks for it to learn the handler's
        // class.
        case Inst::Tag::InterruptDefinition: return {};
        case Inst::Tag::InterruptAddress: {
            // The vector and class do not shape this code; they go into the marker built by
            // collect_interrupt_use_markers. A handler's own name belongs to its stub, so its
            // address is the stub's, not the body's.
            const auto& a = *inst.get_if<Inst::InterruptAddress>();
            return select_symbol_address(a.destination, a.symbol);
        }
        case Inst::Tag::TaskAddress: {
            const auto& t = *inst.get_if<Inst::TaskAddress>();
            return select_symbol_address(t.destination, t.symbol);
        }
        case Inst::Tag::AddressOffset: {
            const auto& a = *inst.get_if<Inst::AddressOffset>();
            // Computes base + index * scale + displacement in 64 bits, with the sum in RAX and
            // with R11 and RCX as scratch. For base 0x1000, index 3, scale 8 and displacement -4,
            // R11 becomes 24 and RAX 0x1018, then 0x1014. Without an index the scale is ignored.
            if (auto r = load_register(a.base, Register::RAX); !r) return r;
            if (a.index) {
                // The index takes part with all 64 bits, so a canonical I32 holding -1 would count
                // as 4294967295; a signed index has to be widened before it gets here.
                if (auto r = load_register(*a.index, Register::R11); !r) return r;
                if (a.scale != 1) {
                    if (auto r = emit_immediate(Register::RCX, a.scale); !r) return r;
                    if (auto r = emit([](Encoder& e) {
                            return e.imul_reg(Register::R11, Register::RCX, OperandWidth::Qword);
                        });
                        !r) {
                        return r;
                    }
                }
                if (auto r = emit([](Encoder& e) {
                        return e.binary_reg(0x00, 0x01, Register::RAX, Register::R11, OperandWidth::Qword);
                    });
                    !r) {
                    return r;
                }
            }
            const std::int32_t d = a.displacement;
            if (d > 0 || d == std::numeric_limits<std::int32_t>::min()) {
                // The most negative displacement has no positive counterpart for `sub`; its
                // imm32 sign-extends to itself under `add`.
                if (auto r = emit([d](Encoder& e) { return e.add_imm32(Register::RAX, d); }); !r) return r;
            } else if (d < 0) {
                // Negating d cannot overflow, as the minimum took the branch above. A displacement
                // of 0 emits nothing.
                if (auto r = emit([d](Encoder& e) { return e.sub_imm32(Register::RAX, -d); }); !r) return r;
            }
            return store_register(a.destination, Register::RAX);
        }
        case Inst::Tag::Load: {
            const auto& l = *inst.get_if<Inst::Load>();
            auto d = destination_register(l.destination);
            if (!d) return std::unexpected(d.error());
            auto base = address_base(l.address);
            if (!base) return std::unexpected(base.error());
            // Both may be the same register, for the load reads the address before it writes the
            // result.
            const Register dst = *d;
            const Register from = *base;
            Status loaded;
            // No normalize is needed after these loads: movzx clears the bits above 8 and 16, and
            // a 32-bit mov zeroes the upper half of its register on x86-64. F32 and F64 arrive as
            // bit patterns in general registers. A new machine type needs a case of its own,
            // because the default Status counts as success.
            switch (l.ty) {
                case MachineType::Bool:
                case MachineType::I8:
                    loaded = emit([&](Encoder& e) { return e.movzx_reg_from_base_disp32(dst, from, 0, OperandWidth::Byte); });
                    break;
                case MachineType::I16:
                    loaded = emit([&](Encoder& e) { return e.movzx_reg_from_base_disp32(dst, from, 0, OperandWidth::Word); });
                    break;
                case MachineType::I32:
                case MachineType::F32:
                    loaded = emit([&](Encoder& e) { return e.mov_reg_from_base_disp32(dst, from, 0, OperandWidth::Dword); });
                    break;
                case MachineType::I64:
                case MachineType::F64:
                case MachineType::Pointer:
                    loaded = emit([&](Encoder& e) { return e.mov_reg_from_base_disp32(dst, from, 0, OperandWidth::Qword); });
                    break;
            }
            if (!loaded) return loaded;
            ++statistics.loads;
            return finish_destination(l.destination, dst);
        }
        case Inst::Tag::Store: {
            const auto& s = *inst.get_if<Inst::Store>();
            if (auto r = load_register(s.address, Register::R11); !r) return r;
            if (auto r = load_register(s.value, Register::RAX); !r) return r;
            // The store writes just the bytes of the type, so neighbouring memory stays as it was
            // and the upper bits of RAX do not matter.
            const OperandWidth width = operand_width(s.ty);
            if (auto r = emit([width](Encoder& e) {
                    return e.mov_base_disp32_from_reg(Register::R11, 0, Register::RAX, width);
                });
                !r) {
                return r;
            }
            ++statistics.stores;
            return {};
        }
        case Inst::Tag::AggregateCopy: {
            const auto& c = *inst.get_if<Inst::AggregateCopy>();
            // The limit is inclusive: 4096 bytes pass and 4097 are refused. It bounds the
            // straight-line code of copy_chunks, where a full copy takes 512 chunks of 8 bytes and
            // so 1024 moves.
            if (c.bytes > kAggregateLimit) return std::unexpected(unsupported("aggregate copy larger than 4096 bytes"));
            if (auto r = load_register(c.destination, Register::R11); !r) return r;
            if (auto r = load_register(c.source, Register::RAX); !r) return r;
            return copy_chunks(c.bytes, false);
        }
        case Inst::Tag::AggregateZero: {
            const auto& z = *inst.get_if<Inst::AggregateZero>();
            if (z.bytes > kAggregateLimit) return std::unexpected(unsupported("aggregate zero larger than 4096 bytes"));
            if (auto r = load_register(z.destination, Register::R11); !r) return r;
            if (auto r = emit([](Encoder& e) {
                    return e.binary_reg(0x30, 0x31, Register::RAX, Register::RAX, OperandWidth::Qword);
                });
                !r) {
                return r;
            }
            return copy_chunks(z.bytes, true);
        }
        case Inst::Tag::Call: return select_call(*this, *inst.get_if<Inst::Call>());
        case Inst::Tag::Intrinsic: return select_intrinsic(*this, *inst.get_if<Inst::Intrinsic>());
    }
    throw std::logic_error("x86-64 selector: unknown instruction kind");
}

// Emits a RIP-relative lea whose displacement is still a placeholder, and records the offset of
// that field with the symbol. The address becomes right once the relocation is applied, so the lea
// and its relocation entry must stay together.
Selector::Status Selector::select_symbol_address(VirtualRegister destination, const std::string& symbol) {
    auto d = destination_register(destination);
    if (!d) return std::unexpected(d.error());
    const Register dst = *d;
    auto field = emit([dst](Encoder& e) { return e.lea_rip_relative_placeholder(dst); });
    if (!field) return std::unexpected(field.error());
    // A relocation holds a 32-bit offset, so this check has to precede the cast, which would
    // silently cut a larger one.
    if (*field > 0xFFFFFFFFu) return std::unexpected(codegen_error("global relocation exceeds u32"));
    relocations.push_back(NativeRelocation{symbol, static_cast<std::uint32_t>(*field), NativeRelocation::kPcRelative});
    return finish_destination(destination, dst);
}

// Finds a register that holds the address, without a move if the address already sits in one. That
// register may be the value's own home, so callers must not change it. Otherwise the address is
// loaded into R11 and has to be used before R11 is written again. A pair is refused, as an address
// is one 64-bit value.
std::expected<Register, NativeMirError> Selector::address_base(VirtualRegister address) {
    auto location = location_of(address);
    if (!location) return std::unexpected(location.error());
    if (const auto* in_register = location->get_if<RegisterLocation::Register>()) {
        return static_cast<Register>(in_register->reg);
    }
    if (location->is<RegisterLocation::Pair>()) return std::unexpected(address_pair());
    if (auto r = load_register(address, Register::R11); !r) return std::unexpected(r.error());
    return Register::R11;
}

// Unrolls a copy or clear into the largest chunks that still fit: 15 bytes become 8 at offset 0, 4
// at 8, 2 at 12 and 1 at 14. R11 must hold the destination address, and RAX the source address or,
// for a clear, the value 0. A copy also overwrites R10. Zero bytes emit nothing. Each chunk is
// stored before the next is loaded, so a destination that starts inside the source, past its first
// byte, would overwrite bytes still to be read.
Selector::Status Selector::copy_chunks(std::uint32_t bytes, bool zero) {
    std::uint32_t offset = 0;
    while (offset < bytes) {
        const std::uint32_t rest = bytes - offset;
        const std::uint32_t chunk = rest >= 8 ? 8 : rest >= 4 ? 4 : rest >= 2 ? 2 : 1;
        const OperandWidth width = chunk == 8   ? OperandWidth::Qword
                                   : chunk == 4 ? OperandWidth::Dword
                                   : chunk == 2 ? OperandWidth::Word
                                                : OperandWidth::Byte;
        // Offsets stay below 4097 (aggregates) or are checked by the caller (returns).
        if (offset > 0x7FFFFFFFu) return std::unexpected(codegen_error("aggregate return offset exceeds i32"));
        const auto at = static_cast<std::int32_t>(offset);
        if (zero) {
            if (auto r = emit([&](Encoder& e) { return e.mov_base_disp32_from_reg(Register::R11, at, Register::RAX, width); }); !r) {
                return r;
            }
            ++statistics.stores;
        } else {
            Status loaded = chunk == 1 ? emit([&](Encoder& e) {
                return e.movzx_reg_from_base_disp32(Register::R10, Register::RAX, at, OperandWidth::Byte);
            })
                                       : emit([&](Encoder& e) {
                                             return e.mov_reg_from_base_disp32(Register::R10, Register::RAX, at, width);
                                         });
            if (!loaded) return loaded;
            if (auto r = emit([&](Encoder& e) { return e.mov_base_disp32_from_reg(Register::R11, at, Register::R10, width); }); !r) {
                return r;
            }
            // The statistics count machine accesses, not MIR instructions: a 15-byte copy adds 4
            // loads and 4 stores, a 15-byte clear 4 stores.
            ++statistics.loads;
            ++statistics.stores;
        }
        offset += chunk;
    }
    return {};
}

// Does a load and the zero-extension of its value with one movzx, which clears everything up to
// bit 63 and so suits any wider integer type. The type is that of the value in memory and must be
// 8 or 16 bits wide: whatever is not I16 is read as a single byte.
Selector::Status Selector::select_unsigned_load_widening_cast(VirtualRegister destination, VirtualRegister address,
                                                              MachineType type) {
    auto d = destination_register(destination);
    if (!d) return std::unexpected(d.error());
    auto base = address_base(address);
    if (!base) return std::unexpected(base.error());
    const OperandWidth width = type == MachineType::I16 ? OperandWidth::Word : OperandWidth::Byte;
    const Register dst = *d;
    const Register from = *base;
    if (auto r = emit([&](Encoder& e) { return e.movzx_reg_from_base_disp32(dst, from, 0, width); }); !r) return r;
    ++statistics.loads;
    return finish_destination(destination, dst);
}

}  // namespace quarn_native::native_select_x86_64
