// Seeded property tests: random valid functions of integer arithmetic, compares, copies, casts,
// calls and branches keep validating and compute the same results after optimisation (by a small
// reference evaluator written here), and their register allocation never shares a register between
// overlapping intervals, never leaves a call-crossing value in a clobbered register, and locates
// every interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mir_builder.hpp"
#include "quarn_native/mir/liveness.hpp"
#include "quarn_native/opt/optimize.hpp"
#include "quarn_native/opt/regalloc.hpp"

namespace {

using namespace mir_test;
using Op = NativeBinaryOp;
using Cmp = NativeCompareOp;

// Each test adds the pointer width to this base, so both widths get their own stream. The standard
// fixes what std::mt19937_64 yields for a seed, and the draws use a plain remainder instead of a
// library distribution, so a reported seed gives the same functions with any standard library.
constexpr std::uint64_t kSeed = 0x5EED'0F0F'2026;
const std::vector<MT> kIntegerTypes{MT::Bool, MT::I8, MT::I16, MT::I32, MT::I64, MT::Pointer};
// Without Bool: the result type of a generated function is drawn from this list.
const std::vector<MT> kWideTypes{MT::I8, MT::I16, MT::I32, MT::I64, MT::Pointer};

// --- Reference semantics: values zero-extended at their width, Pointer at the project width ---

unsigned bits_of(MT type, std::uint8_t pointer_bytes) {
    switch (type) {
        // Bool is as wide as I8, so truncating to Bool keeps a whole byte and does not force 0 or
        // 1. Code that yields a Bool has to produce 0 or 1 itself, as the compare, BoolNot and
        // call cases of run do.
        case MT::Bool:
        case MT::I8: return 8;
        case MT::I16: return 16;
        case MT::I32: return 32;
        case MT::Pointer: return pointer_bytes * 8u;
        default: return 64;
    }
}

std::uint64_t truncate(std::uint64_t value, MT type, std::uint8_t pointer_bytes) {
    const unsigned bits = bits_of(type, pointer_bytes);
    // A 64-bit width must bypass the mask, since shifting a 64-bit one by 64 is undefined. For I8
    // the mask is 0xFF, so 0x1FF becomes 0xFF.
    return bits == 64 ? value : value & ((std::uint64_t{1} << bits) - 1);
}

std::int64_t widen_signed(std::uint64_t value, MT type, std::uint8_t pointer_bytes) {
    const unsigned bits = bits_of(type, pointer_bytes);
    if (bits == 64) return static_cast<std::int64_t>(value);
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    const std::uint64_t low = truncate(value, type, pointer_bytes);
    // Flipping the sign bit and subtracting it extends the sign without a branch. For I8, 0xFF
    // becomes 0x7F and then 0x7F - 0x80 = -1, while 0x7F becomes 0xFF and then 0xFF - 0x80 = 127.
    return static_cast<std::int64_t>((low ^ sign) - sign);
}

// Equality compares both fields, so a trapped outcome must carry value 0. Two traps then compare
// equal wherever in the function they happened.
struct Outcome {
    bool trapped = false;
    std::uint64_t value = 0;
    bool operator==(const Outcome&) const = default;
};

// Stands in for any callee: a fixed result that depends on the arguments and their order. No
// arguments give 7, and {1, 2} gives (7 * 31 + 1) * 31 + 2 = 6760, while {2, 1} gives another
// number.
std::uint64_t call_result(const std::vector<std::uint64_t>& arguments) {
    std::uint64_t h = 7;
    for (const auto a : arguments) h = h * 31 + a;
    return h;
}

// Runs the function on `inputs` (one per parameter).
Outcome run(const NativeMirFunction& function, const std::vector<std::uint64_t>& inputs, std::uint8_t pb) {
    std::vector<std::uint64_t> regs(function.register_types.size(), 0);
    // Inputs are matched to parameters by position and must be at least as many. The same inputs
    // go to the function before and after optimisation, so both need the same parameter order. The
    // values are stored as they come, so the caller passes them already cut to their width.
    for (std::size_t i = 0; i < function.params.size(); ++i) regs[function.params[i].value] = inputs[i];
    std::map<BlockId, std::size_t> index;
    // Branch targets are ids, not positions, so a function whose blocks were removed or reordered
    // still runs correctly through this map.
    for (std::size_t i = 0; i < function.blocks.size(); ++i) index[function.blocks[i].id] = i;
    const auto value_of = [&](const NativeValue& value) {
        // Registers and immediates are returned without truncation; the cases below cut the
        // operands or the result to the width of the instruction.
        if (const auto reg = value.as_register()) return regs[reg->value];
        return value.get_if<NativeValue::Immediate>()->value;
    };
    BlockId current = function.entry;
    // Generated functions have at most six blocks and only branch forward, so they finish in at
    // most six steps. The limit turns an endless loop in a transformed function into a test
    // failure instead of a hang.
    for (int steps = 0; steps < 10000; ++steps) {
        const NativeMirBlock& block = function.blocks.at(index.at(current));
        for (const auto& spanned : block.instructions) {
            const NativeMirInst& inst = spanned.inst;
            if (const auto* c = inst.get_if<I::Const>()) {
                regs[c->destination.value] = truncate(c->value, c->ty, pb);
            } else if (const auto* c = inst.get_if<I::Copy>()) {
                regs[c->destination.value] = regs[c->source.value];
            } else if (const auto* c = inst.get_if<I::Cast>()) {
                const std::uint64_t x = regs[c->value.value];
                // A cast first extends from the source width and then cuts to the target width,
                // which covers widening and narrowing alike. I8 0x80 to I16 gives 0xFF80 when
                // signed and 0x0080 when not.
                const std::uint64_t extended =
                    c->is_signed ? static_cast<std::uint64_t>(widen_signed(x, c->from, pb)) : truncate(x, c->from, pb);
                regs[c->destination.value] = truncate(extended, c->to, pb);
            } else if (const auto* u = inst.get_if<I::Unary>()) {
                const std::uint64_t x = value_of(u->value);
                std::uint64_t y = 0;
                switch (u->op) {
                    case NativeUnaryOp::Negate: y = 0 - x; break;
                    case NativeUnaryOp::BitNot: y = ~x; break;
                    case NativeUnaryOp::BoolNot: y = x == 0 ? 1 : 0; break;
                }
                regs[u->destination.value] = truncate(y, u->ty, pb);
            } else if (const auto* c = inst.get_if<I::Compare>()) {
                // Both operands are cut to the compared width first, so stray high bits in an
                // immediate cannot decide the result. The signed views come from the same bits:
                // for I8, 0xFF against 1 is less when signed (-1) but greater when unsigned (255).
                const std::uint64_t ul = truncate(value_of(c->left), c->ty, pb);
                const std::uint64_t ur = truncate(value_of(c->right), c->ty, pb);
                const std::int64_t sl = widen_signed(ul, c->ty, pb);
                const std::int64_t sr = widen_signed(ur, c->ty, pb);
                bool holds = false;
                switch (c->op) {
                    case Cmp::Equal: holds = ul == ur; break;
                    case Cmp::NotEqual: holds = ul != ur; break;
                    case Cmp::SignedLess: holds = sl < sr; break;
                    case Cmp::SignedLessEqual: holds = sl <= sr; break;
                    case Cmp::SignedGreater: holds = sl > sr; break;
                    case Cmp::SignedGreaterEqual: holds = sl >= sr; break;
                    case Cmp::UnsignedLess: holds = ul < ur; break;
                    case Cmp::UnsignedLessEqual: holds = ul <= ur; break;
                    case Cmp::UnsignedGreater: holds = ul > ur; break;
                    case Cmp::UnsignedGreaterEqual: holds = ul >= ur; break;
                }
                regs[c->destination.value] = holds ? 1 : 0;
            } else if (const auto* bin = inst.get_if<I::Binary>()) {
                const MT ty = bin->ty;
                const std::uint64_t l = truncate(value_of(bin->left), ty, pb);
                const std::uint64_t r = truncate(value_of(bin->right), ty, pb);
                // Counts wrap as on x86: modulo 64 for 64-bit types and modulo 32 for all narrower
                // ones, including I8 and I16. A count of 40 on I32 shifts by 8, while a count of 9
                // on I8 stays 9 and ShiftLeft then leaves 0 after truncation.
                const unsigned count = static_cast<unsigned>(r) & (bits_of(ty, pb) == 64 ? 63u : 31u);
                const std::int64_t sl = widen_signed(l, ty, pb);
                const std::int64_t sr = widen_signed(r, ty, pb);
                // The most negative value of the type, needed for the overflow test of signed
                // division: for I8, 0x80 widens to -128.
                const std::int64_t minimum = widen_signed(std::uint64_t{1} << (bits_of(ty, pb) - 1), ty, pb);
                std::uint64_t y = 0;
                switch (bin->op) {
                    case Op::Add: y = l + r; break;
                    case Op::Sub: y = l - r; break;
                    case Op::Mul: y = l * r; break;
                    case Op::BitAnd: y = l & r; break;
                    case Op::BitOr: y = l | r; break;
                    case Op::BitXor: y = l ^ r; break;
                    case Op::ShiftLeft: y = count >= 64 ? 0 : l << count; break;
                    // Shifts the sign-extended value so that copies of the sign come in from the
                    // left: I8 0x80 by 1 is -128 >> 1 = -64, stored as 0xC0.
                    case Op::SignedShiftRight: y = static_cast<std::uint64_t>(sl >> count); break;
                    case Op::UnsignedShiftRight: y = l >> count; break;
                    case Op::UnsignedDiv:
                    case Op::UnsignedRem:
                        // The zero test must come before the division, which would otherwise be
                        // undefined in the evaluator itself.
                        if (r == 0) return Outcome{true, 0};
                        y = bin->op == Op::UnsignedDiv ? l / r : l % r;
                        break;
                    case Op::SignedDiv:
                    case Op::SignedRem:
                        // The minimum divided by -1 does not fit the type (I8: 128), so it traps
                        // like a zero divisor. The remainder traps in the same cases as the
                        // quotient.
                        if (sr == 0 || (sr == -1 && sl == minimum)) return Outcome{true, 0};
                        y = static_cast<std::uint64_t>(bin->op == Op::SignedDiv ? sl / sr : sl % sr);
                        break;
                }
                // Operations are done in 64 bits and wrap here: I8 200 + 100 = 300 is stored as
                // 44.
                regs[bin->destination.value] = truncate(y, ty, pb);
            } else if (const auto* call = inst.get_if<I::Call>()) {
                std::vector<std::uint64_t> arguments;
                for (const auto a : call->arguments) arguments.push_back(regs[a.value]);
                if (call->destination) {
                    const std::uint64_t h = call_result(arguments);
                    // A Bool result takes only the low bit, because truncation would let through
                    // values up to 255.
                    regs[call->destination->value] = *call->result == MT::Bool ? (h & 1) : truncate(h, *call->result, pb);
                }
            } else {
                // An instruction without a case above fails the test explicitly. The returned trap
                // alone would not do so, since both runs could return it and compare equal.
                ADD_FAILURE() << "the evaluator does not run " << name(inst.tag());
                return Outcome{true, 0};
            }
        }
        const NativeTerminator& terminator = block.terminator;
        if (const auto* jump = terminator.get_if<T::Jump>()) {
            current = jump->target;
        } else if (const auto* branch = terminator.get_if<T::Branch>()) {
            current = value_of(branch->condition) != 0 ? branch->then_block : branch->else_block;
        } else if (const auto* ret = terminator.get_if<T::Return>()) {
            // A return without a value gives 0, and the function's result type is read only when
            // there is a value.
            return Outcome{false, ret->value ? truncate(regs[ret->value->value], *function.result, pb) : 0};
        } else {
            // Any other terminator counts as a trap, so a block that ends in one compares equal to
            // an original that trapped in a division.
            return Outcome{true, 0};
        }
    }
    ADD_FAILURE() << "the evaluator did not finish";
    return Outcome{true, 0};
}

// --- Generator ---------------------------------------------------------------------------

class Generator {
public:
    // The engine is held by reference, so it must outlive the generator, and test inputs drawn
    // through value_for come from the same stream. Adding or removing a single draw therefore
    // changes all later functions.
    Generator(std::mt19937_64& rng, std::uint8_t pointer_bytes, bool calls)
        : rng_(rng), pb_(pointer_bytes), calls_(calls) {}

    NativeMirFunction make() {
        // make may be called repeatedly, so everything left from the previous function is reset
        // first; locals_ is cleared for each block below.
        function_ = NativeMirFunction{};
        function_.name = "f";
        shared_.clear();
        vars_.clear();
        const MT result = pick(kWideTypes);
        function_.result = result;
        for (std::size_t i = 0, n = 1 + below(3); i < n; ++i) {
            const VirtualRegister param = fresh(pick(kIntegerTypes));
            function_.params.push_back(param);
            function_.param_aggregates.push_back(std::nullopt);
            shared_.push_back(param);
        }
        const std::uint32_t blocks = 2 + static_cast<std::uint32_t>(below(5));
        for (std::uint32_t id = 0; id < blocks; ++id) {
            NativeMirBlock block;
            block.id = BlockId{id};
            // Locals of one block are hidden from the next, since control may reach that block
            // without having run the one that defined them. This keeps reads of undefined
            // registers out of the generated functions.
            locals_.clear();
            // Points at the loop's local block, so emit may be called only until the block is
            // moved into the function.
            block_ = &block;
            // The first variable has the result type. terminator relies on this: it takes a
            // register of that type for a Return without checking that one exists.
            if (id == 0) {
                // Variables that every later block may read and reassign; one of the result type.
                for (std::size_t i = 0, n = 2 + below(4); i < n; ++i) define(i == 0 ? result : pick(kIntegerTypes), true);
            }
            for (std::size_t i = 0, n = 1 + below(7); i < n; ++i) statement(id != 0);
            block.terminator = terminator(id, blocks, result);
            function_.blocks.push_back(std::move(block));
            // The variables join the shared registers only now. During the entry block they are
            // already in locals_, and listing them twice would offer them twice; the later blocks
            // run only after the entry block has defined them.
            if (id == 0) {
                for (const auto reg : vars_) shared_.push_back(reg);
            }
        }
        return function_;
    }

    std::uint64_t value_for(MT type) {
        if (type == MT::Bool) return below(2);
        // Five of the eight choices are edge values: 0, 1, all ones, the sign bit alone and the
        // largest signed value, for I8 0, 1, 255, 128 and 127. Together they make overflow and the
        // trapping minimum / -1 likely. Numbers below 70 give useful shift counts, including some
        // past the width, and the last two choices are fully random.
        switch (below(8)) {
            case 0: return 0;
            case 1: return 1;
            case 2: return truncate(~std::uint64_t{0}, type, pb_);
            case 3: return std::uint64_t{1} << (bits_of(type, pb_) - 1);
            case 4: return truncate((std::uint64_t{1} << (bits_of(type, pb_) - 1)) - 1, type, pb_);
            case 5: return below(70);
            default: return truncate(rng_(), type, pb_);
        }
    }

private:
    // The argument must not be zero, so callers check for an empty list or range first.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    template <class T>
    T pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }

    VirtualRegister fresh(MT type) {
        // The register number is the index of its type, so types are appended and never removed
        // while a function is being built.
        function_.register_types.push_back(type);
        return VirtualRegister{static_cast<std::uint32_t>(function_.register_types.size() - 1)};
    }
    MT type_of(VirtualRegister reg) const { return function_.register_types[reg.value]; }

    std::vector<VirtualRegister> available(MT type) const {
        std::vector<VirtualRegister> regs;
        // These two lists hold just the registers that are defined on each path to the current
        // point, which is why operands are picked only from here.
        for (const auto& list : {shared_, locals_}) {
            for (const auto reg : list) {
                if (type_of(reg) == type) regs.push_back(reg);
            }
        }
        return regs;
    }

    std::optional<VirtualRegister> some_register(MT type) {
        const auto regs = available(type);
        if (regs.empty()) return std::nullopt;
        return pick(regs);
    }

    NativeValue operand(MT type) {
        const auto reg = some_register(type);
        // Uses a register three times in four when one of the type exists, and an immediate
        // otherwise, so constants and dataflow get mixed.
        if (reg && below(4) != 0) return NativeValue(*reg);
        return NativeValue::immediate(value_for(type));
    }

    void emit(NativeMirInst inst) { block_->instructions.push_back({std::move(inst), Span{1, 1}}); }

    // One instruction computing a value of `type` into `destination`.
    void compute(VirtualRegister destination, MT type) {
        // Each path emits exactly one instruction. Kinds 4 and 5 go straight to the Binary at the
        // end, as does a cast that finds no source or has a Bool target; kind 6, the call, is
        // drawn only when calls are enabled.
        const std::size_t kind = below(calls_ ? 7 : 6);
        if (kind == 0) return emit(I::Const{destination, value_for(type), type});
        if (kind == 1) {
            if (const auto source = some_register(type)) return emit(I::Copy{destination, *source, type});
            return emit(I::Const{destination, value_for(type), type});
        }
        if (kind == 2 && type != MT::Bool) {
            // A cast from another integer type (never from Bool with sign extension).
            const MT from = pick(kIntegerTypes);
            if (const auto source = some_register(from)) {
                return emit(I::Cast{destination, *source, from, type, from != MT::Bool && below(2) == 0});
            }
        }
        if (kind == 3) {
            if (type == MT::Bool) {
                if (below(2) == 0) return emit(I::Unary{destination, NativeUnaryOp::BoolNot, operand(MT::Bool), MT::Bool});
                const MT compared = pick(kIntegerTypes);
                // The operator is picked by number, which relies on the ten compare operators
                // having the values 0 to 9.
                return emit(I::Compare{destination, static_cast<Cmp>(below(10)), operand(compared), operand(compared),
                                       compared});
            }
            return emit(I::Unary{destination, below(2) == 0 ? NativeUnaryOp::Negate : NativeUnaryOp::BitNot,
                                 operand(type), type});
        }
        if (kind == 6) {
            I::Call call;
            call.destination = destination;
            call.callee = NativeCallee::Direct{"g"};
            call.result = type;
            // Up to two arguments; one is dropped when no register of the drawn type exists. The
            // aggregate list must grow with the argument list so that both keep the same length.
            for (std::size_t i = 0, n = below(3); i < n; ++i) {
                if (const auto arg = some_register(pick(kIntegerTypes))) {
                    call.arguments.push_back(*arg);
                    call.argument_aggregates.push_back(std::nullopt);
                }
            }
            return emit(call);
        }
        // Binary: every operator on the wider types, the bitwise ones on Bool.
        const Op op = type == MT::Bool ? static_cast<Op>(7 + below(3)) : static_cast<Op>(below(13));
        // The picks by number rely on the operators having the values 0 to 12, with the three
        // bitwise ones at 7 to 9. A new operator placed before those would shift both ranges.
        // Bitwise operators keep a Bool at 0 or 1.
        emit(I::Binary{destination, op, operand(type), operand(type), type});
    }

    // Defines a new register (a variable of the entry block when `variable`).
    void define(MT type, bool variable) {
        // The register enters the lists only after compute, so its defining instruction cannot
        // read it.
        const VirtualRegister reg = fresh(type);
        compute(reg, type);
        if (variable) vars_.push_back(reg);
        locals_.push_back(reg);
    }

    void statement(bool may_assign) {
        if (may_assign && !vars_.empty() && below(3) == 0) {
            // Reassign a variable, often through a temporary and a Copy, as lowering does.
            const VirtualRegister var = pick(vars_);
            const MT type = type_of(var);
            // The variable is itself a possible operand here, so an update such as v = v + 1 can
            // arise.
            if (below(2) == 0) return compute(var, type);
            // The temporary is not added to locals_, so its only read is the Copy that follows.
            const VirtualRegister temp = fresh(type);
            compute(temp, type);
            return emit(I::Copy{var, temp, type});
        }
        define(pick(kIntegerTypes), false);
    }

    NativeTerminator terminator(std::uint32_t id, std::uint32_t blocks, MT result) {
        const bool last = id + 1 == blocks;
        if (last || below(8) == 0) return T::Return{*some_register(result)};
        // Targets lie strictly after the current block, so the control flow has no cycles and each
        // run ends. Block 1 of 4 draws 1 + 1 + below(2), which is 2 or 3. It must not be called
        // for the last block, where the range is empty.
        const auto later = [&] { return BlockId{id + 1 + static_cast<std::uint32_t>(below(blocks - id - 1))}; };
        if (below(3) == 0) return T::Jump{later()};
        const auto condition = some_register(MT::Bool);
        // Immediate conditions appear on purpose in one case of six, and whenever no Bool register
        // exists, to give the optimiser constant branches.
        const NativeValue value = condition && below(6) != 0 ? NativeValue(*condition)
                                                             : NativeValue::immediate(below(2));
        return T::Branch{value, later(), later()};
    }

    std::mt19937_64& rng_;
    std::uint8_t pb_;
    bool calls_;
    NativeMirFunction function_;
    NativeMirBlock* block_ = nullptr;
    std::vector<VirtualRegister> shared_;  // parameters and, after the entry block, its variables
    std::vector<VirtualRegister> vars_;
    std::vector<VirtualRegister> locals_;
};

// Seed, index and dump identify a failing case. To reach the same function again, the stream has
// to be replayed from the seed through all earlier indexes.
std::string case_text(std::uint64_t seed, std::size_t index, const NativeMirFunction& function) {
    return "seed " + std::to_string(seed) + ", function " + std::to_string(index) + "\n" + function.dump();
}

TEST(OptimiserProperties, OptimisedFunctionsValidateAndComputeTheSameResults) {
    for (const std::uint8_t pb : {std::uint8_t{4}, std::uint8_t{8}}) {
        const std::uint64_t seed = kSeed + pb;
        std::mt19937_64 rng(seed);
        Generator generator(rng, pb, true);
        for (std::size_t index = 0; index < 400; ++index) {
            const NativeMirFunction function = generator.make();
            // Checked before optimising, so that a mistake in the generator is not taken for one
            // in the optimiser.
            ASSERT_TRUE(function.validate()) << case_text(seed, index, function) << function.validate().error().message;
            // The project holds a copy. optimize changes that copy in place, while `function`
            // stays as the reference for the comparison.
            auto project = project_of({function}, pb);
            const auto optimized = optimize(project, NativeOptimizationLevel::O1);
            ASSERT_TRUE(optimized) << case_text(seed, index, function) << optimized.error().message;
            const NativeMirFunction& after = project.functions[0];
            for (int trial = 0; trial < 12; ++trial) {
                std::vector<std::uint64_t> inputs;
                for (const auto param : function.params) {
                    inputs.push_back(generator.value_for(function.register_types[param.value]));
                }
                const Outcome expected = run(function, inputs, pb);
                const Outcome actual = run(after, inputs, pb);
                ASSERT_EQ(actual, expected) << case_text(seed, index, function) << "after O1:\n"
                                            << after.dump() << "trial " << trial << " expected "
                                            << (expected.trapped ? "trap" : std::to_string(expected.value)) << ", got "
                                            << (actual.trapped ? "trap" : std::to_string(actual.value));
            }
        }
    }
}

// Whether the interval holds its value across a call point (parameters are in place at their start).
bool crosses_call(const NativeMirFunction& function, const LiveInterval& interval) {
    const bool fixed = std::find(function.params.begin(), function.params.end(), interval.reg) != function.params.end();
    // A value defined by an instruction exists only after it, so a call's own result does not
    // cross that call. A parameter is there beforehand: with a call at 0, a parameter live over
    // (0,2) crosses it, while the call's result over (0,2) is counted from 1.
    const std::uint64_t from = fixed ? interval.start : std::uint64_t{interval.start} + 1;
    std::uint64_t position = 0;
    for (const auto& block : function.blocks) {
        for (const auto& spanned : block.instructions) {
            const bool call = spanned.inst.is<I::Call>() || spanned.inst.is<I::Intrinsic>();
            // The end is exclusive: a value last read as an argument of the call need not survive
            // it.
            if (call && position >= from && position < interval.end) return true;
            ++position;
        }
        // The terminator takes a position too. This count has to match the numbering that
        // live_intervals uses, or calls would be compared with the wrong ends.
        ++position;
    }
    return false;
}

std::vector<PhysicalRegister> registers_of(const RegisterLocation& location) {
    if (const auto* r = location.get_if<RegisterLocation::Register>()) return {r->reg};
    if (const auto* p = location.get_if<RegisterLocation::Pair>()) return {p->low, p->high};
    // A stack location has no registers, so the register checks pass over it.
    return {};
}

void check_allocation(const NativeMirFunction& function, const RegisterPolicy& policy, const std::string& context) {
    const auto allocation = allocate_registers(function, policy, NativeOptimizationLevel::O1);
    // A failed ASSERT leaves only this helper, which is why the test asks HasFailure after calling
    // it.
    ASSERT_TRUE(allocation) << context;
    const auto intervals = live_intervals(function, block_liveness(function.blocks));
    // Equal sizes, with the lookup of each interval below, also rule out locations for registers
    // that have no interval.
    ASSERT_EQ(allocation->locations.size(), intervals.size()) << context;
    for (const auto& interval : intervals) {
        const auto found = allocation->locations.find(interval.reg);
        ASSERT_NE(found, allocation->locations.end()) << context << "v" << interval.reg.value << " has no location";
        const RegisterLocation& location = found->second;
        const auto bytes = value_bytes(function.register_types[interval.reg.value], policy.pointer_bytes);
        // A single register must be wide enough for the value, and a pair is allowed only for a
        // value that does not fit one. With 4-byte registers an I64 may take a pair but an I32 may
        // not.
        if (location.is<RegisterLocation::Register>()) {
            EXPECT_LE(bytes, policy.register_bytes) << context;
        }
        if (location.is<RegisterLocation::Pair>()) {
            EXPECT_GT(bytes, policy.register_bytes) << context;
        }
        if (const auto* s = location.get_if<RegisterLocation::Stack>()) {
            EXPECT_LT(s->slot, allocation->stack_slots) << context;
        }
        if (crosses_call(function, interval)) {
            for (const auto reg : registers_of(location)) {
                EXPECT_FALSE(policy.call_clobbered.contains(reg))
                    << context << "v" << interval.reg.value << " crosses a call in clobbered register " << int{reg};
            }
        }
    }
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        for (std::size_t j = i + 1; j < intervals.size(); ++j) {
            const LiveInterval& a = intervals[i];
            const LiveInterval& b = intervals[j];
            const RegisterLocation& la = allocation->locations.at(a.reg);
            const RegisterLocation& lb = allocation->locations.at(b.reg);
            // Registers are busy through their holder's end position; slots are handed on at it.
            if (a.start <= b.end && b.start <= a.end) {
                // Comparing each half with each half also catches a partial clash, such as the
                // pair 6:7 against the single register 6.
                for (const auto x : registers_of(la)) {
                    for (const auto y : registers_of(lb)) {
                        EXPECT_NE(x, y) << context << "v" << a.reg.value << " and v" << b.reg.value << " share " << int{x};
                    }
                }
            }
            // If one interval ends at 3 and the other starts at 3, they may share a slot, but the
            // inclusive test above still forbids them a common register.
            if (a.start < b.end && b.start < a.end && la.is<RegisterLocation::Stack>() && la == lb) {
                ADD_FAILURE() << context << "v" << a.reg.value << " and v" << b.reg.value << " share a slot";
            }
        }
    }
}

TEST(RegisterAllocationProperties, NoSharingNoClobberingEveryIntervalLocated) {
    const RegisterPolicy i686{{3, 6, 7}, {{6, 7}}, {}, 4, 4};
    // Four of the nine registers are clobbered by calls, so a value that crosses one has only 3
    // and 12 to 15 to choose from, or the stack.
    const RegisterPolicy x86_64{{7, 6, 8, 9, 3, 12, 13, 14, 15}, {}, {7, 6, 8, 9}, 8, 8};
    // A policy with clobbered registers and pairs, to try both rules together.
    const RegisterPolicy mixed{{0, 1, 2, 3}, {{0, 1}, {2, 3}}, {0, 2}, 4, 4};
    for (const std::uint8_t pb : {std::uint8_t{4}, std::uint8_t{8}}) {
        // The extra 16 keeps these streams apart from those of the optimiser test.
        const std::uint64_t seed = kSeed + 16 + pb;
        std::mt19937_64 rng(seed);
        Generator generator(rng, pb, true);
        for (std::size_t index = 0; index < 300; ++index) {
            NativeMirFunction function = generator.make();
            // The first round checks the function as generated, the second its optimised form,
            // which has different live intervals.
            for (int round = 0; round < 2; ++round) {
                const std::string context = case_text(seed, index, function);
                check_allocation(function, pb == 4 ? i686 : x86_64, context);
                check_allocation(function, mixed, context);
                // Stops at the first failing function, so that one fault does not print hundreds
                // of dumps.
                if (::testing::Test::HasFailure()) return;
                auto project = project_of({function}, pb);
                ASSERT_TRUE(optimize(project, NativeOptimizationLevel::O1));
                function = project.functions[0];
            }
        }
    }
}

}  // namespace
