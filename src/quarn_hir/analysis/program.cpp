/*
 * Renders a checked program as text and hashes its public interface. Two renderings exist: the
 * one-line debug texts, built record by record through DebugRecord, and the line-by-line dump,
 * which writes its own keywords and ids and borrows the debug texts for nested values. The
 * fingerprint hashes the debug texts of the public definitions, so a change to how such a record
 * prints changes the hash as well. The dump prints the stored interface_hash and does not compute
 * it. Output is appended to a string the caller passes in, so nested records share one buffer.
 */
#include "quarn_hir/analysis/program.hpp"

#include <charconv>
#include <stdexcept>

#include "quarn_hir/analysis/definitions.hpp"

namespace quarn_hir {

namespace {

// The largest 64-bit value has 20 digits, so the 24-byte buffer always suffices and the error code
// of to_chars needs no check. to_chars writes no terminating null; result.ptr, one past the last
// digit, marks the end instead.
void append_decimal(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// "line:col"
void append_position(std::string& out, const quarn_ast::Span& span) {
    append_decimal(out, span.line);
    out += ':';
    append_decimal(out, span.col);
}

// Always writes 16 lower-case digits, padded with leading zeros: 0x1f becomes 000000000000001f.
void append_hex16(std::string& out, std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char buffer[16];
    // Takes the lowest four bits first, so the buffer is filled from its right end. The index must
    // be signed, since the loop ends when it reaches -1.
    for (int i = 15; i >= 0; --i) {
        buffer[i] = kDigits[value & 0xF];
        value >>= 4;
    }
    out.append(buffer, sizeof buffer);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names

std::string_view name(ValueCategory value) {
    switch (value) {
        case ValueCategory::LValue: return "LValue";
        case ValueCategory::RValue: return "RValue";
    }
    // Reached only by a value outside the enumerators, such as one cast from a bad integer.
    // Without a default label in the switch, compilers can warn when a new enumerator has no name
    // here.
    throw std::logic_error("invalid ValueCategory");
}

std::string_view name(OwnershipAction value) {
    switch (value) {
        case OwnershipAction::Copy: return "Copy";
        case OwnershipAction::Move: return "Move";
        case OwnershipAction::Borrow: return "Borrow";
        case OwnershipAction::BorrowMut: return "BorrowMut";
    }
    throw std::logic_error("invalid OwnershipAction");
}

std::string_view name(CleanupExit value) {
    switch (value) {
        case CleanupExit::Fallthrough: return "Fallthrough";
        case CleanupExit::Return: return "Return";
        case CleanupExit::Break: return "Break";
        case CleanupExit::Continue: return "Continue";
        case CleanupExit::PropagateError: return "PropagateError";
    }
    throw std::logic_error("invalid CleanupExit");
}

// ---------------------------------------------------------------------------------------------
// Debug text

void append_debug(std::string& out, ValueCategory value) { out += name(value); }
void append_debug(std::string& out, OwnershipAction value) { out += name(value); }
void append_debug(std::string& out, CleanupExit value) { out += name(value); }

// The order of the field calls is the order of the text. It reaches the interface fingerprint
// through the struct that owns the field, so reordering or renaming entries here alters the hashes
// of public structs.
void append_debug(std::string& out, const FieldDef& value) {
    DebugRecord(out, "FieldDef")
        .field("id", value.id)
        .field("name", value.name)
        .field("annotation", value.annotation)
        .field("span", value.span)
        .finish();
}

void append_debug(std::string& out, const VariantDef& value) {
    DebugRecord(out, "VariantDef")
        .field("id", value.id)
        .field("name", value.name)
        .field("payload", value.payload)
        .field("discriminant", value.discriminant)
        .field("span", value.span)
        .finish();
}

void append_debug(std::string& out, const TypeDefKind& value) {
    if (const auto* s = value.as_struct()) {
        DebugRecord(out, "Struct").field("repr", s->repr).field("fields", s->fields).finish();
    } else {
        // The variant has just two alternatives, so a null as_struct() means as_enum() is not null
        // and can be dereferenced unchecked.
        DebugRecord(out, "Enum").field("variants", value.as_enum()->variants).finish();
    }
}

void append_debug(std::string& out, const TypeDef& value) {
    DebugRecord(out, "TypeDef")
        .field("symbol", value.symbol)
        .field("generic", value.generic)
        .field("name", value.name)
        .field("public", value.is_public)
        .field("generic_params", value.generic_params)
        .field("kind", value.kind)
        .field("span", value.span)
        .finish();
}

// For a public function this text is hashed in full, written parameter and result types included.
// The origins of its result are not in the record; interface_fingerprint adds them from the
// program's maps.
void append_debug(std::string& out, const FunctionDef& value) {
    DebugRecord(out, "FunctionDef")
        .field("symbol", value.symbol)
        .field("generic", value.generic)
        .field("name", value.name)
        .field("public", value.is_public)
        .field("kind", value.kind)
        .field("drop_target", value.drop_target)
        .field("convention", value.convention)
        .field("interrupt", value.interrupt)
        .field("declaration_only", value.declaration_only)
        .field("generic_params", value.generic_params)
        .field("params", value.params)
        .field("result", value.result)
        .field("span", value.span)
        .finish();
}

// The initializer expression is printed too, so a new value for a public constant changes the
// fingerprint even when its type stays the same.
void append_debug(std::string& out, const GlobalDef& value) {
    DebugRecord(out, "GlobalDef")
        .field("symbol", value.symbol)
        .field("name", value.name)
        .field("public", value.is_public)
        .field("mutable", value.is_mutable)
        .field("constant", value.constant)
        .field("annotation", value.annotation)
        .field("initializer", value.initializer)
        .field("span", value.span)
        .finish();
}

// Leaves out expr_kind, callee_depth and converted_from. Two facts that differ only in these
// compare unequal yet print the same text.
void append_debug(std::string& out, const HirExpression& value) {
    DebugRecord(out, "HirExpression")
        .field("span", value.span)
        .field("ty", value.ty)
        .field("category", value.category)
        .field("ownership", value.ownership)
        .field("allocator", value.allocator)
        .field("borrow", value.borrow)
        .finish();
}

namespace {

// The three origin variants print alike for allocators and borrows; only the first name differs.
template <class Origin>
void append_origin(std::string& out, const Origin& value, std::string_view static_name) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Picks the alternative by the members it has, which lets one template serve both
            // origin types though their nested structs are unrelated. Only Parameter has an index
            // and only Lexical has a span, so the order of the two tests does not matter.
            if constexpr (requires { v.index; }) {
                DebugRecord(out, "Parameter").field("function", v.function).field("index", v.index).finish();
            } else if constexpr (requires { v.span; }) {
                DebugRecord(out, "Lexical").field("function", v.function).field("span", v.span).finish();
            } else {
                // Stops compilation if an alternative that carries data, but neither an index nor
                // a span, is added; otherwise it would print as the static one and lose its data.
                static_assert(std::is_empty_v<T>);
                out += static_name;
            }
        },
        value.node);
}

}  // namespace

void append_debug(std::string& out, const AllocatorOrigin& value) {
    append_origin(out, value, "StaticSystem");
}

void append_debug(std::string& out, const BorrowOrigin& value) { append_origin(out, value, "Static"); }

void append_debug(std::string& out, const CleanupEdge& value) {
    DebugRecord(out, "CleanupEdge")
        .field("from", value.from)
        .field("to", value.to)
        .field("exit", value.exit)
        .field("depth", value.depth)
        .finish();
}

void append_debug(std::string& out, const SpecializationKey& value) {
    DebugRecord(out, "SpecializationKey").field("generic", value.generic).field("args", value.args).finish();
}

void append_debug(std::string& out, const ResolvedAddress& value) {
    if (const auto* interrupt = std::get_if<ResolvedAddress::Interrupt>(&value.node)) {
        DebugRecord(out, "Interrupt")
            .field("function", interrupt->function)
            .field("vector", interrupt->vector)
            .field("class", interrupt->interrupt_class)
            .finish();
    } else {
        // Not an interrupt, so the two-way variant holds a Task and std::get does not throw.
        DebugRecord(out, "Task").field("function", std::get<ResolvedAddress::Task>(value.node).function).finish();
    }
}

// Written partly by hand because the module id, the address map and the hash are not passed to the
// record writer. Fields after the capabilities follow the member order, and the dump walks the
// same lists in the same order.
void append_debug(std::string& out, const HirProgram& value) {
    out += "HirProgram { module: ";
    append_module_id_debug(out, value.module);
    out += ", profile: ";
    append_debug(out, value.profile);
    // The remaining fields through the record writer, continuing the open brace.
    std::string rest;
    // finish() is left out on purpose: the record must stay open for the addresses and the hash,
    // and the closing brace is written by hand at the end.
    DebugRecord(rest, "")
        .field("layout", value.layout)
        .field("types", value.types)
        .field("type_defs", value.type_defs)
        .field("functions", value.functions)
        .field("globals", value.globals)
        .field("specializations", value.specializations)
        .field("capabilities", value.capabilities)
        .field("closure_count", value.closure_count)
        .field("expressions", value.expressions)
        .field("allocator_origins", value.allocator_origins)
        .field("borrow_origins", value.borrow_origins)
        .field("function_allocator_origins", value.function_allocator_origins)
        .field("function_borrow_origins", value.function_borrow_origins)
        .field("cleanup_edges", value.cleanup_edges);
    // rest begins " { layout: ..."; drop its opening " { " in favour of ", ".
    out += ", ";
    // With a std::string argument, 3 is the start position and the rest of the string is taken.
    // With a char pointer the same call would append only the first three characters.
    out.append(rest, 3);
    out += ", addresses: {";
    bool first = true;
    // Entries come out in key order, whatever order they were inserted in, for example {(3, 7):
    // ..., (9, 1): ...}. An empty map prints {}.
    for (const auto& [position, address] : value.addresses) {
        if (!first) out += ", ";
        first = false;
        out += '(';
        append_decimal(out, position.line);
        out += ", ";
        append_decimal(out, position.col);
        out += "): ";
        append_debug(out, address);
    }
    out += "}, interface_hash: ";
    // Decimal here, while the dump writes the same hash as 16 hex digits.
    append_decimal(out, value.interface_hash);
    out += " }";
}

// ---------------------------------------------------------------------------------------------
// Lookups

const CanonicalType& HirProgram::type(TypeId id) const {
    // An empty table rejects every id, 0 included. The reference returned below points into the
    // vector, so it must not be kept across a change that makes the table grow.
    if (id.value >= types.size()) {
        throw std::out_of_range("TypeId(" + std::to_string(id.value) + ") outside a type table of " +
                                std::to_string(types.size()) + " entries");
    }
    return types[id.value];
}

const TypeDef* HirProgram::find_type_def(SymbolId symbol) const { return find_type_def_by_symbol(type_defs, symbol); }

// ---------------------------------------------------------------------------------------------
// Dump

std::string HirProgram::dump() const {
    std::string out;
    // A size estimate to save reallocations, not a limit: 10 types and 100 expressions reserve 256
    // + 320 + 6400 = 6976 bytes, and the string still grows if the text is longer.
    out.reserve(256 + types.size() * 32 + expressions.size() * 64);
    append_dump(out);
    return out;
}

// Appends after whatever the string already holds. Ids carry a letter that tells their kind: t for
// types, s for symbols, g for generic definitions, a and b for allocator and borrow origins. A
// reader can thus match a t5 in an expression line with the line of type t5.
void HirProgram::append_dump(std::string& out) const {
    out += "HIR v12\n";

    out += "module m";
    append_decimal(out, module);
    out += " profile ";
    append_debug(out, profile);
    out += '\n';

    // Each pair is size/alignment, so 8-byte pointers and usize give: layout pointer=8/8
    // usize=8/8.
    out += "layout pointer=";
    append_decimal(out, layout.pointer_size);
    out += '/';
    append_decimal(out, layout.pointer_align);
    out += " usize=";
    append_decimal(out, layout.usize_size);
    out += '/';
    append_decimal(out, layout.usize_align);
    out += '\n';

    // The loop index is the TypeId, so the table must be printed in its own order, without
    // skipping or sorting entries.
    for (std::size_t i = 0; i < types.size(); ++i) {
        out += "type t";
        append_decimal(out, i);
        out += " = ";
        append_debug(out, types[i]);
        out += '\n';
    }

    // Only the head of the definition is printed. A changed field or variant list leaves this line
    // as it was, though it does alter the fingerprint of a public type.
    for (const auto& def : type_defs) {
        out += "def s";
        append_decimal(out, def.symbol.value);
        out += ' ';
        out += def.name;
        out += " generic=";
        append_debug(out, def.generic);
        out += " public=";
        append_debug(out, def.is_public);
        out += '\n';
    }

    for (const auto& function : functions) {
        out += "fn s";
        append_decimal(out, function.symbol.value);
        out += ' ';
        out += function.name;
        out += " convention=";
        append_debug(out, function.convention);
        out += " generic=";
        append_debug(out, function.generic);
        out += '\n';
    }

    for (const auto& global : globals) {
        out += "global s";
        append_decimal(out, global.symbol.value);
        out += ' ';
        out += global.name;
        out += " public=";
        append_debug(out, global.is_public);
        out += " mutable=";
        append_debug(out, global.is_mutable);
        out += " constant=";
        append_debug(out, global.constant);
        out += '\n';
    }

    // A std::set iterates in sorted order, so the lines do not depend on the order in which the
    // specialisations were found.
    for (const auto& key : specializations) {
        out += "specialize g";
        append_decimal(out, key.generic.value);
        out += ' ';
        append_debug(out, key.args);
        out += '\n';
    }

    // The key is the generic definition and a parameter index: g4.1 stands for parameter index 1
    // of generic 4.
    for (const auto& [key, set] : capabilities) {
        out += "capabilities g";
        append_decimal(out, key.first.value);
        out += '.';
        append_decimal(out, key.second);
        out += ' ';
        append_debug(out, set);
        out += '\n';
    }

    out += "closures ";
    append_decimal(out, closure_count);
    out += '\n';

    // Facts keep their list order and are not sorted by position. Several may share one position,
    // and each still gets its own line, such as: expr 3:7 t5 RValue Move, followed by the two
    // origin ids.
    for (const auto& expression : expressions) {
        out += "expr ";
        append_position(out, expression.span);
        out += " t";
        append_decimal(out, expression.ty.value);
        out += ' ';
        out += name(expression.category);
        out += ' ';
        out += name(expression.ownership);
        out += " alloc=";
        append_debug(out, expression.allocator);
        out += " borrow=";
        append_debug(out, expression.borrow);
        out += '\n';
    }

    // The position in the list is the id that expression lines and the fn-origin lines below refer
    // to.
    for (std::size_t i = 0; i < allocator_origins.size(); ++i) {
        out += "allocator-origin a";
        append_decimal(out, i);
        out += " = ";
        append_debug(out, allocator_origins[i]);
        out += '\n';
    }

    for (std::size_t i = 0; i < borrow_origins.size(); ++i) {
        out += "borrow-origin b";
        append_decimal(out, i);
        out += " = ";
        append_debug(out, borrow_origins[i]);
        out += '\n';
    }

    // A function with both kinds of origin gets two fn-origin lines, one from this loop and one
    // from the next. All allocator lines come before the first borrow line.
    for (const auto& [symbol, origin] : function_allocator_origins) {
        out += "fn-origin s";
        append_decimal(out, symbol.value);
        out += " allocator=a";
        append_decimal(out, origin.value);
        out += '\n';
    }

    for (const auto& [symbol, origin] : function_borrow_origins) {
        out += "fn-origin s";
        append_decimal(out, symbol.value);
        out += " borrow=b";
        append_decimal(out, origin.value);
        out += '\n';
    }

    // An example line: cleanup 4:5 -> 9:1 Return depth=2, for a block deferred at 4:5 that is
    // pending when the scope is left at 9:1.
    for (const auto& edge : cleanup_edges) {
        out += "cleanup ";
        append_position(out, edge.from);
        out += " -> ";
        append_position(out, edge.to);
        out += ' ';
        out += name(edge.exit);
        out += " depth=";
        append_decimal(out, edge.depth);
        out += '\n';
    }

    out += "interface ";
    append_hex16(out, interface_hash);
    out += '\n';
}

// ---------------------------------------------------------------------------------------------
// Fingerprint

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    // The state after each byte is the whole state of the hash, so hashing "ab" and continuing
    // with "c" equals hashing "abc" at once. Empty input returns the hash unchanged.
    for (const char c : bytes) {
        // The cast keeps the result the same on every platform. Where char is signed, byte 0xE9
        // would otherwise widen to a negative number and flip the upper 56 bits too.
        hash ^= static_cast<unsigned char>(c);
        // Unsigned overflow wraps modulo 2^64, as the algorithm requires. Multiplying before the
        // XOR would give a different hash, FNV-1.
        hash *= kFnvPrime;
    }
    return hash;
}

namespace {

// The origin at `id` as an optional value: Some(origin) inside the list, None outside it.
template <class Origin, class Id>
void append_origin_at(std::string& out, const std::vector<Origin>& origins, Id id) {
    // Prints the origin itself and not its id, so renumbering the origin lists alone leaves the
    // fingerprint unchanged.
    if (id.value < origins.size()) {
        out += "Some(";
        append_debug(out, origins[id.value]);
        out += ')';
    } else {
        out += "None";
    }
}

}  // namespace

// Private definitions are skipped, so adding one does not by itself feed anything into the hash.
// List order counts: swapping two public functions changes the result.
std::uint64_t interface_fingerprint(const HirProgram& program) {
    std::uint64_t hash = kFnvOffsetBasis;
    std::string text;
    // Hashes the pending text and empties it for the next record. Feeding piece by piece gives the
    // same hash as one long string would, without building that string; if the text were not
    // cleared, earlier records would be hashed again.
    const auto feed = [&] {
        hash = fnv1a(hash, text);
        text.clear();
    };
    for (const auto& def : program.type_defs) {
        if (!def.is_public) continue;
        append_debug(text, def);
        feed();
    }
    for (const auto& function : program.functions) {
        if (!function.is_public) continue;
        append_debug(text, function);
        feed();
    }
    for (const auto& global : program.globals) {
        if (!global.is_public) continue;
        append_debug(text, global);
        feed();
    }
    // A second pass over the functions, not merged with the first, because the origins must follow
    // the globals in the byte stream. Merging the loops would change the fingerprint.
    for (const auto& function : program.functions) {
        if (!function.is_public) continue;
        if (auto it = program.function_allocator_origins.find(function.symbol);
            it != program.function_allocator_origins.end()) {
            // The label keeps the two kinds apart, since a Parameter or Lexical origin prints the
            // same for both. A function missing from the map adds nothing, which differs from one
            // whose id lies outside the list: that adds allocator:None.
            text += "allocator:";
            append_origin_at(text, program.allocator_origins, it->second);
            feed();
        }
        if (auto it = program.function_borrow_origins.find(function.symbol);
            it != program.function_borrow_origins.end()) {
            text += "borrow:";
            append_origin_at(text, program.borrow_origins, it->second);
            feed();
        }
    }
    return hash;
}

}  // namespace quarn_hir
