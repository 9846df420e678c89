// The native MIR text dump: every global, function, block, instruction (with its source position)
// and terminator, in list order, one line each, every line ending in "\n".
//
//   native-mir pointer-bytes=4 globals=1
//   global g size=4 align=4 initialized=0 mutable=true
//   function f instance=3 vregs=2 stack-objects=0 entry=b0
//     b0:
//       Const { destination: VirtualRegister(0), value: 7, ty: I32 } @ 3:5
//       Return(Some(VirtualRegister(0)))
//
// Everything is appended to one reserved string; symbols are quoted with quarn_ast::quote_text.
#include <charconv>
#include <string>
#include <string_view>

#include "quarn_ast/text.hpp"
#include "quarn_native/mir/native_mir.hpp"

namespace quarn_native::native_mir {

namespace {

// Appends the shortest decimal form without allocating and independent of the locale. `Integer`
// must be a type std::to_chars accepts, so an enum has to be cast by the caller first.
template <class Integer>
void append_number(std::string& out, Integer value) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
    // cannot run out of room here.
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;  // 24 characters hold every 64-bit value with its sign
    // to_chars writes no terminating zero, so the end pointer it returns is the only mark of where
    // the digits stop.
    out.append(buffer, end);
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// Writes `Name { ` before the first field and `, ` between fields, then ` }` at the end.
class Fields {
public:
    // The opening text is written on construction, so everything that belongs before the record
    // must already be in `out`. The object keeps a reference to that string, which therefore has
    // to outlive it.
    Fields(std::string& out, std::string_view kind) : out_(out) {
        out_ += kind;
        out_ += " { ";
    }
    // Writes the separator and the label, then hands back the output string itself so that the
    // caller appends the value directly behind them. In a call like
    // `append_number(fields.field("bytes"), n)` the label is written while the arguments are
    // evaluated, before the number. A value must be complete before the next `field` call, since
    // nothing is buffered.
    std::string& field(std::string_view name) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        return out_;
    }
    // There is no destructor that does this, so each user has to call it once after the last field
    // and before writing anything that follows the record.
    void close() { out_ += " }"; }

private:
    std::string& out_;
    // Kept per record, so a layout nested inside a call starts its own comma sequence without
    // disturbing the outer one.
    bool first_ = true;
};

void append_register(std::string& out, VirtualRegister reg) {
    out += "VirtualRegister(";
    append_number(out, reg.value);
    out += ')';
}

void append_block(std::string& out, BlockId id) {
    out += "BlockId(";
    append_number(out, id.value);
    out += ')';
}

// An absent value gives `None`, and `append` runs only when there is a value, so the callback
// never has to handle the empty case. Register 3 comes out as `Some(VirtualRegister(3))`.
template <class T, class Append>
void append_optional(std::string& out, const std::optional<T>& value, Append&& append) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    append(out, *value);
    out += ')';
}

void append_optional_register(std::string& out, const std::optional<VirtualRegister>& reg) {
    append_optional(out, reg, append_register);
}

void append_type(std::string& out, MachineType type) { out += name(type); }

// Whatever is not a register is taken to be an immediate, and its pointer is dereferenced
// unchecked. A further alternative in NativeValue would need its own branch here. The closing
// parenthesis after the branches serves both forms.
void append_value(std::string& out, const NativeValue& value) {
    if (const auto* reg = value.get_if<NativeValue::Register>()) {
        out += "Register(";
        append_register(out, reg->reg);
    } else {
        out += "Immediate(";
        append_number(out, value.get_if<NativeValue::Immediate>()->value);
    }
    out += ')';
}

// Gives, for example, `NativeAggregateLayout { bytes: 12, alignment: 4 }`. The signature also fits
// the callback of `append_optional`, which is how calls print their layouts.
void append_layout(std::string& out, const NativeAggregateLayout& layout) {
    Fields fields(out, "NativeAggregateLayout");
    append_number(fields.field("bytes"), layout.bytes);
    append_number(fields.field("alignment"), layout.alignment);
    fields.close();
}

// Serves symbols that occur inside instructions. The `function` and `global` header lines append
// their names directly, without quotes.
void append_symbol(std::string& out, std::string_view symbol) { out += quarn_ast::quote_text(symbol); }

// Prints the callee as a nested record of its own, named after the way the target is found. The
// last branch relies on Closure being the only alternative left after Direct and Indirect.
void append_callee(std::string& out, const NativeCallee& callee) {
    if (const auto* direct = callee.get_if<NativeCallee::Direct>()) {
        Fields fields(out, "Direct");
        append_symbol(fields.field("symbol"), direct->symbol);
        fields.close();
    } else if (const auto* indirect = callee.get_if<NativeCallee::Indirect>()) {
        Fields fields(out, "Indirect");
        append_register(fields.field("address"), indirect->address);
        fields.close();
    } else {
        const auto& closure = *callee.get_if<NativeCallee::Closure>();
        Fields fields(out, "Closure");
        append_register(fields.field("code"), closure.code);
        append_register(fields.field("environment"), closure.environment);
        fields.close();
    }
}

// An empty vector gives `[]`. The comma goes before each item except the first, so no trailing
// separator has to be removed.
template <class T, class Append>
void append_list(std::string& out, const std::vector<T>& items, Append&& append) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        append(out, items[i]);
    }
    out += ']';
}

// The tag supplies the record name and selects the case, and std::get then fetches the matching
// alternative, so tag and variant must agree or std::get throws. The switch has no default: a new
// tag needs a case here, otherwise its record is printed without fields. Source position and line
// break are left to `append_function`, because `append_debug` and `debug_text` want the bare text.
void append_instruction(std::string& out, const NativeMirInst& inst) {
    using I = NativeMirInst;
    Fields fields(out, name(inst.tag()));
    switch (inst.tag()) {
        case I::Tag::Const: {
            const auto& k = std::get<I::Const>(inst.node);
            append_register(fields.field("destination"), k.destination);
            append_number(fields.field("value"), k.value);
            append_type(fields.field("ty"), k.ty);
            break;
        }
        case I::Tag::Copy: {
            const auto& k = std::get<I::Copy>(inst.node);
            append_register(fields.field("destination"), k.destination);
            append_register(fields.field("source"), k.source);
            append_type(fields.field("ty"), k.ty);
            break;
        }
        case I::Tag::Binary: {
            const auto& k = std::get<I::Binary>(inst.node);
            append_register(fields.field("destination"), k.destination);
            // `field` returns the output string, so `+=` places the operator's name right behind
            // the label.
            fields.field("op") += name(k.op);
            append_value(fields.field("left"), k.left);
            append_value(fields.field("right"), k.right);
            append_type(fields.field("ty"), k.ty);
            break;
        }
        case I::Tag::Unary: {
            const auto& k = std::get<I::Unary>(inst.node);
            append_register(fields.field("destination"), k.destination);
            fields.field("op") += name(k.op);
            append_value(fields.field("value"), k.value);
            append_type(fields.field("ty"), k.ty);
            break;
        }
        case I::Tag::Cast: {
            const auto& k = std::get<I::Cast>(inst.node);
            append_register(fields.field("destination"), k.destination);
            append_register(fields.field("value"), k.value);
            append_type(fields.field("from"), k.from);
            append_type(fields.field("to"), k.to);
            append_bool(fields.field("signed"), k.is_signed);
            break;
        }
        case I::Tag::Compare: {
            const auto& k = std::get<I::Compare>(inst.node);
            append_register(fields.field("destination"), k.destination);
            fields.field("op") += name(k.op);
            append_value(fields.field("left"), k.left);
            append_value(fields.field("right"), k.right);
            append_type(fields.field("ty"), k.ty);
            break;
        }
        case I::Tag::StackAddress: {
            const auto& k = std::get<I::StackAddress>(inst.node);
            append_register(fields.field("destination"), k.destination);
            // The value is written in three pieces, so the returned reference is kept. It refers
            // to the whole output, and no other `field` call may come between the pieces.
            auto& field = fields.field("object");
            field += "StackObjectId(";
            append_number(field, k.object.value);
            field += ')';
            break;
        }
        case I::Tag::GlobalAddress: {
            const auto& k = std::get<I::GlobalAddress>(inst.node);
            append_register(fields.field("destination"), k.destination);
            append_symbol(fields.field("symbol"), k.symbol);
            break;
        }
        // Has no destination to print, in line with `instruction_definition`, which reports no
        // defined register for this kind.
        case I::Tag::InterruptDefinition: {
            const auto& k = std::get<I::InterruptDefinition>(inst.node);
            fields.field("class") += quarn_ast::name(k.interrupt_class);
            break;
        }
        case I::Tag::InterruptAddress: {
            const auto& k = std::get<I::InterruptAddress>(inst.node);
            append_register(fields.field("destination"), k.destination);
            // Converting to plain unsigned lets `append_number` print the vector as a decimal
            // number whatever type the field is declared with.
            append_number(fields.field("vector"), static_cast<unsigned>(k.vector));
            append_symbol(fields.field("symbol"), k.symbol);
            fields.field("class") += quarn_ast::name(k.interrupt_class);
            break;
        }
        case I::Tag::TaskAddress: {
            const auto& k = std::get<I::TaskAddress>(inst.node);
            append_register(fields.field("destination"), k.destination);
            append_symbol(fields.field("symbol"), k.symbol);
            break;
        }
        case I::Tag::AddressOffset: {
            const auto& k = std::get<I::AddressOffset>(inst.node);
            append_register(fields.field("destination"), k.destination);
            append_register(fields.field("base"), k.base);
            // Without an index this prints `index: None`; scale and displacement are still
            // written, so every line of this kind has the same fields.
            append_optional_register(fields.field("index"), k.index);
            append_number(fields.field("scale"), k.scale);
            append_number(fields.field("displacement"), k.displacement);
            break;
        }
        case I::Tag::Load: {
            const auto& k = std::get<I::Load>(inst.node);
            append_register(fields.field("destination"), k.destination);
            append_register(fields.field("address"), k.address);
            append_type(fields.field("ty"), k.ty);
            append_bool(fields.field("volatile"), k.is_volatile);
            break;
        }
        case I::Tag::Store: {
            const auto& k = std::get<I::Store>(inst.node);
            append_register(fields.field("address"), k.address);
            append_register(fields.field("value"), k.value);
            append_type(fields.field("ty"), k.ty);
            append_bool(fields.field("volatile"), k.is_volatile);
            break;
        }
        // Although the register is labelled `destination`, `instruction_definition` does not count
        // it as defined by this instruction. The same holds for AggregateZero below.
        case I::Tag::AggregateCopy: {
            const auto& k = std::get<I::AggregateCopy>(inst.node);
            append_register(fields.field("destination"), k.destination);
            append_register(fields.field("source"), k.source);
            append_number(fields.field("bytes"), k.bytes);
            append_number(fields.field("alignment"), k.alignment);
            break;
        }
        case I::Tag::AggregateZero: {
            const auto& k = std::get<I::AggregateZero>(inst.node);
            append_register(fields.field("destination"), k.destination);
            append_number(fields.field("bytes"), k.bytes);
            append_number(fields.field("alignment"), k.alignment);
            break;
        }
        // How to read `destination` depends on `aggregate_result`: when that is `None`, the
        // register is written by the call; when it is `Some(...)`, the register holds the address
        // of the result storage and is only read. Both are therefore always printed.
        case I::Tag::Call: {
            const auto& k = std::get<I::Call>(inst.node);
            append_optional_register(fields.field("destination"), k.destination);
            append_callee(fields.field("callee"), k.callee);
            append_list(fields.field("arguments"), k.arguments, append_register);
            // `append_list` passes its callback just the string and the item, so the lambda
            // supplies the layout printer that `append_optional` also needs. A list may read
            // `[None, Some(NativeAggregateLayout { bytes: 12, alignment: 4 })]`.
            append_list(fields.field("argument_aggregates"), k.argument_aggregates,
                        [](std::string& o, const std::optional<NativeAggregateLayout>& layout) {
                            append_optional(o, layout, append_layout);
                        });
            fields.field("convention") += quarn_ast::name(k.convention);
            append_optional(fields.field("result"), k.result, append_type);
            append_optional(fields.field("aggregate_result"), k.aggregate_result, append_layout);
            break;
        }
        case I::Tag::Intrinsic: {
            const auto& k = std::get<I::Intrinsic>(inst.node);
            append_optional_register(fields.field("destination"), k.destination);
            fields.field("intrinsic") += quarn_hir::name(k.intrinsic);
            append_list(fields.field("arguments"), k.arguments, append_register);
            append_optional(fields.field("result"), k.result, append_type);
            append_bool(fields.field("volatile"), k.is_volatile);
            break;
        }
    }
    // Closes the record for all the cases above, which is why they leave with `break`; a `return`
    // inside a case would drop the closing brace.
    fields.close();
}

// Unlike `append_instruction`, nothing follows the switch: each case finishes its own text and
// returns. Jump and Return wrap a single value in parentheses, as in `Jump(BlockId(2))`, while the
// kinds with several values use a field record.
void append_terminator(std::string& out, const NativeTerminator& terminator) {
    using T = NativeTerminator;
    switch (terminator.tag()) {
        case T::Tag::Jump:
            out += "Jump(";
            append_block(out, std::get<T::Jump>(terminator.node).target);
            out += ')';
            return;
        case T::Tag::Branch: {
            const auto& k = std::get<T::Branch>(terminator.node);
            Fields fields(out, "Branch");
            append_value(fields.field("condition"), k.condition);
            append_block(fields.field("then_block"), k.then_block);
            append_block(fields.field("else_block"), k.else_block);
            fields.close();
            return;
        }
        case T::Tag::Return:
            out += "Return(";
            // A return without a value prints as `Return(None)`.
            append_optional_register(out, std::get<T::Return>(terminator.node).value);
            out += ')';
            return;
        case T::Tag::ReturnAggregate: {
            const auto& k = std::get<T::ReturnAggregate>(terminator.node);
            Fields fields(out, "ReturnAggregate");
            append_register(fields.field("source"), k.source);
            append_layout(fields.field("layout"), k.layout);
            fields.close();
            return;
        }
        // These two have no operands to show, so the bare tag name is the whole text.
        case T::Tag::Trap:
        case T::Tag::Unreachable: out += name(terminator.tag()); return;
    }
}

// Room for the whole text of a function, so that it is written without growing the string. Most
// instruction lines are 60 to 150 bytes; reserving generously costs nothing, since pages of the
// reservation that are never written are never touched, while growing copies the whole text.
std::size_t estimated_size(const NativeMirFunction& function) {
    // Only a reservation: if the guess is too small the string grows and the text is still right.
    // A function `f` with one block holding a constant and a direct call to `g` with two arguments
    // gives 96 + 1 + 64 + 192 + 192 + 144 + 1 = 690.
    std::size_t size = 96 + function.name.size();
    for (const auto& block : function.blocks) {
        size += 64;
        for (const auto& spanned : block.instructions) {
            size += 192;
            if (const auto* call = spanned.inst.get_if<NativeMirInst::Call>()) {
                // An argument can add text twice, once in `arguments` and once in
                // `argument_aggregates`.
                size += call->arguments.size() * 72;
                if (const auto* direct = call->callee.get_if<NativeCallee::Direct>()) size += direct->symbol.size();
            }
        }
    }
    return size;
}

// Blocks appear in stored order under their ids, not their positions, so the header names the
// entry block explicitly. A target printed as `BlockId(2)` refers to the block labelled `b2:`.
void append_function(std::string& out, const NativeMirFunction& function) {
    out += "function ";
    out += function.name;
    out += " instance=";
    append_number(out, function.instance);
    out += " vregs=";
    // This is the size of the register type table, which can be larger than the number of
    // registers the instructions mention.
    append_number(out, function.register_types.size());
    out += " stack-objects=";
    append_number(out, function.stack_objects.size());
    out += " entry=b";
    append_number(out, function.entry.value);
    out += '\n';
    for (const auto& block : function.blocks) {
        out += "  b";
        append_number(out, block.id.value);
        out += ":\n";
        for (const auto& spanned : block.instructions) {
            out += "    ";
            append_instruction(out, spanned.inst);
            out += " @ ";
            append_number(out, spanned.span.line);
            out += ':';
            append_number(out, spanned.span.col);
            out += '\n';
        }
        // The terminator line carries no ` @ line:col` suffix; only instructions are printed with
        // a position.
        out += "    ";
        append_terminator(out, block.terminator);
        out += '\n';
    }
}

}  // namespace

// Adds to whatever the caller's string already holds, with no position and no line break, so the
// text can be embedded in a longer message.
void append_debug(std::string& out, const NativeMirInst& inst) { append_instruction(out, inst); }
void append_debug(std::string& out, const NativeTerminator& terminator) { append_terminator(out, terminator); }

std::string debug_text(const NativeMirInst& inst) {
    std::string out;
    // A starting size for one typical instruction; a call with many arguments simply makes the
    // string grow.
    out.reserve(128);
    append_instruction(out, inst);
    return out;
}

std::string debug_text(const NativeTerminator& terminator) {
    std::string out;
    append_terminator(out, terminator);
    return out;
}

// Gives the same text the project dump contains for this function, without the project header or
// the globals.
std::string NativeMirFunction::dump() const {
    std::string out;
    out.reserve(estimated_size(*this));
    append_function(out, *this);
    return out;
}

// Walks globals and functions twice: first to add up the reservation, then to write the header,
// the globals and the functions in that order.
std::string NativeMirProject::dump() const {
    std::size_t size = 64;
    // The fixed words of a global's line take at most 48 characters, line break included, which
    // leaves 32 of the 80 for its three numbers.
    for (const auto& global : globals) size += 80 + global.name.size();
    for (const auto& function : functions) size += estimated_size(function);
    std::string out;
    out.reserve(size);

    out += "native-mir pointer-bytes=";
    append_number(out, static_cast<unsigned>(pointer_bytes));
    out += " globals=";
    append_number(out, globals.size());
    out += '\n';
    for (const auto& global : globals) {
        out += "global ";
        out += global.name;
        out += " size=";
        append_number(out, global.size);
        out += " align=";
        append_number(out, global.align);
        out += " initialized=";
        append_number(out, global.bytes.size());
        // This is a count of stored initial bytes, not a flag: a four-byte global without any
        // prints `size=4` and `initialized=0`.
        out += " mutable=";
        append_bool(out, global.is_mutable);
        out += '\n';
    }
    for (const auto& function : functions) append_function(out, function);
    return out;
}

}  // namespace quarn_native::native_mir
