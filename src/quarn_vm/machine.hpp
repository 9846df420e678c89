// The bytecode virtual machine: its state (globals, frames with their local slots, the operand
// stack, the heap, the printed output), the entry that runs a compiled program and returns its
// output, the main loop with its fast path, the general instruction routine, locals and resolved
// places, calls, frames and closures, and the loop, match and `?` instructions.
//
// Speed. The program is borrowed and never copied: every instruction is executed in place, by
// reference, and the operand parts that become values (string constants, format literals) are
// shared byte storage, so turning them into values costs a count increment. When the run starts
// each body is decoded once into steps (DecodedStep below) that the main loop dispatches with
// threaded jumps: the frequent opcodes (constants, local loads and stores, integer BINARY, POP,
// jumps, places of bare locals, function values, direct calls, calls through function and closure
// values, and returns) run there with the instruction pointer in a register, a few common
// neighbours are fused into one step, and everything else goes through `execute`. Frames keep their locals in a vector indexed by LocalId, inline until
// something needs to share them; the slot vectors of finished calls are recycled through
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
#include "quarn_vm/pure_calls.hpp"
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

// The storage of one local: empty, a value owned by the slot alone, or a shared value cell (which
// may itself be empty). 16 bytes, the size of a value.
class LocalSlot {
public:
    LocalSlot() noexcept { v_.tag_ = VmValue::kEmptyMark; }
    static LocalSlot of_value(VmValue value) noexcept {
        LocalSlot slot;
        slot.v_ = std::move(value);
        return slot;
    }
    static LocalSlot of_cell(VmCellRef cell) noexcept {
        LocalSlot slot;
        slot.v_.tag_ = VmValue::kSlotCellMark;
        std::construct_at(&slot.v_.payload_.cell, std::move(cell));
        return slot;
    }

    bool is_empty() const noexcept { return v_.tag_ == VmValue::kEmptyMark; }
    bool is_cell() const noexcept { return v_.tag_ == VmValue::kSlotCellMark; }
    bool is_value() const noexcept { return static_cast<std::size_t>(v_.tag_) < VmValue::kKindCount; }

    // Requires is_value().
    const VmValue& value() const noexcept { return v_; }
    VmValue& value() noexcept { return v_; }
    // Requires is_cell().
    const VmCellRef& cell() const noexcept { return v_.payload_.cell; }

    // The slot becomes Value (or Empty for no value); a Cell slot is overwritten, not written
    // through (see replace_local_slot for that).
    void set(VmValue value) noexcept { v_ = std::move(value); }
    // Gives the local `value`: into its shared cell when it has one, else into the slot itself.
    void assign(VmValue&& value) noexcept {
        if (is_cell()) {
            cell()->set(std::move(value));
        } else {
            set(std::move(value));
        }
    }
    // Gives the local a copy of `value`, as assign does, without a temporary value between.
    [[gnu::always_inline]] void assign_copy(const VmValue& value) noexcept {
        if (is_cell()) [[unlikely]] {
            cell()->set(VmValue(value));
        } else {
            v_.assign_copy(value);  // an Empty slot holds no handle either
        }
    }
    // Gives the local the scalar `kind` with payload `bits` (an Int or a Bool), as assign does.
    [[gnu::always_inline]] void assign_scalar(VmValue::Kind kind, std::uint64_t bits) noexcept {
        // An Int, a Bool or an empty slot holds no handle: the new bits simply replace it.
        if (is_empty() || (is_value() && (v_.is(VmValue::Kind::Int) || v_.is(VmValue::Kind::Bool)))) [[likely]] {
            v_.set_scalar(kind, bits);
        } else {
            assign_scalar_slowly(kind, bits);
        }
    }
    [[gnu::noinline]] void assign_scalar_slowly(VmValue::Kind kind, std::uint64_t bits) noexcept {
        assign(kind == VmValue::Kind::Bool ? VmValue::make_bool(bits != 0)
                                           : VmValue::make_int(static_cast<std::int64_t>(bits)));
    }
    void clear() noexcept { *this = LocalSlot(); }
    // Requires an Empty slot: the slot becomes a Cell slot sharing `cell`.
    [[gnu::always_inline]] void share_cell(const VmCellRef& cell) noexcept {
        v_.tag_ = VmValue::kSlotCellMark;
        std::construct_at(&v_.payload_.cell, cell);
    }
    // Requires an Empty slot: takes `value`'s content bit for bit. `value` keeps its bits and
    // is not dropped afterwards: its storage is abandoned (a relocation, for the call path).
    [[gnu::always_inline]] void relocate_from(VmValue& value) noexcept {
        VmValue::copy_value_bits(&v_, &value);
    }
    // The value of a Value slot, which becomes Empty; nothing for an Empty or Cell slot.
    std::optional<VmValue> take_value() noexcept {
        if (!is_value()) return std::nullopt;
        std::optional<VmValue> out(std::move(v_));
        v_.tag_ = VmValue::kEmptyMark;
        return out;
    }

private:
    VmValue v_;
};

static_assert(sizeof(LocalSlot) == 16);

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
        for (std::size_t i = 0; i < size_; ++i) std::destroy_at(data_ + i);
        size_ = 0;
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
        for (std::size_t i = from; i < size; ++i) std::construct_at(data_ + i);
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

// One active `for` loop: the items fixed when it started (a list's element values), the loop
// local's earlier content, the next position and the loop local. A loop over a text keeps the
// text itself instead (texts never change in place while shared) and `position` is the byte
// offset of its next character, so that no list of characters is made.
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

// The main loop's form of one instruction, made once per body when the run starts: the opcode's
// fast case with its operands inline, a few common neighbours fused into one step (a local or an
// integer constant with the operator after it, a comparison with the conditional jump after it,
// a local's place with the store after it, the place of a local's field or element path with the
// read or store after it), or "general" for everything else. Each decoded step stands at
// the position of its first instruction; when its fast case does not apply it runs that first
// instruction alone through `execute`, and the next position holds the plain decoding of the
// next instruction, so every jump target and every failure stays what the instructions say.
// A body's decoded list has one more entry than instructions: the end mark, which reports an
// instruction pointer running off the end.
struct DecodedStep {
    enum class Kind : std::uint8_t {
        General, OffEnd, PushUnit, PushInt, PushBool, LoadLocal, MoveLocal, StoreLocal, Binary, BinaryImmediate,
        CompareJump, ImmediateCompareJump, Pop, Jump, JumpIfFalse, LocalPlace, LocalPlaceStore, StorePlace, ReadPlace,
        Call, Return, LocalBinary, LocalBinaryImmediate, LocalImmediateCompareJump, PathRead, PathStore, CallClosure,
        LocalsPathRead, LocalsPathStore, LocalLocalBinary, BinaryImmediateStore, LocalImmediateStore,
        Direct,  // a text or host-call step of host_fast.hpp; `op` says which
        MemoryByteCall,  // a direct call of a function that only hands its parameters to Read8 or Write8
        // enum values and match arms
        MakeEnum,       // MAKE_ENUM: `value` payloads, variant `slot`
        MatchDispatch,  // MATCH_DISPATCH whose every target lies inside the body
        MatchRestore,   // MATCH_RESTORE
        // whole integer statements (expression_steps.hpp), fused stores, comparisons and appends
        Expression,  // a whole integer statement, condition or while loop; `value` its first ExprOp,
                     // `target` the next step, `slot` its own position
        AddImmediateStore,  // LocalImmediateStore of Add
        LessImmediateJump,  // LocalImmediateCompareJump of Lt
        TextAppendConstant,  // the TextAppend direct step; `value` the address of the constant's bytes
        LessLocalsJump,  // LocalLocalBinary of Lt with the JUMP_IF_FALSE after it; `value` the jump target
        // loop counters
        CountJump,  // an AddImmediateStore of the local a LessImmediateJump at `target` tests, with the jump there
        // frameless calls of pure integer functions (pure_calls.hpp)
        PureStatement,  // `value` its first PureOp, `target` the next step (low 32 bits) and the replaced
                        // step (high 32 bits); the result stored by the last PureOp (`op` 0) or pushed
                        // (`op` 1), a Bool when `integer` is 1
        PureCall,       // a Call (same operands) of a function with a PureProgram
        // texts and `for` loops (host_fast.hpp)
        IterNext,          // ITER_NEXT of local `slot`, done at `value`
        TextConstJump,     // LOAD_LOCAL `slot` Copy; CONST_STRING; BINARY ==/!= (`op`); JUMP_IF_FALSE `target`;
                           // `value` the address of the constant's bytes
        TextConstCompare,  // the same without the jump: the truth value is pushed
        TextCompare,       // BINARY ==/!= (`op`) of two texts on the stack
        TextAdd,           // BINARY + of two texts on the stack; with `op` 1 the store into local `slot` after it
        // struct values
        MakeStruct,  // MAKE_STRUCT whose field ids ascend strictly: `value` fields
        // function values
        PushFunction,  // FUNCTION: the value of function instance `slot`
        // returns
        ReturnLocal,  // LOAD_LOCAL `slot` Copy; RETURN
        // integer arguments
        LocalAddImmediate,  // LocalBinaryImmediate of Add on `int`
        LocalSubImmediate,  // LocalBinaryImmediate of Sub on `int`
    };
    const void* handler = nullptr;  // the main loop's routine for `kind`, set when the loop starts
    Kind kind = Kind::General;
    std::uint8_t op = 0;       // quarn_ast::BinOp; for a load or a path read, 1 when it copies
    std::uint8_t width = 0;    // bits of a sized integer type (0 for the plain `int` type); a path's length
    std::uint8_t integer = 0;  // 1 for a signed integer type; the number of a path's stack indices
    std::uint32_t slot = 0;    // LocalId, or the instance a call enters
    std::int64_t value = 0;    // constant, jump target, a call's argument count, or a path's first PathStep
    std::uint64_t target = 0;  // the jump target of a step that holds a constant too
};
static_assert(sizeof(DecodedStep) == 32);

// One projection of a decoded place path (PathRead, PathStore, LocalsPathRead, LocalsPathStore):
// a struct field, or a list element whose index is taken from the operand stack, or, in the
// steps that fuse the loads of the indices too, read from the local `local`. For a field,
// `local` remembers the field's position in the struct where the main loop found it last.
struct PathStep {
    FieldId field;
    bool index = false;
    std::uint32_t local = 0;
};

// One operation of a decoded Expression step (expression_steps.hpp says what each does).
struct ExprOp {
    enum class Kind : std::uint8_t {
        Local, Const, Binary, BinaryConst, BinaryLocal, PathRead, BufferGet, BytesRead, MemoryRead8,
        StoreLocal, StorePath, JumpIfFalse, BufferWrite, MemoryWrite8,
        // The projections after a PathRead or StorePath (never run on their own).
        PathField, PathStackIndex, PathLocalIndex,
        // Binary, BinaryConst and BinaryLocal of the four frequent operators, in that order.
        AddScratch, AddConst, AddLocal, SubScratch, SubConst, SubLocal, MulScratch, MulConst, MulLocal,
        RemScratch, RemConst, RemLocal,
        FieldRead, FieldStore,  // PathRead and StorePath of one field
        // Statement ends and whole loops: End gives the next step; LoopExit leaves a loop (`value`
        // the step after it) when the condition is false; LoopBack goes round again (`slot` the
        // number of Begin entries after it); Begin, never run, is an entry of the table after a
        // loop's LoopBack that says where each statement starts (`slot` its first operation's
        // offset in the loop, `value` its first instruction; the last entry, at the LoopBack's
        // offset, holds the jump back); StoreCached (ReadCached) stores into (reads)
        // the cell an earlier read or store of the same path found in the statement or loop round,
        // its projections after it as for StorePath.
        End, Begin, LoopExit, LoopBack, StoreCached, ReadCached,
        // Operators decoded for their type: `int` checked on 64 bits, sized types wrapping to
        // `width` bits (Add, Sub, Mul; Scratch, Const, Local as above); a remainder by a constant
        // that can never fail (`value` the divisor, for a signed sized type read as signed).
        IntAddScratch, IntAddConst, IntAddLocal, IntSubScratch, IntSubConst, IntSubLocal,
        IntMulScratch, IntMulConst, IntMulLocal,
        WrapAddScratch, WrapAddConst, WrapAddLocal, WrapSubScratch, WrapSubConst, WrapSubLocal,
        WrapMulScratch, WrapMulConst, WrapMulLocal,
        IntRemSafe, SignedRemSafe, UnsignedRemSafe,
        // A loop's condition `value < constant` (`value` the constant) or `value < local` (`slot`
        // the local) with its exit: `slot`, resp. `value`, the step after the loop.
        ExitLessConst, ExitLessLocal,
        // PathRead and StorePath whose projections are all list indices read from locals.
        ListRead, ListStore,
        // A loop's last statement `local = local + constant` (`slot`, `value`; `op` 1 when it
        // wraps) with the loop's condition `local < constant` after it (an ExitLessConst): the
        // counter moves on, then the loop goes round or leaves.
        CountLoop,
        // CountLoop of a loop whose condition is `local < another local` (an ExitLessLocal after it).
        CountLoopLocal,
        // ---- Texts and counted loops (vmdata's block).
        // `x = x + "constant"` with x a text in its own slot (`slot` x): the constant's `width`
        // bytes (1 to 255) from the address `value` appended in place, as the TextAppend step does.
        AppendText,
        // CountLoop decoded for its type: `int` checked on 64 bits, a signed or an unsigned sized
        // type wrapping to `width` bits; a counter in a shared cell goes the CountLoop way.
        CountLoopInt, CountLoopSigned, CountLoopUnsigned,
        // The wrapping Add, Sub and Mul of 32-bit types (Scratch, Const, Local as above).
        Wrap32AddScratch, Wrap32AddConst, Wrap32AddLocal, Wrap32SubScratch, Wrap32SubConst, Wrap32SubLocal,
        Wrap32MulScratch, Wrap32MulConst, Wrap32MulLocal,
        // Branches inside a loop (an `if`, an `else`): BranchIfFalse ends a condition and goes on at
        // the loop's operation `slot` when it is false; Goto goes on at operation `slot`. Both
        // lead forward to the start of a statement or to the loop's LoopBack.
        BranchIfFalse, Goto,
        // ListRead and ListStore of one index (`local ± constant`, the PathLocalIndex's `value`
        // the constant) into the list of local `slot`: in a loop `value` is one more than the
        // place among the loop's remembered lists (0 for none), whose elements are then found
        // without walking from the local again.
        ElementRead, ElementStore,
        // Heads that do the work of the operations right after them as well, which stay in their
        // places unrun (so every offset stays what it was): an `int` comparison of the two top
        // scratch values (Branch*) or of the top one and the constant `value` (BranchConst*)
        // with the BranchIfFalse after it; the same comparison of the two with the LoopExit after
        // it (Exit*), of any integer type (`op` and `is_signed` say how its operands become
        // comparable keys); a Local read with the IntAddConst (IntSubConst) and the StoreLocal
        // after it (LocalAddStore, LocalSubStore), or with a wrapping WrapAddConst, WrapSubConst or
        // their 32-bit forms (LocalWrapStore: `value` the constant added, `op` the spare bits).
        BranchLt, BranchLe, BranchGt, BranchGe, BranchEq, BranchNe,
        BranchConstLt, BranchConstLe, BranchConstGt, BranchConstGe, BranchConstEq, BranchConstNe,
        ExitLt, ExitLe, ExitGt, ExitGe, ExitEq, ExitNe,
        LocalAddStore, LocalSubStore, LocalWrapStore,
        // PathRead and StorePath of a list element's field (`local ± constant` then one field)
        // of the list in local `slot`: `value` as for ElementRead.
        ElementFieldRead, ElementFieldStore,
        // A Local read with the Local read after it: both pushed.
        LocalPair,
        // `int` division by a constant that can never fail (`value` the divisor, not 0 nor -1);
        // division and remainder of `int` by a positive power of two, done by shifts and masks
        // (IntDivPow2: `value` the power's exponent; IntRemPow2: `value` the divisor less one).
        IntDivSafe, IntDivPow2, IntRemPow2,
        // A loop's condition comparing the top scratch value with the constant `value` (as for
        // BranchConst*), with the LoopExit after it.
        ExitConstLt, ExitConstLe, ExitConstGt, ExitConstGe, ExitConstEq, ExitConstNe,
    };
    Kind kind = Kind::Local;
    std::uint8_t op = 0;        // quarn_ast::BinOp; a path's number of indices taken from the scratch values
    std::uint8_t width = 0;     // bits of a sized integer type (0 for `int`); a path's number of projections
    std::uint8_t is_signed = 0; // 1 for a signed integer type; a path's place among the cached cells
    std::uint32_t slot = 0;     // a LocalId: a path's base, an index's local; a field's FieldId
    std::int64_t value = 0;     // a constant, a host capability, a jump target; a field's last known position;
                                // the constant an index adds to its local
};
static_assert(sizeof(ExprOp) == 16);

struct Frame {
    SlotVector locals;  // indexed by LocalId
    std::vector<IteratorState> iterators;
    MatchRestores match_restores;
    BodyRef body;
    const CanonicalBytecodeBody* code = nullptr;  // the body `body` names, borrowed
    const DecodedStep* decoded = nullptr;         // its decoded steps, owned by the machine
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
    [[gnu::always_inline]] void pop_back() noexcept {
        Frame& frame = storage_[--count_];
        frame.match_restores.clear();
        frame.iterators.clear();
        frame.locals.clear();
    }

private:
    std::vector<Frame> storage_;
    std::size_t count_ = 0;
    std::size_t built_ = 0;  // storage_.size()
};

// A resolved place travels on the operand stack as a VmValue of kind Place: a local (frame
// position and slot), a global, a cell or a heap address with its type.
using ResolvedPlace = VmValue;

// Switches for tests: `fast_path` false runs every instruction through `execute`.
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
    // Decoded steps of the entry, of each function and of each closure.
    std::vector<DecodedStep> decoded_entry;
    std::vector<std::vector<DecodedStep>> decoded_functions;
    std::vector<std::vector<DecodedStep>> decoded_closures;
    // The projections of the decoded place paths of every body, referred to by their steps.
    std::vector<PathStep> decoded_paths;
    // How the main loop enters a function instance or a closure code without asking again: the
    // body, its decoded steps and slot count, and its parameter slots (`argc` of them in
    // call_params from `params` on). `direct` when the frame may be set up by opening empty slots
    // in recycled room and moving the arguments in: every local plain (none starts as a shared
    // cell), every parameter slot in range and none named twice.
    struct CallTarget {
        const CanonicalBytecodeBody* body = nullptr;
        const DecodedStep* decoded = nullptr;
        std::uint32_t slots = 0;
        std::uint32_t params = 0;
        std::uint32_t argc = 0;
        bool direct = false;
        bool leading = false;  // direct, and parameter i is slot i
        // A function instance whose entry passes every check of the general route's but the
        // nesting limit (for its own parameter count): what a call through a function value may
        // rely on. Always false for a closure code.
        bool enterable = false;
        std::int32_t pure = -1;  // its PureProgram (pure_calls.hpp), or -1
    };
    std::vector<CallTarget> function_targets;  // by instance
    std::vector<CallTarget> closure_targets;   // by closure code
    std::vector<std::uint32_t> call_params;
    // The operations of the decoded Expression steps of every body, referred to by their steps.
    std::vector<ExprOp> decoded_expressions;
    // The frameless calls: the operations of every pure program and pure statement, the pure
    // programs of functions and closures (referred to by their CallTarget), their parameter slots.
    std::vector<PureOp> pure_ops;
    std::vector<PureProgram> pure_programs;
    std::vector<std::uint32_t> pure_params;
    // The steps that PureStatement steps replaced, put back when their statement cannot run
    // frameless (the statement then runs as it did before, from then on).
    std::vector<DecodedStep> pure_originals;
    // The one-character texts that `for` over a text hands out.
    CharTexts char_texts;
    // The storage of finished loops' item lists, for the next loops over a list to fill.
    std::vector<std::vector<VmValue>> spare_items;

    // Creates the globals' cells and pushes the entry frame.
    void start();
    // The main loop: runs until the frame stack is empty or an instruction fails.
    std::expected<void, VmError> run();
    // One instruction of any opcode on the current frame (its pointer already advanced).
    std::expected<void, VmError> execute(const CanonicalInstruction& instruction);
    // The result record of a finished run.
    ExecutionOutput finish();

    // The global's cell, or "global slot missing".
    std::expected<VmCellRef, VmError> global(SymbolId symbol, std::uint64_t line, std::uint64_t column) const;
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
    std::expected<void, VmError> intrinsic(const CanonicalOpcode::Intrinsic& call, std::uint64_t line,
                                           std::uint64_t column);
    // A MemoryByteCall step: the byte read (`which` 1) or write (2) that the called function would
    // do, done on its arguments on top of the stack without entering it. False, changing nothing,
    // whenever the call has to run for real (the arguments are not plain addresses and sizes, or
    // the heap refuses the access): the call then gives every result and failure it always does.
    bool memory_byte_call(std::uint8_t which) noexcept;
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

    // The decoded MAKE_ENUM, MATCH_DISPATCH and MATCH_RESTORE steps, kept out of the main loop.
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

    // The frameless calls of the main loop (pure_calls.cpp), kept out of it; each gives false,
    // changing nothing, when the call must run for real. pure_direct_call: the pure function
    // `instance` (which has a PureProgram) on the values from `arguments` on, all Ints.
    // pure_value_call: the callee value at `callee` on the `argc` values above it, all Ints.
    // The caller checks the room for one more frame first.
    [[gnu::noinline]] bool pure_direct_call(std::uint32_t instance, const VmValue* arguments, std::int64_t& result,
                                            bool& truth);
    [[gnu::noinline]] bool pure_value_call(const VmValue* callee, std::size_t argc, std::int64_t& result, bool& truth);
    // Puts back the step that the PureStatement step `step` replaced, for good: its statement
    // could not run frameless.
    [[gnu::noinline, gnu::cold]] void restore_pure_step(const DecodedStep& step);

private:
    void decode_project();
    // After decode_project: the pure programs, and the PureStatement and PureCall steps.
    void decode_pure_calls();
    const DecodedStep* decoded_body(BodyRef body) const;

    // The calls proper: the top `argc` stack values are the arguments (moved into the new frame),
    // and `below` more values under them (the callee of an indirect call) go as well. On success
    // and on failure alike, those argc + below values leave the stack.
    std::expected<void, VmError> enter_function(std::uint32_t instance, std::size_t argc, std::size_t below,
                                                std::uint64_t line, std::uint64_t column);
    std::expected<void, VmError> enter_closure(Rc<VmClosure> closure, std::size_t argc, std::size_t below,
                                               std::uint64_t line, std::uint64_t column);
    void push_frame(SlotVector locals, BodyRef body, const CanonicalBytecodeBody& code);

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

// For the decoder: 1 when `function` only passes its parameters, in order, to RuntimeMemoryRead8
// and returns the byte; 2 when it only passes them to RuntimeMemoryWrite8 and returns unit; 0
// otherwise.
std::uint8_t memory_byte_function(const quarn_bytecode::canonical::CanonicalBytecodeFunction& function);

// Runs a compiled program with the program arguments on a fresh heap.
std::expected<ExecutionOutput, VmError> execute_canonical_bytecode_with_args(const CanonicalBytecodeProject& project,
                                                                             std::vector<std::string> args,
                                                                             VmOptions options = {});

// The same on a given heap. A host that runs out of memory ends the run with "out of memory".
std::expected<ExecutionOutput, VmError> execute_canonical_bytecode_inner(const CanonicalBytecodeProject& project,
                                                                         std::vector<std::string> args,
                                                                         DeterministicMemory memory,
                                                                         VmOptions options = {});

}  // namespace quarn_vm::canonical
