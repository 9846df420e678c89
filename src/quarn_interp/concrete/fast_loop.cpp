// Decoded `while` loops of the tree interpreter (see host_fast.hpp).
//
// A loop is decoded when its condition and every statement of its body fit the small forms
// below; the form is kept for the rest of the run (a loop that does not fit is remembered too, so
// it is looked at once). A body may hold `let` statements and `while` loops of its own, decoded
// into the same form, so a nest of loops runs as one. Running the form:
//   - the cells of the locals it names are looked up once, when the loop starts; none of its
//     steps replaces or removes a cell of the frame, so they stay valid. A local that a `let` of
//     the form declares may have no cell yet: its `let` step makes it as the general `let` does
//     (Frame::ensure), and the decoder takes no use of such a local that could come before its
//     `let` has run in the same iteration;
//   - places (`grid[r][c]`, `p.x`, payloads) start at a local and are resolved cell by cell as
//     the general route's peek_place resolves them: a step through anything but a list with the
//     index in range, a struct with that field or the active variant's payload declines;
//   - a value is an integer, a truth value or a pointer's address, computed with exactly the
//     operations of the general route (integer_fast_op, the byte access of memory_byte_call);
//   - a step that meets anything else (a cell that is empty or holds another kind of value, an
//     operation that fails, a byte access the heap refuses, the call depth at its limit)
//     declines before it has any effect. The general route then runs that statement and the
//     rest of the iteration, and the loop goes on the general way from its condition, so every
//     failure is reported by the code that reports it anyway.
#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <stdexcept>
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
using quarn_hir::executable::HirProjection;
using HirStatement = quarn_hir::executable::HirStatement;

// Locals one loop (with the loops in its body) may name.
constexpr std::size_t kMaxLocals = 32;
// Nodes one loop may hold.
constexpr std::size_t kMaxNodes = 512;
// Places and their steps one loop may hold.
constexpr std::size_t kMaxPlaces = 128;
constexpr std::size_t kMaxPlaceSteps = 256;
// Loops one form may hold, and how deep they may nest (the decoder and the runner recurse once
// per level).
constexpr std::size_t kMaxLoops = 64;
constexpr std::size_t kMaxNesting = 8;

// Binary is any integer operator through integer_fast_op; the Legacy* forms are the frequent
// operators of the plain `int` type, computed inline exactly as legacy_integer_op does.
// The Sized* forms are those of the sized integer types, computed inline exactly as
// integer_fast_op does: operands cut to the width (`mask`), ordering signed through the sign bit
// (`sign`), results cut to the width.
enum class NodeOp : std::uint8_t {
    Constant, Local, Binary, LegacyAdd, LegacySub, LegacyMul, LegacyDiv, LegacyRem,
    LegacyEq, LegacyNotEq, LegacyLt, LegacyLtEq, LegacyGt, LegacyGtEq,
    SizedAdd, SizedSub, SizedMul, SizedSignedRem, SizedUnsignedRem, SizedSignedCompare, SizedUnsignedCompare, Read8,
    HostRead,   // buffer.len, buffer.get and the std.binary reads, by their direct forms
    IntegerCall,  // a call computed by Executor::integer_call
    ToInteger,  // `as` an integer type: an Int by cast_integer, a Bool 1 or 0, a pointer its address (as cast)
    ReadPlace,  // a copy of the scalar in place `a`
};

// Where an Int operand comes from: another node, a local's cell, a constant, or a place (the
// operand is then read as a ReadPlace node reads it, and must be an Int).
enum class From : std::uint8_t { Node, Local, Constant, Place };

struct Node {
    NodeOp op = NodeOp::Constant;
    quarn_ast::BinOp binary = quarn_ast::BinOp::Add;
    std::uint8_t slot = 0;           // Local
    Kind constant_kind = Kind::Int;  // Constant: Int or Bool
    bool integral = false;           // ToInteger: the operand's type is an integer type
    bool keeps = false;              // ToInteger: the cast keeps every value of the operand's type
    From a_from = From::Node;        // binary operators
    From b_from = From::Node;
    std::uint16_t a = 0;  // operators: the left operand's node or slot; Read8: block; ReadPlace: place
    std::uint16_t b = 0;  // operators: the right operand's node or slot; Read8: offset
    IntegerShape shape;   // operators: the left operand's integer type; ToInteger: the target type
    std::int64_t constant = 0;  // Constant; for operators, a constant left operand
    std::int64_t b_constant = 0;  // a constant right operand
    std::uint64_t mask = 0;       // Sized*: the width's bits
    std::uint64_t sign = 0;       // Sized*: the width's sign bit
    host_fast::DirectForm form;   // HostRead; `slot` is the buffer or bytes, b the offset
    const HirExpr* call = nullptr;  // IntegerCall: the call expression
};

// One step of a place: a field, a payload of the active variant, or a list element.
struct PlaceLink {
    enum class Code : std::uint8_t { Field, Payload, Index };
    Code code = Code::Field;
    From from = From::Node;    // Index: where the index comes from
    std::uint16_t where = 0;   // Index: its node or slot
    std::uint32_t id = 0;      // Field: the FieldId; Payload: the VariantId
    std::uint32_t number = 0;  // Payload: the payload index
    std::int64_t constant = 0;  // Index: a constant index
    friend bool operator==(const PlaceLink&, const PlaceLink&) = default;
};

// The frequent shapes of a place, resolved without walking its links: one field (`p.x`), one
// or two list elements indexed by locals (`xs[i]`, `grid[r][c]`), one list element at a computed
// or constant index (`xs[j + 1]`, `xs[0]`).
enum class PlaceShape : std::uint8_t { General, Field, Element, ElementOfElement, ElementAt };

// A place starting at the local in `slot`: links[first, first + count), at least one.
struct Place {
    std::uint8_t slot = 0;
    PlaceShape shape = PlaceShape::General;
    std::uint8_t index_a = 0;  // Element, ElementOfElement: the slot of the (first) index
    std::uint8_t index_b = 0;  // ElementOfElement: the slot of the second index
    std::uint16_t first = 0;
    std::uint16_t count = 0;
    std::uint32_t field = 0;  // Field: the FieldId
};

// HostWrite: buffer.set and the std.binary writes, by their direct forms. Let: `let` of a
// scalar; AssignPlace: a scalar stored in a place; Loop: a nested `while` loop; If: an `if`
// statement whose condition is node `a` and whose branches are blocks `b` and `c` (kNoBlock for
// a missing `else`).
enum class StepOp : std::uint8_t { AssignLocal, Append, Write8, HostWrite, Let, AssignPlace, Loop, If };

struct Step {
    StepOp op = StepOp::AssignLocal;
    std::uint8_t slot = 0;  // AssignLocal, Let: the target
    std::uint16_t a = 0;    // AssignLocal, Let, AssignPlace: the value; Write8: block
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
    LocalId local;              // Let: the declared local
    std::uint16_t target = 0;   // AssignPlace: the place; Loop: the loop
};

// The branch of an `if` of a form: one step per statement of `body`.
struct BlockForm {
    const std::vector<HirStatement>* body = nullptr;
    std::vector<Step> steps;
};
constexpr std::uint16_t kNoBlock = 0xFFFF;
// Branches one form may hold.
constexpr std::size_t kMaxBlocks = 128;

// One loop of a form: its condition and one step per statement of its body.
struct LoopForm {
    const HirStatement* statement = nullptr;  // the `while` statement (run by the general route)
    const HirStatement::While* loop = nullptr;
    std::uint16_t condition = 0;
    std::vector<Step> steps;
};

struct DecodedLoop {
    std::vector<LocalId> locals;
    // The slots of locals that a `let` of the form declares (bit i for slot i); their cells may
    // be missing when the loop starts.
    std::uint32_t declared_by_let = 0;
    std::vector<Node> nodes;
    std::vector<Place> places;
    std::vector<PlaceLink> links;
    std::vector<LoopForm> loops;  // the loop itself first
    std::vector<BlockForm> blocks;
};
static_assert(kMaxLocals <= 32, "a slot set is a 32-bit mask");

// A computed value: an Int, a Bool (bits 0 or 1) or a Pointer (its address).
struct Scalar {
    std::int64_t bits = 0;
    Kind kind = Kind::Int;
};

// The node of a comparison of the plain `int` type.
NodeOp legacy_comparison(quarn_ast::BinOp op) {
    switch (op) {
        case quarn_ast::BinOp::EqEq: return NodeOp::LegacyEq;
        case quarn_ast::BinOp::NotEq: return NodeOp::LegacyNotEq;
        case quarn_ast::BinOp::Lt: return NodeOp::LegacyLt;
        case quarn_ast::BinOp::LtEq: return NodeOp::LegacyLtEq;
        case quarn_ast::BinOp::Gt: return NodeOp::LegacyGt;
        case quarn_ast::BinOp::GtEq: return NodeOp::LegacyGtEq;
        default: throw std::logic_error("a comparison node needs a comparison operator");
    }
}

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
                if (base == nullptr) return false;
                if (!place.projections.empty()) {
                    if (!this->place(place, node.a)) return false;
                    node.op = NodeOp::ReadPlace;
                    break;
                }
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
                            node.op = node.shape.is_signed ? NodeOp::SizedSignedRem : NodeOp::SizedUnsignedRem;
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
                        case quarn_ast::BinOp::Div: node.op = NodeOp::LegacyDiv; break;
                        case quarn_ast::BinOp::Rem: node.op = NodeOp::LegacyRem; break;
                        default:
                            if (is_comparison(binary.op)) node.op = legacy_comparison(binary.op);
                            break;
                    }
                }
                break;
            }
            case HirExprKind::Tag::Cast: {
                const auto& cast = *std::get_if<HirExprKind::Cast>(&expr.kind.node);
                const auto& types = executor_.project().program.program;
                if (!types.type(cast.ty).is<CanonicalType::Integer>()) return false;
                if (!this->node(*cast.operand, node.a)) return false;
                node.op = NodeOp::ToInteger;
                const auto target = types.type(cast.ty).get_if<CanonicalType::Integer>()->kind;
                node.shape = integer_shape(target, types.layout);
                const auto* source = types.type(cast.operand->ty).get_if<CanonicalType::Integer>();
                node.integral = source != nullptr;
                node.keeps = source != nullptr && integer_cast_keeps_value(source->kind, target, types.layout);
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

    // The loop `loop` (the statement `statement`, none for the outermost one) and the loops in its
    // body, appended to the form; `out` is its number.
    bool loop(const HirStatement::While& loop, const HirStatement* statement, std::size_t nesting,
              std::uint16_t& out) {
        if (nesting > kMaxNesting || loop_.loops.size() >= kMaxLoops) return false;
        const auto index = static_cast<std::uint16_t>(loop_.loops.size());
        loop_.loops.emplace_back();
        loop_.loops[index].statement = statement;
        loop_.loops[index].loop = &loop;
        std::uint16_t condition = 0;
        if (!node(loop.condition, condition)) return false;
        // The locals declared in the body are out of scope again after it.
        const std::uint32_t in_scope = in_scope_;
        std::vector<Step> steps;
        steps.reserve(loop.body.size());
        for (const HirStatement& statement_in_body : loop.body) {
            Step decoded;
            if (!step(statement_in_body, nesting, decoded)) return false;
            steps.push_back(decoded);
        }
        in_scope_ = in_scope;
        loop_.loops[index].condition = condition;
        loop_.loops[index].steps = std::move(steps);
        out = index;
        return true;
    }

private:
    // A branch of an `if`; the locals its `let`s declare are out of scope again after it.
    bool block(const std::vector<HirStatement>& body, std::size_t nesting, std::uint16_t& out) {
        if (nesting > kMaxNesting || loop_.blocks.size() >= kMaxBlocks) return false;
        const std::uint32_t in_scope = in_scope_;
        BlockForm form;
        form.body = &body;
        form.steps.reserve(body.size());
        for (const HirStatement& statement : body) {
            Step decoded;
            if (!step(statement, nesting + 1, decoded)) return false;
            form.steps.push_back(decoded);
        }
        in_scope_ = in_scope;
        out = static_cast<std::uint16_t>(loop_.blocks.size());
        loop_.blocks.push_back(std::move(form));
        return true;
    }

    bool step(const HirStatement& statement, std::size_t nesting, Step& step) {
        if (const auto* let = statement.get_if<HirStatement::Let>()) {
            // The value first: it cannot name the local it declares.
            if (!node(let->value, step.a) || !declare(let->local, step.slot)) return false;
            step.op = StepOp::Let;
            step.local = let->local;
            return true;
        }
        if (const auto* nested = statement.get_if<HirStatement::While>()) {
            if (!loop(*nested, &statement, nesting + 1, step.target)) return false;
            step.op = StepOp::Loop;
            return true;
        }
        if (const auto* branch = statement.get_if<HirStatement::If>()) {
            if (!node(branch->condition, step.a) || !block(branch->then_body, nesting, step.b)) return false;
            step.c = kNoBlock;
            if (branch->else_body && !block(*branch->else_body, nesting, step.c)) return false;
            step.op = StepOp::If;
            return true;
        }
        if (const auto* assign = statement.get_if<HirStatement::Assign>()) {
            const auto* base = assign->place.base.get_if<HirPlaceBase::Local>();
            if (assign->cleanup || base == nullptr) return false;
            if (!assign->place.projections.empty()) {
                // The value is computed before the place is resolved, as the general route does.
                if (!node(assign->value, step.a) || !place(assign->place, step.target)) return false;
                step.op = StepOp::AssignPlace;
                return true;
            }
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
        return true;
    }

    // A place starting at a local, with at least one projection.
    bool place(const HirPlace& place, std::uint16_t& out) {
        Place decoded;
        if (!slot(place.base.get_if<HirPlaceBase::Local>()->local, decoded.slot)) return false;
        std::vector<PlaceLink> links;
        links.reserve(place.projections.size());
        for (const HirProjection& projection : place.projections) {
            PlaceLink link;
            switch (projection.tag()) {
                case HirProjection::Tag::Field:
                    link.code = PlaceLink::Code::Field;
                    link.id = projection.get_if<HirProjection::Field>()->field.value;
                    break;
                case HirProjection::Tag::EnumPayload: {
                    const auto& payload = *projection.get_if<HirProjection::EnumPayload>();
                    link.code = PlaceLink::Code::Payload;
                    link.id = payload.variant.value;
                    link.number = payload.index;
                    break;
                }
                case HirProjection::Tag::Index:
                    link.code = PlaceLink::Code::Index;
                    if (!node(*projection.get_if<HirProjection::Index>()->index, link.where)) return false;
                    operand(link.where, link.from, link.where, link.constant);
                    break;
            }
            links.push_back(link);
        }
        // A place already decoded with the same links is the same place (an index taken from a
        // node is never the same: every node is decoded once): a store can then take the cell
        // that reading the place in its value found.
        for (std::size_t i = 0; i < loop_.places.size(); ++i) {
            const Place& known = loop_.places[i];
            if (known.slot == decoded.slot && known.count == links.size() &&
                std::equal(links.begin(), links.end(), loop_.links.begin() + known.first)) {
                out = static_cast<std::uint16_t>(i);
                return true;
            }
        }
        if (loop_.places.size() >= kMaxPlaces || loop_.links.size() + links.size() > kMaxPlaceSteps) return false;
        const auto local_index = [](const PlaceLink& link) {
            return link.code == PlaceLink::Code::Index && link.from == From::Local;
        };
        if (links.size() == 1 && links[0].code == PlaceLink::Code::Field) {
            decoded.shape = PlaceShape::Field;
            decoded.field = links[0].id;
        } else if (links.size() == 1 && local_index(links[0])) {
            decoded.shape = PlaceShape::Element;
            decoded.index_a = static_cast<std::uint8_t>(links[0].where);
        } else if (links.size() == 2 && local_index(links[0]) && local_index(links[1])) {
            decoded.shape = PlaceShape::ElementOfElement;
            decoded.index_a = static_cast<std::uint8_t>(links[0].where);
            decoded.index_b = static_cast<std::uint8_t>(links[1].where);
        } else if (links.size() == 1 && links[0].code == PlaceLink::Code::Index) {
            decoded.shape = PlaceShape::ElementAt;
        }
        decoded.first = static_cast<std::uint16_t>(loop_.links.size());
        decoded.count = static_cast<std::uint16_t>(links.size());
        loop_.links.insert(loop_.links.end(), links.begin(), links.end());
        out = static_cast<std::uint16_t>(loop_.places.size());
        loop_.places.push_back(decoded);
        return true;
    }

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
    // An integer operand keeps an Int unchanged through a cast that keeps every value of its
    // integer type, so such a cast of a local or a place is read as that local or place (which
    // then has to hold an Int, as the operator requires anyway).
    void operand(std::uint16_t index, From& from, std::uint16_t& where, std::int64_t& constant) const {
        const Node* seen = &loop_.nodes[index];
        if (seen->op == NodeOp::ToInteger && seen->keeps) {
            const Node& inner = loop_.nodes[seen->a];
            if (inner.op == NodeOp::Local || inner.op == NodeOp::ReadPlace) seen = &inner;
        }
        const Node& node = *seen;
        if (node.op == NodeOp::Local) {
            from = From::Local;
            where = node.slot;
        } else if (node.op == NodeOp::ReadPlace) {
            from = From::Place;
            where = node.a;
        } else if (node.op == NodeOp::Constant && node.constant_kind == Kind::Int) {
            from = From::Constant;
            constant = node.constant;
        }
    }

    // The slot of a local the form reads or changes. A local that a `let` of the form declares
    // is taken only where that `let` is in scope (it has run earlier in the same iteration).
    bool slot(LocalId local, std::uint8_t& out) {
        for (std::size_t i = 0; i < loop_.locals.size(); ++i) {
            if (loop_.locals[i] == local) {
                const std::uint32_t bit = std::uint32_t{1} << i;
                if ((loop_.declared_by_let & bit) != 0 && (in_scope_ & bit) == 0) return false;
                out = static_cast<std::uint8_t>(i);
                return true;
            }
        }
        if (loop_.locals.size() >= kMaxLocals) return false;
        out = static_cast<std::uint8_t>(loop_.locals.size());
        loop_.locals.push_back(local);
        return true;
    }

    // The slot of a local that a `let` declares: a local the form has not named before.
    bool declare(LocalId local, std::uint8_t& out) {
        for (const LocalId& known : loop_.locals) {
            if (known == local) return false;
        }
        if (!slot(local, out)) return false;
        const std::uint32_t bit = std::uint32_t{1} << out;
        loop_.declared_by_let |= bit;
        in_scope_ |= bit;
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
    // The slots of `let` locals whose `let` is in scope where the decoder stands.
    std::uint32_t in_scope_ = 0;
};

std::unique_ptr<DecodedLoop> decode(const Executor& executor, const HirStatement::While& loop) {
    auto decoded = std::make_unique<DecodedLoop>();
    Decoder decoder(executor, *decoded);
    std::uint16_t outermost = 0;
    if (!decoder.loop(loop, nullptr, 0, outermost)) return nullptr;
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
    Runner(Executor& executor, const DecodedLoop& loop, ConcreteCell** cells)
        : executor_(executor), loop_(loop), cells_(cells) {}

    // How a loop of the form ended.
    enum class Ending : std::uint8_t {
        Done,    // its condition became false
        Resume,  // it goes on from its condition the general way; nothing of an iteration is pending
        Handed,  // the general route took over inside it and ended it: `handed` is the outcome
    };

    // Runs loop `index` of the form. A step that declines hands the rest of its iteration to the
    // general route, which runs the remaining statements of that body (and of the branches and
    // bodies around the step) as the general loop would; the loop then goes on the general way
    // from its condition (a nested loop that declines is continued by its enclosing body running
    // it as a statement). The cells of the locals are not used again after the general route has
    // run.
    // `handed` is also where the general route's outcome goes while the loop runs; it is only
    // meaningful when the loop ends Handed.
    Ending run_loop(std::uint16_t index, FlowResult& handed) {
        const LoopForm& form = loop_.loops[index];
        const Step* const steps = form.steps.data();
        const std::size_t count = form.steps.size();
        const std::uint16_t condition_node = form.condition;
        while (true) {
            const int truth = condition(condition_node);
            if (truth < 0) return Ending::Resume;
            if (truth == 0) return Ending::Done;
            // The plain steps here; a nested loop, an `if` or a step that declines from there on.
            std::size_t i = 0;
            while (i < count && run(steps[i])) ++i;
            if (i == count) [[likely]] continue;
            if (run_steps(form.steps, form.loop->body, i, handed)) continue;
            if (!handed) return Ending::Handed;
            switch (handed->kind) {
                case Flow::Kind::Normal:
                case Flow::Kind::Continue: return Ending::Resume;
                case Flow::Kind::Break: handed = Flow::normal(); return Ending::Handed;
                case Flow::Kind::Return: return Ending::Handed;
            }
        }
    }

    // Runs `steps`, the decoded statements of `body`, from `from` on: true when every one ran
    // decoded. Otherwise the general route has run `body` from the statement that declined on,
    // and `flow` is what it ended with (an error, or the flow that stopped it; Normal when it
    // reached the end). `flow` may change on the way to true as well.
    bool run_steps(const std::vector<Step>& steps, const std::vector<HirStatement>& body, std::size_t from,
                   FlowResult& flow) {
        const std::size_t count = steps.size();
        for (std::size_t i = from; i < count; ++i) {
            const Step& step = steps[i];
            if (step.op == StepOp::Loop) {
                const Ending inner = run_loop(step.target, flow);
                if (inner == Ending::Done) continue;
                if (inner == Ending::Resume) flow = executor_.execute_hir_stmt(*loop_.loops[step.target].statement);
                if (!flow || !flow->is_normal()) return false;
                flow = general(body, i + 1);
                return false;
            }
            if (run(step)) [[likely]] continue;
            if (step.op == StepOp::If) {
                const int truth = condition(step.a);
                if (truth >= 0) {
                    const std::uint16_t chosen = truth != 0 ? step.b : step.c;
                    if (chosen == kNoBlock) continue;
                    const BlockForm& branch = loop_.blocks[chosen];
                    // The branch's plain steps here, as run_loop runs a body's.
                    const std::size_t branch_count = branch.steps.size();
                    std::size_t j = 0;
                    while (j < branch_count && run(branch.steps[j])) ++j;
                    if (j == branch_count) continue;
                    if (run_steps(branch.steps, *branch.body, j, flow)) continue;
                    if (!flow || !flow->is_normal()) return false;
                    flow = general(body, i + 1);
                    return false;
                }
            }
            flow = general(body, i);
            return false;
        }
        return true;
    }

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
            case NodeOp::Binary: return binary(node, out);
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
            case NodeOp::LegacyDiv: {
                std::int64_t left = 0;
                std::int64_t right = 0;
                if (!operands(node, left, right) || right == 0) return false;
                if (left == std::numeric_limits<std::int64_t>::min() && right == -1) return false;
                out.bits = left / right;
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
            case NodeOp::LegacyEq: return legacy_compare(node, out, [](std::int64_t a, std::int64_t b) { return a == b; });
            case NodeOp::LegacyNotEq: return legacy_compare(node, out, [](std::int64_t a, std::int64_t b) { return a != b; });
            case NodeOp::LegacyLt: return legacy_compare(node, out, [](std::int64_t a, std::int64_t b) { return a < b; });
            case NodeOp::LegacyLtEq: return legacy_compare(node, out, [](std::int64_t a, std::int64_t b) { return a <= b; });
            case NodeOp::LegacyGt: return legacy_compare(node, out, [](std::int64_t a, std::int64_t b) { return a > b; });
            case NodeOp::LegacyGtEq: return legacy_compare(node, out, [](std::int64_t a, std::int64_t b) { return a >= b; });
            case NodeOp::SizedAdd:
            case NodeOp::SizedSub:
            case NodeOp::SizedMul: {
                std::int64_t left = 0;
                std::int64_t right = 0;
                if (!operands(node, left, right)) return false;
                const std::uint64_t a = static_cast<std::uint64_t>(left) & node.mask;
                const std::uint64_t b = static_cast<std::uint64_t>(right) & node.mask;
                const std::uint64_t result = node.op == NodeOp::SizedAdd ? a + b : node.op == NodeOp::SizedSub ? a - b : a * b;
                out.bits = held(node, result);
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
                out.bits = held(node, static_cast<std::uint64_t>(x % y));
                out.kind = Kind::Int;
                return true;
            }
            case NodeOp::SizedUnsignedRem: {
                std::int64_t left = 0;
                std::int64_t right = 0;
                if (!operands(node, left, right)) return false;
                const std::uint64_t a = static_cast<std::uint64_t>(left) & node.mask;
                const std::uint64_t b = static_cast<std::uint64_t>(right) & node.mask;
                if (b == 0) return false;
                out.bits = held(node, a % b);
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
                // An Int is converted; 1 or 0 and an address stay.
                if (out.kind == Kind::Int) out.bits = cast_integer(out.bits, node.shape.kind, executor_.project().program.program.layout);
                out.kind = Kind::Int;
                return true;
            case NodeOp::ReadPlace: {
                const ConcreteCell* cell = read_place(node.a);
                if (cell == nullptr) return false;
                return scalar(cell->get(), out);
            }
        }
        return false;
    }

    // The scalar a full cell holds: an Int, a Bool or a pointer's address.
    [[gnu::always_inline]] static bool scalar(const ConcreteValue* value, Scalar& out) {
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

    // The cell of place `index` for reading it; the place and the cell are remembered, so that a
    // store to the same place in the same step takes that cell (nothing changes in between:
    // computing a value has no effect).
    const ConcreteCell* read_place(std::uint16_t index) const {
        ConcreteCell* cell = resolve(loop_.places[index]);
        read_place_ = index;
        read_cell_ = cell;
        return cell;
    }

    // The cell `place` designates, found as peek_place finds it: through lists with the index in
    // range (a negative index, whose meaning depends on its type, declines), structs that have
    // the field and enums whose active variant is the payload's. Null for anything else.
    [[gnu::always_inline]] ConcreteCell* resolve(const Place& place) const {
        switch (place.shape) {
            case PlaceShape::Field: {
                const ConcreteValue* content = cells_[place.slot]->get();
                if (content == nullptr || !content->is(Kind::Struct)) return nullptr;
                const ConcreteCellRef* field = content->struct_value().find(FieldId{place.field});
                return field != nullptr ? field->get() : nullptr;
            }
            case PlaceShape::Element: return element(cells_[place.slot], cells_[place.index_a]);
            case PlaceShape::ElementOfElement: {
                const ConcreteCell* row = element(cells_[place.slot], cells_[place.index_a]);
                return row != nullptr ? element(row, cells_[place.index_b]) : nullptr;
            }
            case PlaceShape::ElementAt: {
                const PlaceLink& link = loop_.links[place.first];
                std::int64_t at = 0;
                if (!integer(link.from, link.where, link.constant, at)) return nullptr;
                return element_at(cells_[place.slot], at);
            }
            case PlaceShape::General: break;
        }
        return resolve_links(place);
    }

    // The element cell of the list in `list` at the Int in `index`, as an Index link finds it.
    [[gnu::always_inline]] static ConcreteCell* element(const ConcreteCell* list, const ConcreteCell* index) {
        const ConcreteValue* number = index->get();
        if (number == nullptr || !number->is(Kind::Int)) return nullptr;
        return element_at(list, number->int_value());
    }

    // The element cell of the list in `list` at index `at`, as an Index link finds it.
    [[gnu::always_inline]] static ConcreteCell* element_at(const ConcreteCell* list, std::int64_t at) {
        const ConcreteValue* content = list->get();
        if (content == nullptr || !content->is(Kind::List)) return nullptr;
        const auto& elements = content->list().cells;
        if (static_cast<std::uint64_t>(at) >= elements.size()) [[unlikely]] return nullptr;
        return elements[static_cast<std::size_t>(at)].get();
    }

    ConcreteCell* resolve_links(const Place& place) const {
        ConcreteCell* cell = cells_[place.slot];
        const PlaceLink* link = loop_.links.data() + place.first;
        for (const PlaceLink* end = link + place.count; link != end; ++link) {
            const ConcreteValue* content = cell->get();
            if (content == nullptr) return nullptr;
            switch (link->code) {
                case PlaceLink::Code::Index: {
                    if (!content->is(Kind::List)) return nullptr;
                    std::int64_t at = 0;
                    if (link->from == From::Local) [[likely]] {
                        const ConcreteValue* number = cells_[link->where]->get();
                        if (number == nullptr || !number->is(Kind::Int)) return nullptr;
                        at = number->int_value();
                    } else if (!integer(link->from, link->where, link->constant, at)) {
                        return nullptr;
                    }
                    const auto& elements = content->list().cells;
                    if (static_cast<std::uint64_t>(at) >= elements.size()) [[unlikely]] return nullptr;
                    cell = elements[static_cast<std::size_t>(at)].get();
                    break;
                }
                case PlaceLink::Code::Field: {
                    if (!content->is(Kind::Struct)) return nullptr;
                    const ConcreteCellRef* field = content->struct_value().find(FieldId{link->id});
                    if (field == nullptr) return nullptr;
                    cell = field->get();
                    break;
                }
                case PlaceLink::Code::Payload: {
                    if (!content->is(Kind::Enum)) return nullptr;
                    const ConcreteEnum& value = content->enum_value();
                    if (value.variant != VariantId{link->id} || link->number >= value.payloads.size()) return nullptr;
                    cell = value.payloads[link->number].get();
                    break;
                }
            }
        }
        return cell;
    }

    // Any integer operator, through integer_fast_op (kept out of evaluate, which stays small).
    [[gnu::noinline]] bool binary(const Node& node, Scalar& out) const {
        std::int64_t left = 0;
        std::int64_t right = 0;
        if (!operands(node, left, right)) return false;
        const ScalarResult result = integer_fast_op(node.shape, left, node.binary, right);
        if (!result) return false;
        out.bits = static_cast<std::int64_t>(result->bits);
        out.kind = result->is_bool ? Kind::Bool : Kind::Int;
        return true;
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

    // A comparison of the plain `int` type, its operator chosen when the loop was decoded.
    template <typename Compare>
    [[gnu::always_inline]] bool legacy_compare(const Node& node, Scalar& out, Compare compare) const {
        std::int64_t left = 0;
        std::int64_t right = 0;
        if (!operands(node, left, right)) return false;
        out.bits = compare(left, right) ? 1 : 0;
        out.kind = Kind::Bool;
        return true;
    }

    // A sized result as the type holds it (sign-extended for a signed type, else zero-extended).
    [[gnu::always_inline]] static std::int64_t held(const Node& node, std::uint64_t bits) {
        return quarn_hir::integer_semantics::held_integer(bits, node.shape.width, node.shape.is_signed);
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
        const ConcreteValue* value = nullptr;
        switch (from) {
            case From::Local: value = cells_[where]->get(); break;
            case From::Constant: out = constant; return true;
            case From::Place: {
                const ConcreteCell* cell = read_place(where);
                if (cell == nullptr) return false;
                value = cell->get();
                break;
            }
            case From::Node: {
                Scalar computed;
                if (!evaluate(where, computed) || computed.kind != Kind::Int) return false;
                out = computed.bits;
                return true;
            }
        }
        if (value == nullptr || !value->is(Kind::Int)) return false;
        out = value->int_value();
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

    // The value of node `index` when it is an Int or a Bool (a pointer's type is not known here).
    [[gnu::always_inline]] bool storable(std::uint16_t index, Scalar& value) const {
        return evaluate(index, value) && (value.kind == Kind::Int || value.kind == Kind::Bool);
    }

    // Stores a storable value in `cell` as store() stores the Int or Bool made of it.
    [[gnu::always_inline]] static void put(ConcreteCell& cell, const Scalar& value) {
        if (ConcreteValue* current = cell.get()) [[likely]] {
            if (value.kind == Kind::Int) {
                current->assign_int(value.bits);
            } else {
                current->assign_bool(value.bits != 0);
            }
            return;
        }
        cell.set(value.kind == Kind::Int ? ConcreteValue::make_int(value.bits) : ConcreteValue::make_bool(value.bits != 0));
    }

    // The step done, or false with nothing changed.
    [[gnu::always_inline]] bool run(const Step& step) {
        switch (step.op) {
            case StepOp::AssignLocal: {
                Scalar value;
                if (!storable(step.a, value)) return false;
                put(*cells_[step.slot], value);
                return true;
            }
            case StepOp::AssignPlace: {
                read_place_ = kNoPlace;
                Scalar value;
                if (!storable(step.a, value)) return false;
                ConcreteCell* target = read_place_ == step.target ? read_cell_ : resolve(loop_.places[step.target]);
                if (target == nullptr) return false;
                put(*target, value);
                return true;
            }
            case StepOp::Let: {
                Scalar value;
                if (!storable(step.a, value)) return false;
                if (cells_[step.slot] == nullptr) {
                    // The general `let` makes the local's cell when the frame has none.
                    Frame* frame = executor_.current_frame();
                    if (frame == nullptr) return false;
                    cells_[step.slot] = frame->ensure(step.local).get();
                }
                put(*cells_[step.slot], value);
                return true;
            }
            case StepOp::Loop:
            case StepOp::If: return false;  // run_steps runs them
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

    // A loop's condition: 1 true, 0 false, -1 declined.
    int condition(std::uint16_t index) const {
        Scalar value;
        if (!evaluate(index, value)) return -1;
        if (value.kind == Kind::Bool || value.kind == Kind::Int) return value.bits != 0 ? 1 : 0;
        return -1;
    }

private:
    // The statements of `body` from `from` on, the general way, up to the first failure or the
    // first flow that is not Normal, which is the result.
    FlowResult general(const std::vector<HirStatement>& body, std::size_t from) {
        for (std::size_t j = from; j < body.size(); ++j) {
            auto flow = executor_.execute_hir_stmt(body[j]);
            if (!flow || !flow->is_normal()) return flow;
        }
        return Flow::normal();
    }

    static constexpr std::uint16_t kNoPlace = 0xFFFF;

    Executor& executor_;
    const DecodedLoop& loop_;
    ConcreteCell** cells_;
    // The place read last in the current step, and its cell (see read_place).
    mutable std::uint16_t read_place_ = kNoPlace;
    mutable ConcreteCell* read_cell_ = nullptr;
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
        // A local declared by a `let` of the form gets its cell there.
        if (cells[i] == nullptr && (decoded->declared_by_let & (std::uint32_t{1} << i)) == 0) return std::nullopt;
    }

    Runner runner(executor, *decoded, cells.data());
    FlowResult handed = Flow::normal();
    switch (runner.run_loop(0, handed)) {
        case Runner::Ending::Done: return FlowResult(Flow::normal());
        case Runner::Ending::Resume: return std::nullopt;
        case Runner::Ending::Handed: break;
    }
    return handed;
}

}  // namespace quarn_interp::concrete
