// The native MIR checker: decides whether a project is well formed before any pass relies on it.
//
// It only reads, and returns the first failure in a fixed order: project checks (pointer width,
// globals, symbol names), then per function the aggregate ABI metadata, the block list, the stack
// objects, the parameters, every instruction (its registers, its kind's own rules, the type of the
// register it defines) and every terminator (targets, registers, return ABI). It does not check
// the operand types of arithmetic, the types of call arguments, or that every path returns.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_native/mir/liveness.hpp"
#include "quarn_native/mir/native_mir.hpp"

namespace quarn_native::native_mir {

namespace {

using Check = std::expected<void, NativeMirError>;

// Clearing the lowest set bit leaves zero exactly when only one bit was set: 8 & 7 is 0, while 12
// & 11 is 8. Zero needs its own test, because 0 & anything is 0 and would otherwise pass.
bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The size need not be a multiple of the alignment: 6 bytes aligned to 4 passes, while 0 bytes or
// an alignment of 6 fails.
bool is_valid_layout(const NativeAggregateLayout& layout) {
    return layout.bytes != 0 && is_power_of_two(layout.alignment);
}

// An absent layout is valid: it marks a parameter, argument or result that is not an aggregate.
// The lists of optional layouts are checked through this overload.
bool is_valid_layout(const std::optional<NativeAggregateLayout>& layout) {
    return !layout || is_valid_layout(*layout);
}

// "function '{name}' {rest}" with `code`.
std::unexpected<NativeMirError> function_error(const NativeMirFunction& function, std::string_view rest,
                                               std::string_view code) {
    std::string message = "function '";
    message += function.name;
    message += "' ";
    message += rest;
    return std::unexpected(NativeMirError::make(std::move(message), std::string(code)));
}

// Splices a number into the text and passes the result to the overload above. No space is added
// around the number, so `before` and `after` bring their own: "references unknown v" with 7 gives
// "function 'f' references unknown v7".
std::unexpected<NativeMirError> function_error(const NativeMirFunction& function, std::string_view before,
                                               std::uint32_t number, std::string_view after,
                                               std::string_view code) {
    std::string rest(before);
    rest += std::to_string(number);
    rest += after;
    return function_error(function, rest, code);
}

// The function's checks, with its block ids in sorted order for the target lookups.
class FunctionChecker {
public:
    // Only a reference is kept, so the function must outlive the checker. `block_ids_` stays empty
    // until block_list() runs.
    explicit FunctionChecker(const NativeMirFunction& function) : function_(function) {}

    // The order matters beyond which error comes first. block_list() must run before any
    // terminator, since has_block() searches the list it sorts, and stack_objects() comes before
    // the instructions, whose StackAddress rule uses an object's id as its index.
    Check run() {
        if (auto ok = aggregate_metadata(); !ok) return ok;
        if (auto ok = block_list(); !ok) return ok;
        if (auto ok = stack_objects(); !ok) return ok;
        for (const auto reg : function_.params) {
            if (auto ok = exists(reg); !ok) return ok;
        }
        for (const auto& block : function_.blocks) {
            for (const auto& spanned : block.instructions) {
                if (auto ok = instruction(spanned.inst); !ok) return ok;
            }
            if (auto ok = terminator(block.terminator); !ok) return ok;
        }
        return {};
    }

private:
    // A register's number is its index into `register_types`, so a function with five types has v0
    // to v4 and v5 is unknown.
    Check exists(VirtualRegister reg) const {
        if (reg.value < function_.register_types.size()) return {};
        return function_error(function_, "references unknown v", reg.value, "", "E_NATIVE_MIR_REGISTER");
    }

    // Has its own bounds test because aggregate_metadata() asks about the hidden result before any
    // exists() check has run. An unknown register answers false instead of being read past the end
    // of the table.
    bool is_pointer(VirtualRegister reg) const {
        return reg.value < function_.register_types.size() &&
               function_.register_types[reg.value] == MachineType::Pointer;
    }

    // There is one optional layout per parameter, matched by position. A function returns a
    // scalar, an aggregate or nothing, never both of the first two. The hidden result register is
    // present exactly when an aggregate is returned, and it must hold a pointer.
    Check aggregate_metadata() const {
        const bool ok =
            function_.params.size() == function_.param_aggregates.size() &&
            std::all_of(function_.param_aggregates.begin(), function_.param_aggregates.end(),
                        [](const auto& layout) { return is_valid_layout(layout); }) &&
            is_valid_layout(function_.aggregate_return) && !(function_.aggregate_return && function_.result) &&
            function_.hidden_result.has_value() == function_.aggregate_return.has_value() &&
            (!function_.hidden_result || is_pointer(*function_.hidden_result));
        if (ok) return {};
        return function_error(function_, "has malformed aggregate ABI metadata", "E_NATIVE_MIR_ABI");
    }

    // Sorting puts equal ids side by side, so one pass over neighbours finds duplicates; the ids
    // may have gaps and come in any order, such as 7, 2, 5. A function without blocks fails too,
    // as its entry is not found. The ids are appended, so a second call on the same checker would
    // see each one twice and report duplicates.
    Check block_list() {
        block_ids_.reserve(function_.blocks.size());
        for (const auto& block : function_.blocks) block_ids_.push_back(block.id);
        std::sort(block_ids_.begin(), block_ids_.end());
        const bool unique = std::adjacent_find(block_ids_.begin(), block_ids_.end()) == block_ids_.end();
        if (unique && has_block(function_.entry)) return {};
        return function_error(function_, "has duplicate blocks or a missing entry", "E_NATIVE_MIR_CFG");
    }

    // Valid only once block_list() has sorted the ids, because a binary search needs sorted input.
    bool has_block(BlockId id) const { return std::binary_search(block_ids_.begin(), block_ids_.end(), id); }

    Check stack_objects() const {
        for (std::size_t i = 0; i < function_.stack_objects.size(); ++i) {
            const auto& object = function_.stack_objects[i];
            // An object's id must equal its position, so the third object has id 2. That lets
            // kind_rules() find an object by indexing instead of searching.
            if (object.id.value != i || object.bytes == 0 || !is_power_of_two(object.alignment)) {
                return function_error(function_, "has a malformed stack object", "E_NATIVE_MIR_STACK_OBJECT");
            }
        }
        return {};
    }

    Check instruction(const NativeMirInst& inst) const {
        // Registers: the one defined, then every one read.
        const auto defined = instruction_definition(inst);
        // This has to succeed before the type comparison below, which indexes `register_types`
        // without a bounds test of its own.
        if (defined) {
            if (auto ok = exists(*defined); !ok) return ok;
        }
        // The callback has no way to end the walk, so the first failure is kept and later
        // registers are skipped once `uses` holds an error.
        Check uses{};
        for_each_instruction_use(inst, [&](VirtualRegister reg) {
            if (uses) uses = exists(reg);
        });
        if (!uses) return uses;

        if (auto ok = kind_rules(inst); !ok) return ok;

        // The defined register has the type the instruction states.
        const auto stated = stated_type(inst);
        // Compared only when the instruction both defines a register and states a type. For
        // example, a Compare states Bool, so one that defines a Pointer register fails here.
        if (defined && stated && function_.register_types[defined->value] != *stated) {
            return function_error(function_, "uses v", defined->value, " with inconsistent machine type",
                                  "E_NATIVE_MIR_TYPE");
        }
        return {};
    }

    // Kinds without a branch here have no rules of their own and pass.
    Check kind_rules(const NativeMirInst& inst) const {
        if (const auto* offset = inst.get_if<NativeMirInst::AddressOffset>()) {
            const auto scale = offset->scale;
            if (scale != 1 && scale != 2 && scale != 4 && scale != 8) {
                return std::unexpected(
                    NativeMirError::make("native MIR address scale must be 1, 2, 4, or 8", "E_NATIVE_MIR_ADDRESS"));
            }
        } else if (const auto* address = inst.get_if<NativeMirInst::StackAddress>()) {
            const auto object = address->object.value;
            // The range test comes first, so the indexing after it stays inside the list.
            if (object >= function_.stack_objects.size() || function_.stack_objects[object].id != address->object) {
                return function_error(function_, "references unknown stack object ", object, "",
                                      "E_NATIVE_MIR_STACK_OBJECT");
            }
        } else if (const auto* call = inst.get_if<NativeMirInst::Call>()) {
            return call_abi(*call);
        }
        return {};
    }

    // Each argument has an optional layout at the same position. A call with an aggregate result
    // may not state a scalar result as well, and it needs a destination, which here is a register
    // holding the address of the result storage.
    Check call_abi(const NativeMirInst::Call& call) const {
        const bool well_formed =
            call.arguments.size() == call.argument_aggregates.size() &&
            std::all_of(call.argument_aggregates.begin(), call.argument_aggregates.end(),
                        [](const auto& layout) { return is_valid_layout(layout); }) &&
            is_valid_layout(call.aggregate_result) &&
            (!call.aggregate_result || (!call.result && call.destination));
        if (!well_formed) return function_error(function_, "has a malformed call ABI", "E_NATIVE_MIR_ABI");

        for (std::size_t i = 0; i < call.arguments.size(); ++i) {
            // An argument without a layout is passed as a scalar and needs no address.
            if (!call.argument_aggregates[i]) continue;
            // is_pointer() also answers false for an unknown register, so testing existence first
            // reports that case as an unknown register and not as a missing address.
            if (auto ok = exists(call.arguments[i]); !ok) return ok;
            if (!is_pointer(call.arguments[i])) {
                return std::unexpected(
                    NativeMirError::make("aggregate call argument is not represented by an address", "E_NATIVE_MIR_ABI"));
            }
        }
        // stated_type() yields nothing for such a call, since its scalar `result` is empty, so
        // this is where the destination's type is tested.
        if (call.aggregate_result && call.destination && !is_pointer(*call.destination)) {
            return std::unexpected(NativeMirError::make("aggregate call result storage is not represented by an address",
                                                        "E_NATIVE_MIR_ABI"));
        }
        return {};
    }

    // The type an instruction states for the register it defines; nothing for the kinds whose
    // result is not checked (StackAddress, GlobalAddress, AddressOffset) and for calls and
    // intrinsics without a stated result.
    static std::optional<MachineType> stated_type(const NativeMirInst& inst) {
        using I = NativeMirInst;
        switch (inst.tag()) {
            case I::Tag::Const: return std::get<I::Const>(inst.node).ty;
            case I::Tag::Copy: return std::get<I::Copy>(inst.node).ty;
            case I::Tag::Binary: return std::get<I::Binary>(inst.node).ty;
            case I::Tag::Unary: return std::get<I::Unary>(inst.node).ty;
            case I::Tag::Load: return std::get<I::Load>(inst.node).ty;
            // A cast defines a register of the target type, so the type it converts from plays no
            // part here.
            case I::Tag::Cast: return std::get<I::Cast>(inst.node).to;
            case I::Tag::Compare: return MachineType::Bool;
            case I::Tag::InterruptAddress:
            case I::Tag::TaskAddress: return MachineType::Pointer;
            case I::Tag::Call: {
                const auto& call = std::get<I::Call>(inst.node);
                // Without a destination the result is dropped and there is no register to compare
                // it with.
                return call.destination ? call.result : std::nullopt;
            }
            case I::Tag::Intrinsic: {
                const auto& intrinsic = std::get<I::Intrinsic>(inst.node);
                return intrinsic.destination ? intrinsic.result : std::nullopt;
            }
            case I::Tag::StackAddress:
            case I::Tag::GlobalAddress:
            case I::Tag::InterruptDefinition:
            case I::Tag::AddressOffset:
            case I::Tag::Store:
            case I::Tag::AggregateCopy:
            case I::Tag::AggregateZero: return std::nullopt;
        }
        // Every tag listed above has already returned. With no default label, a compiler that
        // warns about unhandled enumerators can point out a newly added kind.
        return std::nullopt;
    }

    // Targets are looked up in the sorted ids, so block_list() must have passed. A terminator
    // without targets or without a register skips that test.
    Check terminator(const NativeTerminator& terminator) const {
        for (const auto target : terminator_targets(terminator)) {
            if (!has_block(target)) {
                return function_error(function_, "branches to unknown block ", target.value, "", "E_NATIVE_MIR_CFG");
            }
        }
        if (const auto reg = terminator_use(terminator)) {
            if (auto ok = exists(*reg); !ok) return ok;
        }
        if (const auto* ret = terminator.get_if<NativeTerminator::Return>()) {
            // A function that returns an aggregate has no scalar `result`, as aggregate_metadata()
            // made sure, so a Return with a value is rejected there as well.
            if (ret->value && !function_.result) {
                return function_error(function_, "returns a scalar without scalar result ABI", "E_NATIVE_MIR_ABI");
            }
        } else if (const auto* ret = terminator.get_if<NativeTerminator::ReturnAggregate>()) {
            // The presence test comes first because the next one dereferences the optional. The
            // returned layout must equal the declared one, and the source register must hold the
            // aggregate's address.
            if (!function_.aggregate_return || *function_.aggregate_return != ret->layout || !is_pointer(ret->source)) {
                return function_error(function_, "has an invalid aggregate return", "E_NATIVE_MIR_ABI");
            }
        }
        return {};
    }

    const NativeMirFunction& function_;
    // Filled and sorted by block_list(), then only read by has_block().
    std::vector<BlockId> block_ids_;
};

}  // namespace

// Stops at the first failure. Functions are taken in order, each name just before its body, so an
// error inside an early function is reported ahead of a duplicate name further on.
std::expected<void, NativeMirError> NativeMirProject::validate() const {
    if (pointer_bytes != 4 && pointer_bytes != 8) {
        return std::unexpected(
            NativeMirError::make("native MIR pointer width must be four or eight bytes", "E_NATIVE_MIR_LAYOUT"));
    }
    // Global and function names share one namespace.
    std::set<std::string_view> symbols;
    for (const auto& global : globals) {
        // `size` may exceed the number of bytes given but not fall below it: size 16 with 4 bytes
        // passes, size 4 with 5 bytes fails.
        const bool ok = !global.name.empty() && global.size != 0 && is_power_of_two(global.align) &&
                        global.size >= global.bytes.size() && !symbols.contains(global.name);
        if (!ok) {
            return std::unexpected(
                NativeMirError::make("native MIR contains a malformed or duplicate global", "E_NATIVE_MIR_GLOBAL"));
        }
        symbols.insert(global.name);
    }
    for (const auto& function : functions) {
        // The insertion fails if a global or an earlier function already has the name, so this one
        // test covers both clashes.
        if (!symbols.insert(function.name).second) {
            return std::unexpected(
                NativeMirError::make("duplicate native MIR symbol '" + function.name + "'", "E_NATIVE_MIR_SYMBOL"));
        }
        if (auto ok = function.validate(); !ok) return ok;
    }
    return {};
}

std::expected<void, NativeMirError> NativeMirFunction::validate() const { return FunctionChecker(*this).run(); }

// Tests the range itself, so it can be called on a function that has not been validated.
std::expected<MachineType, NativeMirError> NativeMirFunction::register_type(VirtualRegister reg) const {
    if (reg.value < register_types.size()) return register_types[reg.value];
    return function_error(*this, "references unknown v", reg.value, "", "E_NATIVE_MIR_REGISTER");
}

// Gives the reads of every register in one pass, indexed by register number; definitions do not
// count. Prefer it to calling register_use_count() for each register, which walks the whole
// function every time.
std::vector<std::uint32_t> NativeMirFunction::register_use_counts() const {
    std::vector<std::uint32_t> counts(register_types.size(), 0);
    const auto count = [&](VirtualRegister reg) {
        // Registers outside the table are skipped, so an unvalidated function cannot cause a write
        // past the end of `counts`.
        if (reg.value < counts.size()) ++counts[reg.value];
    };
    for (const auto& block : blocks) {
        for (const auto& spanned : block.instructions) for_each_instruction_use(spanned.inst, count);
        if (const auto reg = terminator_use(block.terminator)) count(*reg);
    }
    return counts;
}

// Walks every block for a single register and needs no table, so an unknown register is compared
// like any other.
std::size_t NativeMirFunction::register_use_count(VirtualRegister reg) const {
    std::size_t count = 0;
    for (const auto& block : blocks) {
        for (const auto& spanned : block.instructions) {
            for_each_instruction_use(spanned.inst, [&](VirtualRegister use) { count += use == reg ? 1 : 0; });
        }
        // An empty optional never equals a register, so a terminator that reads none adds nothing.
        if (terminator_use(block.terminator) == reg) ++count;
    }
    return count;
}

}  // namespace quarn_native::native_mir
