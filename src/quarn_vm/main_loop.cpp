// The main loop: the dispatch over the register form (register_form.hpp).
//
// The loop keeps the current frame, the instruction pointer and the operand stack's bounds in
// registers of the machine (loop_registers.hpp), and dispatches each instruction with its own
// indirect jump (threaded code, QUARN_VM_NEXT), so that the branch predictor sees every opcode's
// successor separately. Each label calls the always-inline handler of its opcode, kept with its
// family (loop_locals.hpp, loop_integers.hpp, loop_aggregates.hpp, loop_calls.hpp,
// loop_control.hpp, loop_host.hpp), and goes on as the handler says (QUARN_VM_GO). Each handler
// checks its operands first; when a check fails the loop goes to `general`, the one slow path,
// which runs the canonical instruction at the position through `execute`; after it the loop
// loads the current frame again, since a call, return or HALT may have changed it.
#include <algorithm>
#include <cstdint>

#include "quarn_vm/loop_aggregates.hpp"
#include "quarn_vm/loop_calls.hpp"
#include "quarn_vm/loop_control.hpp"
#include "quarn_vm/loop_host.hpp"
#include "quarn_vm/loop_integers.hpp"
#include "quarn_vm/loop_locals.hpp"
#include "quarn_vm/loop_registers.hpp"
#include "quarn_vm/machine.hpp"

namespace quarn_vm::canonical {

void CanonicalVm::decode_project() {
    const bool fast = options.fast_path;
    decoded_paths.clear();
    decoded_entry = translate_body(project, project.entry, fast, decoded_paths);
    decoded_functions.clear();
    decoded_functions.reserve(project.functions.size());
    for (const auto& function : project.functions) {
        decoded_functions.push_back(translate_body(project, function.body, fast, decoded_paths));
    }
    decoded_closures.clear();
    decoded_closures.reserve(project.closures.size());
    for (const auto& closure : project.closures) {
        decoded_closures.push_back(translate_body(project, closure.body, fast, decoded_paths));
    }
    // The text constants, each built once; PushText names its text by its place in the table.
    decoded_texts.clear();
    const auto build_texts = [this](const CanonicalBytecodeBody& body, std::vector<Instr>& code) {
        for (std::size_t i = 0; i < body.instructions.size(); ++i) {
            if (code[i].op != RegOp::PushText) continue;
            code[i].k = static_cast<std::int64_t>(decoded_texts.size());
            decoded_texts.push_back(VmValue::make_string(body.instructions[i].opcode.get_if<CanonicalOpcode::ConstString>()->bytes));
        }
    };
    build_texts(project.entry, decoded_entry);
    for (std::size_t i = 0; i < project.functions.size(); ++i) build_texts(project.functions[i].body, decoded_functions[i]);
    for (std::size_t i = 0; i < project.closures.size(); ++i) build_texts(project.closures[i].body, decoded_closures[i]);
    // The call targets, once every translated body is in place.
    call_params.clear();
    const auto target_of = [this](const CanonicalBytecodeBody& body, const auto& params, const Instr* decoded) {
        CallTarget target;
        target.body = &body;
        target.decoded = decoded;
        target.params = static_cast<std::uint32_t>(call_params.size());
        const std::size_t kinds = std::min<std::size_t>(body.local_kinds.size(), body.slots);
        bool direct = std::none_of(body.local_kinds.begin(), body.local_kinds.begin() + static_cast<std::ptrdiff_t>(kinds),
                                   [](quarn_bytecode::LocalKind kind) { return kind == quarn_bytecode::LocalKind::Shared; }) &&
                      body.slots <= std::numeric_limits<std::uint32_t>::max() &&
                      params.size() <= std::numeric_limits<std::uint32_t>::max();
        for (std::size_t i = 0; direct && i < params.size(); ++i) {
            const std::uint64_t slot = params[i].id.value;
            direct = slot < body.slots;
            for (std::size_t j = 0; direct && j < i; ++j) direct = params[j].id.value != slot;
        }
        if (direct) {
            target.slots = static_cast<std::uint32_t>(body.slots);
            target.argc = static_cast<std::uint32_t>(params.size());
            target.leading = true;
            for (std::size_t i = 0; i < params.size(); ++i) {
                call_params.push_back(params[i].id.value);
                target.leading = target.leading && params[i].id.value == i;
            }
        }
        target.direct = direct;
        return target;
    };
    function_targets.clear();
    function_targets.reserve(project.functions.size());
    for (std::size_t i = 0; i < project.functions.size(); ++i) {
        const auto& function = project.functions[i];
        function_targets.push_back(target_of(function.body, function.params, decoded_functions[i].data()));
        // What a call through a function value may rely on: every check of a direct call's entry
        // but the nesting limit.
        function_targets.back().enterable = function.instance.value == i && !function.external &&
                                            function.convention != quarn_ast::CallConvention::C &&
                                            function_targets.back().direct;
    }
    closure_targets.clear();
    closure_targets.reserve(project.closures.size());
    for (std::size_t i = 0; i < project.closures.size(); ++i) {
        const auto& closure = project.closures[i];
        closure_targets.push_back(target_of(closure.body, closure.params, decoded_closures[i].data()));
        // A record out of place is reported by the general route.
        if (closure.closure.value != i) closure_targets.back().direct = false;
    }
    owning_closures = std::ranges::any_of(project.closures, [](const auto& closure) { return closure.drops.has_value(); });
}

const Instr* CanonicalVm::decoded_body(BodyRef body) const {
    switch (body.kind) {
        case BodyRef::Kind::Entry: return decoded_entry.data();
        case BodyRef::Kind::Function: return decoded_functions.at(body.index).data();
        case BodyRef::Kind::Closure: return decoded_closures.at(body.index).data();
    }
    return nullptr;
}

namespace {

using loop::Go;
using loop::IntIn;
using loop::IntOut;

using IntLabels = void* const[loop::kIntClasses];

// Direct threading: each instruction of `code` carries the address of its routine (`labels` by
// opcode, `int_labels` by Int form and operator class) and of the forms after it.
void thread_code(std::vector<Instr>& code, void* const* labels, const IntLabels* int_labels) {
    for (Instr& instr : code) {
        instr.handler = labels[static_cast<std::size_t>(instr.op)];
        instr.next = code.data() + instr.d;
        instr.target = code.data() + target_position(instr, instr.d);
        if (instr.op >= RegOp::IntSS && instr.op <= RegOp::IntRRJump) {
            const auto form = static_cast<std::size_t>(instr.op) - static_cast<std::size_t>(RegOp::IntSS);
            instr.handler = int_labels[form][loop::int_class(instr)];
        }
    }
}

}  // namespace

// The dispatch of `run`, over its registers `r` and its labels. A computed jump to the routine of
// the instruction at `pc`:
#define QUARN_VM_NEXT() goto* r.pc->handler
// Goes on as a handler says. A branch goes on by one of two dispatches, each with its own indirect
// jump, after an ordinary conditional branch. A target chosen first (`pc = cond ? next : target`,
// a conditional move) and dispatched from one jump leaves the whole decision to the
// indirect-branch predictor, which misses about as often as the condition changes; here the
// condition is predicted as a branch and each jump keeps a single likely target (a third faster
// on loops over lists). After a store, a closure whose last holder the store replaced drops what
// it owns first, as a call would run (`drops_due`).
#define QUARN_VM_GO(step)                                            \
    do {                                                             \
        switch (step) {                                              \
            case Go::Next: r.pc = r.pc->next; QUARN_VM_NEXT();       \
            case Go::Target: r.pc = r.pc->target; QUARN_VM_NEXT();   \
            case Go::Here: QUARN_VM_NEXT();                          \
            case Go::Stored:                                         \
                r.pc = r.pc->next;                                   \
                if (!closure_drops->pending.empty()) [[unlikely]]    \
                    goto drops_due;                                  \
                QUARN_VM_NEXT();                                     \
            case Go::General: goto general;                          \
        }                                                            \
        __builtin_unreachable();                                     \
    } while (false)
// The labels of an Int form `name`, one per operator class, in class order; and the labels
// themselves, each running its class's handler (IN the form's operands, OUT its result's place).
#define QUARN_VM_INT_CLASSES(name) \
    {&&name##_generic, &&name##_add, &&name##_sub, &&name##_mul, &&name##_lt, &&name##_le, &&name##_gt, &&name##_ge, &&name##_eq, &&name##_ne, \
     &&name##_div, &&name##_rem, &&name##_add32, &&name##_sub32, &&name##_mul32, &&name##_lt32, &&name##_le32, \
     &&name##_gt32, &&name##_ge32, &&name##_eq32, &&name##_ne32, &&name##_div32, &&name##_rem32}
#define QUARN_VM_INT_FORM(name, IN, OUT)                                             \
    name##_generic: QUARN_VM_GO((loop::int_form<IN, OUT, 0>(*this, r)));             \
    name##_add: QUARN_VM_GO((loop::int_form<IN, OUT, 1>(*this, r)));                 \
    name##_sub: QUARN_VM_GO((loop::int_form<IN, OUT, 2>(*this, r)));                 \
    name##_mul: QUARN_VM_GO((loop::int_form<IN, OUT, 3>(*this, r)));                 \
    name##_lt: QUARN_VM_GO((loop::int_form<IN, OUT, 4>(*this, r)));                  \
    name##_le: QUARN_VM_GO((loop::int_form<IN, OUT, 5>(*this, r)));                  \
    name##_gt: QUARN_VM_GO((loop::int_form<IN, OUT, 6>(*this, r)));                  \
    name##_ge: QUARN_VM_GO((loop::int_form<IN, OUT, 7>(*this, r)));                  \
    name##_eq: QUARN_VM_GO((loop::int_form<IN, OUT, 8>(*this, r)));                  \
    name##_ne: QUARN_VM_GO((loop::int_form<IN, OUT, 9>(*this, r)));                  \
    name##_div: QUARN_VM_GO((loop::int_form<IN, OUT, 10>(*this, r)));                \
    name##_rem: QUARN_VM_GO((loop::int_form<IN, OUT, 11>(*this, r)));                \
    name##_add32: QUARN_VM_GO((loop::int_form<IN, OUT, 12>(*this, r)));              \
    name##_sub32: QUARN_VM_GO((loop::int_form<IN, OUT, 13>(*this, r)));              \
    name##_mul32: QUARN_VM_GO((loop::int_form<IN, OUT, 14>(*this, r)));              \
    name##_lt32: QUARN_VM_GO((loop::int_form<IN, OUT, 15>(*this, r)));               \
    name##_le32: QUARN_VM_GO((loop::int_form<IN, OUT, 16>(*this, r)));               \
    name##_gt32: QUARN_VM_GO((loop::int_form<IN, OUT, 17>(*this, r)));               \
    name##_ge32: QUARN_VM_GO((loop::int_form<IN, OUT, 18>(*this, r)));               \
    name##_eq32: QUARN_VM_GO((loop::int_form<IN, OUT, 19>(*this, r)));               \
    name##_ne32: QUARN_VM_GO((loop::int_form<IN, OUT, 20>(*this, r)));               \
    name##_div32: QUARN_VM_GO((loop::int_form<IN, OUT, 21>(*this, r)));              \
    name##_rem32: QUARN_VM_GO((loop::int_form<IN, OUT, 22>(*this, r)))

std::expected<void, VmError> CanonicalVm::run() {
    // In the order of RegOp (QUARN_REGISTER_OPS).
    static void* const kLabels[] = {
        &&general,     &&off_end,      &&push_unit,     &&push_int,      &&push_bool,       &&push_function, &&push_text,
        &&load,        &&move,         &&store,         &&pop,           &&jump,            &&jump_if_false,
        &&int_ss_generic,      &&int_sk_generic,      &&int_sr_generic,      &&int_rk_generic,      &&int_rr_generic,
        &&int_ss_to_generic,   &&int_sk_to_generic,   &&int_sr_to_generic,   &&int_rk_to_generic,   &&int_rr_to_generic,
        &&int_ss_jump_generic, &&int_sk_jump_generic, &&int_sr_jump_generic, &&int_rk_jump_generic, &&int_rr_jump_generic,
        &&local_place, &&store_place,  &&read_place,
        &&path_read,   &&path_store,   &&path_read_locals, &&path_store_locals, &&elem_read, &&elem_store,
        &&call,        &&call_value,   &&return_top,    &&return_register, &&return_unit,
        &&make_enum,   &&make_struct,  &&match_dispatch_op, &&match_restore_op,
        &&iter_next_op, &&text_compare, &&text_add,     &&intrinsic_op, &&direct,
    };
    static_assert(std::size(kLabels) == kRegOpCount);
    // The handlers of the Int forms by operator class (loop_integers.hpp), in the order of RegOp
    // from IntSS on.
    static IntLabels kIntLabels[] = {
        QUARN_VM_INT_CLASSES(int_ss),      QUARN_VM_INT_CLASSES(int_sk),      QUARN_VM_INT_CLASSES(int_sr),
        QUARN_VM_INT_CLASSES(int_rk),      QUARN_VM_INT_CLASSES(int_rr),      QUARN_VM_INT_CLASSES(int_ss_to),
        QUARN_VM_INT_CLASSES(int_sk_to),   QUARN_VM_INT_CLASSES(int_sr_to),   QUARN_VM_INT_CLASSES(int_rk_to),
        QUARN_VM_INT_CLASSES(int_rr_to),   QUARN_VM_INT_CLASSES(int_ss_jump), QUARN_VM_INT_CLASSES(int_sk_jump),
        QUARN_VM_INT_CLASSES(int_sr_jump), QUARN_VM_INT_CLASSES(int_rk_jump), QUARN_VM_INT_CLASSES(int_rr_jump),
    };
    static_assert(std::size(kIntLabels) == static_cast<std::size_t>(RegOp::IntRRJump) - static_cast<std::size_t>(RegOp::IntSS) + 1);
    thread_code(decoded_entry, kLabels, kIntLabels);
    for (auto& code : decoded_functions) thread_code(code, kLabels, kIntLabels);
    for (auto& code : decoded_closures) thread_code(code, kLabels, kIntLabels);
    PathStep* const paths = decoded_paths.data();

    loop::Registers r;
    while (!frames.empty()) {
        loop::load_frame(*this, r);
        // The instruction about to run; a pointer past the end is reported as running off the end.
        r.pc = r.code + std::min<std::uint64_t>(r.frame->ip, r.frame->code->instructions.size());
        loop::load_stack(*this, r);
        QUARN_VM_NEXT();

    general: {
        stack.set_top(r.sp);
        const auto ip = static_cast<std::uint64_t>(r.pc - r.code);
        r.frame->ip = ip + 1;
        auto done = execute(r.frame->code->instructions[ip]);
        if (!done) [[unlikely]]
            return done;
        continue;  // the frame may have changed: load it again
    }
    drops_due: {
        // `pc` is the instruction after the store: the drop code runs as a call from there.
        stack.set_top(r.sp);
        r.frame->ip = static_cast<std::uint64_t>(r.pc - r.code);
        auto entered = enter_closure_drops(1, 1);
        if (!entered) [[unlikely]]
            return entered;
        continue;
    }
    off_end:
        stack.set_top(r.sp);
        r.frame->ip = static_cast<std::uint64_t>(r.pc - r.code);
        return std::unexpected(error("instruction pointer out of range", 1, 1));

    // Constants, registers and places (loop_locals.hpp).
    push_unit: QUARN_VM_GO(loop::push_unit(*this, r));
    push_int: QUARN_VM_GO(loop::push_int(*this, r));
    push_bool: QUARN_VM_GO(loop::push_bool(*this, r));
    push_function: QUARN_VM_GO(loop::push_function(*this, r));
    push_text: QUARN_VM_GO(loop::push_text(*this, r));
    load: QUARN_VM_GO(loop::load(*this, r));
    move: QUARN_VM_GO(loop::move(*this, r));
    store: QUARN_VM_GO(loop::store(r));
    pop: QUARN_VM_GO(loop::pop(r));
    local_place: QUARN_VM_GO(loop::local_place(*this, r));
    store_place: QUARN_VM_GO(loop::store_place(r));
    read_place: QUARN_VM_GO(loop::read_place(r));
    // Jumps (loop_control.hpp).
    jump: QUARN_VM_GO(loop::jump());
    jump_if_false: QUARN_VM_GO(loop::jump_if_false(r));
    // Integers (loop_integers.hpp).
    QUARN_VM_INT_FORM(int_ss, IntIn::SS, IntOut::Push);
    QUARN_VM_INT_FORM(int_sk, IntIn::SK, IntOut::Push);
    QUARN_VM_INT_FORM(int_sr, IntIn::SR, IntOut::Push);
    QUARN_VM_INT_FORM(int_rk, IntIn::RK, IntOut::Push);
    QUARN_VM_INT_FORM(int_rr, IntIn::RR, IntOut::Push);
    QUARN_VM_INT_FORM(int_ss_to, IntIn::SS, IntOut::To);
    QUARN_VM_INT_FORM(int_sk_to, IntIn::SK, IntOut::To);
    QUARN_VM_INT_FORM(int_sr_to, IntIn::SR, IntOut::To);
    QUARN_VM_INT_FORM(int_rk_to, IntIn::RK, IntOut::To);
    QUARN_VM_INT_FORM(int_rr_to, IntIn::RR, IntOut::To);
    QUARN_VM_INT_FORM(int_ss_jump, IntIn::SS, IntOut::Jump);
    QUARN_VM_INT_FORM(int_sk_jump, IntIn::SK, IntOut::Jump);
    QUARN_VM_INT_FORM(int_sr_jump, IntIn::SR, IntOut::Jump);
    QUARN_VM_INT_FORM(int_rk_jump, IntIn::RK, IntOut::Jump);
    QUARN_VM_INT_FORM(int_rr_jump, IntIn::RR, IntOut::Jump);
    // Aggregates (loop_aggregates.hpp).
    path_read: QUARN_VM_GO((loop::path<false, false>(*this, r, paths)));
    path_store: QUARN_VM_GO((loop::path<true, false>(*this, r, paths)));
    path_read_locals: QUARN_VM_GO((loop::path<false, true>(*this, r, paths)));
    path_store_locals: QUARN_VM_GO((loop::path<true, true>(*this, r, paths)));
    elem_read: QUARN_VM_GO(loop::element_read(*this, r));
    elem_store: QUARN_VM_GO(loop::element_store(r));
    make_enum: QUARN_VM_GO(loop::make_enum(*this, r));
    make_struct: QUARN_VM_GO(loop::make_struct(*this, r));
    // Calls and returns (loop_calls.hpp).
    call: QUARN_VM_GO(loop::call(*this, r));
    call_value: QUARN_VM_GO(loop::call_value(*this, r));
    return_register: QUARN_VM_GO(loop::return_register(*this, r));
    return_unit: QUARN_VM_GO(loop::return_unit(*this, r));
    return_top: QUARN_VM_GO(loop::return_top(*this, r));
    // Loops and matches (loop_control.hpp).
    iter_next_op: QUARN_VM_GO(loop::iter_next(*this, r));
    match_dispatch_op: QUARN_VM_GO(loop::match_dispatch(*this, r));
    match_restore_op: QUARN_VM_GO(loop::match_restore(*this, r));
    // Texts and host calls (loop_host.hpp).
    text_compare: QUARN_VM_GO(loop::text_compare(r));
    text_add: QUARN_VM_GO(loop::text_add(*this, r));
    intrinsic_op:
        if (auto done = loop::intrinsic(*this, r); !done) [[unlikely]]
            return done;
        QUARN_VM_GO(Go::Next);
    direct: QUARN_VM_GO(loop::direct(*this, r));
    }
    return {};
}

#undef QUARN_VM_INT_FORM
#undef QUARN_VM_INT_CLASSES
#undef QUARN_VM_GO
#undef QUARN_VM_NEXT

}  // namespace quarn_vm::canonical
