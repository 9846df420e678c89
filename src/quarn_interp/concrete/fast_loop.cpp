// Decoded `while` loops of the tree interpreter (see host_fast.hpp).
//
// A loop is decoded when its condition and every statement of its body fit the small forms
// below; the form is kept for the rest of the run (a loop that does not fit is remembered too, so
// it is looked at once). Running the form:
//   - the cells of the locals it names are looked up once, when the loop starts; none of its
//     steps adds, replaces or removes a cell of the frame, so they stay valid;
//   - a value is an integer, a truth value or a pointer's address, computed with exactly the
//     operations of the general route (integer_fast_op, the byte access of memory_byte_call);
//   - a step that meets anything else (a cell that is empty or holds another kind of value, an
//     operation that fails, a byte access the heap refuses, the call depth at its limit)
//     declines before it has any effect. The general route then runs that statement and the
//     rest of the iteration, and the loop goes on the general way from its condition, so every
//     failure is reported by the code that reports it anyway.
#include <array>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn_interp/concrete/host_fast.hpp"
#include "quarn_interp/host_fast.hpp"

namespace quarn_interp::concrete {

namespace {

using Kind = ConcreteValue::Kind;
using quarn_hir::CanonicalType;
using quarn_hir::HirIntrinsic;
using quarn_hir::OwnershipAction;
using quarn_hir::executable::HirPlaceBase;
using HirStatement = quarn_hir::executable::HirStatement;

// Locals one loop may name.
constexpr std::size_t kMaxLocals = 16;
// Nodes one loop may hold.
constexpr std::size_t kMaxNodes = 256;

// Binary is any integer operator through integer_fast_op; the Legacy* forms are the frequent
// operators of the plain `int` type, computed inline exactly as legacy_integer_op does.
// The Sized* forms are those of the sized integer types, computed inline exactly as
// integer_fast_op does: operands cut to the width (`mask`), ordering signed through the sign bit
// (`sign`), results cut to the width.
enum class NodeOp : std::uint8_t {
    Constant, Local, Binary, LegacyAdd, LegacySub, LegacyMul, LegacyRem, LegacyCompare,
    SizedAdd, SizedSub, SizedMul, SizedSignedRem, SizedSignedCompare, SizedUnsignedCompare, Read8,
    HostRead,   // buffer.len, buffer.get and the std.binary reads, by their direct forms
    IntegerCall,  // a call computed by Executor::integer_call
    ToInteger,  // `as` an integer type: an Int unchanged, a Bool 1 or 0, a pointer its address (as cast)
};

// Where a binary operator's operand comes from: another node, a local's cell, or a constant.
enum class From : std::uint8_t { Node, Local, Constant };

struct Node {
    NodeOp op = NodeOp::Constant;
    quarn_ast::BinOp binary = quarn_ast::BinOp::Add;
    std::uint8_t slot = 0;           // Local
    Kind constant_kind = Kind::Int;  // Constant: Int or Bool
    From a_from = From::Node;        // binary operators
    From b_from = From::Node;
    std::uint16_t a = 0;  // operators: the left operand's node or slot; Read8: block
    std::uint16_t b = 0;  // operators: the right operand's node or slot; Read8: offset
    IntegerShape shape;   // operators: the left operand's integer type
    std::int64_t constant = 0;  // Constant; for operators, a constant left operand
    std::int64_t b_constant = 0;  // a constant right operand
    std::uint64_t mask = 0;       // Sized*: the width's bits
    std::uint64_t sign = 0;       // Sized*: the width's sign bit
    host_fast::DirectForm form;   // HostRead; `slot` is the buffer or bytes, b the offset
    const HirExpr* call = nullptr;  // IntegerCall: the call expression
};

// HostWrite: buffer.set and the std.binary writes, by their direct forms.
enum class StepOp : std::uint8_t { AssignLocal, Append, Write8, HostWrite };

struct Step {
    StepOp op = StepOp::AssignLocal;
    std::uint8_t slot = 0;  // AssignLocal: the target
    std::uint16_t a = 0;    // AssignLocal: the value; Write8: block
    std::uint16_t b = 0;    // Write8: offset
    std::uint16_t c = 0;    // Write8: byte
    // Append: the text appended, a literal or (when `text_local`) the local in slot `tail`.
    bool text_local = false;
    std::uint8_t tail = 0;
    std::string_view text;
    // HostWrite: the buffer in `slot`, the offset and the value from b and c.
    host_fast::DirectForm form;
    From b_from = From::Node;
    From c_from = From::Node;
    std::int64_t b_constant = 0;
    std::int64_t c_constant = 0;
};

struct DecodedLoop {
    std::vector<LocalId> locals;
    std::vector<Node> nodes;
    std::vector<Step> steps;
    std::uint16_t condition = 0;
};

// A computed value: an Int, a Bool (bits 0 or 1) or a Pointer (its address).
struct Scalar {
    std::int64_t bits = 0;
    Kind kind = Kind::Int;
};

class Decoder {
public:
    Decoder(const Executor& executor, DecodedLoop& loop) : executor_(executor), loop_(loop) {}

    bool node(const HirExpr& expr, std::uint16_t& out) {
        Node node;
        switch (expr.tag()) {
            case HirExprKind::Tag::Int:
                node.op = NodeOp::Constant;
                node.constant = std::get_if<HirExprKind::Int>(&expr.kind.node)->value;
                break;
            case HirExprKind::Tag::Bool:
                node.op = NodeOp::Constant;
                node.constant_kind = Kind::Bool;
                node.constant = std::get_if<HirExprKind::Bool>(&expr.kind.node)->value ? 1 : 0;
                break;
            case HirExprKind::Tag::Local:
                if (expr.ownership != OwnershipAction::Copy) return false;
                if (!slot(std::get_if<HirExprKind::Local>(&expr.kind.node)->local, node.slot)) return false;
                node.op = NodeOp::Local;
                break;
            case HirExprKind::Tag::Read: {
                // A plain local read as a place is the local's own cell.
                if (expr.ownership != OwnershipAction::Copy) return false;
                const HirPlace& place = std::get_if<HirExprKind::Read>(&expr.kind.node)->place;
                const auto* base = place.base.get_if<HirPlaceBase::Local>();
                if (base == nullptr || !place.projections.empty()) return false;
                if (!slot(base->local, node.slot)) return false;
                node.op = NodeOp::Local;
                break;
            }
            case HirExprKind::Tag::Binary: {
                const auto& binary = *std::get_if<HirExprKind::Binary>(&expr.kind.node);
                const auto* integer = executor_.project().program.program.type(binary.lhs->ty).get_if<CanonicalType::Integer>();
                if (integer == nullptr) return false;
                node.op = NodeOp::Binary;
                node.binary = binary.op;
                node.shape = integer_shape(integer->kind, executor_.project().program.program.layout);
                if (!this->node(*binary.lhs, node.a) || !this->node(*binary.rhs, node.b)) return false;
                operand(node.a, node.a_from, node.a, node.constant);
                operand(node.b, node.b_from, node.b, node.b_constant);
                if (node.shape.kind != quarn_hir::IntegerType::LegacyInt && node.shape.width >= 1 && node.shape.width <= 64) {
                    const unsigned width = node.shape.width;
                    node.mask = width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
                    node.sign = std::uint64_t{1} << (width - 1);
                    switch (binary.op) {
                        case quarn_ast::BinOp::Add: node.op = NodeOp::SizedAdd; break;
                        case quarn_ast::BinOp::Sub: node.op = NodeOp::SizedSub; break;
                        case quarn_ast::BinOp::Mul: node.op = NodeOp::SizedMul; break;
                        case quarn_ast::BinOp::Rem:
                            if (node.shape.is_signed) node.op = NodeOp::SizedSignedRem;
                            break;
                        default:
                            if (is_comparison(binary.op) && binary.op != quarn_ast::BinOp::EqEq &&
                                binary.op != quarn_ast::BinOp::NotEq) {
                                node.op = node.shape.is_signed ? NodeOp::SizedSignedCompare : NodeOp::SizedUnsignedCompare;
                            }
                            break;
                    }
                } else if (integer->kind == quarn_hir::IntegerType::LegacyInt) {
                    switch (binary.op) {
                        case quarn_ast::BinOp::Add: node.op = NodeOp::LegacyAdd; break;
                        case quarn_ast::BinOp::Sub: node.op = NodeOp::LegacySub; break;
                        case quarn_ast::BinOp::Mul: node.op = NodeOp::LegacyMul; break;
                        case quarn_ast::BinOp::Rem: node.op = NodeOp::LegacyRem; break;
                        default:
                            if (is_comparison(binary.op)) node.op = NodeOp::LegacyCompare;
                            break;
                    }
                }
                break;
            }
            case HirExprKind::Tag::Cast: {
                const auto& cast = *std::get_if<HirExprKind::Cast>(&expr.kind.node);
                if (!executor_.project().program.program.type(cast.ty).is<CanonicalType::Integer>()) return false;
                if (!this->node(*cast.operand, node.a)) return false;
                node.op = NodeOp::ToInteger;
                break;
            }
            case HirExprKind::Tag::HostCall: {
                // Only the reads: a failing step must not have changed anything.
                const auto& host = *std::get_if<HirExprKind::HostCall>(&expr.kind.node);
                const host_fast::DirectForm& form = host_fast::direct_form(host.capability);
                const bool reads = form.operation == host_fast::Operation::BufferGet ||
                                   form.operation == host_fast::Operation::Read ||
                                   form.operation == host_fast::Operation::BufferLen;
                if (!reads || form.arity != host.args.size() || !local_operand(host.args[0], node.slot)) return false;
                if (form.arity == 2) {
                    if (!this->node(host.args[1], node.b)) return false;
                    operand(node.b, node.b_from, node.b, node.b_constant);
                }
                node.op = NodeOp::HostRead;
                node.form = form;
                break;
            }
            case HirExprKind::Tag::Call: {
                const auto& call = *std::get_if<HirExprKind::Call>(&expr.kind.node);
                if (byte_function(call) != HirIntrinsic::RuntimeMemoryRead8) {
                    if (!executor_.integer_call_shape(expr)) return false;
                    node.op = NodeOp::IntegerCall;
                    node.call = &expr;
                    break;
                }
                node.op = NodeOp::Read8;
                if (!this->node(call.args[0], node.a) || !this->node(call.args[1], node.b)) return false;
                break;
            }
            case HirExprKind::Tag::CallIndirect:
                // The call reads its operands from the frame's cells, which the form keeps current.
                if (!executor_.integer_call_shape(expr)) return false;
                node.op = NodeOp::IntegerCall;
                node.call = &expr;
                break;
            default: return false;
        }
        if (loop_.nodes.size() >= kMaxNodes) return false;
        out = static_cast<std::uint16_t>(loop_.nodes.size());
        loop_.nodes.push_back(node);
        return true;
    }

    bool step(const HirStatement& statement) {
        Step step;
        if (const auto* assign = statement.get_if<HirStatement::Assign>()) {
            const auto* base = assign->place.base.get_if<HirPlaceBase::Local>();
            if (assign->cleanup || base == nullptr || !assign->place.projections.empty()) return false;
            if (node(assign->value, step.a)) {
                if (!slot(base->local, step.slot)) return false;
                step.op = StepOp::AssignLocal;
            } else if (appends(*assign, step)) {
                step.op = StepOp::Append;
            } else {
                return false;
            }
        } else if (const auto* host = statement.get_if<HirStatement::Expr>() ? statement.get_if<HirStatement::Expr>()->expr.kind.get_if<HirExprKind::HostCall>() : nullptr) {
            const host_fast::DirectForm& form = host_fast::direct_form(host->capability);
            const bool writes = form.operation == host_fast::Operation::BufferSet || form.operation == host_fast::Operation::Write;
            if (!writes || form.arity != host->args.size() || !local_operand(host->args[0], step.slot)) return false;
            if (!node(host->args[1], step.b) || !node(host->args[2], step.c)) return false;
            operand(step.b, step.b_from, step.b, step.b_constant);
            operand(step.c, step.c_from, step.c, step.c_constant);
            step.op = StepOp::HostWrite;
            step.form = form;
        } else if (const auto* effect = statement.get_if<HirStatement::Expr>()) {
            const auto* call = effect->expr.kind.get_if<HirExprKind::Call>();
            if (call == nullptr || byte_function(*call) != HirIntrinsic::RuntimeMemoryWrite8) return false;
            step.op = StepOp::Write8;
            if (!node(call->args[0], step.a) || !node(call->args[1], step.b) || !node(call->args[2], step.c)) {
                return false;
            }
        } else {
            return false;
        }
        loop_.steps.push_back(step);
        return true;
    }

private:
    // A copied local (as a Local or as a Read of the plain local), by its slot.
    bool local_operand(const HirExpr& expr, std::uint8_t& out) {
        if (expr.ownership != OwnershipAction::Copy) return false;
        if (const auto* local = expr.kind.get_if<HirExprKind::Local>()) return slot(local->local, out);
        if (const auto* read = expr.kind.get_if<HirExprKind::Read>()) {
            const auto* base = read->place.base.get_if<HirPlaceBase::Local>();
            return base != nullptr && read->place.projections.empty() && slot(base->local, out);
        }
        return false;
    }

    // An operand node read in place when it is a local or an integer constant.
    void operand(std::uint16_t index, From& from, std::uint16_t& where, std::int64_t& constant) const {
        const Node& node = loop_.nodes[index];
        if (node.op == NodeOp::Local) {
            from = From::Local;
            where = node.slot;
        } else if (node.op == NodeOp::Constant && node.constant_kind == Kind::Int) {
            from = From::Constant;
            constant = node.constant;
        }
    }

    bool slot(LocalId local, std::uint8_t& out) {
        for (std::size_t i = 0; i < loop_.locals.size(); ++i) {
            if (loop_.locals[i] == local) {
                out = static_cast<std::uint8_t>(i);
                return true;
            }
        }
        if (loop_.locals.size() >= kMaxLocals) return false;
        out = static_cast<std::uint8_t>(loop_.locals.size());
        loop_.locals.push_back(local);
        return true;
    }

    // The byte intrinsic of the called function when the general call would reach
    // memory_byte_call with these arguments (an instance that exists, has a body and takes
    // exactly this many arguments); none otherwise.
    std::optional<quarn_hir::HirIntrinsic> byte_function(const HirExprKind::Call& call) const {
        const ConcreteHirFunction* function = executor_.find_instance(call.symbol, call.type_args);
        if (function == nullptr || function->declaration_only || call.args.size() != function->params.size()) {
            return std::nullopt;
        }
        return byte_intrinsic_of(*function);
    }

    // The shape append_in_place serves: `x = x + s` with x a copied local and s a text literal
    // or a copied local.
    bool appends(const HirStatement::Assign& assign, Step& step) {
        const auto* binary = assign.value.kind.get_if<HirExprKind::Binary>();
        if (binary == nullptr || binary->op != quarn_ast::BinOp::Add) return false;
        const HirExpr& left = *binary->lhs;
        const HirExpr& right = *binary->rhs;
        const auto* local = left.kind.get_if<HirExprKind::Local>();
        const auto* base = assign.place.base.get_if<HirPlaceBase::Local>();
        if (local == nullptr || left.ownership != OwnershipAction::Copy || base == nullptr || local->local != base->local) {
            return false;
        }
        if (const auto* literal = right.kind.get_if<HirExprKind::String>()) {
            step.text = literal->text;
        } else if (const auto* tail = right.kind.get_if<HirExprKind::Local>()) {
            if (right.ownership != OwnershipAction::Copy || !slot(tail->local, step.tail)) return false;
            step.text_local = true;
        } else {
            return false;
        }
        return slot(base->local, step.slot);
    }

    const Executor& executor_;
    DecodedLoop& loop_;
};

std::unique_ptr<DecodedLoop> decode(const Executor& executor, const HirStatement::While& loop) {
    auto decoded = std::make_unique<DecodedLoop>();
    Decoder decoder(executor, *decoded);
    if (!decoder.node(loop.condition, decoded->condition)) return nullptr;
    for (const HirStatement& statement : loop.body) {
        if (!decoder.step(statement)) return nullptr;
    }
    return decoded;
}

// The address-or-size of a pointer or a non-negative Int (memory_byte_call's plain_number).
[[gnu::always_inline]] inline bool plain_number(const Scalar& value, std::uint64_t& out) {
    if (value.kind == Kind::Pointer || (value.kind == Kind::Int && value.bits >= 0)) {
        out = static_cast<std::uint64_t>(value.bits);
        return true;
    }
    return false;
}

class Runner {
public:
    Runner(Executor& executor, const DecodedLoop& loop, ConcreteCell* const* cells)
        : executor_(executor), loop_(loop), cells_(cells) {}

    bool evaluate(std::uint16_t index, Scalar& out) const {
        const Node& node = loop_.nodes[index];
        switch (node.op) {
            case NodeOp::Constant:
                out.bits = node.constant;
                out.kind = node.constant_kind;
                return true;
            case NodeOp::Local: {
                const ConcreteValue* value = cells_[node.slot]->get();
                if (value == nullptr) return false;
                switch (value->kind()) {
                    case Kind::Int: out = Scalar{value->int_value(), Kind::Int}; return true;
                    case Kind::Bool: out = Scalar{value->bool_value() ? 1 : 0, Kind::Bool}; return true;
                    case Kind::Pointer:
                        out = Scalar{static_cast<std::int64_t>(value->pointer_address()), Kind::Pointer};
                        return true;
                    default: return false;
                }
            }
            case NodeOp::Binary: {
                std::int64_t left = 0;
                std::int64_t right = 0;
                if (!operands(node, left, right)) return false;
                const ScalarResult result = integer_fast_op(node.shape, left, node.binary, right);
                if (!result) return false;
                out.bits = static_cast<std::int64_t>(result->bits);
                out.kind = result->is_bool ? Kind::Bool : Kind::Int;
                return true;
            }
            case NodeOp::LegacyAdd: {
                std::int64_t left = 0;
                std::int64_t right = 0;
                if (!operands(node, left, right) || __builtin_add_overflow(left, right, &out.bits)) return false;
                out.kind = Kind::Int;
                return true;
            }
            case NodeOp::LegacySub: {
                std::int64_t left = 0;
                std::int64_t right = 0;
                if (!operands(node, left, right) || __builtin_sub_overflow(left, right, &out.bits)) return false;
                out.kind = Kind::Int;
                return true;
            }
            case NodeOp::LegacyMul: {
                std::int64_t left = 0;
                std::int64_t right = 0;
                if (!operands(node, left, right) || __builtin_mul_overflow(left, right, &out.bits)) return false;
                out.kind = Kind::Int;
                return true;
            }
            case NodeOp::LegacyRem: {
                std::int64_t left = 0;
                std::int64_t right = 0;
                if (!operands(node, left, right) || right == 0) return false;
                if (left == std::numeric_limits<std::int64_t>::min() && right == -1) return false;
                out.bits = left % right;
                out.kind = Kind::Int;
                return true;
            }
            case NodeOp::LegacyCompare: {
                std::int64_t left = 0;
                std::int64_t right = 0;
                if (!operands(node, left, right)) return false;
                out.bits = compare_scalars(left, node.binary, right) ? 1 : 0;
                out.kind = Kind::Bool;
                return true;
            }
            case NodeOp::SizedAdd:
            case NodeOp::SizedSub:
            case NodeOp::SizedMul: {
                std::int64_t left = 0;
                std::int64_t right = 0;
                if (!operands(node, left, right)) return false;
                const std::uint64_t a = static_cast<std::uint64_t>(left) & node.mask;
                const std::uint64_t b = static_cast<std::uint64_t>(right) & node.mask;
                const std::uint64_t result = node.op == NodeOp::SizedAdd ? a + b : node.op == NodeOp::SizedSub ? a - b : a * b;
                out.bits = static_cast<std::int64_t>(result & node.mask);
                out.kind = Kind::Int;
                return true;
            }
            case NodeOp::SizedSignedRem: {
                std::int64_t left = 0;
                std::int64_t right = 0;
                if (!operands(node, left, right)) return false;
                const std::int64_t x = signed_of(node, static_cast<std::uint64_t>(left));
                const std::int64_t y = signed_of(node, static_cast<std::uint64_t>(right));
                if (y == 0 || (y == -1 && x == signed_of(node, node.sign))) return false;
                out.bits = static_cast<std::int64_t>(static_cast<std::uint64_t>(x % y) & node.mask);
                out.kind = Kind::Int;
                return true;
            }
            case NodeOp::SizedSignedCompare: {
                std::int64_t left = 0;
                std::int64_t right = 0;
                if (!operands(node, left, right)) return false;
                const std::int64_t x = signed_of(node, static_cast<std::uint64_t>(left));
                const std::int64_t y = signed_of(node, static_cast<std::uint64_t>(right));
                out.bits = compare_scalars(x, node.binary, y) ? 1 : 0;
                out.kind = Kind::Bool;
                return true;
            }
            case NodeOp::SizedUnsignedCompare: {
                std::int64_t left = 0;
                std::int64_t right = 0;
                if (!operands(node, left, right)) return false;
                const std::uint64_t a = static_cast<std::uint64_t>(left) & node.mask;
                const std::uint64_t b = static_cast<std::uint64_t>(right) & node.mask;
                out.bits = compare_scalars(a, node.binary, b) ? 1 : 0;
                out.kind = Kind::Bool;
                return true;
            }
            case NodeOp::Read8: return read8(node, out);
            case NodeOp::HostRead: return host_read(node, out);
            case NodeOp::IntegerCall: {
                ScalarOutcome outcome;
                if (!executor_.integer_call(*node.call, outcome)) return false;
                out.bits = static_cast<std::int64_t>(outcome.bits);
                out.kind = outcome.is_bool ? Kind::Bool : Kind::Int;
                return true;
            }
            case NodeOp::ToInteger:
                if (!evaluate(node.a, out)) return false;
                out.kind = Kind::Int;  // the bits stay: the number, 1 or 0, the address
                return true;
        }
        return false;
    }

    [[gnu::noinline]] bool host_read(const Node& node, Scalar& out) const {
        const ConcreteValue* data = cells_[node.slot]->get();
        if (data == nullptr) return false;
        std::int64_t offset = 0;
        if (node.form.arity == 2 && !integer(node.b_from, node.b, node.b_constant, offset)) return false;
        std::optional<std::int64_t> value;
        switch (node.form.operation) {
            case host_fast::Operation::BufferLen:
                if (!data->is(Kind::Buffer)) return false;
                value = static_cast<std::int64_t>(data->buffer().size());
                break;
            case host_fast::Operation::BufferGet:
                if (!data->is(Kind::Buffer)) return false;
                value = host_fast::buffer_get(data->buffer(), offset);
                break;
            case host_fast::Operation::Read:
                if (!data->is(Kind::Bytes)) return false;
                value = host_fast::read(node.form, data->bytes().view(), offset);
                break;
            default: return false;
        }
        if (!value) return false;
        out = Scalar{*value, Kind::Int};
        return true;
    }

    // A sized operand cut to the width and read signed.
    [[gnu::always_inline]] static std::int64_t signed_of(const Node& node, std::uint64_t bits) {
        const std::uint64_t cut = bits & node.mask;
        return static_cast<std::int64_t>((cut ^ node.sign) - node.sign);
    }

    // The two Int operands of an integer operator.
    [[gnu::always_inline]] bool operands(const Node& node, std::int64_t& left, std::int64_t& right) const {
        return integer(node.a_from, node.a, node.constant, left) && integer(node.b_from, node.b, node.b_constant, right);
    }

    [[gnu::always_inline]] bool integer(From from, std::uint16_t where, std::int64_t constant, std::int64_t& out) const {
        if (from == From::Local) {
            const ConcreteValue* value = cells_[where]->get();
            if (value == nullptr || !value->is(Kind::Int)) return false;
            out = value->int_value();
            return true;
        }
        if (from == From::Constant) {
            out = constant;
            return true;
        }
        Scalar value;
        if (!evaluate(where, value) || value.kind != Kind::Int) return false;
        out = value.bits;
        return true;
    }

    [[gnu::noinline]] bool read8(const Node& node, Scalar& out) const {
        Scalar block_value;
        Scalar offset_value;
        std::uint64_t block = 0;
        std::uint64_t offset = 0;
        if (!evaluate(node.a, block_value) || !plain_number(block_value, block)) return false;
        if (!evaluate(node.b, offset_value) || !plain_number(offset_value, offset)) return false;
        if (executor_.depth >= kMaxCallDepth) return false;
        if (const std::uint8_t* hinted = executor_.memory.hinted_byte(block, offset)) {
            out = Scalar{*hinted, Kind::Int};
            return true;
        }
        std::uint8_t byte = 0;
        if (!executor_.memory.read_into(block, offset, std::span<std::uint8_t>(&byte, 1))) return false;
        out = Scalar{byte, Kind::Int};
        return true;
    }

    // The step done, or false with nothing changed.
    bool run(const Step& step) const {
        switch (step.op) {
            case StepOp::AssignLocal: {
                Scalar value;
                if (!evaluate(step.a, value)) return false;
                ConcreteValue made;
                if (value.kind == Kind::Int) {
                    made = ConcreteValue::make_int(value.bits);
                } else if (value.kind == Kind::Bool) {
                    made = ConcreteValue::make_bool(value.bits != 0);
                } else {
                    return false;
                }
                store(*cells_[step.slot], std::move(made));
                return true;
            }
            case StepOp::Append: {
                // As append_in_place: both texts found first, then the target's own bytes grow.
                std::string_view tail = step.text;
                if (step.text_local) {
                    const ConcreteValue* text = cells_[step.tail]->get();
                    if (text == nullptr || !text->is(Kind::String)) return false;
                    tail = text->bytes().view();
                }
                ConcreteValue* target = cells_[step.slot]->get();
                if (target == nullptr || !target->is(Kind::String)) return false;
                target->bytes_mut().append(tail);
                return true;
            }
            case StepOp::Write8: {
                Scalar block_value;
                Scalar offset_value;
                Scalar byte_value;
                std::uint64_t block = 0;
                std::uint64_t offset = 0;
                std::uint64_t number = 0;
                if (!evaluate(step.a, block_value) || !plain_number(block_value, block)) return false;
                if (!evaluate(step.b, offset_value) || !plain_number(offset_value, offset)) return false;
                if (!evaluate(step.c, byte_value) || !plain_number(byte_value, number) || number > 255) return false;
                if (executor_.depth >= kMaxCallDepth) return false;
                const std::uint8_t byte = static_cast<std::uint8_t>(number);
                if (std::uint8_t* hinted = executor_.memory.hinted_byte(block, offset)) {
                    *hinted = byte;
                    return true;
                }
                return static_cast<bool>(executor_.memory.write(block, offset, std::span<const std::uint8_t>(&byte, 1)));
            }
            case StepOp::HostWrite: {
                const ConcreteValue* data = cells_[step.slot]->get();
                std::int64_t offset = 0;
                std::int64_t value = 0;
                if (data == nullptr || !integer(step.b_from, step.b, step.b_constant, offset) ||
                    !integer(step.c_from, step.c, step.c_constant, value) || !data->is(Kind::Buffer)) {
                    return false;
                }
                if (step.form.operation == host_fast::Operation::BufferSet) {
                    return host_fast::buffer_set(data->buffer(), offset, value);
                }
                return host_fast::write(step.form, data->buffer(), offset, value);
            }
        }
        return false;
    }

    // The loop's condition: 1 true, 0 false, -1 declined.
    int condition() const {
        Scalar value;
        if (!evaluate(loop_.condition, value)) return -1;
        if (value.kind == Kind::Bool || value.kind == Kind::Int) return value.bits != 0 ? 1 : 0;
        return -1;
    }

private:
    Executor& executor_;
    const DecodedLoop& loop_;
    ConcreteCell* const* cells_;
};

}  // namespace

struct FastLoopCache {
    // Null for a loop that has no decoded form.
    std::unordered_map<const HirStatement::While*, std::unique_ptr<DecodedLoop>> loops;
};

void FastLoopCacheDeleter::operator()(FastLoopCache* cache) const noexcept { delete cache; }

std::optional<FlowResult> run_fast_while(Executor& executor, const HirStatement::While& loop) {
    if (!executor.fast_loops) executor.fast_loops.reset(new FastLoopCache());
    auto [entry, inserted] = executor.fast_loops->loops.try_emplace(&loop);
    if (inserted) entry->second = decode(executor, loop);
    const DecodedLoop* decoded = entry->second.get();
    if (decoded == nullptr) return std::nullopt;

    Frame* frame = executor.current_frame();
    if (frame == nullptr) return std::nullopt;
    std::array<ConcreteCell*, kMaxLocals> cells{};
    for (std::size_t i = 0; i < decoded->locals.size(); ++i) {
        cells[i] = frame->find(decoded->locals[i]);
        if (cells[i] == nullptr) return std::nullopt;
    }

    const Runner runner(executor, *decoded, cells.data());
    const std::span<const HirStatement> body(loop.body);
    while (true) {
        const int truth = runner.condition();
        if (truth < 0) return std::nullopt;
        if (truth == 0) return FlowResult(Flow::normal());
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (runner.run(decoded->steps[i])) continue;
            // The general route takes over from this statement, as the general loop runs it.
            for (std::size_t j = i; j < body.size(); ++j) {
                auto flow = executor.execute_hir_stmt(body[j]);
                if (!flow) return flow;
                if (flow->is_normal()) continue;
                if (flow->kind == Flow::Kind::Break) return FlowResult(Flow::normal());
                if (flow->kind == Flow::Kind::Return) return flow;
                break;  // Continue: the rest of the body is skipped
            }
            return std::nullopt;
        }
    }
}

}  // namespace quarn_interp::concrete
