// Block and terminator selection: the whole function from prologue to the patched epilogue.
//
// Order: prologue, parameter moves, every block in list order (the first directly after the
// moves), one shared epilogue; then the block and return jumps are patched and the statistics
// completed. Two neighbouring pairs are fused (a Binary whose only use is the next Copy, a narrow
// Load whose only use is the next unsigned widening Cast), and an integer Compare whose only use
// is the block's Branch becomes a cmp and a conditional jump.
#include <stdexcept>
#include <vector>

#include "quarn_codegen/x86_64/frame.hpp"
#include "quarn_codegen/x86_64/integer.hpp"
#include "quarn_codegen/x86_64/registers.hpp"

namespace quarn_native::native_select_x86_64 {

using x86_64::Condition;
using x86_64::Encoder;
using x86_64::OperandWidth;
using x86_64::Register;

namespace {

bool is_float(MachineType type) { return type == MachineType::F32 || type == MachineType::F64; }

// The block's last instruction when it is a Compare that only feeds the block's Branch; `uses`
// counts the reads of each register of the function.
const NativeMirInst::Compare* fusable_compare(const std::vector<std::uint32_t>& uses, const NativeMirBlock& block) {
    // Asking an empty vector for back() is undefined, so an empty block leaves here before its
    // last instruction is read.
    if (block.instructions.empty()) return nullptr;
    const auto* branch = block.terminator.get_if<native_mir::NativeTerminator::Branch>();
    if (branch == nullptr) return nullptr;
    // A Branch on an immediate names no register, so nothing can be fused with it, and
    // select_branch loads the constant instead.
    const auto condition = branch->condition.as_register();
    if (!condition) return nullptr;
    const auto* compare = block.instructions.back().inst.get_if<NativeMirInst::Compare>();
    // The last instruction must write the very register the Branch reads. A Compare further up the
    // block never qualifies, because code between it and the jump could overwrite the flags.
    if (compare == nullptr || compare->destination != *condition) return nullptr;
    // The Branch itself is one read, so a count of exactly 1 means nobody else reads the result. A
    // fused Compare never writes its register, and a second reader would find no value there.
    if (condition->value >= uses.size() || uses[condition->value] != 1) return nullptr;
    // The fused path emits an integer cmp on general registers, which would order float bit
    // patterns wrongly. Float compares therefore stay ordinary instructions.
    if (is_float(compare->ty)) return nullptr;
    return compare;
}

}  // namespace

// Emits a jump whose rel32 is still open and records where that field lies. The target may come
// later in the list and have no offset yet, so select patches forward and backward jumps alike
// once the code is complete.
Selector::Status Selector::jump_to_block(BlockId target_block) {
    auto field = emit([](Encoder& e) { return e.jump_relative_placeholder(); });
    if (!field) return std::unexpected(field.error());
    block_fixups.push_back(BlockFixup{*field, target_block});
    ++statistics.branches;
    return {};
}

// Needs the flags already set by the caller, with nothing emitted in between that changes them.
// One conditional jump is enough when either target directly follows, since the other way falls
// through. Otherwise a conditional jump is followed by a plain one. With then 1, else 2 and next
// 1, condition L becomes a single GE jump to 2.
Selector::Status Selector::branch_pattern(Condition condition, BlockId then_block, BlockId else_block,
                                          const std::optional<BlockId>& next) {
    const auto conditional = [&](Condition c, BlockId to) -> Status {
        auto field = emit([c](Encoder& e) { return e.jump_if_placeholder(c); });
        if (!field) return std::unexpected(field.error());
        block_fixups.push_back(BlockFixup{*field, to});
        ++statistics.branches;
        return {};
    };
    // If both targets are the next block, this case wins: the one conditional jump leads to the
    // instruction right after it, so both ways arrive at the same place.
    if (next && *next == else_block) return conditional(condition, then_block);
    if (next && *next == then_block) {
        // Falling through to then_block means jumping on the exact opposite. The unsigned pairs
        // B/AE and BE/A must not be mixed with the signed pairs L/GE and LE/G, because they test
        // different flags.
        Condition negation{};
        switch (condition) {
            case Condition::E: negation = Condition::NE; break;
            case Condition::NE: negation = Condition::E; break;
            case Condition::B: negation = Condition::AE; break;
            case Condition::AE: negation = Condition::B; break;
            case Condition::BE: negation = Condition::A; break;
            case Condition::A: negation = Condition::BE; break;
            case Condition::L: negation = Condition::GE; break;
            case Condition::GE: negation = Condition::L; break;
            case Condition::LE: negation = Condition::G; break;
            case Condition::G: negation = Condition::LE; break;
            case Condition::P: negation = Condition::NP; break;
            case Condition::NP: negation = Condition::P; break;
        }
        return conditional(negation, else_block);
    }
    // Neither target follows, so the plain jump must come second: it is reached only when the
    // condition does not hold.
    if (auto r = conditional(condition, then_block); !r) return r;
    return jump_to_block(else_block);
}

// The block must end in a Branch, as the result of get_if is dereferenced unchecked. Without a
// fused Compare the condition is loaded into RAX and tested against zero. With one, cmp sets the
// flags directly and no 0 or 1 is ever produced.
Selector::Status Selector::select_branch(const NativeMirBlock& block, const std::optional<BlockId>& next,
                                         const NativeMirInst::Compare* fused) {
    const auto& branch = *block.terminator.get_if<native_mir::NativeTerminator::Branch>();
    if (fused == nullptr) {
        // A constant condition is not folded: a Branch on 1 still loads 1, tests it and emits the
        // conditional jump.
        if (const auto* immediate = branch.condition.get_if<NativeValue::Immediate>()) {
            if (auto r = emit_immediate(Register::RAX, immediate->value); !r) return r;
        } else if (auto r = load_register(*branch.condition.as_register(), Register::RAX); !r) {
            return r;
        }
        // All 64 bits are tested, so a nonzero bit anywhere in the register selects then_block.
        if (auto r = emit([](Encoder& e) { return e.test_reg(Register::RAX, Register::RAX, OperandWidth::Qword); }); !r) {
            return r;
        }
        return branch_pattern(Condition::NE, branch.then_block, branch.else_block, next);
    }

    const MachineType type = fused->ty;
    const OperandWidth width = operand_width(type);
    // RAX is only offered to the helper. The code below has to use the register it returns.
    auto left = comparison_register(fused->left, Register::RAX);
    if (!left) return std::unexpected(left.error());
    const Register l = *left;
    std::optional<std::int32_t> immediate;
    if (const auto* value = fused->right.get_if<NativeValue::Immediate>()) {
        // A right operand that immediate_u32 accepts for this type goes into the instruction
        // itself; any other goes through a register. The cast keeps the 32 bits, so 0xFFFFFFFF is
        // passed as -1.
        if (const auto imm = immediate_u32(value->value, type)) immediate = static_cast<std::int32_t>(*imm);
    }
    if (immediate) {
        const std::int32_t v = *immediate;
        // The 7 is the opcode extension that makes x86's immediate arithmetic group a cmp, which
        // sets flags and leaves l unchanged.
        if (auto r = emit([&](Encoder& e) { return e.alu_reg_imm(l, v, width, 7); }); !r) return r;
    } else {
        auto right = comparison_register(fused->right, Register::R11);
        if (!right) return std::unexpected(right.error());
        const Register rr = *right;
        // 38 and 39 are the byte and the wider form of cmp. Left stays the first operand, because
        // condition_of below is applied without swapping sides.
        if (auto r = emit([&](Encoder& e) { return e.binary_reg(0x38, 0x39, l, rr, width); }); !r) return r;
    }
    return branch_pattern(condition_of(fused->op), branch.then_block, branch.else_block, next);
}

Selector::Status Selector::select_terminator(const NativeMirBlock& block, const std::optional<BlockId>& next,
                                             const NativeMirInst::Compare* fused) {
    using T = native_mir::NativeTerminator;
    // The epilogue has no block id and its offset is unknown until all blocks are done, so return
    // jumps go into a list of their own. A Return in the last block still emits its jump, which is
    // then patched to a displacement of 0.
    const auto return_jump = [&]() -> Status {
        auto field = emit([](Encoder& e) { return e.jump_relative_placeholder(); });
        if (!field) return std::unexpected(field.error());
        return_fixups.push_back(*field);
        ++statistics.branches;
        return {};
    };
    switch (block.terminator.tag()) {
        case T::Tag::Jump: {
            const BlockId to = block.terminator.get_if<T::Jump>()->target;
            // Falling into the next block needs no code, and the branch count stays as it is.
            if (next && *next == to) return {};
            return jump_to_block(to);
        }
        case T::Tag::Branch: return select_branch(block, next, fused);
        case T::Tag::Return: {
            const auto& value = block.terminator.get_if<T::Return>()->value;
            if (value) {
                if (auto r = load_register(*value, Register::RAX); !r) return r;
                auto type = function->register_type(*value);
                if (!type) return std::unexpected(type.error());
                // C conventions on x86-64 return a float in XMM0, so the bits loaded into RAX are
                // copied there. Under another convention the value stays in RAX alone.
                if (function->convention == native_mir::CallConvention::C && is_float(*type)) {
                    const OperandWidth width = operand_width(*type);
                    if (auto r = emit([width](Encoder& e) { return e.mov_xmm_from_gpr(0, Register::RAX, width); }); !r) {
                        return r;
                    }
                }
            }
            return return_jump();
        }
        case T::Tag::ReturnAggregate: {
            const auto& ret = *block.terminator.get_if<T::ReturnAggregate>();
            // The aggregate already lies in the caller's result buffer, so nothing is copied and
            // only its address is returned in RAX.
            if (function->hidden_result && *function->hidden_result == ret.source) {
                if (auto r = load_register(ret.source, Register::RAX); !r) return r;
                return return_jump();
            }
            if (!hidden_result_slot) return std::unexpected(codegen_error("aggregate return has no saved sret pointer"));
            const std::int32_t slot = *hidden_result_slot;
            // R11 takes the saved destination pointer and RAX then takes the source. R11 has to
            // survive both the load and the copy, because it is moved to RAX afterwards as the
            // returned address.
            if (auto r = emit([slot](Encoder& e) {
                    return e.mov_reg_from_base_disp32(Register::R11, Register::RBP, slot, OperandWidth::Qword);
                });
                !r) {
                return r;
            }
            if (auto r = load_register(ret.source, Register::RAX); !r) return r;
            if (auto r = copy_chunks(ret.layout.bytes, false); !r) return r;
            if (auto r = emit([](Encoder& e) { return e.mov_reg(Register::RAX, Register::R11, OperandWidth::Qword); }); !r) {
                return r;
            }
            return return_jump();
        }
        case T::Tag::Trap:
        // ud2 raises an invalid-opcode exception, so control never runs on into the code of the
        // following block.
        case T::Tag::Unreachable: return emit([](Encoder& e) { return e.ud2(); });
    }
    throw std::logic_error("x86-64 selector: unknown terminator");
}

// Callable only on an expiring Selector, because the code bytes and relocations are moved out at
// the end. The first failure ends the selection; errors from a block's instructions get that
// instruction's source position, while those from the prologue, terminators and patching are
// returned without one.
std::expected<SelectedNativeFunction, NativeMirError> Selector::select() && {
    const NativeMirFunction& fn = *function;
    // Read once: asking the function for one register's count walks the whole function.
    const std::vector<std::uint32_t> uses = fn.register_use_counts();
    const auto used_once = [&](VirtualRegister reg) { return reg.value < uses.size() && uses[reg.value] == 1; };
    if (auto r = emit_prologue(); !r) return std::unexpected(r.error());
    if (auto r = move_parameters(); !r) return std::unexpected(r.error());

    for (std::size_t b = 0; b < fn.blocks.size(); ++b) {
        const NativeMirBlock& block = fn.blocks[b];
        // Recorded before any code of the block is emitted, so a jump lands on its first
        // instruction.
        block_offsets[block.id] = encoder.length();
        std::optional<BlockId> next;
        // The last block has no successor, so its terminator can't rely on fall-through and must
        // emit explicit jumps.
        if (b + 1 < fn.blocks.size()) next = fn.blocks[b + 1].id;

        const NativeMirInst::Compare* fused = fusable_compare(uses, block);
        // A fused Compare is held back for the terminator. With five instructions the loop then
        // covers 0 to 3, and the Compare can't be taken as the second half of a pair either.
        const std::size_t count = block.instructions.size() - (fused != nullptr ? 1 : 0);
        for (std::size_t i = 0; i < count;) {
            const NativeMirInst& inst = block.instructions[i].inst;
            const NativeMirInst* following = i + 1 < count ? &block.instructions[i + 1].inst : nullptr;
            if (following != nullptr) {
                // A Binary whose only use is the Copy that follows it writes the copy's target.
                const auto* binary = inst.get_if<NativeMirInst::Binary>();
                const auto* copy = following->get_if<NativeMirInst::Copy>();
                // The Binary's own destination is never written here, which is correct only while
                // the Copy is its sole reader. Equal types ensure that the operation's width is
                // also the width copied.
                if (binary && copy && copy->source == binary->destination && copy->ty == binary->ty &&
                    used_once(binary->destination)) {
                    if (auto r = select_binary(copy->destination, binary->op, binary->left, binary->right, binary->ty); !r) {
                        return std::unexpected(native_mir::at_source_position(r.error(), block.instructions[i].span));
                    }
                    statistics.mir += 2;
                    i += 2;
                    continue;
                }
                // A narrow Load whose only use is an unsigned widening Cast to I64 loads zero-extended.
                const auto* load = inst.get_if<NativeMirInst::Load>();
                const auto* cast = following->get_if<NativeMirInst::Cast>();
                // Only an unsigned cast may use the zero-extending load: byte 0xFF must become
                // 255, where a signed cast would give -1. Volatile loads keep to the ordinary
                // path, and so do I32 loads.
                if (load && cast && !load->is_volatile &&
                    (load->ty == MachineType::I8 || load->ty == MachineType::I16) && cast->value == load->destination &&
                    cast->from == load->ty && cast->to == MachineType::I64 && !cast->is_signed &&
                    used_once(load->destination)) {
                    if (auto r = select_unsigned_load_widening_cast(cast->destination, load->address, load->ty); !r) {
                        return std::unexpected(native_mir::at_source_position(r.error(), block.instructions[i].span));
                    }
                    statistics.mir += 2;
                    i += 2;
                    continue;
                }
            }
            ++statistics.mir;
            if (auto r = select_instruction(inst); !r) {
                return std::unexpected(native_mir::at_source_position(r.error(), block.instructions[i].span));
            }
            ++i;
        }
        if (auto r = select_terminator(block, next, fused); !r) return std::unexpected(r.error());
        // The held-back Compare is counted here, since the loop never reached it.
        if (fused != nullptr) ++statistics.mir;
    }

    // The shared epilogue; every return jump lands here.
    const std::uint64_t epilogue = encoder.length();
    if (auto r = emit_epilogue(); !r) return std::unexpected(r.error());

    // Code is complete: patch the jumps.
    for (const BlockFixup& fixup : block_fixups) {
        const auto found = block_offsets.find(fixup.target);
        // Nothing earlier checks that a jump's target exists in the function, so an unknown block
        // id first shows up here.
        if (found == block_offsets.end()) return std::unexpected(codegen_error("branch references an unselected block"));
        if (auto r = encoder.patch_rel32(fixup.field, found->second); !r) return std::unexpected(encode_error(r.error()));
    }
    for (const std::uint64_t field : return_fixups) {
        if (auto r = encoder.patch_rel32(field, epilogue); !r) return std::unexpected(encode_error(r.error()));
    }

    // Checked before the length is narrowed to 32 bits for the statistics. The length is also read
    // before take_bytes consumes the encoder.
    if (encoder.length() > 0xFFFFFFFFu) return std::unexpected(codegen_error("selected function exceeds u32 size"));
    statistics.text = static_cast<std::uint32_t>(encoder.length());
    statistics.frame_max = frame_size;
    statistics.vregs = static_cast<std::uint32_t>(fn.register_types.size());
    statistics.assigned = 0;
    // Only values located in a register count as assigned; the spill figure is the allocator's
    // number of stack slots.
    for (const auto& [reg, location] : allocation.locations) {
        if (location.is<RegisterLocation::Register>()) ++statistics.assigned;
    }
    statistics.spills = allocation.stack_slots;

    SelectedNativeFunction result;
    result.name = fn.name;
    result.code = std::move(encoder).take_bytes();
    result.relocations = std::move(relocations);
    result.statistics = statistics;
    return result;
}

}  // namespace quarn_native::native_select_x86_64
