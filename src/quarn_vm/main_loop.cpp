// The main loop: the dispatch over the register form (register_form.hpp).
//
// The loop keeps the instruction pointer, the current body's register instructions and its local
// registers in registers of the machine, and dispatches each instruction with its own indirect
// jump (threaded code, QUARN_VM_NEXT), so that the branch predictor sees every opcode's successor
// separately. Each handler checks its operands first; when a check fails it goes to `general`,
// the one slow path, which runs the canonical instruction at the position through `execute`;
// after it the loop loads the current frame again, since a call, return or HALT may have changed
// it.
//
// Running out of memory. While the handlers run, the operand stack's recorded size lags behind
// `sp`; only a handler that may allocate (and so throw std::bad_alloc) brings it up to date first
// (QUARN_VM_SYNC), at a point where every value below `sp` is live and every value a handler has
// destroyed or moved bit for bit lies at or above it. The unwinding then drops each value once. A
// value moved from (std::move) holds nothing and may stay below `sp`. Scalar handlers allocate
// nothing and never sync.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "quarn_vm/arithmetic.hpp"
#include "quarn_vm/host_fast.hpp"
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

using Op = CanonicalOpcode;
using Kind = VmValue::Kind;

// The value of element `index` + `offset` of the list `content` (the sum computed as an integer of
// `width` bits, signed when `sign`, computes it), to read or replace in place. Null when either
// value is missing or of another kind, the sum fails, the position lies outside the list or the
// element is empty. A negative position is left to the general route: whether it counts from the
// end depends on the index's type, which only the place's projection records.
[[gnu::always_inline]] inline VmValue* element_value(const VmValue* content, const VmValue* index, std::int64_t offset,
                                                   unsigned width, bool sign) {
    if (content == nullptr || index == nullptr || !content->is(Kind::List) || !index->is(Kind::Int)) return nullptr;
    std::int64_t position = index->int_value();
    if (offset != 0) {
        std::uint64_t bits = 0;
        if (!integer_bits(quarn_ast::BinOp::Add, width, sign, position, offset, bits)) return nullptr;
        position = static_cast<std::int64_t>(bits);
    }
    auto& elements = content->list_elements().elements;
    const std::size_t length = elements.size();
    const auto at = static_cast<std::size_t>(position);
    if (at >= length) [[unlikely]] return nullptr;
    return elements[at].content();
}

// The value a decoded path leads to from its local (to read or replace in place), or null when
// the common case does not apply: the local holds no struct or list, a field is missing, a field
// or element on the way or at the end is empty, an index is not an Int or lies outside its list,
// or the way passes a pointer, a view or a text. An index of the locals form is its register plus
// the path's offset, computed as the type computes it. Both a read and a store walk from a plain
// slot's own value: the cells they reach are the ones that resolving the place (which makes the
// local a shared cell) reaches, and no place of the local outlives the step, so the local may stay
// plain. Stack indices start at `index`; the locals form reads them from the locals its path
// names. A field's position in its struct is remembered in the path, so the next walk usually
// finds it at once.
template <bool kFromLocals>
[[gnu::always_inline]] inline VmValue* walk_path(LocalSlot* locals, const Instr& step, PathStep* paths,
                                                const VmValue* index) {
    PathStep* path = paths + step.k;
    PathStep* const end = path + step.width;
    const VmValue* content = locals[step.a].readable();
    VmValue* held = nullptr;
    for (; path != end; ++path) {
        if (path->index) {
            const VmValue* operand = index;
            std::int64_t offset = 0;
            if constexpr (kFromLocals) {
                operand = locals[path->local].readable_as(Kind::Int);
                offset = path->offset;
            } else {
                ++index;
            }
            held = element_value(content, operand, offset, path->width, path->sign != 0);
            if (held == nullptr) return nullptr;
        } else {
            if (content == nullptr || !content->is(Kind::Struct)) return nullptr;
            const auto& fields = content->struct_value().fields;
            std::size_t at = path->local;  // the position found last time
            if (at >= fields.size() || fields[at].id != path->field) [[unlikely]] {
                const auto found = std::lower_bound(fields.begin(), fields.end(), path->field,
                                                    [](const VmStructField& f, FieldId key) { return f.id < key; });
                if (found == fields.end() || found->id != path->field) return nullptr;
                at = static_cast<std::size_t>(found - fields.begin());
                path->local = static_cast<std::uint32_t>(at);
            }
            held = fields[at].cell->get();
            if (held == nullptr) return nullptr;
        }
        content = held;
    }
    return held;
}

// The operator class of an Int form: its handler among the 23 of its form (0 the one reading the
// operator from `x`, then Add, Sub, Mul, Lt, Le, Gt, Ge, Eq, Ne, Div, Rem for every integer type,
// then the same eleven for `i32`, the type of unannotated integer literals).
std::size_t int_operator_class(const Instr& instr) {
    using quarn_ast::BinOp;
    switch (static_cast<BinOp>(instr.x)) {
        case BinOp::Add: return 1;
        case BinOp::Sub: return 2;
        case BinOp::Mul: return 3;
        case BinOp::Lt: return 4;
        case BinOp::LtEq: return 5;
        case BinOp::Gt: return 6;
        case BinOp::GtEq: return 7;
        case BinOp::EqEq: return 8;
        case BinOp::NotEq: return 9;
        case BinOp::Div: return 10;
        case BinOp::Rem: return 11;
        default: return 0;
    }
}

std::size_t int_class(const Instr& instr) {
    const std::size_t operator_class = int_operator_class(instr);
    return operator_class != 0 && instr.width == 32 && instr.sign != 0 ? operator_class + 11 : operator_class;
}

}  // namespace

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
    PathStep* const paths = decoded_paths.data();
    // The handlers of the Int forms by operator class, in the order of RegOp from IntSS on.
#define QUARN_VM_INT_CLASSES(name) \
    {&&name##_generic, &&name##_add, &&name##_sub, &&name##_mul, &&name##_lt, &&name##_le, &&name##_gt, &&name##_ge, &&name##_eq, &&name##_ne, \
     &&name##_div, &&name##_rem, &&name##_add32, &&name##_sub32, &&name##_mul32, &&name##_lt32, &&name##_le32, \
     &&name##_gt32, &&name##_ge32, &&name##_eq32, &&name##_ne32, &&name##_div32, &&name##_rem32}
    static void* const kIntLabels[][23] = {
        QUARN_VM_INT_CLASSES(int_ss),      QUARN_VM_INT_CLASSES(int_sk),      QUARN_VM_INT_CLASSES(int_sr),
        QUARN_VM_INT_CLASSES(int_rk),      QUARN_VM_INT_CLASSES(int_rr),      QUARN_VM_INT_CLASSES(int_ss_to),
        QUARN_VM_INT_CLASSES(int_sk_to),   QUARN_VM_INT_CLASSES(int_sr_to),   QUARN_VM_INT_CLASSES(int_rk_to),
        QUARN_VM_INT_CLASSES(int_rr_to),   QUARN_VM_INT_CLASSES(int_ss_jump), QUARN_VM_INT_CLASSES(int_sk_jump),
        QUARN_VM_INT_CLASSES(int_sr_jump), QUARN_VM_INT_CLASSES(int_rk_jump), QUARN_VM_INT_CLASSES(int_rr_jump),
    };
#undef QUARN_VM_INT_CLASSES
    static_assert(std::size(kIntLabels) == static_cast<std::size_t>(RegOp::IntRRJump) - static_cast<std::size_t>(RegOp::IntSS) + 1);
    // Direct threading: each instruction carries the address of its routine and of the form after it.
    const auto thread = [](std::vector<Instr>& code) {
        for (Instr& instr : code) {
            instr.handler = kLabels[static_cast<std::size_t>(instr.op)];
            instr.next = code.data() + instr.d;
            instr.target = code.data() + target_position(instr, instr.d);
            if (instr.op >= RegOp::IntSS && instr.op <= RegOp::IntRRJump) {
                const auto form = static_cast<std::size_t>(instr.op) - static_cast<std::size_t>(RegOp::IntSS);
                instr.handler = kIntLabels[form][int_class(instr)];
            }
        }
    };
    thread(decoded_entry);
    for (auto& code : decoded_functions) thread(code);
    for (auto& code : decoded_closures) thread(code);

    // The current frame lives in these registers while instructions run: the frame, its register
    // instructions and local registers, and its position in the frame stack. Calls and returns
    // load them again in place; after the general route the loop starts over.
    Frame* frame = nullptr;
    const Instr* code = nullptr;
    LocalSlot* locals = nullptr;
    std::uint32_t frame_index = 0;
#define QUARN_VM_LOAD_FRAME()                                        \
    do {                                                             \
        frame = &frames.back();                                      \
        code = frame->decoded;                                       \
        locals = frame->locals.data();                               \
        frame_index = static_cast<std::uint32_t>(frames.size() - 1); \
    } while (false)
// The registers of a frame just entered for `target` (a CallTarget), at its first instruction.
#define QUARN_VM_ENTERED(entered, target)                            \
    do {                                                             \
        frame = &(entered);                                          \
        code = (target).decoded;                                     \
        pc = code;                                                   \
        locals = (entered).locals.data();                            \
        ++frame_index;                                               \
    } while (false)

    while (!frames.empty()) {
        QUARN_VM_LOAD_FRAME();
        // The instruction about to run; a pointer past the end is reported as running off the end.
        const Instr* pc = code + std::min<std::uint64_t>(frame->ip, frame->code->instructions.size());
        // The temporaries live in these three registers while instructions run: the operand
        // stack's first value, one past its top value, and the end of its room. `stack` itself
        // learns the top before anything else looks at it.
        VmValue* bottom = stack.data();
        VmValue* sp = stack.top();
        VmValue* limit = stack.limit();

// A computed jump leaves a handler's block without running the destructors of the objects declared
// in it: a handler that still owns something (a text, a list) when it goes on gives it up in an
// inner block first.
#define QUARN_VM_NEXT()                                              \
    do {                                                             \
        goto* pc->handler;                                           \
    } while (false)
// A branch goes on by one of two dispatches, each with its own indirect jump, after an ordinary
// conditional branch. A target chosen first (`pc = cond ? next : target`, a conditional move) and
// dispatched from one jump leaves the whole decision to the indirect-branch predictor, which
// misses about as often as the condition changes; here the condition is predicted as a branch and
// each jump keeps a single likely target (a third faster on loops over lists).
#define QUARN_VM_BRANCH(condition)                                   \
    do {                                                             \
        if (condition) {                                             \
            pc = pc->next;                                           \
            QUARN_VM_NEXT();                                         \
        }                                                            \
        pc = pc->target;                                             \
        QUARN_VM_NEXT();                                             \
    } while (false)
#define QUARN_VM_SYNC() stack.set_top(sp)
#define QUARN_VM_ROOM(n)                                             \
    do {                                                             \
        if (static_cast<std::size_t>(limit - sp) < (n)) [[unlikely]] { \
            stack.set_top(sp);                                       \
            stack.reserve(stack.size() + (n));                       \
            bottom = stack.data();                                   \
            sp = stack.top();                                        \
            limit = stack.limit();                                   \
        }                                                            \
    } while (false)
#define QUARN_VM_PUSH(expr)                                          \
    do {                                                             \
        std::construct_at(sp, expr);                                 \
        ++sp;                                                        \
    } while (false)
#define QUARN_VM_PUSH_SCALAR(kind, bits)                             \
    do {                                                             \
        std::construct_at(sp)->set_scalar((kind), (bits));           \
        ++sp;                                                        \
    } while (false)
#define QUARN_VM_HEIGHT() static_cast<std::size_t>(sp - bottom)
// A register's value for a Copy read, or the general route (an empty register reports itself).
#define QUARN_VM_READ_INT(name, slot)                                \
    const VmValue* const name = locals[(slot)].readable_as(Kind::Int); \
    if (name == nullptr) goto general
// The operands of the Int forms: `lhs` and `rhs`, and the temporaries `pops` they take.
#define QUARN_VM_IN_SS()                                                                              \
    if (QUARN_VM_HEIGHT() < 2 || !sp[-2].is(Kind::Int) || !sp[-1].is(Kind::Int)) goto general;       \
    const std::int64_t lhs = sp[-2].int_value();                                                      \
    const std::int64_t rhs = sp[-1].int_value();                                                      \
    constexpr std::size_t pops = 2
#define QUARN_VM_IN_SK()                                                                              \
    if (sp == bottom || !sp[-1].is(Kind::Int)) goto general;                                          \
    const std::int64_t lhs = sp[-1].int_value();                                                      \
    const std::int64_t rhs = pc->k;                                                                   \
    constexpr std::size_t pops = 1
#define QUARN_VM_IN_SR()                                                                              \
    QUARN_VM_READ_INT(right, pc->b);                                                                  \
    if (sp == bottom || !sp[-1].is(Kind::Int)) goto general;                                          \
    const std::int64_t lhs = sp[-1].int_value();                                                      \
    const std::int64_t rhs = right->int_value();                                                      \
    constexpr std::size_t pops = 1
#define QUARN_VM_IN_RK()                                                                              \
    QUARN_VM_READ_INT(left, pc->a);                                                                   \
    const std::int64_t lhs = left->int_value();                                                       \
    const std::int64_t rhs = pc->k;                                                                   \
    constexpr std::size_t pops = 0
#define QUARN_VM_IN_RR()                                                                              \
    QUARN_VM_READ_INT(left, pc->a);                                                                   \
    QUARN_VM_READ_INT(right, pc->b);                                                                  \
    const std::int64_t lhs = left->int_value();                                                       \
    std::int64_t rhs = right->int_value();                                                            \
    if (pc->k != 0) [[unlikely]] {                                                                    \
        std::uint64_t sum = 0;                                                                        \
        if (!integer_bits(quarn_ast::BinOp::Add, pc->width, pc->sign != 0, rhs, pc->k, sum)) goto general; \
        rhs = static_cast<std::int64_t>(sum);                                                         \
    }                                                                                                 \
    constexpr std::size_t pops = 0
// `lhs (x) rhs` in `bits` with the kind of the result, by the shared integer helper (checked for
// `int`, wrapping for the sized types). Each Int form has one handler per operator (Add, Sub,
// Mul, Div, Rem and the six comparisons, QUARN_VM_INT_CLASSES) and a second one for the operator
// on `i32`, so that the helper's choice of operator (and for `i32` of width) is made when the
// program is compiled and every handler's branches see one case; the other operators share the
// handler that reads the operator from `x`. A failure (an overflow, a division by zero) goes the
// general route, which reports it at the operator.
#define QUARN_VM_COMPUTE_AS(op, width, sign)                                                          \
    std::uint64_t bits = 0;                                                                           \
    if (!integer_bits((op), (width), (sign), lhs, rhs, bits)) goto general;                           \
    const Kind result_kind = is_comparison(op) ? Kind::Bool : Kind::Int
#define QUARN_VM_COMPUTE(op) QUARN_VM_COMPUTE_AS(op, pc->width, pc->sign != 0)
#define QUARN_VM_COMPUTE32(op) QUARN_VM_COMPUTE_AS(op, 32, true)
// The three places a result goes: a new temporary, a register, a branch.
#define QUARN_VM_INT_PUSH(IN, COMPUTE, OP)                                                            \
    do {                                                                                              \
        IN();                                                                                         \
        COMPUTE(OP);                                                                                  \
        sp -= pops; /* Ints: nothing to drop */                                                       \
        QUARN_VM_ROOM(1);                                                                             \
        QUARN_VM_PUSH_SCALAR(result_kind, bits);                                                      \
        pc = pc->next;                                                                                \
        QUARN_VM_NEXT();                                                                              \
    } while (false)
#define QUARN_VM_INT_TO(IN, COMPUTE, OP)                                                              \
    do {                                                                                              \
        IN();                                                                                         \
        COMPUTE(OP);                                                                                  \
        sp -= pops;                                                                                   \
        locals[pc->c].assign_scalar(result_kind, bits);                                               \
        pc = pc->next;                                                                                \
        QUARN_VM_NEXT();                                                                              \
    } while (false)
#define QUARN_VM_INT_JUMP(IN, COMPUTE, OP)                                                            \
    do {                                                                                              \
        IN();                                                                                         \
        COMPUTE(OP);                                                                                  \
        (void)result_kind;                                                                            \
        sp -= pops;                                                                                   \
        QUARN_VM_BRANCH(bits != 0);                                                                   \
    } while (false)
// One handler per operator class for an Int form `name` (DEST its result's place, IN its operands).
#define QUARN_VM_INT_FORM(name, DEST, IN)                                                             \
    name##_generic: DEST(IN, QUARN_VM_COMPUTE, static_cast<quarn_ast::BinOp>(pc->x));                 \
    name##_add: DEST(IN, QUARN_VM_COMPUTE, quarn_ast::BinOp::Add);                                    \
    name##_sub: DEST(IN, QUARN_VM_COMPUTE, quarn_ast::BinOp::Sub);                                    \
    name##_mul: DEST(IN, QUARN_VM_COMPUTE, quarn_ast::BinOp::Mul);                                    \
    name##_lt: DEST(IN, QUARN_VM_COMPUTE, quarn_ast::BinOp::Lt);                                      \
    name##_le: DEST(IN, QUARN_VM_COMPUTE, quarn_ast::BinOp::LtEq);                                    \
    name##_gt: DEST(IN, QUARN_VM_COMPUTE, quarn_ast::BinOp::Gt);                                      \
    name##_ge: DEST(IN, QUARN_VM_COMPUTE, quarn_ast::BinOp::GtEq);                                    \
    name##_eq: DEST(IN, QUARN_VM_COMPUTE, quarn_ast::BinOp::EqEq);                                    \
    name##_ne: DEST(IN, QUARN_VM_COMPUTE, quarn_ast::BinOp::NotEq);                                   \
    name##_div: DEST(IN, QUARN_VM_COMPUTE, quarn_ast::BinOp::Div);                                    \
    name##_rem: DEST(IN, QUARN_VM_COMPUTE, quarn_ast::BinOp::Rem);                                    \
    name##_add32: DEST(IN, QUARN_VM_COMPUTE32, quarn_ast::BinOp::Add);                                \
    name##_sub32: DEST(IN, QUARN_VM_COMPUTE32, quarn_ast::BinOp::Sub);                                \
    name##_mul32: DEST(IN, QUARN_VM_COMPUTE32, quarn_ast::BinOp::Mul);                                \
    name##_lt32: DEST(IN, QUARN_VM_COMPUTE32, quarn_ast::BinOp::Lt);                                  \
    name##_le32: DEST(IN, QUARN_VM_COMPUTE32, quarn_ast::BinOp::LtEq);                                \
    name##_gt32: DEST(IN, QUARN_VM_COMPUTE32, quarn_ast::BinOp::Gt);                                  \
    name##_ge32: DEST(IN, QUARN_VM_COMPUTE32, quarn_ast::BinOp::GtEq);                                \
    name##_eq32: DEST(IN, QUARN_VM_COMPUTE32, quarn_ast::BinOp::EqEq);                                \
    name##_ne32: DEST(IN, QUARN_VM_COMPUTE32, quarn_ast::BinOp::NotEq);                               \
    name##_div32: DEST(IN, QUARN_VM_COMPUTE32, quarn_ast::BinOp::Div);                                \
    name##_rem32: DEST(IN, QUARN_VM_COMPUTE32, quarn_ast::BinOp::Rem)
// RESOLVE_PLACE of a register's fields and elements with the READ_PLACE or STORE_PLACE after it,
// walking the cells directly. Every check comes before any change, so a path that leaves the
// common case (an empty or missing field, an index out of range, a pointer, a view, a text) goes
// the general route instruction by instruction, which reports it.
#define QUARN_VM_PATH(store, from_locals)                                                            \
    do {                                                                                             \
        const std::size_t indices = (from_locals) ? 0 : pc->c;                                       \
        if (QUARN_VM_HEIGHT() < indices + ((store) ? 1 : 0)) goto general;                          \
        VmValue* const held = walk_path<from_locals>(locals, *pc, paths, sp - indices);              \
        if (held == nullptr) goto general;                                                           \
        if (store) {                                                                                 \
            sp -= indices + 1; /* the indices are Ints */                                            \
            held->take_from(sp);                                                                     \
            QUARN_VM_AFTER_STORE();                                                                  \
        } else {                                                                                     \
            sp -= indices;                                                                           \
            QUARN_VM_ROOM(1);                                                                        \
            if (pc->x != 0) {                                                                        \
                QUARN_VM_PUSH(*held);                                                                \
            } else {                                                                                 \
                QUARN_VM_PUSH(held->take_held());                                                    \
            }                                                                                        \
        }                                                                                            \
        pc = pc->next;                                                                               \
        QUARN_VM_NEXT();                                                                             \
    } while (false)
// The value of element r[b] + k of the list in register a (ElemRead, ElemStore), or the general
// route. The register may stay plain, as in walk_path.
#define QUARN_VM_ELEMENT()                                                                           \
    VmValue* const held = element_value(locals[pc->a].readable_as(Kind::List),                       \
                                        locals[pc->b].readable_as(Kind::Int), pc->k,                 \
                                        pc->width, pc->sign != 0);                                   \
    if (held == nullptr) goto general
// The value on top goes into register `slot` (into its cell when it has one).
#define QUARN_VM_STORE_TOP(slot)                                                                     \
    do {                                                                                             \
        --sp;                                                                                        \
        locals[(slot)].take_from(sp);                                                                \
    } while (false)
// The next instruction after a store: a closure whose last holder the store replaced drops what
// it owns first, as a call would run (drops_due).
#define QUARN_VM_AFTER_STORE()                                                                       \
    do {                                                                                             \
        pc = pc->next;                                                                               \
        if (!closure_drops->pending.empty()) [[unlikely]]                                            \
            goto drops_due;                                                                          \
        QUARN_VM_NEXT();                                                                             \
    } while (false)

#define QUARN_VM_ENTER_FUNCTION(target, instance, end)                                                 \
    do {                                                                                               \
        const std::size_t entry_argc = (target).argc;                                                  \
        VmValue* const entry_end = (end);                                                              \
        VmValue* const first = sp - entry_argc;                                                        \
        frame->ip = static_cast<std::uint64_t>(pc - code) + 1;                                        \
        Frame* reused = frames.push_reused();                                                          \
        Frame& entered = reused != nullptr ? *reused : frames.emplace_back();                          \
        if (entered.locals.capacity() >= (target).slots && (target).leading) [[likely]] {              \
            LocalSlot* const callee_slots = entered.locals.data();                                     \
            for (std::size_t i = 0; i < entry_argc; ++i) VmValue::copy_value_bits(callee_slots + i, first + i); \
            entered.locals.open_after(entry_argc, (target).slots);                                     \
        } else {                                                                                       \
            if (entered.locals.capacity() < (target).slots) {                                          \
                QUARN_VM_SYNC(); /* the arguments stay on the stack while the slots are made */        \
                prepare_locals(entered.locals, *(target).body);                                        \
            } else {                                                                                   \
                entered.locals.open((target).slots);                                                   \
            }                                                                                          \
            LocalSlot* const callee_slots = entered.locals.data();                                     \
            const std::uint32_t* const params = call_params.data() + (target).params;                  \
            for (std::size_t i = 0; i < entry_argc; ++i) callee_slots[params[i]].relocate_from(first[i]); \
        }                                                                                              \
        entered.ip = 0;                                                                                \
        entered.body = BodyRef{BodyRef::Kind::Function, (instance)};                                   \
        entered.code = (target).body;                                                                  \
        entered.decoded = (target).decoded;                                                            \
        sp = entry_end;                                                                                \
        entered.stack_base = static_cast<std::uint64_t>(sp - bottom);                                  \
        QUARN_VM_ENTERED(entered, (target));                                                           \
        QUARN_VM_NEXT();                                                                               \
    } while (false)


        QUARN_VM_NEXT();

    general: {
        stack.set_top(sp);
        const auto ip = static_cast<std::uint64_t>(pc - code);
        frame->ip = ip + 1;
        auto done = execute(frame->code->instructions[ip]);
        if (!done) [[unlikely]]
            return done;
        continue;  // the frame may have changed: load it again
    }
    drops_due: {
        // `pc` is the instruction after the store: the drop code runs as a call from there.
        stack.set_top(sp);
        frame->ip = static_cast<std::uint64_t>(pc - code);
        auto entered = enter_closure_drops(1, 1);
        if (!entered) [[unlikely]]
            return entered;
        continue;
    }
    off_end:
        stack.set_top(sp);
        frame->ip = static_cast<std::uint64_t>(pc - code);
        return std::unexpected(error("instruction pointer out of range", 1, 1));
    push_unit:
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH(VmValue());
        pc = pc->next;
        QUARN_VM_NEXT();
    push_int:
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH_SCALAR(Kind::Int, static_cast<std::uint64_t>(pc->k));
        pc = pc->next;
        QUARN_VM_NEXT();
    push_bool:
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH_SCALAR(Kind::Bool, std::uint64_t{pc->k != 0});
        pc = pc->next;
        QUARN_VM_NEXT();
    push_function:
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH(VmValue::make_function(pc->a));
        pc = pc->next;
        QUARN_VM_NEXT();
    push_text:
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH(decoded_texts[static_cast<std::size_t>(pc->k)]);
        pc = pc->next;
        QUARN_VM_NEXT();
    load: {
        // A plain register gives a copy under every action but Move; a shared one only under Copy.
        const LocalSlot& slot = locals[pc->a];
        const VmValue* value = slot.is_value() ? &slot.value() : slot.is_cell() && pc->x != 0 ? slot.cell()->get() : nullptr;
        if (value == nullptr) goto general;
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH(*value);
        pc = pc->next;
        QUARN_VM_NEXT();
    }
    move: {
        LocalSlot& slot = locals[pc->a];
        if (slot.is_value()) {
            QUARN_VM_ROOM(1);
            QUARN_VM_PUSH(std::move(*slot.take_value()));
        } else if (slot.is_cell() && slot.cell()->get() != nullptr) {
            QUARN_VM_ROOM(1);
            QUARN_VM_PUSH(std::move(*slot.cell()->take()));
        } else {
            goto general;
        }
        pc = pc->next;
        QUARN_VM_NEXT();
    }
    store:
        if (sp == bottom) goto general;
        QUARN_VM_STORE_TOP(pc->a);
        QUARN_VM_AFTER_STORE();
    pop:
        if (sp == bottom) goto general;
        --sp;
        std::destroy_at(sp);
        pc = pc->next;
        QUARN_VM_NEXT();
    jump:
        pc = pc->target;
        QUARN_VM_NEXT();
    jump_if_false: {
        if (sp == bottom) goto general;
        const VmValue& condition = sp[-1];
        if (!condition.is(Kind::Bool) && !condition.is(Kind::Int)) goto general;
        const bool truth = condition.bool_value();  // the payload is not 0
        --sp;  // a Bool or an Int
        QUARN_VM_BRANCH(truth);
    }
    QUARN_VM_INT_FORM(int_ss, QUARN_VM_INT_PUSH, QUARN_VM_IN_SS);
    QUARN_VM_INT_FORM(int_sk, QUARN_VM_INT_PUSH, QUARN_VM_IN_SK);
    QUARN_VM_INT_FORM(int_sr, QUARN_VM_INT_PUSH, QUARN_VM_IN_SR);
    QUARN_VM_INT_FORM(int_rk, QUARN_VM_INT_PUSH, QUARN_VM_IN_RK);
    QUARN_VM_INT_FORM(int_rr, QUARN_VM_INT_PUSH, QUARN_VM_IN_RR);
    QUARN_VM_INT_FORM(int_ss_to, QUARN_VM_INT_TO, QUARN_VM_IN_SS);
    QUARN_VM_INT_FORM(int_sk_to, QUARN_VM_INT_TO, QUARN_VM_IN_SK);
    QUARN_VM_INT_FORM(int_sr_to, QUARN_VM_INT_TO, QUARN_VM_IN_SR);
    QUARN_VM_INT_FORM(int_rk_to, QUARN_VM_INT_TO, QUARN_VM_IN_RK);
    QUARN_VM_INT_FORM(int_rr_to, QUARN_VM_INT_TO, QUARN_VM_IN_RR);
    QUARN_VM_INT_FORM(int_ss_jump, QUARN_VM_INT_JUMP, QUARN_VM_IN_SS);
    QUARN_VM_INT_FORM(int_sk_jump, QUARN_VM_INT_JUMP, QUARN_VM_IN_SK);
    QUARN_VM_INT_FORM(int_sr_jump, QUARN_VM_INT_JUMP, QUARN_VM_IN_SR);
    QUARN_VM_INT_FORM(int_rk_jump, QUARN_VM_INT_JUMP, QUARN_VM_IN_RK);
    QUARN_VM_INT_FORM(int_rr_jump, QUARN_VM_INT_JUMP, QUARN_VM_IN_RR);
    local_place:
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH(VmValue::make_local_place(frame_index, pc->a));
        pc = pc->next;
        QUARN_VM_NEXT();
    store_place: {
        if (QUARN_VM_HEIGHT() < 2) goto general;
        const VmValue& place = sp[-1];
        if (!place.is(Kind::Place)) goto general;
        if (place.place_kind() == PlaceKind::Local && place.place_frame() == frame_index &&
            place.place_slot() < frame->locals.size()) {
            const std::uint64_t slot = place.place_slot();
            --sp;  // a local place holds no handle
            QUARN_VM_STORE_TOP(slot);
            QUARN_VM_AFTER_STORE();
        }
        if (place.place_kind() != PlaceKind::Cell) goto general;
        // The place holds its cell while the value goes in; both leave the stack afterwards.
        place.place_cell()->set(std::move(sp[-2]));
        --sp;
        std::destroy_at(sp);
        --sp;
        std::destroy_at(sp);
        QUARN_VM_AFTER_STORE();
    }
    read_place: {
        if (sp == bottom) goto general;
        VmValue& place = sp[-1];
        if (!place.is(Kind::Place)) goto general;
        VmValue* value = nullptr;
        const bool local = place.place_kind() == PlaceKind::Local;
        if (local) {
            if (place.place_frame() != frame_index || place.place_slot() >= frame->locals.size()) goto general;
            LocalSlot& slot = locals[place.place_slot()];
            if (!slot.is_value()) goto general;
            value = &slot.value();
        } else if (place.place_kind() == PlaceKind::Cell) {
            value = place.place_cell()->get();
            if (value == nullptr) goto general;
        } else {
            goto general;
        }
        const auto action = static_cast<OwnershipAction>(pc->x);
        if (action == OwnershipAction::Move) {
            VmValue taken(std::move(*value));
            if (local) {
                locals[place.place_slot()].clear();
            } else {
                place.place_cell()->clear();
            }
            place = std::move(taken);
        } else if (action == OwnershipAction::Copy || local) {
            place = VmValue(*value);
        } else {
            goto general;  // a borrow of a cell
        }
        pc = pc->next;
        QUARN_VM_NEXT();
    }
    path_read:
        QUARN_VM_PATH(false, false);
    path_store:
        QUARN_VM_PATH(true, false);
    path_read_locals:
        QUARN_VM_PATH(false, true);
    path_store_locals:
        QUARN_VM_PATH(true, true);
    elem_read: {
        QUARN_VM_ELEMENT();
        QUARN_VM_ROOM(1);
        if (pc->x != 0) {
            QUARN_VM_PUSH(*held);
        } else {
            QUARN_VM_PUSH(held->take_held());
        }
        pc = pc->next;
        QUARN_VM_NEXT();
    }
    elem_store: {
        if (sp == bottom) goto general;
        QUARN_VM_ELEMENT();
        --sp;
        held->take_from(sp);
        QUARN_VM_AFTER_STORE();
    }
    call: {
        // A direct call of an instance whose checks passed when the body was translated.
        const CallTarget& target = function_targets[pc->a];
        if (!target.direct || frames.size() >= kMaxFrames || QUARN_VM_HEIGHT() < target.argc) goto general;
        QUARN_VM_ENTER_FUNCTION(target, pc->a, sp - target.argc);
    }
    call_value: {
        // CALL_INDIRECT of a closure whose code takes the arguments given: the captured cells and
        // the arguments go into recycled slot room. Anything else goes the general route.
        const auto argc = static_cast<std::size_t>(pc->b);
        if (frames.size() >= kMaxFrames || QUARN_VM_HEIGHT() < argc + 1) goto general;
        VmValue* const callee = sp - argc - 1;
        if (callee->is(Kind::Function)) {
            // A function passed as a value: entered as a direct call of its instance would be,
            // when its entry passes every check.
            const std::uint32_t instance = callee->function_instance();
            if (instance >= function_targets.size()) goto general;
            const CallTarget& target = function_targets[instance];
            if (!target.enterable || target.argc != argc) goto general;
            QUARN_VM_ENTER_FUNCTION(target, instance, callee);
        }
        if (!callee->is(Kind::Closure)) goto general;
        const VmClosure& closure = *callee->closure();
        const std::uint32_t code_index = closure.code;
        if (code_index >= closure_targets.size()) goto general;
        const CallTarget& target = closure_targets[code_index];
        if (!target.direct || target.argc != argc) goto general;
        const std::uint32_t slots = target.slots;
        for (const VmCapture& capture : closure.captures) {
            if (capture.local >= slots) goto general;
        }
        frame->ip = static_cast<std::uint64_t>(pc - code) + 1;
        Frame* reused = frames.push_reused();
        Frame& entered = reused != nullptr ? *reused : frames.emplace_back();
        entered.ip = 0;
        if (entered.locals.capacity() < slots) [[unlikely]] {
            QUARN_VM_SYNC();  // the callee and the arguments stay on the stack while the slots are made
            prepare_locals(entered.locals, *target.body);
        } else {
            entered.locals.open(slots);
        }
        LocalSlot* const callee_locals = entered.locals.data();
        for (const VmCapture& capture : closure.captures) {
            LocalSlot& slot = callee_locals[capture.local];
            if (slot.is_empty()) [[likely]] {
                slot.share_cell(capture.cell);
            } else {
                slot = LocalSlot::of_cell(capture.cell);  // a slot captured twice: the last wins
            }
        }
        // An argument goes into its slot, or into the captured cell that holds the slot.
        VmValue* const arguments = sp - argc;
        const std::uint32_t* const params = call_params.data() + target.params;
        for (std::size_t i = 0; i < argc; ++i) {
            LocalSlot& slot = callee_locals[params[i]];
            if (slot.is_cell()) [[unlikely]] {
                slot.assign(std::move(arguments[i]));
                std::destroy_at(arguments + i);
            } else {
                slot.relocate_from(arguments[i]);
            }
        }
        entered.body = BodyRef{BodyRef::Kind::Closure, code_index};
        entered.code = target.body;
        entered.decoded = target.decoded;
        sp = callee;  // the arguments are gone; the callee value is dropped
        std::destroy_at(sp);
        entered.stack_base = static_cast<std::uint64_t>(sp - bottom);
        QUARN_VM_ENTERED(entered, target);
        QUARN_VM_NEXT();
    }
    return_register: {
        // A copy of the register is the result; when it cannot be read that way, or the frame is
        // the entry's, the read goes the general route and the RETURN after it follows.
        const VmValue* value = locals[pc->a].readable();
        if (value == nullptr || frame_index == 0) goto general;
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH(*value);
        ++pc;
        goto return_top;
    }
    return_unit:
        if (frame_index == 0) goto general;  // the entry's RETURN ends the run
        QUARN_VM_ROOM(1);
        QUARN_VM_PUSH(VmValue());
        ++pc;
        goto return_top;
    return_top: {
        // The result stays; what the frame left on the stack goes, then the frame itself, and
        // the caller goes on after its call. Usually the frame left nothing but its result, which
        // then already stands where the caller's stack continues.
        if (sp == bottom || frame_index == 0 || owning_closures) goto general;
        VmValue* const base = bottom + frame->stack_base;
        if (sp - 1 != base) [[unlikely]] {
            VmValue result(std::move(sp[-1]));
            --sp;  // moved from: holds nothing
            while (sp > base) {
                --sp;
                std::destroy_at(sp);
            }
            QUARN_VM_PUSH(std::move(result));  // room: the result's own place is free
        }
        // The slot room stays with the frame's storage for the next call.
        frame = frames.return_from(frame);
        code = frame->decoded;
        locals = frame->locals.data();
        --frame_index;
        // A frame below another stopped at a call, so its instruction pointer is at most the end
        // mark's position.
        pc = code + frame->ip;
        if (pc->op == RegOp::Pop) {
            // The caller drops the result at once.
            --sp;
            std::destroy_at(sp);
            pc = pc->next;
        } else if (pc->op == RegOp::Store) {
            // The caller stores the result into a register at once: it goes there directly.
            QUARN_VM_STORE_TOP(pc->a);
            pc = pc->next;
        }
        QUARN_VM_NEXT();
    }
    make_enum: {
        // The payloads become the cells of a new enum value, in push order.
        const std::size_t count = pc->b;
        if (QUARN_VM_HEIGHT() < count) goto general;
        QUARN_VM_ROOM(1);
        QUARN_VM_SYNC();  // the payloads stay counted while their cells are made (moved ones hold nothing)
        sp -= count;
        make_enum_over(sp, count, VariantId{pc->a});
        ++sp;
        pc = pc->next;
        QUARN_VM_NEXT();
    }
    make_struct: {
        // The fields' values become the cells of a new struct value, in push order.
        const std::size_t count = pc->b;
        if (QUARN_VM_HEIGHT() < count) goto general;
        QUARN_VM_ROOM(1);
        QUARN_VM_SYNC();  // as for an enum
        sp -= count;
        make_struct_over(sp, frame->code->instructions[pc - code].opcode.get_if<Op::MakeStruct>()->fields.get());
        ++sp;
        pc = pc->next;
        QUARN_VM_NEXT();
    }
    match_dispatch_op: {
        if (sp == bottom) goto general;
        QUARN_VM_SYNC();  // the scrutinee stays counted (moved from once the arm is chosen)
        const std::uint64_t target =
            enter_arm(*frame->code->instructions[pc - code].opcode.get_if<Op::MatchDispatch>(), sp[-1], *frame);
        if (target == kNoArm) goto general;
        --sp;  // the scrutinee, dropped
        pc = code + target;
        QUARN_VM_NEXT();
    }
    match_restore_op:
        if (!leave_arm(*frame)) goto general;
        pc = pc->next;
        QUARN_VM_NEXT();
    iter_next_op: {
        // The innermost loop of this frame, on this register: its next item goes into the
        // register (its cell, when it has one), or the loop is done.
        auto& iterators = frame->iterators;
        if (iterators.empty() || iterators.back().local.value != pc->a) goto general;
        QUARN_VM_SYNC();  // a character's text is made at its first use
        QUARN_VM_BRANCH(iterators.back().next_into(char_texts, locals[pc->a]));
    }
    text_compare: {
        if (QUARN_VM_HEIGHT() < 2 || !sp[-2].is(Kind::String) || !sp[-1].is(Kind::String)) goto general;
        const bool equal = same_text(sp[-2].bytes().view(), sp[-1].bytes().view());
        --sp;
        std::destroy_at(sp);
        sp[-1] = VmValue::make_bool(equal != (pc->x != 0));
        pc = pc->next;
        QUARN_VM_NEXT();
    }
    text_add: {
        if (QUARN_VM_HEIGHT() < 2 || !sp[-2].is(Kind::String) || !sp[-1].is(Kind::String)) goto general;
        if (pc->x != 0) {
            // `x = x + ...`: the left text is a copy of x's own text (they share their bytes), so
            // the copy is dropped first and the right text appended to x's, in place when x is
            // then its only holder. x ends up with the same text the instructions would give it.
            LocalSlot& slot = locals[pc->a];
            VmValue* own = slot.is_value() ? &slot.value() : slot.is_cell() ? slot.cell()->get() : nullptr;
            if (own != nullptr && own->is(Kind::String) && own->bytes().shares_storage_with(sp[-2].bytes())) {
                {
                    // Its own block: the jump to the next instruction does not run destructors.
                    const VmValue right(std::move(sp[-1]));
                    sp -= 2;
                    std::destroy_at(sp + 1);
                    std::destroy_at(sp);
                    QUARN_VM_SYNC();  // both operands are gone before the append allocates
                    own->bytes_mut().append(right.bytes().view());
                }
                pc = pc->next;
                QUARN_VM_NEXT();
            }
        }
        QUARN_VM_SYNC();  // both operands stay counted while the append allocates
        sp[-2].bytes_mut().append(sp[-1].bytes().view());  // in place when the left text is not shared
        --sp;
        std::destroy_at(sp);
        ++pc;  // the BINARY alone: a store after it runs at its own position
        QUARN_VM_NEXT();
    }
    intrinsic_op: {
        // A byte read or write of the runtime heap, in place on its arguments.
        if (pc->x != 0) {
            const std::size_t argc = pc->x == kIntrinsicRead8 ? 2 : 3;
            if (QUARN_VM_HEIGHT() >= argc && heap_byte(pc->x, sp - argc)) {
                sp -= argc - 1;
                pc = pc->next;
                QUARN_VM_NEXT();
            }
        }
        // Otherwise the intrinsic's own routine, without the general route's way round: it works
        // on `stack`, which learns the top first, and never changes the frames.
        stack.set_top(sp);
        const auto ip = static_cast<std::uint64_t>(pc - code);
        const CanonicalInstruction& instruction = frame->code->instructions[ip];
        frame->ip = ip + 1;
        auto done = intrinsic(*instruction.opcode.get_if<Op::Intrinsic>(), instruction.line, instruction.column);
        if (!done) [[unlikely]]
            return done;
        bottom = stack.data();
        sp = stack.top();
        limit = stack.limit();
        pc = pc->next;
        QUARN_VM_NEXT();
    }
    direct: {
        // The text and host-call forms work on `stack` itself: it learns the top first, and the
        // registers are loaded again after, as the stack may have grown.
        stack.set_top(sp);
        const std::uint64_t advance = run_direct_step(*pc, stack, locals, frame->code->instructions.data(),
                                                      static_cast<std::uint64_t>(pc - code));
        bottom = stack.data();
        sp = stack.top();
        limit = stack.limit();
        if (advance == 0) goto general;
        pc += advance;
        QUARN_VM_NEXT();
    }
#undef QUARN_VM_STORE_TOP
#undef QUARN_VM_ELEMENT
#undef QUARN_VM_PATH
#undef QUARN_VM_INT_FORM
#undef QUARN_VM_INT_JUMP
#undef QUARN_VM_INT_TO
#undef QUARN_VM_INT_PUSH
#undef QUARN_VM_COMPUTE32
#undef QUARN_VM_COMPUTE
#undef QUARN_VM_COMPUTE_AS
#undef QUARN_VM_IN_RR
#undef QUARN_VM_IN_RK
#undef QUARN_VM_IN_SR
#undef QUARN_VM_IN_SK
#undef QUARN_VM_IN_SS
#undef QUARN_VM_READ_INT
#undef QUARN_VM_ENTER_FUNCTION
#undef QUARN_VM_HEIGHT
#undef QUARN_VM_LOAD_FRAME
#undef QUARN_VM_ENTERED
#undef QUARN_VM_PUSH_SCALAR
#undef QUARN_VM_PUSH
#undef QUARN_VM_ROOM
#undef QUARN_VM_SYNC
#undef QUARN_VM_NEXT
    }
    return {};
}

}  // namespace quarn_vm::canonical
