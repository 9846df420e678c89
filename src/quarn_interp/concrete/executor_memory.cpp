// Runtime memory: the typed values kept at heap addresses, memory places read, written and
// dropped through them, and the view and raw memory intrinsics.
//
// Values with a byte form (integers, f32/f64 bit patterns, booleans, pointers, null, and structs
// of these) are written into the heap bytes; every other value is held whole in memory_values
// under the address it was stored at. Raw byte writes never touch that table.
#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "quarn_hir/analysis/layout.hpp"
#include "quarn_interp/concrete/executor.hpp"
#include "quarn_interp/scalar_ops.hpp"

namespace quarn_interp::concrete {

namespace {

using Kind = ConcreteValue::Kind;
using quarn_ast::Span;
using quarn_hir::CanonicalType;
using quarn_hir::IntegerType;
using quarn_hir::OwnershipAction;

// The returned std::unexpected converts to any std::expected whose error is RuntimeError, so
// functions yielding a value and functions yielding void can both write "return fail(...)".
[[gnu::cold, gnu::noinline]] std::unexpected<RuntimeError> fail(std::string_view message, Span position) {
    return std::unexpected(runtime_error(message, position));
}

[[gnu::cold]] std::unexpected<RuntimeError> layout_failure(const quarn_hir::Diagnostic& diagnostic, Span position) {
    return fail(quarn_hir::to_string(diagnostic), position);
}

// The error name is appended directly to `what`, so callers end their text with its own separator,
// as in "runtime memory read failed: ".
[[gnu::cold]] std::unexpected<RuntimeError> memory_failure(std::string_view what, memory::MemoryError error,
                                                           Span position) {
    std::string message(what);
    message += memory::memory_error_name(error);
    return fail(message, position);
}

// Adds without wrapping: eight bytes below the top of the address space plus a length of 16 gives
// the 64-bit maximum, not a small address. The two range functions below treat that maximum as "no
// upper bound".
std::uint64_t saturating_end(std::uint64_t address, std::uint64_t length) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(address, length, &end)) return std::numeric_limits<std::uint64_t>::max();
    return end;
}

// An address-or-size argument of a memory intrinsic.
std::expected<std::uint64_t, RuntimeError> address_or_size(const ConcreteValue& value, Span position) {
    if (value.is(Kind::Int) && value.int_value() >= 0) return static_cast<std::uint64_t>(value.int_value());
    if (value.is(Kind::Null)) return 0;
    if (value.is(Kind::Pointer)) return value.pointer_address();
    return fail("runtime memory argument is not an address or usize", position);
}

}  // namespace

// Discards the table entries whose start address lies in the half-open range from address to
// address + length. The start address alone decides; the size of the stored value is not
// consulted. A length of 0 removes nothing. Heap bytes are not changed.
void Executor::remove_memory_values(std::uint64_t address, std::uint64_t length) {
    const std::uint64_t end = saturating_end(address, length);
    auto first = memory_values.lower_bound(address);
    // lower_bound on the maximum would stop before an entry keyed at that very address, so a
    // saturated end takes the rest of the table instead.
    auto last = end == std::numeric_limits<std::uint64_t>::max() ? memory_values.end() : memory_values.lower_bound(end);
    // Taken out before they are dropped: dropping a value runs no program code, but keeps the
    // table consistent while the values die.
    std::map<std::uint64_t, MemoryValue> removed;
    // The iterator is advanced before its node is extracted, because extraction takes that element
    // out of the map. `last` stays valid since it lies outside the range being removed.
    while (first != last) {
        auto node = memory_values.extract(first++);
        removed.insert(std::move(node));
    }
}

// Carries table entries along when a block is resized, keeping each one's offset from the block
// start. With an old block at 1000, a new one at 2000 and a new size of 32, an entry at 1016 moves
// to 2016, while one at 1040 has offset 40 and is discarded.
void Executor::relocate_memory_values(std::uint64_t old_address, std::uint64_t old_size, std::uint64_t new_address,
                                      std::uint64_t new_size) {
    const std::uint64_t end = saturating_end(old_address, old_size);
    auto first = memory_values.lower_bound(old_address);
    auto last = end == std::numeric_limits<std::uint64_t>::max() ? memory_values.end() : memory_values.lower_bound(end);
    // All entries are taken out before one is put back. The old and new ranges may overlap or be
    // the same, and inserting during the walk could overwrite an entry not yet moved or meet a
    // moved one again.
    std::vector<std::pair<std::uint64_t, MemoryValue>> moved;
    while (first != last) {
        auto node = memory_values.extract(first++);
        moved.emplace_back(node.key(), std::move(node.mapped()));
    }
    for (auto& [address, stored] : moved) {
        const std::uint64_t offset = address - old_address;
        // Entries skipped here are still owned by `moved` and are destroyed with it when the
        // function returns.
        if (offset >= new_size) continue;
        memory_values.insert_or_assign(saturating_end(new_address, offset), std::move(stored));
    }
}

// Looks in the table first and otherwise decodes the heap bytes by the layout of the type. Structs
// and enums recurse for each field or payload, so a part that was stored whole is found in the
// table at its own address.
ValueResult Executor::read_memory_value(std::uint64_t address, TypeId type, OwnershipAction action, Span position) {
    // Both address and type must match. A struct and its first field can share an address: if the
    // table holds that field, reading the struct misses here and the recursive read of the field
    // then hits.
    if (auto found = memory_values.find(address); found != memory_values.end() && found->second.type == type) {
        if (action == OwnershipAction::Move) {
            // The value is moved to a local before the erase, which destroys the entry. After a
            // Move the table no longer holds anything at this address.
            ConcreteValue value = std::move(found->second.value);
            memory_values.erase(found);
            return value;
        }
        // Any action other than Move leaves the entry in place, so a later read of the same
        // address and type finds it again.
        CloneMemo memo;
        return clone_value(found->second.value, memo);
    }

    // A struct or enum type whose symbol names a definition of the other kind has no layout of
    // its own kind; the read fails as for a missing definition rather than asking for one.
    const CanonicalType& requested = program_.type(type);
    // Only a definition of the wrong kind is caught here. A symbol with no definition at all
    // passes on to the layout query and to the null checks in the branches below.
    if (const auto* structure = requested.get_if<CanonicalType::Struct>()) {
        const quarn_hir::TypeDef* definition = program_.find_type_def(structure->symbol);
        if (definition != nullptr && definition->kind.as_struct() == nullptr) {
            return fail("runtime struct definition is missing", position);
        }
    } else if (const auto* enumeration = requested.get_if<CanonicalType::Enum>()) {
        const quarn_hir::TypeDef* definition = program_.find_type_def(enumeration->symbol);
        if (definition != nullptr && definition->kind.as_enum() == nullptr) {
            return fail("runtime enum definition is missing", position);
        }
    }

    auto layout = quarn_hir::layout_of(program_, type);
    if (!layout) return layout_failure(layout.error(), position);
    const std::uint64_t size = layout->size;
    std::uint64_t raw = 0;
    // Small types are read into a zeroed eight-byte buffer, so the bytes above `size` count as 0.
    // A zero-sized type asks for an empty span and leaves raw at 0.
    if (size <= 8) {
        std::array<std::uint8_t, 8> bytes{};
        if (auto read = memory.read_address_into(address, std::span<std::uint8_t>(bytes.data(), size)); !read) {
            return memory_failure("runtime memory read failed: ", read.error(), position);
        }
        // The lowest address holds the least significant byte: the bytes 34 12 give 0x1234.
        // write_memory_value splits its word in the same order, and the two must stay in step.
        for (std::uint64_t i = 0; i < size; ++i) raw |= std::uint64_t{bytes[i]} << (8 * i);
    } else {
        // The whole extent is read, so an error anywhere in it is reported before a field is
        // decoded. Only the first eight bytes go into raw, which of the wider types only the enum
        // branch uses, for its tag.
        auto bytes = memory.read_address(address, size);
        if (!bytes) return memory_failure("runtime memory read failed: ", bytes.error(), position);
        for (std::uint64_t i = 0; i < 8; ++i) raw |= std::uint64_t{(*bytes)[i]} << (8 * i);
    }

    const CanonicalType& canonical = requested;
    if (const auto* integer = canonical.get_if<CanonicalType::Integer>()) {
        // raw is not sign-extended: a one-byte -1 and a one-byte 255 both arrive as 255. The size
        // and integer kind are passed along because the word alone cannot tell them apart.
        return ConcreteValue::make_int(integer_from_memory(raw, size, integer->kind));
    }
    if (canonical.get_if<CanonicalType::F32>()) return ConcreteValue::make_f32(static_cast<std::uint32_t>(raw));
    if (canonical.get_if<CanonicalType::F64>()) return ConcreteValue::make_f64(raw);
    if (canonical.get_if<CanonicalType::Bool>()) return ConcreteValue::make_bool(raw != 0);
    if (const auto* pointer = canonical.get_if<CanonicalType::Pointer>()) {
        // Address 0 comes back as Null and not as a pointer, which mirrors the write side, where
        // Null is stored as a zero word.
        if (raw == 0) return ConcreteValue::make_null();
        return ConcreteValue::make_pointer(raw, pointer->pointee);
    }
    if (const auto* structure = canonical.get_if<CanonicalType::Struct>()) {
        const quarn_hir::TypeDef* definition = program_.find_type_def(structure->symbol);
        const auto* fields = definition ? definition->kind.as_struct() : nullptr;
        if (fields == nullptr) return fail("runtime struct definition is missing", position);
        std::vector<StructField> values;
        values.reserve(fields->fields.size());
        // Each field is read at its own offset with the same ownership action, so moving a struct
        // out also takes its table-held fields out of the table. Every field gets a new cell.
        for (const quarn_hir::FieldDef& field : fields->fields) {
            auto placed = quarn_hir::struct_field_layout(program_, type, field.id);
            if (!placed) return layout_failure(placed.error(), position);
            auto value = read_memory_value(saturating_end(address, placed->offset), placed->ty, action, position);
            if (!value) return value;
            values.push_back(StructField{field.id, make_cell(std::move(*value))});
        }
        return ConcreteValue::make_struct(structure->symbol, std::move(values));
    }
    // write_memory_value keeps enums whole in the table, so a matching entry has already been
    // returned above. This branch rebuilds the enum from its bytes when there is no such entry.
    if (const auto* enumeration = canonical.get_if<CanonicalType::Enum>()) {
        const quarn_hir::TypeDef* definition = program_.find_type_def(enumeration->symbol);
        const auto* variants = definition ? definition->kind.as_enum() : nullptr;
        if (variants == nullptr) return fail("runtime enum definition is missing", position);
        // The tag is the low 32 bits of raw; the cast cuts off whatever occupies the four bytes
        // after it. The tag is matched against the declared discriminants, not used as an index.
        const std::uint32_t tag = static_cast<std::uint32_t>(raw);
        const quarn_hir::VariantDef* chosen = nullptr;
        for (const quarn_hir::VariantDef& variant : variants->variants) {
            if (variant.discriminant == tag) {
                chosen = &variant;
                break;
            }
        }
        if (chosen == nullptr) return fail("runtime enum tag is invalid", position);
        auto placed = quarn_hir::enum_variant_layout(program_, type, chosen->id);
        if (!placed) return layout_failure(placed.error(), position);
        std::vector<ConcreteCellRef> payloads;
        payloads.reserve(placed->fields.size());
        for (const quarn_hir::FieldLayout& payload : placed->fields) {
            auto value = read_memory_value(saturating_end(address, payload.offset), payload.ty, action, position);
            if (!value) return value;
            payloads.push_back(make_cell(std::move(*value)));
        }
        return ConcreteValue::make_enum(enumeration->symbol, chosen->id, tag, std::move(payloads));
    }
    // Reached by types with no byte form that had no matching table entry, for instance on a
    // second read after the first one moved the value out.
    return fail("runtime memory value is not representable", position);
}

// The kind of the value, not the declared type, picks the route: scalars become heap bytes,
// structs are split into fields that each go through this function again, and everything else is
// stored whole in the table.
std::expected<void, RuntimeError> Executor::write_memory_value(std::uint64_t address, TypeId type, ConcreteValue value,
                                                               Span position) {
    auto layout = quarn_hir::layout_of(program_, type);
    if (!layout) return layout_failure(layout.error(), position);
    const std::uint64_t size = layout->size;

    std::uint64_t word = 0;
    bool scalar = true;
    switch (value.kind()) {
        case Kind::Int: word = static_cast<std::uint64_t>(value.int_value()); break;
        case Kind::F64: word = value.f64_bits(); break;
        case Kind::F32: word = value.f32_bits(); break;
        case Kind::Bool: word = value.bool_value() ? 1 : 0; break;
        case Kind::Null: word = 0; break;
        case Kind::Pointer: word = value.pointer_address(); break;
        default: scalar = false; break;
    }
    if (scalar) {
        // A type-correct program never stores a scalar under a wider type; such a store is
        // refused rather than leaving bytes beyond the word undefined.
        if (size > 8) return fail("runtime aggregate store type mismatch", position);
        std::array<std::uint8_t, 8> bytes{};
        // All eight bytes are filled but only the first `size` are written, so a value is cut to
        // the width of its type. An integer -2 stored in two bytes is written as FE FF.
        for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
        if (auto written = memory.write_address(address, std::span<const std::uint8_t>(bytes.data(), size)); !written) {
            return memory_failure("runtime memory write failed: ", written.error(), position);
        }
        return {};
    }

    if (value.is(Kind::Struct)) {
        const auto* structure = program_.type(type).get_if<CanonicalType::Struct>();
        if (structure == nullptr) return fail("runtime aggregate store type mismatch", position);
        // Being some struct is not enough: the value must carry the same symbol as the target
        // type, because the field offsets below come from that type.
        if (structure->symbol != value.struct_value().symbol) return fail("runtime struct symbol mismatch", position);
        const quarn_hir::TypeDef* definition = program_.find_type_def(structure->symbol);
        if (definition == nullptr || definition->kind.as_struct() == nullptr) {
            return fail("runtime struct definition is missing", position);
        }
        // Old entries in the whole extent go first, so that no field is later read from a leftover
        // table value. The struct itself gets no entry; only fields without a byte form do, each
        // at its own address.
        remove_memory_values(address, size);
        // The field cells are emptied in place: a struct read by Copy shares them with its source.
        const std::vector<StructField> fields = value.struct_value().fields;
        for (const StructField& field : fields) {
            auto placed = quarn_hir::struct_field_layout(program_, type, field.id);
            if (!placed) return layout_failure(placed.error(), position);
            auto taken = field.cell->take();
            // take() gives nothing for a cell that is already empty, so a struct with a field
            // moved out cannot be stored.
            if (!taken) return fail("runtime struct field was moved", position);
            auto written = write_memory_value(saturating_end(address, placed->offset), placed->ty, std::move(*taken), position);
            if (!written) return written;
        }
        return {};
    }

    // Entries starting inside the new value's extent are discarded before it is entered. The heap
    // bytes underneath keep their old content, so this value can only be read back through the
    // table.
    remove_memory_values(address, size);
    // Assigning matters for zero-sized types: the removal above then covers an empty range, and an
    // older entry at the same address has to be replaced here.
    memory_values.insert_or_assign(address, MemoryValue{type, std::move(value)});
    return {};
}

// Removes the entry keyed at exactly this address, whatever its type. With no entry there it does
// nothing and still succeeds. The value is moved to a local first, so it dies after its entry has
// left the table.
std::expected<void, RuntimeError> Executor::drop_memory_value(std::uint64_t address) {
    if (auto found = memory_values.find(address); found != memory_values.end()) {
        MemoryValue removed = std::move(found->second);
        memory_values.erase(found);
    }
    return {};
}

namespace {

// Whether `expr` reads the parameter `param` by value (copied or moved out of the call's frame).
bool reads_parameter(const HirExpr& expr, LocalId param) {
    if (expr.ownership != OwnershipAction::Copy && expr.ownership != OwnershipAction::Move) return false;
    if (const auto* local = expr.kind.get_if<HirExprKind::Local>()) return local->local == param;
    if (const auto* read = expr.kind.get_if<HirExprKind::Read>()) {
        const auto* base = read->place.base.get_if<quarn_hir::executable::HirPlaceBase::Local>();
        return base != nullptr && base->local == param && read->place.projections.empty();
    }
    return false;
}

}  // namespace

// Recognises a function whose whole body is one byte read or byte write that passes its own
// parameters straight through. The intrinsic returned is the one memory_byte_call expects; nullopt
// means the function has some other shape.
std::optional<quarn_hir::HirIntrinsic> byte_intrinsic_of(const ConcreteHirFunction& function) {
    using quarn_hir::HirIntrinsic;
    if (function.body.size() != 1) return std::nullopt;
    const HirStatement& statement = function.body.front();
    const HirExpr* call = nullptr;
    if (const auto* returned = statement.get_if<HirStatement::Return>()) {
        // Cleanups would be extra work beyond the intrinsic call, so a return that has any
        // disqualifies the function.
        if (!returned->value || !returned->cleanups.empty()) return std::nullopt;
        call = &*returned->value;
    } else if (const auto* effect = statement.get_if<HirStatement::Expr>()) {
        call = &effect->expr;
    } else {
        return std::nullopt;
    }
    const auto* intrinsic = call->kind.get_if<HirExprKind::Intrinsic>();
    // Equal counts ensure that no parameter goes unused, and keep the index into function.params
    // in range in the loop below.
    if (intrinsic == nullptr || intrinsic->args.size() != function.params.size()) return std::nullopt;
    const bool returns = statement.get_if<HirStatement::Return>() != nullptr;
    // A read has to be the returned value and a write has to be a plain statement; a write in a
    // return, or a read whose result is discarded, does not fit.
    const bool fits = (intrinsic->intrinsic == HirIntrinsic::RuntimeMemoryRead8 && returns && intrinsic->args.size() == 2) ||
                      (intrinsic->intrinsic == HirIntrinsic::RuntimeMemoryWrite8 && !returns && intrinsic->args.size() == 3);
    if (!fits) return std::nullopt;
    for (std::size_t i = 0; i < intrinsic->args.size(); ++i) {
        // Argument i must be parameter i, so a wrapper that swaps block and offset is rejected.
        // That lets the call's values be used in the order they were passed.
        if (!reads_parameter(intrinsic->args[i], function.params[i].id)) return std::nullopt;
    }
    return intrinsic->intrinsic;
}

namespace {

// The address-or-size of a pointer or a non-negative Int; false for anything else.
bool plain_number(const ConcreteValue& value, std::uint64_t& out) {
    if (value.is(Kind::Pointer)) {
        out = value.pointer_address();
        return true;
    }
    if (value.is(Kind::Int) && value.int_value() >= 0) {
        out = static_cast<std::uint64_t>(value.int_value());
        return true;
    }
    return false;
}

}  // namespace

// Performs a byte read or write directly on argument values. nullopt covers unsuitable arguments
// and failed accesses alike and carries no message, unlike execute_runtime_memory, which reports
// errors with a position. Needs two values for a read and three for a write; any intrinsic other
// than the read is handled as a write.
std::optional<ConcreteValue> Executor::memory_byte_call(quarn_hir::HirIntrinsic intrinsic,
                                                        std::span<const ConcreteValue> values) {
    using quarn_hir::HirIntrinsic;
    std::uint64_t block = 0;
    std::uint64_t offset = 0;
    if (!plain_number(values[0], block) || !plain_number(values[1], offset)) return std::nullopt;
    if (intrinsic == HirIntrinsic::RuntimeMemoryRead8) {
        // hinted_byte may return null, in which case the ordinary read by block and offset decides
        // whether the access succeeds.
        if (const std::uint8_t* hinted = memory.hinted_byte(block, offset)) return ConcreteValue::make_int(*hinted);
        std::uint8_t byte = 0;
        if (!memory.read_into(block, offset, std::span<std::uint8_t>(&byte, 1))) return std::nullopt;
        return ConcreteValue::make_int(byte);
    }
    std::uint64_t value = 0;
    // Checked before memory is touched: 255 is stored, while 256 gives nullopt instead of being
    // cut to 0.
    if (!plain_number(values[2], value) || value > 255) return std::nullopt;
    const std::uint8_t byte = static_cast<std::uint8_t>(value);
    if (std::uint8_t* hinted = memory.hinted_byte(block, offset)) {
        *hinted = byte;
    } else if (!memory.write(block, offset, std::span<const std::uint8_t>(&byte, 1))) {
        return std::nullopt;
    }
    return ConcreteValue::make_unit();
}

// Builds a view from a data pointer and a length, with the result type deciding between slice and
// string view. Null is refused as data even for length 0. No heap bytes are read here.
ValueResult Executor::execute_runtime_view(std::span<const HirExpr> argument_exprs, TypeId result, Span position) {
    auto values = arguments(argument_exprs);
    if (!values) return std::unexpected(std::move(values.error()));
    // Too few arguments means malformed HIR, not an error of the running program, so it is thrown
    // and not returned as a RuntimeError.
    if (values->size() < 2) throw std::logic_error("runtime view intrinsic without its two arguments");
    const ConcreteValue& data = (*values)[0];
    const ConcreteValue& length_value = (*values)[1];
    if (!data.is(Kind::Pointer)) return fail("runtime view data is not a memory pointer", position);
    std::uint64_t length = 0;
    if (length_value.is(Kind::Int)) {
        if (length_value.int_value() < 0) return fail("runtime view length is negative", position);
        length = static_cast<std::uint64_t>(length_value.int_value());
    } else if (length_value.is(Kind::Pointer)) {
        length = length_value.pointer_address();
        // A pointer used as a length must fit a signed 64-bit integer, so an address of 2^63 or
        // above is refused.
        if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail("pointer does not fit hosted integer", position);
        }
    } else {
        return fail("expected integer value", position);
    }
    ConcreteView view;
    view.address = data.pointer_address();
    view.length = length;
    const CanonicalType& canonical = program_.type(result);
    if (const auto* slice = canonical.get_if<CanonicalType::Slice>()) {
        view.element = slice->element;
        view.is_mutable = slice->is_mutable;
    } else if (canonical.get_if<CanonicalType::StringView>()) {
        // A slice type names its own element, but for a string view the element is taken from the
        // static type of the data argument.
        const auto* pointer = program_.type(argument_exprs[0].ty).get_if<CanonicalType::Pointer>();
        if (pointer == nullptr) return fail("StringView data is not ptr[u8]", position);
        view.element = pointer->pointee;
        view.is_string_view = true;
    } else {
        return fail("runtime view result has the wrong type", position);
    }
    return ConcreteValue::make_view(view);
}

ValueResult Executor::execute_runtime_memory(quarn_hir::HirIntrinsic intrinsic, std::span<const HirExpr> argument_exprs,
                                             TypeId result, Span position) {
    using quarn_hir::HirIntrinsic;
    // Every argument is evaluated, in order, before any is converted. The analyser fixes their
    // number at four at most; the values live here, not in a vector made per call.
    std::array<std::uint64_t, 4> numbers{};
    std::array<ConcreteValue, 4> values;
    std::size_t count = argument_exprs.size();
    // With more than four arguments all are still evaluated, so their side effects and errors
    // occur, but only the first four are kept.
    if (count > values.size()) {
        auto all = arguments(argument_exprs);
        if (!all) return std::unexpected(std::move(all.error()));
        count = values.size();
        for (std::size_t i = 0; i < count; ++i) values[i] = std::move((*all)[i]);
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            auto value = execute_hir_expr(argument_exprs[i]);
            if (!value) return std::unexpected(std::move(value.error()));
            values[i] = std::move(*value);
        }
    }
    // Converting in a second pass means that a first argument of the wrong kind is reported only
    // after the later arguments have run.
    for (std::size_t i = 0; i < count; ++i) {
        auto number = address_or_size(values[i], position);
        if (!number) return std::unexpected(std::move(number.error()));
        numbers[i] = *number;
    }
    // Slots that were not supplied hold 0, which looks like a real address or size, so each case
    // checks the count before it uses `numbers`.
    const auto need = [&](std::size_t wanted) {
        if (count < wanted) throw std::logic_error("runtime memory intrinsic with too few arguments");
    };
    const auto pointee = [&]() -> const CanonicalType::Pointer* {
        return program_.type(result).get_if<CanonicalType::Pointer>();
    };
    switch (intrinsic.value) {
        case HirIntrinsic::RuntimeMemoryAlloc: {
            need(2);
            const auto* pointer = pointee();
            if (pointer == nullptr) return fail("runtime allocation result is not a pointer", position);
            auto address = memory.alloc(numbers[0], numbers[1]);
            // A failed allocation is an ordinary result: the program receives null and can test
            // for it, and execution goes on.
            if (!address) return ConcreteValue::make_null();
            return ConcreteValue::make_pointer(*address, pointer->pointee);
        }
        case HirIntrinsic::RuntimeMemoryResize: {
            need(4);
            const auto* pointer = pointee();
            // Checked before the heap is changed, so a wrong result type fails with the old block
            // and its table entries as they were.
            if (pointer == nullptr) return fail("runtime resize result is not a pointer", position);
            auto address = memory.resize(numbers[0], numbers[1], numbers[2], numbers[3]);
            if (!address) return ConcreteValue::make_null();
            // Runs only after the resize has succeeded, as it needs the new address; on failure
            // the entries stay with the old block. Shrinking from 64 to 32 bytes discards the
            // entries at offset 32 and above.
            relocate_memory_values(numbers[0], numbers[1], *address, numbers[2]);
            return ConcreteValue::make_pointer(*address, pointer->pointee);
        }
        case HirIntrinsic::RuntimeMemoryFree: {
            need(3);
            // A refused free returns false and leaves the table alone. Entries are removed only
            // once the heap has accepted the free, so values in a live block are kept.
            if (!memory.free(numbers[0], numbers[1], numbers[2])) return ConcreteValue::make_bool(false);
            remove_memory_values(numbers[0], numbers[1]);
            return ConcreteValue::make_bool(true);
        }
        case HirIntrinsic::RuntimeMemoryRead8: {
            need(2);
            std::array<std::uint8_t, 1> byte{};
            if (auto read = memory.read_into(numbers[0], numbers[1], byte); !read) {
                return memory_failure("runtime memory read failed: ", read.error(), position);
            }
            return ConcreteValue::make_int(byte[0]);
        }
        case HirIntrinsic::RuntimeMemoryWrite8: {
            need(3);
            // Out-of-range values are an error here and are not truncated; 256 would otherwise be
            // stored as 0.
            if (numbers[2] > 255) return fail("runtime memory byte is out of range", position);
            const std::array<std::uint8_t, 1> byte{static_cast<std::uint8_t>(numbers[2])};
            if (auto written = memory.write(numbers[0], numbers[1], byte); !written) {
                return memory_failure("runtime memory write failed: ", written.error(), position);
            }
            return ConcreteValue::make_unit();
        }
        default: break;
    }
    // Intrinsics without a case above end here as a runtime error, after their arguments have been
    // evaluated and converted.
    return fail("target intrinsic is unavailable in hosted Concrete HIR execution", position);
}

}  // namespace quarn_interp::concrete
