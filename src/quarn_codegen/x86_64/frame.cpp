/*
 * Decides which registers an x86-64 function may use and where its stack data lies, then emits the
 * code that opens and closes the frame. Selector::make takes a list such as saved_registers
 * builds, passes its length to layout_frame and stores list and layout in the Selector. The
 * prologue, the epilogue and stack_object_displacement read that stored state, so the list must
 * not change afterwards.
 */
#include "quarn_codegen/x86_64/frame.hpp"

#include <array>
#include <set>

namespace quarn_native::native_select_x86_64 {

using x86_64::Register;

namespace {

// Array order is push order and so fixes each register's place below RBP. RBP is absent because
// the prologue and epilogue handle it themselves.
constexpr std::array<Register, 5> kCalleeSaved = {Register::RBX, Register::R12, Register::R13,
                                                   Register::R14, Register::R15};

constexpr std::uint64_t kU32Max = 0xFFFFFFFFu;

}  // namespace

native_mir::RegisterPolicy quarn64_register_policy() {
    native_mir::RegisterPolicy policy;
    const auto number = [](Register reg) { return static_cast<native_mir::PhysicalRegister>(reg); };
    for (Register reg : {Register::RDI, Register::RSI, Register::R8, Register::R9, Register::RBX,
                         Register::R12, Register::R13, Register::R14, Register::R15}) {
        policy.allocatable.push_back(number(reg));
    }
    // These are the allocatable registers outside kCalleeSaved. An allocatable register in neither
    // list would be neither saved nor treated as lost at a call.
    policy.call_clobbered = {number(Register::RDI), number(Register::RSI), number(Register::R8),
                             number(Register::R9)};
    policy.register_bytes = 8;
    policy.pointer_bytes = 8;
    return policy;
}

std::vector<Register> saved_registers(const RegisterAllocation& allocation) {
    // Virtual registers may share a physical one, so the set collapses repeats; walking
    // kCalleeSaved afterwards gives push order.
    std::set<native_mir::PhysicalRegister> used;
    for (const auto& [reg, location] : allocation.locations) {
        if (const auto* in_register = location.get_if<RegisterLocation::Register>()) {
            used.insert(in_register->reg);
        }
    }
    std::vector<Register> saved;
    for (Register reg : kCalleeSaved) {
        if (used.contains(static_cast<native_mir::PhysicalRegister>(reg))) saved.push_back(reg);
    }
    return saved;
}

std::expected<std::int32_t, NativeMirError> spill_displacement(std::uint32_t saved, std::uint32_t slot) {
    // Each operand is bounded first so that eight times it fits in 32 bits. Saved 2 and slot 0
    // give a magnitude of 8 * 3 = 24 and the result -24.
    if (saved > 0x1FFFFFFFu || std::uint64_t{slot} + 1 >= 0x20000000u) {
        return std::unexpected(codegen_error("spill displacement exceeds u32"));
    }
    const std::uint64_t magnitude = 8 * (std::uint64_t{saved} + slot + 1);
    if (magnitude > kU32Max) return std::unexpected(codegen_error("spill displacement exceeds u32"));
    if (magnitude >= 0x80000000u) return std::unexpected(codegen_error("spill displacement exceeds i32"));
    return -static_cast<std::int32_t>(magnitude);
}

std::expected<FrameLayout, NativeMirError> layout_frame(const NativeMirFunction& function,
                                                        std::uint32_t spill_slots,
                                                        std::uint32_t saved_count) {
    FrameLayout layout;
    const std::uint32_t returns_aggregate = function.aggregate_return.has_value() ? 1 : 0;
    if (spill_slots > 0x1FFFFFFFu) return std::unexpected(codegen_error("native spill frame exceeds u32"));
    const std::uint64_t spill_bytes = 8 * std::uint64_t{spill_slots};
    const std::uint64_t fixed = 8 * std::uint64_t{returns_aggregate} + spill_bytes;
    if (fixed > kU32Max) return std::unexpected(codegen_error("native fixed frame exceeds u32"));

    // Stack objects in their order, each rounded up to its alignment.
    std::uint64_t offset = fixed;
    for (const auto& object : function.stack_objects) {
        // Zero would make the alignment - 1 in the mask wrap around.
        if (object.alignment == 0) return std::unexpected(codegen_error("zero stack alignment"));
        const std::uint64_t bumped = offset + object.alignment - 1;
        if (bumped > kU32Max) return std::unexpected(codegen_error("stack alignment exceeds u32"));
        // The mask rounds properly for powers of two. From offset 8, an object of 16 bytes with
        // alignment 16 gives 23, masked to 16, and ends at 32.
        offset = bumped & ~std::uint64_t{object.alignment - 1u};
        offset += object.bytes;
        if (offset > kU32Max) return std::unexpected(codegen_error("stack object layout exceeds u32"));
        // The end is recorded, not the start, because the frame grows down and the end is the
        // object's lowest address.
        layout.stack_object_offsets[object.id] = static_cast<std::uint32_t>(offset);
    }
    const std::uint64_t total = fixed + (offset - fixed);
    if (total > kU32Max) return std::unexpected(codegen_error("native stack frame exceeds u32"));
    // Keeps the + 15 of the rounding below within 32 bits.
    if (total > 0xFFFFFFF0u) return std::unexpected(codegen_error("stack alignment exceeds u32"));
    std::uint64_t frame = (total + 15) & ~std::uint64_t{15};
    // Return address and RBP take 16 bytes, so an odd number of further pushes leaves RSP 8 off.
    // Total 40 with three saved registers gives 48 + 8 = 56, and 24 + 56 = 80 is a multiple of 16.
    if (saved_count % 2 == 1) frame += 8;
    if (frame > kU32Max) return std::unexpected(codegen_error("native aligned frame exceeds u32"));
    layout.frame_size = static_cast<std::uint32_t>(frame);

    if (returns_aggregate == 1) {
        if (saved_count > 0x1FFFFFFFu) return std::unexpected(codegen_error("sret displacement exceeds u32"));
        // Distance from RBP to the top of the slot, whose address is 8 lower. Two saved registers
        // and three spill slots give 40, so the slot is at -48.
        const std::uint64_t d = 8 * std::uint64_t{saved_count} + spill_bytes;
        if (d > kU32Max || d == 0x100000000u - 8) {
            return std::unexpected(codegen_error("sret displacement exceeds u32"));
        }
        if (d > 0x7FFFFFF7u) return std::unexpected(codegen_error("sret displacement exceeds i32"));
        layout.hidden_result_slot = -static_cast<std::int32_t>(d + 8);
    }
    return layout;
}

std::expected<Selector, NativeMirError> Selector::make(const target::TargetSpec& target,
                                                       const NativeMirFunction& function,
                                                       RegisterAllocation allocation,
                                                       std::vector<Register> saved) {
    // Runs before the moves below, since it needs the slot count and the list length.
    auto layout = layout_frame(function, allocation.stack_slots, static_cast<std::uint32_t>(saved.size()));
    if (!layout) return std::unexpected(layout.error());
    Selector selector = Selector::make(target, function, std::move(allocation));
    selector.saved_registers = std::move(saved);
    selector.frame_size = layout->frame_size;
    selector.stack_object_offsets = std::move(layout->stack_object_offsets);
    selector.hidden_result_slot = layout->hidden_result_slot;
    return selector;
}

// End offsets count from below the saved registers, so those are added back: two saved registers
// and end offset 32 give -48.
std::expected<std::int32_t, NativeMirError> Selector::stack_object_displacement(StackObjectId object) const {
    const auto found = stack_object_offsets.find(object);
    if (found == stack_object_offsets.end()) {
        return std::unexpected(codegen_error("selector references an unknown stack object"));
    }
    const std::uint64_t saved = saved_registers.size();
    if (saved > 0x1FFFFFFFu) return std::unexpected(codegen_error("stack object displacement exceeds u32"));
    const std::uint64_t magnitude = 8 * saved + found->second;
    if (magnitude > kU32Max) return std::unexpected(codegen_error("stack object displacement exceeds u32"));
    if (magnitude >= 0x80000000u) return std::unexpected(codegen_error("stack object displacement exceeds i32"));
    return -static_cast<std::int32_t>(magnitude);
}

Selector::Status Selector::emit_prologue() {
    if (auto r = emit([](x86_64::Encoder& e) { return e.push(Register::RBP); }); !r) return r;
    if (auto r = emit([](x86_64::Encoder& e) {
            return e.mov_reg(Register::RBP, Register::RSP, x86_64::OperandWidth::Qword);
        });
        !r) {
        return r;
    }
    // RBP is set before these pushes, so register k lands at rbp - 8(k+1), as the displacement
    // functions assume.
    for (Register reg : saved_registers) {
        if (auto r = emit([reg](x86_64::Encoder& e) { return e.push(reg); }); !r) return r;
    }
    if (frame_size != 0) {
        const auto size = static_cast<std::int32_t>(frame_size);
        if (auto r = emit([size](x86_64::Encoder& e) { return e.sub_imm32(Register::RSP, size); }); !r) return r;
    }
    return {};
}

// Works from RSP, not RBP, so RSP must be back where the prologue left it; a push in the body has
// to be balanced first.
Selector::Status Selector::emit_epilogue() {
    if (frame_size != 0) {
        const auto size = static_cast<std::int32_t>(frame_size);
        if (auto r = emit([size](x86_64::Encoder& e) { return e.add_imm32(Register::RSP, size); }); !r) return r;
    }
    // Pops in reverse of push order so that each register gets its own value back.
    for (auto it = saved_registers.rbegin(); it != saved_registers.rend(); ++it) {
        const Register reg = *it;
        if (auto r = emit([reg](x86_64::Encoder& e) { return e.pop(reg); }); !r) return r;
    }
    if (auto r = emit([](x86_64::Encoder& e) { return e.pop(Register::RBP); }); !r) return r;
    return emit([](x86_64::Encoder& e) { return e.ret(); });
}

}  // namespace quarn_native::native_select_x86_64
