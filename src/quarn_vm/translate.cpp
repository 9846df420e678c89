// The translator: a body's stack bytecode into the register form (register_form.hpp).
//
// For each position the translator reads the operation that starts there and the operand forms
// in front of it: a register read (LOAD_LOCAL with Copy), an integer constant, or a temporary
// already on the stack. An integer BINARY becomes one Int form chosen by its operands (SS, SK,
// SR, RK, RR) and by where its result goes: a temporary, a register (the STORE_LOCAL, or
// RESOLVE_PLACE of a bare local with STORE_PLACE, after it) or, for a comparison, the
// JUMP_IF_FALSE after it. Places of a local's fields and elements with the read or store after
// them become path forms; calls, returns, struct and enum values, match arms, `for` steps, texts
// and the host calls with a direct form have their own forms; everything else is General.
#include <algorithm>
#include <limits>
#include <string>

#include "quarn_hir/analysis/integer_semantics.hpp"
#include "quarn_interp/host_fast.hpp"
#include "quarn_vm/arithmetic.hpp"
#include "quarn_vm/host_fast.hpp"
#include "quarn_vm/register_form.hpp"

namespace quarn_vm::canonical {

namespace {

using quarn_ast::BinOp;
using quarn_bytecode::canonical::CanonicalBytecodeBody;
using quarn_bytecode::canonical::CanonicalBytecodeProject;
using quarn_bytecode::canonical::CanonicalInstruction;
using quarn_bytecode::canonical::CanonicalOpcode;
using quarn_bytecode::canonical::CanonicalOperandType;
using quarn_bytecode::canonical::CanonicalPlaceBase;
using quarn_bytecode::canonical::CanonicalProjection;
using quarn_hir::OwnershipAction;
using Op = CanonicalOpcode;
using Tag = CanonicalOpcode::Tag;

// The most projections a path holds.
constexpr std::size_t kMaxPath = 8;

// Reads the instructions of one body.
struct Reader {
    const CanonicalBytecodeProject& project;
    const CanonicalBytecodeBody& body;
    const std::vector<CanonicalInstruction>& code = body.instructions;

    std::size_t size() const { return code.size(); }
    template <class T>
    const T* at(std::size_t i) const {
        return i < code.size() ? code[i].opcode.get_if<T>() : nullptr;
    }
    bool in_body(std::uint64_t target) const {
        return target < code.size() && target <= std::numeric_limits<std::uint32_t>::max();
    }
    // A LOAD_LOCAL with Copy of a register of the frame: its slot, or -1.
    std::int64_t register_read(std::size_t i) const {
        const auto* load = at<Op::LoadLocal>(i);
        if (load == nullptr || load->action != OwnershipAction::Copy || load->local.value >= body.slots) return -1;
        return load->local.value;
    }
    // The register a store at `i` writes (STORE_LOCAL, or RESOLVE_PLACE of a bare local then
    // STORE_PLACE) and the instructions it takes; -1 when there is none.
    std::int64_t register_store(std::size_t i, std::uint8_t& span) const {
        if (const auto* store = at<Op::StoreLocal>(i); store != nullptr && store->local.value < body.slots) {
            span = 1;
            return store->local.value;
        }
        const auto* place = at<Op::ResolvePlace>(i);
        if (place == nullptr || !place->projections.get().empty() || at<Op::StorePlace>(i + 1) == nullptr) return -1;
        const auto* base = place->base.get_if<CanonicalPlaceBase::Local>();
        if (base == nullptr || base->local.value >= body.slots) return -1;
        span = 2;
        return base->local.value;
    }
    // `CONST k` at `i` then an integer ADD or SUB: the BINARY, with `offset` the constant the value
    // before them is moved by (k, or -k for SUB), when that fits 32 bits; else null.
    const Op::Binary* constant_offset(std::size_t i, std::int32_t& offset) const {
        const auto* k = at<Op::ConstI64>(i);
        const Op::Binary* binary = integer_binary(i + 1);
        if (k == nullptr || binary == nullptr || (binary->op != BinOp::Add && binary->op != BinOp::Sub) ||
            k->value <= std::numeric_limits<std::int32_t>::min() || k->value > std::numeric_limits<std::int32_t>::max()) {
            return nullptr;
        }
        offset = static_cast<std::int32_t>(binary->op == BinOp::Add ? k->value : -k->value);
        return binary;
    }
    // An integer BINARY at `i` that the Int forms compute, or null.
    const Op::Binary* integer_binary(std::size_t i) const {
        const auto* binary = at<Op::Binary>(i);
        if (binary == nullptr || binary->operand_type.kind != CanonicalOperandType::Kind::Integer ||
            !integer_bits_covers(binary->op)) {
            return nullptr;
        }
        return binary;
    }
};

// The operator, width and signedness of an integer BINARY, fixed for the Int forms.
void set_integer(Instr& instr, const Op::Binary& binary, const quarn_hir::TargetDataLayout& layout) {
    const quarn_hir::IntegerType type = binary.operand_type.integer;
    instr.x = static_cast<std::uint8_t>(binary.op);
    instr.width = type == quarn_hir::IntegerType::LegacyInt
                      ? 0
                      : static_cast<std::uint8_t>(quarn_hir::integer_semantics::integer_width(type, layout));
    instr.sign = quarn_hir::integer_semantics::integer_is_signed(type) ? 1 : 0;
}

// The Int form of the operation at `i`, if one starts there. Operands: `left` and `right` are
// registers (>= 0), a constant (`right` only, kConstant) or temporaries (kStack).
constexpr std::int64_t kStack = -1;
constexpr std::int64_t kConstant = -2;
bool translate_integer(const Reader& in, std::size_t i, Instr& instr) {
    std::int64_t left = kStack;
    std::int64_t right = kStack;
    std::int64_t constant = 0;
    std::size_t op_at = i;
    // The operands in front of the operator: none, one or two of them.
    const auto operand = [&](std::size_t j, std::int64_t& out) {
        if (const std::int64_t slot = in.register_read(j); slot >= 0) {
            out = slot;
            return true;
        }
        if (const auto* k = in.at<Op::ConstI64>(j)) {
            out = kConstant;
            constant = k->value;
            return true;
        }
        return false;
    };
    if (in.integer_binary(i) == nullptr) {
        std::int64_t first = kStack;
        if (!operand(i, first)) return false;
        if (in.integer_binary(i + 1) != nullptr) {
            right = first;
            op_at = i + 1;
        } else {
            std::int64_t second = kStack;
            if (first == kConstant || !operand(i + 1, second)) return false;
            op_at = i + 2;
            // Two registers, the right one plus or minus a constant added in the operator's type.
            std::int32_t offset = 0;
            const Op::Binary* added = second >= 0 ? in.constant_offset(i + 2, offset) : nullptr;
            if (added != nullptr && in.integer_binary(i + 4) != nullptr &&
                added->operand_type == in.integer_binary(i + 4)->operand_type) {
                constant = offset;
                op_at = i + 4;
            }
            if (in.integer_binary(op_at) == nullptr) return false;
            left = first;
            right = second;
        }
    }
    const Op::Binary& binary = *in.integer_binary(op_at);
    set_integer(instr, binary, in.project.program.layout);
    // The form by operands: 0 SS, 1 SK, 2 SR, 3 RK, 4 RR.
    int form = 0;
    if (left >= 0) {
        form = right == kConstant ? 3 : 4;
        instr.a = static_cast<std::uint32_t>(left);
    } else if (right != kStack) {
        form = right == kConstant ? 1 : 2;
    }
    if (right >= 0) instr.b = static_cast<std::uint32_t>(right);
    instr.k = constant;
    instr.span = static_cast<std::uint8_t>(op_at - i + 1);
    // Where the result goes.
    static constexpr RegOp kPush[] = {RegOp::IntSS, RegOp::IntSK, RegOp::IntSR, RegOp::IntRK, RegOp::IntRR};
    static constexpr RegOp kTo[] = {RegOp::IntSSTo, RegOp::IntSKTo, RegOp::IntSRTo, RegOp::IntRKTo, RegOp::IntRRTo};
    static constexpr RegOp kJump[] = {RegOp::IntSSJump, RegOp::IntSKJump, RegOp::IntSRJump, RegOp::IntRKJump,
                                      RegOp::IntRRJump};
    instr.op = kPush[form];
    std::uint8_t store_span = 0;
    if (is_comparison(binary.op)) {
        if (const auto* jump = in.at<Op::JumpIfFalse>(op_at + 1); jump != nullptr && in.in_body(jump->target)) {
            instr.op = kJump[form];
            instr.c = static_cast<std::uint32_t>(jump->target);
            instr.span = static_cast<std::uint8_t>(instr.span + 1);
            instr.d = static_cast<std::uint32_t>(i + instr.span);
        }
    } else if (const std::int64_t to = in.register_store(op_at + 1, store_span); to >= 0) {
        instr.op = kTo[form];
        instr.c = static_cast<std::uint32_t>(to);
        instr.span = static_cast<std::uint8_t>(instr.span + store_span);
    }
    return true;
}

// A RESOLVE_PLACE at `j` of a register's path of fields and element indices, with the READ_PLACE
// (Copy or Move) or STORE_PLACE after it: a path form whose projections go to `paths`. With
// `index_registers`, the indices are those operands (read by the instructions before `j`).
bool translate_path(const Reader& in, std::size_t j, Instr& instr, std::vector<PathStep>& paths,
                    const std::vector<PathStep>& index_registers = {}) {
    const auto* place = in.at<Op::ResolvePlace>(j);
    if (place == nullptr) return false;
    const auto* base = place->base.get_if<CanonicalPlaceBase::Local>();
    const auto& projections = place->projections.get();
    if (base == nullptr || base->local.value >= in.body.slots || projections.empty() || projections.size() > kMaxPath) {
        return false;
    }
    bool store = true;
    std::uint8_t copies = 0;
    if (const auto* read = in.at<Op::ReadPlace>(j + 1)) {
        if ((read->action != OwnershipAction::Copy && read->action != OwnershipAction::Move) || read->apart) {
            return false;  // a read apart copies through the general routine
        }
        store = false;
        copies = read->action == OwnershipAction::Copy ? 1 : 0;
    } else if (in.at<Op::StorePlace>(j + 1) == nullptr) {
        return false;
    }
    std::vector<PathStep> path;
    std::uint32_t indices = 0;
    for (const auto& projection : projections) {
        if (const auto* field = projection.get_if<CanonicalProjection::Field>()) {
            path.push_back(PathStep{field->field, false});
        } else if (projection.get_if<CanonicalProjection::StackIndex>() != nullptr) {
            path.push_back(index_registers.empty() ? PathStep{quarn_hir::FieldId{}, true}
                                                   : index_registers[indices % index_registers.size()]);
            ++indices;
        } else {
            return false;
        }
    }
    if (index_registers.empty()) {
        instr.op = store ? RegOp::PathStore : RegOp::PathRead;
        instr.c = indices;
        instr.span = 2;
    } else {
        if (indices != index_registers.size()) return false;
        instr.op = store ? RegOp::PathStoreLocals : RegOp::PathReadLocals;  // the caller sets the span
    }
    instr.x = copies;
    instr.width = static_cast<std::uint8_t>(path.size());
    instr.a = base->local.value;
    instr.k = static_cast<std::int64_t>(paths.size());
    paths.insert(paths.end(), path.begin(), path.end());
    return true;
}

// Index operands from `i` on, each a register read or a register plus or minus a constant, that
// are exactly the element indices of the path after them.
bool translate_register_path(const Reader& in, std::size_t i, Instr& instr, std::vector<PathStep>& paths) {
    std::vector<PathStep> registers;
    std::size_t j = i;
    for (std::int64_t slot = in.register_read(j); slot >= 0 && registers.size() < kMaxPath; slot = in.register_read(j)) {
        PathStep step{quarn_hir::FieldId{}, true, static_cast<std::uint32_t>(slot)};
        ++j;
        if (const Op::Binary* binary = in.constant_offset(j, step.offset)) {
            Instr integer;
            set_integer(integer, *binary, in.project.program.layout);
            step.width = integer.width;
            step.sign = integer.sign;
            j += 2;
        }
        registers.push_back(step);
    }
    const auto* place = in.at<Op::ResolvePlace>(j);
    if (registers.empty() || place == nullptr) return false;
    std::size_t needed = 0;
    for (const auto& projection : place->projections.get()) {
        if (projection.get_if<CanonicalProjection::StackIndex>() != nullptr) ++needed;
    }
    // Only the operands just before the place are its indices.
    if (needed != registers.size() || !translate_path(in, j, instr, paths, registers)) return false;
    instr.span = static_cast<std::uint8_t>(j + 2 - i);
    if (instr.width == 1) {
        // One element of a list register: the element forms, which need no path.
        const PathStep step = paths.back();
        paths.pop_back();
        instr.op = instr.op == RegOp::PathReadLocals ? RegOp::ElemRead : RegOp::ElemStore;
        instr.b = step.local;
        instr.k = step.offset;
        instr.width = step.width;
        instr.sign = step.sign;
    }
    return true;
}

// A HOST_CALL whose capability has a direct form taking exactly its argument count, or null.
const Op::HostCall* direct_host_call(const Reader& in, std::size_t i) {
    const auto* call = in.at<Op::HostCall>(i);
    if (call == nullptr) return nullptr;
    const auto form = quarn_interp::host_fast::direct_form(call->capability);
    if (form.operation == quarn_interp::host_fast::Operation::None || form.arity != call->argument_count) return nullptr;
    return call;
}

void set_direct(Instr& instr, DirectStep form, std::uint8_t span) {
    instr.op = RegOp::Direct;
    instr.x = static_cast<std::uint8_t>(form);
    instr.span = span;
}

// The host calls and text operations of host_fast.hpp.
bool translate_direct(const Reader& in, std::size_t i, Instr& instr) {
    if (const auto* call = direct_host_call(in, i)) {
        set_direct(instr, DirectStep::Host, 1);
        instr.c = call->capability.number();
        return true;
    }
    if (in.at<Op::Length>(i) != nullptr) {
        set_direct(instr, DirectStep::Length, 1);
        return true;
    }
    const std::int64_t local = in.register_read(i);
    if (local < 0) return false;
    instr.a = static_cast<std::uint32_t>(local);
    if (in.at<Op::Length>(i + 1) != nullptr) {
        set_direct(instr, DirectStep::LocalLength, 2);
        return true;
    }
    const std::int64_t second = in.register_read(i + 1);
    if (second >= 0) {
        if (const auto* call = direct_host_call(in, i + 2); call != nullptr && call->argument_count == 2) {
            set_direct(instr, DirectStep::LocalsHost, 3);
            instr.b = static_cast<std::uint32_t>(second);
            instr.c = call->capability.number();
            return true;
        }
    }
    // r[a] = r[a] + (a constant text or a register): appended to the register's own text.
    const bool constant = in.at<Op::ConstString>(i + 1) != nullptr;
    if (!constant && second < 0) return false;
    const auto* binary = in.at<Op::Binary>(i + 2);
    std::uint8_t store_span = 0;
    if (binary == nullptr || binary->op != BinOp::Add || binary->operand_type.kind == CanonicalOperandType::Kind::Integer ||
        in.register_store(i + 3, store_span) != local || store_span != 2) {
        return false;
    }
    set_direct(instr, constant ? DirectStep::TextAppend : DirectStep::TextAppendLocal, 5);
    if (!constant) instr.b = static_cast<std::uint32_t>(second);
    return true;
}

// The text forms: `+` (appending into the register it is stored to) and `==`/`!=`.
bool translate_text(const Reader& in, std::size_t i, Instr& instr) {
    const auto* binary = in.at<Op::Binary>(i);
    if (binary == nullptr || binary->operand_type.kind != CanonicalOperandType::Kind::String) return false;
    if (binary->op == BinOp::Add) {
        instr.op = RegOp::TextAdd;
        std::uint8_t store_span = 0;
        if (const std::int64_t to = in.register_store(i + 1, store_span); to >= 0 && store_span == 2) {
            instr.x = 1;
            instr.a = static_cast<std::uint32_t>(to);
            instr.span = 3;
        }
        return true;
    }
    if (binary->op != BinOp::EqEq && binary->op != BinOp::NotEq) return false;
    instr.op = RegOp::TextCompare;
    instr.x = binary->op == BinOp::NotEq ? 1 : 0;
    return true;
}

// Whether a direct call of `instance` with `argc` arguments passes every check of a function
// entry but the nesting limit.
bool enterable(const CanonicalBytecodeProject& project, std::uint32_t instance, std::uint32_t argc) {
    if (instance >= project.functions.size()) return false;
    const auto& function = project.functions[instance];
    if (function.instance.value != instance || function.external ||
        function.convention == quarn_ast::CallConvention::C || function.params.size() != argc) {
        return false;
    }
    return std::all_of(function.params.begin(), function.params.end(),
                       [&](const auto& param) { return param.id.value < function.body.slots; });
}

// The one-instruction forms.
void translate_single(const Reader& in, std::size_t i, Instr& instr) {
    const auto& node = in.code[i].opcode;
    switch (node.tag()) {
        case Tag::ConstUnit:
            instr.op = RegOp::PushUnit;
            if (in.at<Op::Return>(i + 1) != nullptr) {
                instr.op = RegOp::ReturnUnit;
                instr.span = 2;
            }
            break;
        case Tag::ConstBool:
            instr.op = RegOp::PushBool;
            instr.k = node.get_if<Op::ConstBool>()->value ? 1 : 0;
            break;
        case Tag::ConstI64:
            instr.op = RegOp::PushInt;
            instr.k = node.get_if<Op::ConstI64>()->value;
            break;
        case Tag::Function:
            instr.op = RegOp::PushFunction;
            instr.a = node.get_if<Op::Function>()->instance.value;
            break;
        case Tag::LoadLocal: {
            const auto& load = *node.get_if<Op::LoadLocal>();
            if (load.local.value >= in.body.slots) break;
            instr.op = load.action == OwnershipAction::Move ? RegOp::Move : RegOp::Load;
            instr.x = load.action == OwnershipAction::Copy ? 1 : 0;
            instr.a = load.local.value;
            if (load.action == OwnershipAction::Copy && in.at<Op::Return>(i + 1) != nullptr) {
                instr.op = RegOp::ReturnRegister;
                instr.span = 2;
            }
            break;
        }
        case Tag::StoreLocal:
        case Tag::ResolvePlace: {
            std::uint8_t span = 0;
            if (const std::int64_t to = in.register_store(i, span); to >= 0) {
                instr.op = RegOp::Store;
                instr.a = static_cast<std::uint32_t>(to);
                instr.span = span;
                break;
            }
            const auto* place = node.get_if<Op::ResolvePlace>();
            if (place == nullptr) break;
            const auto* base = place->base.get_if<CanonicalPlaceBase::Local>();
            if (base == nullptr || !place->projections.get().empty() || base->local.value >= in.body.slots) break;
            instr.op = RegOp::LocalPlace;
            instr.a = base->local.value;
            break;
        }
        case Tag::StorePlace: instr.op = RegOp::StorePlace; break;
        case Tag::ReadPlace:
            if (node.get_if<Op::ReadPlace>()->apart) break;  // the general routine copies apart
            instr.op = RegOp::ReadPlace;
            instr.x = static_cast<std::uint8_t>(node.get_if<Op::ReadPlace>()->action);
            break;
        case Tag::Pop: instr.op = RegOp::Pop; break;
        case Tag::ConstString: instr.op = RegOp::PushText; break;
        case Tag::Intrinsic:
            instr.op = RegOp::Intrinsic;
            instr.x = byte_intrinsic(*node.get_if<Op::Intrinsic>());
            break;
        case Tag::Jump:
            if (!in.in_body(node.get_if<Op::Jump>()->target)) break;
            instr.op = RegOp::Jump;
            instr.k = static_cast<std::int64_t>(node.get_if<Op::Jump>()->target);
            break;
        case Tag::JumpIfFalse:
            if (!in.in_body(node.get_if<Op::JumpIfFalse>()->target)) break;
            instr.op = RegOp::JumpIfFalse;
            instr.k = static_cast<std::int64_t>(node.get_if<Op::JumpIfFalse>()->target);
            break;
        case Tag::CallDirect: {
            const auto& call = *node.get_if<Op::CallDirect>();
            if (!enterable(in.project, call.instance.value, call.argument_count)) break;
            instr.op = RegOp::Call;
            instr.a = call.instance.value;
            instr.b = call.argument_count;
            break;
        }
        case Tag::CallIndirect:
            instr.op = RegOp::CallValue;
            instr.b = node.get_if<Op::CallIndirect>()->argument_count;
            break;
        case Tag::Return: instr.op = RegOp::Return; break;
        case Tag::MakeEnum: {
            const auto& make = *node.get_if<Op::MakeEnum>();
            instr.op = RegOp::MakeEnum;
            instr.a = make.variant.value;
            instr.b = make.payload_count;
            break;
        }
        case Tag::MakeStruct: {
            const auto& fields = node.get_if<Op::MakeStruct>()->fields.get();
            if (fields.size() > std::numeric_limits<std::uint32_t>::max() ||
                std::adjacent_find(fields.begin(), fields.end(), [](auto x, auto y) { return !(x < y); }) !=
                    fields.end()) {
                break;  // fields given out of order are sorted by the general routine
            }
            instr.op = RegOp::MakeStruct;
            instr.b = static_cast<std::uint32_t>(fields.size());
            break;
        }
        case Tag::MatchDispatch: {
            const auto& targets = node.get_if<Op::MatchDispatch>()->targets.get();
            if (std::all_of(targets.begin(), targets.end(), [&](const auto& t) { return in.in_body(t.target); })) {
                instr.op = RegOp::MatchDispatch;
            }
            break;
        }
        case Tag::MatchRestore: instr.op = RegOp::MatchRestore; break;
        case Tag::IterNext: {
            const auto& next = *node.get_if<Op::IterNext>();
            if (next.local.value >= in.body.slots || !in.in_body(next.target)) break;
            instr.op = RegOp::IterNext;
            instr.a = next.local.value;
            instr.k = static_cast<std::int64_t>(next.target);
            break;
        }
        default: break;
    }
}

// Whether `word` is one of the space-separated words of `words`.
bool stands_at(std::string_view words, std::string_view word) {
    while (!words.empty()) {
        const std::size_t end = std::min(words.find(' '), words.size());
        if (words.substr(0, end) == word) return true;
        words.remove_prefix(std::min(end + 1, words.size()));
    }
    return false;
}

// Whether the form of `instr` uses its operand `which` (0 a, 1 b) where the role is `slot?`.
bool uses_register(const Instr& instr, std::size_t which) {
    if (instr.op == RegOp::TextAdd) return instr.x != 0;
    switch (static_cast<DirectStep>(instr.x)) {
        case DirectStep::TextAppend:
        case DirectStep::LocalLength: return which == 0;
        case DirectStep::TextAppendLocal:
        case DirectStep::LocalsHost: return true;
        case DirectStep::Length:
        case DirectStep::Host: return false;
    }
    return true;
}

}  // namespace

std::vector<Instr> translate_body(const CanonicalBytecodeProject& project, const CanonicalBytecodeBody& body, bool fast,
                                  std::vector<PathStep>& paths) {
    const Reader in{project, body};
    std::vector<Instr> out(in.size() + 1);
    out.back().op = RegOp::OffEnd;
    if (!fast) return out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        Instr& instr = out[i];
        if (translate_register_path(in, i, instr, paths)) continue;
        instr = Instr{};
        if (translate_integer(in, i, instr)) continue;
        if (translate_direct(in, i, instr)) continue;
        instr = Instr{};
        if (translate_text(in, i, instr)) continue;
        if (translate_path(in, i, instr, paths)) continue;
        translate_single(in, i, instr);
    }
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (out[i].d == 0) out[i].d = static_cast<std::uint32_t>(i + out[i].span);
    }
    // A JUMP runs a copy of the form at its target, which goes on where that form goes on.
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (out[i].op != RegOp::Jump) continue;
        const Instr& target = out[static_cast<std::size_t>(out[i].k)];
        if (!jumps_copy(target.op)) continue;
        out[i] = target;
        out[i].span = 1;
    }
    return out;
}

std::string check_register_form(const CanonicalBytecodeBody& body, const std::vector<Instr>& code,
                                const std::vector<PathStep>& paths) {
    const std::size_t count = body.instructions.size();
    if (code.size() != count + 1 || code.back().op != RegOp::OffEnd) return "not one instruction per position";
    const auto where = [](std::size_t i, std::string_view what) {
        return "position " + std::to_string(i) + ": " + std::string(what);
    };
    for (std::size_t i = 0; i < count; ++i) {
        const Instr& instr = code[i];
        const auto index = static_cast<std::size_t>(instr.op);
        if (index >= kRegOpCount || instr.op == RegOp::OffEnd) return where(i, "no such opcode here");
        const RegOpInfo& info = kRegOpInfo[index];
        if (instr.span == 0 || i + instr.span > count) return where(i, "span outside the body");
        // General runs every canonical opcode; every other form stands only where its row says.
        const std::string_view canonical = quarn_bytecode::canonical::name(body.instructions[i].opcode.tag());
        const bool copied = canonical == "JUMP" && jumps_copy(instr.op);
        if (info.starts != "*" && !copied && !stands_at(info.starts, canonical)) {
            return where(i, std::string(info.name) + " stands at " + std::string(canonical));
        }
        const std::pair<std::string_view, std::uint64_t> operands[] = {{info.a, instr.a},
                                                                       {info.b, instr.b},
                                                                       {info.c, instr.c},
                                                                       {info.k, static_cast<std::uint64_t>(instr.k)},
                                                                       {info.d, instr.d}};
        for (std::size_t which = 0; which < std::size(operands); ++which) {
            const auto& [role, value] = operands[which];
            if ((role == "slot" || (role == "slot?" && uses_register(instr, which))) && value >= body.slots) {
                return where(i, "register outside the frame");
            }
            if (role == "target" && value >= count) return where(i, "jump target outside the body");
            if (role == "next" && value > count) return where(i, "next position outside the body");
        }
        if (instr.op == RegOp::PathRead || instr.op == RegOp::PathStore || instr.op == RegOp::PathReadLocals ||
            instr.op == RegOp::PathStoreLocals) {
            if (instr.k < 0 || static_cast<std::size_t>(instr.k) + instr.width > paths.size()) {
                return where(i, "path outside the path table");
            }
            for (std::size_t p = 0; p < instr.width; ++p) {
                const PathStep& step = paths[static_cast<std::size_t>(instr.k) + p];
                const bool registers = instr.op == RegOp::PathReadLocals || instr.op == RegOp::PathStoreLocals;
                if (registers && step.index && step.local >= body.slots) return where(i, "index register outside the frame");
            }
        }
    }
    return {};
}

}  // namespace quarn_vm::canonical
