// The bytecode virtual machine: its state (globals, frames with their local slots, the operand
// stack, the heap, the printed output), the entry that runs a compiled program and returns its
// output, the main loop with its fast path, the general instruction routine, locals and resolved
// places, calls, frames and closures, and the loop, match and `?` instructions.
//
// Speed. The program is borrowed and never copied: every instruction is executed in place, by
// reference, and the operand parts that become values (string constants, format literals) are
// shared byte storage, so turning them into values costs a count increment. When the run starts
// each body is translated once into its register form (register_form.hpp), which the main loop
// dispatches with threaded jumps; whatever the form has no fast case for goes through `execute`,
// the canonical instruction routine. Frames keep their locals in a vector indexed by LocalId,
// inline until something needs to share them; the slot vectors of finished calls are recycled through
// `local_pool`; function instances and closures are found by index; globals sit in a vector
// indexed by SymbolId; integer arithmetic allocates nothing and builds no message until it fails.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn_bytecode/program.hpp"
#include "quarn_interp/concrete/execution.hpp"
#include "quarn_interp/memory.hpp"
#include "quarn_vm/arithmetic.hpp"
#include "quarn_vm/register_form.hpp"
#include "quarn_vm/value.hpp"

namespace quarn_vm::canonical {

using quarn_bytecode::canonical::CanonicalBytecodeBody;
using quarn_bytecode::canonical::CanonicalBytecodeProject;
using quarn_bytecode::canonical::CanonicalInstruction;
using quarn_bytecode::canonical::CanonicalOpcode;
using quarn_hir::OwnershipAction;
using quarn_hir::executable::LocalId;
using quarn_interp::concrete::ExecutionOutput;
using quarn_interp::memory::DeterministicMemory;

// The most frames that exist at once: the entry frame and 16 nested calls.
inline constexpr std::size_t kMaxFrames = 17;

// The local slots of one frame, indexed by LocalId: an owning array that, unlike std::vector,
// can open a frame's slots in room it already has with one store per slot (see `open`), which the
// main loop's calls rely on. Slots are dropped first to last, as std::vector drops them.
class SlotVector {
public:
    SlotVector() noexcept = default;
    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;
    SlotVector(SlotVector&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    SlotVector& operator=(SlotVector&& other) noexcept {
        if (this != &other) {
            SlotVector old(std::move(*this));
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~SlotVector() {
        clear();
        ::operator delete(data_);
    }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    LocalSlot* data() noexcept { return data_; }
    const LocalSlot* data() const noexcept { return data_; }
    LocalSlot& operator[](std::size_t index) noexcept { return data_[index]; }
    const LocalSlot& operator[](std::size_t index) const noexcept { return data_[index]; }
    LocalSlot* begin() noexcept { return data_; }
    LocalSlot* end() noexcept { return data_ + size_; }
    const LocalSlot* begin() const noexcept { return data_; }
    const LocalSlot* end() const noexcept { return data_ + size_; }

    // Drops every slot, first to last; the room stays.
    void clear() noexcept {
        // Dropping a slot's value never reaches another frame's slots: the bounds stay in registers.
        LocalSlot* slot = data_;
        LocalSlot* const end = data_ + size_;
        size_ = 0;
        for (; slot != end; ++slot) std::destroy_at(slot);
    }
    void reserve(std::size_t capacity) {
        if (capacity > capacity_) grow(capacity);
    }
    // Empty slots are added, or the last ones dropped, until there are `size`.
    void resize(std::size_t size) {
        if (size <= size_) {
            for (std::size_t i = size; i < size_; ++i) std::destroy_at(data_ + i);
            size_ = size;
            return;
        }
        reserve(size);
        open_from(size_, size);
    }
    void emplace_back() {
        reserve(size_ + 1);
        std::construct_at(data_ + size_);
        ++size_;
    }
    // For a call: requires empty() and capacity() >= size; gives `size` empty slots.
    [[gnu::always_inline]] void open(std::size_t size) noexcept { open_from(0, size); }
    // The same when the first `filled` slots were constructed in the room already (by copying
    // values into data()): the rest up to `size` become empty slots.
    [[gnu::always_inline]] void open_after(std::size_t filled, std::size_t size) noexcept { open_from(filled, size); }

private:
    [[gnu::always_inline]] void open_from(std::size_t from, std::size_t size) noexcept {
        LocalSlot* const end = data_ + size;
        for (LocalSlot* slot = data_ + from; slot < end; ++slot) std::construct_at(slot);
        size_ = size;
    }
    void grow(std::size_t needed) {
        std::size_t capacity = capacity_ < 4 ? 8 : capacity_ * 2;
        if (capacity < needed) capacity = needed;
        if (capacity > (std::size_t{1} << 58)) throw std::bad_alloc();
        auto* fresh = static_cast<LocalSlot*>(::operator new(capacity * sizeof(LocalSlot)));
        for (std::size_t i = 0; i < size_; ++i) {
            std::construct_at(fresh + i, std::move(data_[i]));
            std::destroy_at(data_ + i);
        }
        ::operator delete(data_);
        data_ = fresh;
        capacity_ = capacity;
    }

    LocalSlot* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Which body a frame runs.
struct BodyRef {
    enum class Kind : std::uint8_t { Entry, Function, Closure };
    Kind kind = Kind::Entry;
    std::uint32_t index = 0;
    friend bool operator==(const BodyRef&, const BodyRef&) = default;
};

// One active `for` loop: the items fixed when it started (the element values of a list, or of
// the list a slice borrows), the loop local's earlier content, the next position and the loop
// local. A loop over a text keeps the text itself instead (texts never change in place while
// shared) and `position` is the byte offset of its next character, so that no list of characters
// is made.
struct IteratorState {
    std::vector<VmValue> items;
    std::optional<VmValue> saved;
    std::uint64_t position = 0;
    LocalId local;
    VmValue text;  // a String when the loop runs over a text, else Unit

    // Gives the next item to the loop local `slot` (into its cell when it has one): a
    // one-character text from `chars`, or the list item itself, which the state no longer needs.
    // False, leaving the slot alone, when every item was given. The text was checked to be UTF-8
    // when the loop started and nothing changes it since (the state holds it), so a character's
    // length follows from its first byte.
    [[gnu::always_inline]] bool next_into(CharTexts& chars, LocalSlot& slot) {
        if (text.is(VmValue::Kind::String)) {
            const std::string_view bytes = text.bytes().view();
            if (position >= bytes.size()) return false;
            const auto first = static_cast<unsigned char>(bytes[position]);
            const std::size_t length = first < 0x80 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
            const VmValue& item = chars.get(bytes.substr(position, length));
            position += length;
            slot.assign_copy(item);
            return true;
        }
        if (position >= items.size()) return false;
        VmValue& item = items[position++];
        if (slot.is_cell()) [[unlikely]] {
            slot.cell()->set(std::move(item));
        } else {
            slot.set(std::move(item));
        }
        return true;
    }
};

// One local bound by an active match arm, with what it held before.
struct RestoreEntry {
    LocalId local;
    std::optional<VmValue> saved;
};
// The saved locals of a frame's active match arms, innermost arm last: one flat list of entries
// and where each arm's entries start. Entering and leaving an arm moves no lists and, once the
// frame's storage has grown, allocates nothing.
struct MatchRestores {
    std::vector<RestoreEntry> entries;
    std::vector<std::size_t> starts;

    bool empty() const noexcept { return starts.empty(); }
    void clear() noexcept {
        entries.clear();
        starts.clear();
    }
};

struct Frame {
    SlotVector locals;  // indexed by LocalId
    std::vector<IteratorState> iterators;
    MatchRestores match_restores;
    BodyRef body;
    const CanonicalBytecodeBody* code = nullptr;  // the body `body` names, borrowed
    const Instr* decoded = nullptr;               // its register form, owned by the machine
    std::uint64_t ip = 0;
    std::uint64_t stack_base = 0;
};

// The call stack: the active frames, current last, kept in storage that outlives them. A frame
// that ends is emptied (its loops, match arms and local slots dropped) but its storage stays, so
// the next frame at that depth reuses it without allocating; the slot vector keeps its room.
class FrameStack {
public:
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    Frame& back() noexcept { return storage_[count_ - 1]; }
    const Frame& back() const noexcept { return storage_[count_ - 1]; }
    Frame& operator[](std::size_t index) noexcept { return storage_[index]; }
    const Frame& operator[](std::size_t index) const noexcept { return storage_[index]; }
    void reserve(std::size_t count) { storage_.reserve(count); }

    // A new current frame: no loops, no match arms, instruction 0, stack base 0, and an empty slot
    // vector (which may have room from an earlier frame).
    Frame& emplace_back() {
        if (count_ == built_) {
            storage_.emplace_back();
            ++built_;
        }
        Frame& frame = storage_[count_++];
        frame.locals.clear();
        frame.body = BodyRef{};
        frame.code = nullptr;
        frame.decoded = nullptr;
        frame.ip = 0;
        frame.stack_base = 0;
        return frame;
    }
    // For the main loop's calls: a new current frame in storage that exists already (null when
    // there is none yet; emplace_back then), with nothing set: the caller sets every field.
    [[gnu::always_inline]] Frame* push_reused() noexcept {
        if (count_ == built_) [[unlikely]]
            return nullptr;
        return &storage_[count_++];
    }
    // Ends the current frame: its restore lists, loops and slots are dropped, in that order.
    [[gnu::always_inline]] void pop_back() noexcept { end_frame(storage_[--count_]); }
    // Ends `current`, the current frame, which has a caller; gives the caller (the frame before it).
    [[gnu::always_inline]] Frame* return_from(Frame* current) noexcept {
        --count_;
        end_frame(*current);
        return current - 1;
    }

private:
    [[gnu::always_inline]] static void end_frame(Frame& frame) noexcept {
        frame.match_restores.clear();
        // Most frames end with no loop open: only a test then, no call.
        if (!frame.iterators.empty()) [[unlikely]]
            frame.iterators.clear();
        frame.locals.clear();
    }

    std::vector<Frame> storage_;
    std::size_t count_ = 0;
    std::size_t built_ = 0;  // storage_.size()
};

// A resolved place travels on the operand stack as a VmValue of kind Place: a local (frame
// position and slot), a global, a cell or a heap address with its type.
using ResolvedPlace = VmValue;

// Switches for tests: `fast_path` false runs every instruction through `execute` (the canonical
// route, instruction by instruction).
struct VmOptions {
    bool fast_path = true;
};

class CanonicalVm {
public:
    CanonicalVm(const CanonicalBytecodeProject& project, std::vector<std::string> args, DeterministicMemory memory,
                VmOptions options = {});
    CanonicalVm(const CanonicalVm&) = delete;
    CanonicalVm& operator=(const CanonicalVm&) = delete;
    // Empties the cells the run still holds (the globals, the locals of the frames still active,
    // all of them after a failure) before they go; those of the entry frame are emptied when it
    // ends. A cell can hold itself through its value (a closure that borrows the variable it is
    // stored in), which no count ever frees; emptied, it is freed with everything else.
    ~CanonicalVm();

    // ---- State (public for the instruction routines and for tests).
    DeterministicMemory memory;
    std::vector<VmCellRef> globals;  // by SymbolId; null when absent
    // By SymbolId: whether the entry's initialisation has stored the global's first value (its
    // zero value or its initialiser's). An empty global not stored yet is read before it is set.
    std::vector<bool> globals_stored;
    FrameStack frames;               // current frame last
    std::vector<SlotVector> local_pool;
    std::string output;
    std::vector<std::string> args;
    ValueStack stack;
    const CanonicalBytecodeProject& project;
    std::map<std::uint64_t, std::pair<TypeId, VmValue>> memory_values;
    // Per TypeId, whether a `move` capture of that type copies (1) or takes (0) the value; -1
    // until asked (quarn_interp/value_copies.hpp).
    std::vector<std::int8_t> capture_copies;
    bool move_capture_copies(TypeId type);
    VmOptions options;
    // The register form of the entry, of each function and of each closure.
    std::vector<Instr> decoded_entry;
    std::vector<std::vector<Instr>> decoded_functions;
    std::vector<std::vector<Instr>> decoded_closures;
    // The projections of the paths of every body, referred to by their instructions.
    std::vector<PathStep> decoded_paths;
    std::vector<VmValue> decoded_texts;  // the text constants of PushText, built once
    // How the main loop enters a function instance or a closure code without asking again: the
    // body, its register form and slot count, and its parameter slots (`argc` of them in
    // call_params from `params` on). `direct` when the frame may be set up by opening empty slots
    // in recycled room and moving the arguments in: every local plain (none starts as a shared
    // cell), every parameter slot in range and none named twice.
    struct CallTarget {
        const CanonicalBytecodeBody* body = nullptr;
        const Instr* decoded = nullptr;
        std::uint32_t slots = 0;
        std::uint32_t params = 0;
        std::uint32_t argc = 0;
        bool direct = false;
        bool leading = false;  // direct, and parameter i is slot i
        // A function instance whose entry passes every check of the general route's but the
        // nesting limit (for its own parameter count): what a call through a function value may
        // rely on. Always false for a closure code.
        bool enterable = false;
    };
    std::vector<CallTarget> function_targets;  // by instance
    std::vector<CallTarget> closure_targets;   // by closure code
    // The drops of dead closures that owned values with a drop, waiting to run; whether the
    // program has any such closure (its returns then all take the general route, which runs them).
    Rc<VmClosureDrops> closure_drops = Rc<VmClosureDrops>::make();
    bool owning_closures = false;
    std::vector<std::uint32_t> call_params;
    // The one-character texts that `for` over a text hands out.
    CharTexts char_texts;
    // The storage of finished loops' item lists, for the next loops over a list to fill.
    std::vector<std::vector<VmValue>> spare_items;

    // Creates the globals' cells and pushes the entry frame.
    void start();
    // The main loop: runs until the frame stack is empty or an instruction fails.
    std::expected<void, VmError> run();
    // One instruction of any opcode on the current frame (its pointer already advanced): the
    // general route (general.cpp), which hands each opcode to the routine of its family.
    std::expected<void, VmError> execute(const CanonicalInstruction& instruction);
    // The result record of a finished run.
    ExecutionOutput finish();

    // The global's cell, or "global slot missing".
    std::expected<VmCellRef, VmError> global(SymbolId symbol, std::uint64_t line, std::uint64_t column) const;
    // Fails with "global `g` is used before it is set" when the global's cell is empty and the
    // entry has not stored its first value yet (a global that was moved out stays a use after
    // move); every read or borrow of a global, whole or in part, asks first.
    std::expected<void, VmError> global_is_set(SymbolId symbol, const VmCell& cell, std::uint64_t line,
                                               std::uint64_t column) const;
    // Continues the current frame at `target`, or "branch target out of range".
    std::expected<void, VmError> set_ip(std::uint64_t target, std::uint64_t line, std::uint64_t column);

    // ---- Locals.
    std::expected<VmValue, VmError> read_local_at(std::size_t frame, std::uint64_t slot, OwnershipAction action,
                                                  std::uint64_t line, std::uint64_t column);
    std::expected<std::optional<VmValue>, VmError> take_local(std::uint64_t slot, std::uint64_t line,
                                                              std::uint64_t column);
    std::expected<void, VmError> replace_local(std::uint64_t slot, std::optional<VmValue> value, std::uint64_t line,
                                               std::uint64_t column);
    std::expected<void, VmError> replace_local_at(std::size_t frame, std::uint64_t slot, std::optional<VmValue> value,
                                                  std::uint64_t line, std::uint64_t column);
    std::expected<VmCellRef, VmError> local_cell_at(std::size_t frame, std::uint64_t slot, std::uint64_t line,
                                                    std::uint64_t column);

    // ---- Places.
    std::expected<VmCellRef, VmError> place_cell(const ResolvedPlace& place, std::uint64_t line, std::uint64_t column);
    std::expected<VmValue, VmError> read_place(const ResolvedPlace& place, OwnershipAction action, std::uint64_t line,
                                               std::uint64_t column);
    std::expected<void, VmError> write_place(const ResolvedPlace& place, VmValue value, std::uint64_t line,
                                             std::uint64_t column);
    std::expected<void, VmError> clear_place(const ResolvedPlace& place, std::uint64_t line, std::uint64_t column);
    std::expected<VmValue, VmError> borrow_place(const ResolvedPlace& place, std::uint64_t line, std::uint64_t column);
    std::expected<std::optional<VmValue>, VmError> place_value(const ResolvedPlace& place, std::uint64_t line,
                                                               std::uint64_t column);

    // ---- Runtime memory (runtime_memory.cpp).
    // The value of type `type` at `address`: the entry of memory_values stored there under that
    // type (taken out by Move, copied otherwise: the copy shares cells), else decoded from bytes.
    std::expected<VmValue, VmError> read_memory_value(std::uint64_t address, TypeId type, OwnershipAction action,
                                                      std::uint64_t line, std::uint64_t column);
    // Stores `value` (consumed) as `type` at `address`: bytes for scalars and structs of them, an
    // entry of memory_values for every other value.
    std::expected<void, VmError> write_memory_value(std::uint64_t address, TypeId type, VmValue value,
                                                    std::uint64_t line, std::uint64_t column);
    // Moves the entries of a resized block; those at offsets of new_size or more are dropped.
    void relocate_memory_values(std::uint64_t old_address, std::uint64_t old_size, std::uint64_t new_address,
                                std::uint64_t new_size);
    // Drops every entry in [address, address + size), the end saturating.
    void remove_memory_values(std::uint64_t address, std::uint64_t size);
    // RuntimeMemoryAlloc, Resize, Free, Read8 and Write8, with their argument values in order.
    std::expected<VmValue, VmError> runtime_memory(quarn_hir::HirIntrinsic intrinsic, std::span<const VmValue> arguments,
                                                   TypeId result, std::uint64_t line, std::uint64_t column);
    // INTRINSIC: the runtime-memory and view intrinsics with their arguments on top of the stack
    // (replaced by the result); every other intrinsic belongs to the native targets.
    // A byte read (`form` kIntrinsicRead8: block, offset) or write (kIntrinsicWrite8: block,
    // offset, byte) of the runtime heap on the arguments starting at `arguments`, done in place:
    // the first argument's place takes the result, the others are left as they are (plain
    // numbers, nothing to drop). False, with nothing changed, when an argument is not a plain
    // number, the byte exceeds 255, or there is no live block or the offset lies outside it: the
    // intrinsic's routine then reports it.
    [[gnu::always_inline]] bool heap_byte(std::uint8_t form, VmValue* arguments) noexcept;
    std::expected<void, VmError> intrinsic(const CanonicalOpcode::Intrinsic& call, std::uint64_t line,
                                           std::uint64_t column);
    // RuntimeSliceFromRaw, RuntimeMutSliceFromRaw and RuntimeStringViewFromRaw.
    std::expected<VmValue, VmError> runtime_view(const quarn_hir::HirProgram& program, quarn_hir::HirIntrinsic intrinsic,
                                                 std::span<const VmValue> arguments, TypeId result, std::uint64_t line,
                                                 std::uint64_t column);

    // RESOLVE_PLACE: takes the place's operands from the stack and pushes the resolved place.
    std::expected<void, VmError> resolve_place(const CanonicalOpcode::ResolvePlace& operands, std::uint64_t line,
                                               std::uint64_t column);

    // ---- Frames and calls.
    SlotVector allocate_locals(const CanonicalBytecodeBody& body);
    // The same in place: `locals` (taken from local_pool first when it has no room) becomes the
    // slot list of `body`.
    void prepare_locals(SlotVector& locals, const CanonicalBytecodeBody& body);
    // Calls with the given arguments (taken).
    std::expected<void, VmError> push_function(std::uint32_t instance, std::vector<VmValue> arguments,
                                               std::uint64_t line, std::uint64_t column);
    std::expected<void, VmError> push_closure(const Rc<VmClosure>& closure, std::vector<VmValue> arguments,
                                              std::uint64_t line, std::uint64_t column);
    std::expected<void, VmError> pop_frame(bool as_return, std::uint64_t line, std::uint64_t column);
    // Enters the drop code of every closure that died since the last time, the oldest on top so
    // that it runs first; their results go nowhere.
    std::expected<void, VmError> enter_closure_drops(std::uint64_t line, std::uint64_t column);

    // The MakeEnum, MatchDispatch and MatchRestore forms, kept out of the main loop.
    // make_enum_over: the `count` values from `first` on (moved from, so they hold nothing
    // after) become the payloads of an enum value of `variant`, constructed at `first`.
    [[gnu::noinline]] static void make_enum_over(VmValue* first, std::size_t count, VariantId variant);
    // make_struct_over: the same for MAKE_STRUCT, whose `fields` (one per value, ascending) need
    // no sorting.
    [[gnu::noinline]] static void make_struct_over(VmValue* first, const std::vector<FieldId>& fields);
    // enter_arm: what match_dispatch does with `scrutinee` (the top of the stack) on frame
    // `frame`, the current one: the arm's target, with the scrutinee dropped (it holds nothing
    // after); or kNoArm, changing nothing, when match_dispatch would fail.
    static constexpr std::uint64_t kNoArm = ~std::uint64_t{0};
    [[gnu::noinline]] std::uint64_t enter_arm(const CanonicalOpcode::MatchDispatch& operands, VmValue& scrutinee,
                                              Frame& frame);
    // leave_arm: what match_restore does on the current frame `frame`; false, changing nothing,
    // when it would fail.
    [[gnu::noinline]] bool leave_arm(Frame& frame);

private:
    void decode_project();
    const Instr* decoded_body(BodyRef body) const;

    // The calls proper: the top `argc` stack values are the arguments (moved into the new frame),
    // and `below` more values under them (the callee of an indirect call) go as well. On success
    // and on failure alike, those argc + below values leave the stack.
    std::expected<void, VmError> enter_function(std::uint32_t instance, std::size_t argc, std::size_t below,
                                                std::uint64_t line, std::uint64_t column);
    std::expected<void, VmError> enter_closure(Rc<VmClosure> closure, std::size_t argc, std::size_t below,
                                               std::uint64_t line, std::uint64_t column);
    void push_frame(SlotVector locals, BodyRef body, const CanonicalBytecodeBody& code);

    // The instruction families of `execute`, each given only instructions of its own opcodes:
    // constants (CONST_*, FUNCTION), operators (BINARY, UNARY, CAST, BITCAST, LENGTH), variables
    // (LOAD_LOCAL, LOAD_GLOBAL, STORE_LOCAL, STORE_GLOBAL, POP), aggregates (MAKE_LIST, MAKE_STRUCT,
    // MAKE_ENUM), places (RESOLVE_PLACE, READ_PLACE, BORROW_PLACE, STORE_PLACE, CLEAR_PLACE;
    // places.cpp), calls and returns (CALL_DIRECT, CALL_INDIRECT, RETURN, HALT; machine.cpp) and
    // jumps (JUMP, JUMP_IF_FALSE).
    std::expected<void, VmError> push_constant(const CanonicalInstruction& instruction);
    std::expected<void, VmError> apply_operator(const CanonicalInstruction& instruction);
    std::expected<void, VmError> access_variable(const CanonicalInstruction& instruction);
    std::expected<void, VmError> make_aggregate(const CanonicalInstruction& instruction);
    std::expected<void, VmError> access_place(const CanonicalInstruction& instruction);
    std::expected<void, VmError> call_or_return(const CanonicalInstruction& instruction);
    std::expected<void, VmError> follow_jump(const CanonicalInstruction& instruction);

    std::expected<void, VmError> host_call(const CanonicalOpcode::HostCall& call, std::uint64_t line,
                                           std::uint64_t column);
    std::expected<void, VmError> format(const CanonicalOpcode::Format& format, std::uint64_t line,
                                        std::uint64_t column);
    std::expected<void, VmError> make_closure(const CanonicalOpcode::MakeClosure& operands, std::uint64_t line,
                                              std::uint64_t column);
    std::expected<void, VmError> iter_begin(const CanonicalOpcode::IterBegin& operands, std::uint64_t line,
                                            std::uint64_t column);
    std::expected<void, VmError> iter_next(const CanonicalOpcode::IterNext& operands, std::uint64_t line,
                                           std::uint64_t column);
    std::expected<void, VmError> iter_end(const CanonicalOpcode::IterEnd& operands, std::uint64_t line,
                                          std::uint64_t column);
    std::expected<void, VmError> match_dispatch(const CanonicalOpcode::MatchDispatch& operands, std::uint64_t line,
                                                std::uint64_t column);
    std::expected<void, VmError> match_restore(std::uint64_t line, std::uint64_t column);
    std::expected<void, VmError> result_unwrap(const CanonicalOpcode::ResultUnwrap& operands, std::uint64_t line,
                                               std::uint64_t column);
};

// Stores `value` (or no value) into slot `slot` of a frame's locals: inside the cell of a Cell
// slot, else overwriting the slot; "local slot missing" when the slot is out of range.
std::expected<void, VmError> replace_local_slot(SlotVector& locals, std::uint64_t slot,
                                                std::optional<VmValue> value, std::uint64_t line, std::uint64_t column);

// Reads a cell under an ownership action: Copy a copy, Move the value taken out, Borrow and
// BorrowMut a Borrow of this very cell; Copy and Move of an empty cell fail with "use after move".
std::expected<VmValue, VmError> read(const VmCellRef& cell, OwnershipAction action, std::uint64_t line,
                                     std::uint64_t column);

// From `cell`, follows borrows to the first cell that is empty or holds something else.
VmCellRef dereference_slot(VmCellRef cell);

// Pops the top value, which must be a Place: "canonical stack underflow", "resolved place missing".
std::expected<ResolvedPlace, VmError> take_place(ValueStack& stack, std::uint64_t line, std::uint64_t column);

// Runs a compiled program with the program arguments on a fresh heap.
std::expected<ExecutionOutput, VmError> execute_canonical_bytecode_with_args(const CanonicalBytecodeProject& project,
                                                                             std::vector<std::string> args,
                                                                             VmOptions options = {});

// The same on a given heap. A host that runs out of memory ends the run with "out of memory".
std::expected<ExecutionOutput, VmError> execute_canonical_bytecode_inner(const CanonicalBytecodeProject& project,
                                                                         std::vector<std::string> args,
                                                                         DeterministicMemory memory,
                                                                         VmOptions options = {});

inline bool CanonicalVm::heap_byte(std::uint8_t form, VmValue* arguments) noexcept {
    std::uint64_t block = 0;
    std::uint64_t offset = 0;
    if (!plain_number(arguments[0], block) || !plain_number(arguments[1], offset)) return false;
    if (form == kIntrinsicRead8) {
        const std::uint8_t* byte = memory.byte_at(block, offset);
        if (byte == nullptr) return false;
        arguments[0].set_scalar(VmValue::Kind::Int, *byte);
        return true;
    }
    std::uint64_t value = 0;
    if (!plain_number(arguments[2], value) || value > 255) return false;
    std::uint8_t* byte = memory.byte_at(block, offset);
    if (byte == nullptr) return false;
    *byte = static_cast<std::uint8_t>(value);
    arguments[0].set_scalar(VmValue::Kind::Unit, 0);
    return true;
}

}  // namespace quarn_vm::canonical
