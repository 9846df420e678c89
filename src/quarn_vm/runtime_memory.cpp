// Runtime memory on the VM: the typed values kept at heap addresses (memory_values), the typed
// read and write of memory places, and the view and raw memory intrinsics.
//
// Scalars live in the heap bytes, structs field by field; every other value lives whole in
// memory_values under its address. A read without Move returns a copy sharing cells with the
// stored value. Enums have no byte form here, and struct symbols are not compared on a write.
#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_interp/scalar_ops.hpp"
#include "quarn_vm/machine.hpp"

namespace quarn_vm::canonical {

namespace {

using Kind = VmValue::Kind;
using quarn_hir::CanonicalType;
using quarn_hir::IntegerType;

[[gnu::cold]] std::unexpected<VmError> failure(std::string_view message, std::uint64_t line, std::uint64_t column) {
    return std::unexpected(error(message, line, column));
}

// The name of `kind` is appended straight to `what`, so callers pass a prefix that already ends in
// its separator, such as "runtime memory read failed: ".
[[gnu::cold]] std::unexpected<VmError> memory_failure(std::string_view what, quarn_interp::memory::MemoryError kind,
                                                      std::uint64_t line, std::uint64_t column) {
    std::string message(what);
    message += quarn_interp::memory::memory_error_name(kind);
    return failure(message, line, column);
}

// The exclusive end of a range, capped instead of wrapping: address 2^64 - 4 with length 8 would
// wrap to 4, and gives 2^64 - 1 here. The range walks below read that cap as "up to the end of the
// map".
std::uint64_t saturating_end(std::uint64_t address, std::uint64_t length) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(address, length, &end)) return std::numeric_limits<std::uint64_t>::max();
    return end;
}

// Turns one intrinsic argument into an unsigned number: a non-negative Int as it is, Null as 0, a
// Pointer as its address. A negative Int fails here, so it can't turn into a huge size by the
// cast.
std::expected<std::uint64_t, VmError> address_or_size(const VmValue& value, std::uint64_t line, std::uint64_t column) {
    if (value.is(Kind::Int) && value.int_value() >= 0) return static_cast<std::uint64_t>(value.int_value());
    if (value.is(Kind::Null)) return 0;
    if (value.is(Kind::Pointer)) return value.pointer_address();
    return failure("runtime memory argument is not an address or usize", line, column);
}

bool is_view_intrinsic(quarn_hir::HirIntrinsic intrinsic) {
    using I = quarn_hir::HirIntrinsic;
    return intrinsic == I::RuntimeSliceFromRaw || intrinsic == I::RuntimeMutSliceFromRaw ||
           intrinsic == I::RuntimeStringViewFromRaw;
}

// With is_view_intrinsic this decides what `intrinsic` accepts. A new memory intrinsic needs an
// entry here as well as a case in runtime_memory, or it is refused before it gets there.
bool is_memory_intrinsic(quarn_hir::HirIntrinsic intrinsic) {
    using I = quarn_hir::HirIntrinsic;
    return intrinsic == I::RuntimeMemoryAlloc || intrinsic == I::RuntimeMemoryResize ||
           intrinsic == I::RuntimeMemoryFree || intrinsic == I::RuntimeMemoryRead8 || intrinsic == I::RuntimeMemoryWrite8;
}

}  // namespace

// Drops the entries whose start address lies in [address, address + size); the heap bytes stay as
// they are. Free and the non-scalar writes call it, because read_memory_value looks in the map
// before the bytes and would otherwise find a value left from an earlier use of the address.
void CanonicalVm::remove_memory_values(std::uint64_t address, std::uint64_t size) {
    const std::uint64_t end = saturating_end(address, size);
    auto first = memory_values.lower_bound(address);
    auto last = end == std::numeric_limits<std::uint64_t>::max() ? memory_values.end() : memory_values.lower_bound(end);
    // The extracted values are kept until the function returns, so their destructors run after the
    // loop is done with the map's iterators.
    std::vector<VmValue> removed;
    while (first != last) {
        // The iterator steps on before its old position is extracted, since extraction invalidates
        // only the iterator of the node taken out.
        auto node = memory_values.extract(first++);
        removed.push_back(std::move(node.mapped().second));
    }
}

// Carries the entries of a resized block to its new address, each at the same offset from the
// block's start.
void CanonicalVm::relocate_memory_values(std::uint64_t old_address, std::uint64_t old_size, std::uint64_t new_address,
                                         std::uint64_t new_size) {
    const std::uint64_t end = saturating_end(old_address, old_size);
    auto first = memory_values.lower_bound(old_address);
    auto last = end == std::numeric_limits<std::uint64_t>::max() ? memory_values.end() : memory_values.lower_bound(end);
    // All entries leave the map before one goes back in, because the old and new ranges may
    // overlap. Moving a block from 100 to 108 with entries at 100 and 108, a direct move of the
    // first would overwrite the second.
    std::vector<std::pair<std::uint64_t, std::pair<TypeId, VmValue>>> moved;
    while (first != last) {
        auto node = memory_values.extract(first++);
        moved.emplace_back(node.key(), std::move(node.mapped()));
    }
    for (auto& [address, stored] : moved) {
        const std::uint64_t offset = address - old_address;
        // Entries past the end of a shrunk block are dropped: going from 32 to 16 bytes keeps
        // offsets 0 and 8 and loses 16 and 24.
        if (offset >= new_size) continue;
        memory_values.insert_or_assign(saturating_end(new_address, offset), std::move(stored));
    }
}

// Looks for a whole value first and decodes heap bytes only when there is none of this type.
// Structs recurse field by field, so one struct may mix fields decoded from bytes with fields
// taken from memory_values.
std::expected<VmValue, VmError> CanonicalVm::read_memory_value(std::uint64_t address, TypeId type,
                                                               OwnershipAction action, std::uint64_t line,
                                                               std::uint64_t column) {
    // The stored type must equal the requested one; an entry of another type is left alone and the
    // read goes on to the bytes.
    if (auto found = memory_values.find(address); found != memory_values.end() && found->second.first == type) {
        // Move takes the value out and erases its entry, so a second read of the address no longer
        // finds it. Scalars decoded from bytes are not cleared by a Move.
        if (action == OwnershipAction::Move) {
            VmValue value = std::move(found->second.second);
            memory_values.erase(found);
            return value;
        }
        return found->second.second;
    }
    // A struct type whose symbol names an enum has no struct layout; the read fails as for a
    // missing definition rather than asking for one.
    if (const auto* structure = project.program.type(type).get_if<CanonicalType::Struct>()) {
        const quarn_hir::TypeDef* definition = project.program.find_type_def(structure->symbol);
        if (definition != nullptr && definition->kind.as_struct() == nullptr) {
            return failure("runtime struct definition is missing", line, column);
        }
    }
    auto layout = quarn_hir::layout_of(project.program, type);
    if (!layout) return failure(quarn_hir::to_string(layout.error()), line, column);
    const std::uint64_t size = layout->size;
    std::uint64_t raw = 0;
    if (size <= 8) {
        std::array<std::uint8_t, 8> bytes{};
        if (auto read = memory.read_address_into(address, std::span<std::uint8_t>(bytes.data(), size)); !read) {
            return memory_failure("runtime memory read failed: ", read.error(), line, column);
        }
        // Bytes are joined with the lowest address as the least significant: 34 12 (hex) gives
        // 0x1234. A size of 0 leaves `raw` at 0.
        for (std::uint64_t i = 0; i < size; ++i) raw |= std::uint64_t{bytes[i]} << (8 * i);
    } else {
        // A type wider than 8 bytes is read over its full extent, so an unreadable range fails
        // here before a field is looked at. The struct case below ignores `raw` and reads each
        // field again at its own offset.
        auto bytes = memory.read_address(address, size);
        if (!bytes) return memory_failure("runtime memory read failed: ", bytes.error(), line, column);
        for (std::uint64_t i = 0; i < 8; ++i) raw |= std::uint64_t{(*bytes)[i]} << (8 * i);
    }
    const CanonicalType& canonical = project.program.type(type);
    if (const auto* integer = canonical.get_if<CanonicalType::Integer>()) {
        // `raw` is zero-extended, so a one-byte -1 arrives as 255; the size and integer kind go
        // along because `raw` alone does not tell the two apart.
        return VmValue::make_int(quarn_interp::integer_from_memory(raw, size, integer->kind));
    }
    if (canonical.get_if<CanonicalType::F32>()) return VmValue::make_f32(static_cast<std::uint32_t>(raw));
    if (canonical.get_if<CanonicalType::F64>()) return VmValue::make_f64(raw);
    if (canonical.get_if<CanonicalType::Bool>()) return VmValue::make_bool(raw != 0);
    if (const auto* pointer = canonical.get_if<CanonicalType::Pointer>()) {
        // Address 0 reads back as Null, matching the write, which stores Null as zero bytes.
        if (raw == 0) return VmValue::make_null();
        return VmValue::make_pointer(raw, pointer->pointee);
    }
    if (const auto* structure = canonical.get_if<CanonicalType::Struct>()) {
        const quarn_hir::TypeDef* definition = project.program.find_type_def(structure->symbol);
        const auto* fields = definition ? definition->kind.as_struct() : nullptr;
        if (fields == nullptr) return failure("runtime struct definition is missing", line, column);
        std::vector<VmStructField> values;
        values.reserve(fields->fields.size());
        for (const quarn_hir::FieldDef& field : fields->fields) {
            auto placed = quarn_hir::struct_field_layout(project.program, type, field.id);
            if (!placed) return failure(quarn_hir::to_string(placed.error()), line, column);
            // The action is passed down, so moving a struct out also moves out the fields that
            // live whole in memory_values.
            auto value = read_memory_value(saturating_end(address, placed->offset), placed->ty, action, line, column);
            if (!value) return value;
            values.push_back(VmStructField{field.id, quarn_interp::make_cell(std::move(*value))});
        }
        return VmValue::make_struct(std::move(values));
    }
    // Reached by a type that has a layout but no byte form here, when no entry of that type is at
    // the address, for example after a Move erased it.
    return failure("runtime memory value is not representable", line, column);
}

// The value's kind, not `type`, picks the route: scalars become bytes, structs are split into
// fields, and the rest is stored whole. `type` gives the size and the field offsets.
std::expected<void, VmError> CanonicalVm::write_memory_value(std::uint64_t address, TypeId type, VmValue value,
                                                             std::uint64_t line, std::uint64_t column) {
    auto layout = quarn_hir::layout_of(project.program, type);
    if (!layout) return failure(quarn_hir::to_string(layout.error()), line, column);
    const std::uint64_t size = layout->size;
    std::uint64_t word = 0;
    bool scalar = true;
    switch (value.kind()) {
        case Kind::Int: word = static_cast<std::uint64_t>(value.int_value()); break;
        case Kind::F32: word = value.f32_bits(); break;
        case Kind::F64: word = value.f64_bits(); break;
        case Kind::Bool: word = value.bool_value() ? 1 : 0; break;
        case Kind::Null: word = 0; break;
        case Kind::Pointer: word = value.pointer_address(); break;
        default: scalar = false; break;
    }
    if (scalar) {
        // A scalar under a type wider than its 8-byte word is refused rather than half written.
        if (size > 8) return failure("runtime aggregate store type mismatch", line, column);
        std::array<std::uint8_t, 8> bytes{};
        // Same byte order as the read. Only the first `size` bytes are written, so an Int of -1
        // under a two-byte type stores FF FF.
        for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
        if (auto written = memory.write_address(address, std::span<const std::uint8_t>(bytes.data(), size)); !written) {
            return memory_failure("runtime memory write failed: ", written.error(), line, column);
        }
        return {};
    }
    if (value.is(Kind::Struct)) {
        const auto* structure = project.program.type(type).get_if<CanonicalType::Struct>();
        if (structure == nullptr) return failure("runtime aggregate store type mismatch", line, column);
        const quarn_hir::TypeDef* definition = project.program.find_type_def(structure->symbol);
        if (definition == nullptr || definition->kind.as_struct() == nullptr) {
            return failure("runtime struct definition is missing", line, column);
        }
        // This has to come before the field writes, which may add entries of their own inside the
        // same range; clearing afterwards would erase them.
        remove_memory_values(address, size);
        const std::vector<VmStructField> fields = value.struct_value().fields;
        for (const VmStructField& field : fields) {
            auto placed = quarn_hir::struct_field_layout(project.program, type, field.id);
            if (!placed) return failure(quarn_hir::to_string(placed.error()), line, column);
            // The field's value is moved out of its cell, not copied; a cell that is already empty
            // means the field was moved earlier, and the store fails.
            auto taken = field.cell->take();
            if (!taken) return failure("runtime struct field was moved", line, column);
            // With the struct at 1000 and a field at offset 8, a field that is not a scalar or a
            // struct gets its entry under 1008, the same key the field-wise read computes.
            auto written =
                write_memory_value(saturating_end(address, placed->offset), placed->ty, std::move(*taken), line, column);
            if (!written) return written;
        }
        return {};
    }
    remove_memory_values(address, size);
    // The type is kept beside the value because read_memory_value compares it. The heap bytes are
    // not written on this route, so a read under another type sees whatever they held before.
    memory_values.insert_or_assign(address, std::pair<TypeId, VmValue>(type, std::move(value)));
    return {};
}

// Replaces the top `argument_count` stack values by one result. When the general route fails, the
// arguments are gone from the stack too.
std::expected<void, VmError> CanonicalVm::intrinsic(const CanonicalOpcode::Intrinsic& call, std::uint64_t line,
                                                    std::uint64_t column) {
    const bool is_view = is_view_intrinsic(call.intrinsic);
    if (!is_view && !is_memory_intrinsic(call.intrinsic)) {
        return failure("target intrinsic in hosted VM bytecode", line, column);
    }
    const std::size_t argc = call.argument_count;
    const std::size_t size = stack.size();
    // Checked before the subtraction below, which is unsigned and would wrap.
    if (argc > size) return failure("canonical stack underflow", line, column);
    VmValue* const arguments = stack.data() + (size - argc);

    // Fast route for byte reads and writes. When heap_byte accepts, the lowest argument slot stays
    // as the result: 10 values and 3 arguments leave 8. When it declines, the general route
    // handles the same arguments.
    if (const std::uint8_t form = byte_intrinsic(call); form != 0 && heap_byte(form, arguments)) {
        stack.truncate(size - argc + 1);
        return {};
    }

    // The span points into the stack itself, so the arguments may be dropped only after the call
    // has produced its result.
    const std::span<const VmValue> values(arguments, argc);
    auto result = is_view ? runtime_view(project.program, call.intrinsic, values, call.result, line, column)
                          : runtime_memory(call.intrinsic, values, call.result, line, column);
    stack.drop_top(argc);
    if (!result) return std::unexpected(std::move(result.error()));
    stack.push_back(std::move(*result));
    return {};
}

// Runs the heap intrinsics on arguments already turned into numbers. A refused alloc, resize or
// free is an ordinary result (Null or false), while a failed byte access is a VmError.
std::expected<VmValue, VmError> CanonicalVm::runtime_memory(quarn_hir::HirIntrinsic intrinsic,
                                                            std::span<const VmValue> arguments, TypeId result,
                                                            std::uint64_t line, std::uint64_t column) {
    using I = quarn_hir::HirIntrinsic;
    // Up to four arguments are converted before the intrinsic is looked at, so a bad argument
    // fails before the heap changes.
    std::array<std::uint64_t, 4> numbers{};
    const std::size_t count = std::min(arguments.size(), numbers.size());
    for (std::size_t i = 0; i < count; ++i) {
        auto number = address_or_size(arguments[i], line, column);
        if (!number) return std::unexpected(std::move(number.error()));
        numbers[i] = *number;
    }
    // Too few arguments means malformed bytecode rather than a failing program, so it throws
    // instead of returning a VmError.
    const auto need = [&](std::size_t wanted) {
        if (count < wanted) throw std::logic_error("runtime memory intrinsic with too few arguments");
    };
    switch (intrinsic.value) {
        case I::RuntimeMemoryAlloc: {
            need(2);
            // The result type supplies the pointee, and it is checked before the allocation so
            // that a wrong type leaves the heap unchanged.
            const auto* pointer = project.program.type(result).get_if<CanonicalType::Pointer>();
            if (pointer == nullptr) return failure("runtime allocation result is not a pointer", line, column);
            auto address = memory.alloc(numbers[0], numbers[1]);
            if (!address) return VmValue::make_null();
            return VmValue::make_pointer(*address, pointer->pointee);
        }
        case I::RuntimeMemoryResize: {
            need(4);
            const auto* pointer = project.program.type(result).get_if<CanonicalType::Pointer>();
            if (pointer == nullptr) return failure("runtime resize result is not a pointer", line, column);
            auto address = memory.resize(numbers[0], numbers[1], numbers[2], numbers[3]);
            // A refused resize returns before relocation, so the typed values stay under the old
            // address.
            if (!address) return VmValue::make_null();
            // The third argument is the new size, which decides the entries that survive.
            relocate_memory_values(numbers[0], numbers[1], *address, numbers[2]);
            return VmValue::make_pointer(*address, pointer->pointee);
        }
        case I::RuntimeMemoryFree: {
            need(3);
            // The typed values go only once the heap has accepted the free; a refused one keeps
            // them.
            if (!memory.free(numbers[0], numbers[1], numbers[2])) return VmValue::make_bool(false);
            remove_memory_values(numbers[0], numbers[1]);
            return VmValue::make_bool(true);
        }
        case I::RuntimeMemoryRead8: {
            need(2);
            std::array<std::uint8_t, 1> byte{};
            // Addressed by block and offset, unlike read_memory_value, which takes one absolute
            // address.
            if (auto read = memory.read_into(numbers[0], numbers[1], byte); !read) {
                return memory_failure("runtime memory read failed: ", read.error(), line, column);
            }
            return VmValue::make_int(byte[0]);
        }
        case I::RuntimeMemoryWrite8: {
            need(3);
            // Checked before the narrowing cast, which would turn 256 into 0.
            if (numbers[2] > 255) return failure("runtime memory byte is out of range", line, column);
            const std::array<std::uint8_t, 1> byte{static_cast<std::uint8_t>(numbers[2])};
            if (auto written = memory.write(numbers[0], numbers[1], byte); !written) {
                return memory_failure("runtime memory write failed: ", written.error(), line, column);
            }
            // A write still returns a value, because `intrinsic` pushes one result for each call
            // that succeeds.
            return VmValue();
        }
        default: break;
    }
    return failure("unsupported runtime memory capability", line, column);
}

// Builds a view from an address and a length without reading the heap. The result type decides
// between a slice and a string view.
std::expected<VmValue, VmError> CanonicalVm::runtime_view(const quarn_hir::HirProgram& program,
                                                          quarn_hir::HirIntrinsic intrinsic,
                                                          std::span<const VmValue> arguments, TypeId result,
                                                          std::uint64_t line, std::uint64_t column) {
    if (arguments.size() < 2) throw std::logic_error("runtime view intrinsic without its two arguments");
    const VmValue& data = arguments[0];
    const VmValue& length_value = arguments[1];
    // Null is not of kind Pointer, so it is refused even with length 0.
    if (!data.is(Kind::Pointer)) return failure("runtime view data is not a memory pointer", line, column);
    std::uint64_t length = 0;
    if (length_value.is(Kind::Int)) {
        if (length_value.int_value() < 0) return failure("runtime view length is negative", line, column);
        length = static_cast<std::uint64_t>(length_value.int_value());
    } else if (length_value.is(Kind::Pointer)) {
        // A length held as a pointer value is accepted up to the largest signed 64-bit number, the
        // same range a non-negative Int can have.
        length = length_value.pointer_address();
        if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return failure("pointer does not fit integer", line, column);
        }
    } else {
        return failure("expected integer", line, column);
    }
    VmView view;
    view.address = data.pointer_address();
    view.length = length;
    const CanonicalType& canonical = program.type(result);
    if (const auto* slice = canonical.get_if<CanonicalType::Slice>()) {
        view.element = slice->element;
        view.is_mutable = slice->is_mutable;
        return VmValue::make_view(view);
    }
    if (canonical.get_if<CanonicalType::StringView>()) {
        if (intrinsic != quarn_hir::HirIntrinsic::RuntimeStringViewFromRaw) {
            return failure("StringView uses the wrong intrinsic", line, column);
        }
        const CanonicalType u8_type{CanonicalType::Integer{IntegerType::U8}};
        // A TypeId is an index into `program.types`, so the position found is the id: u8 at index
        // 5 gives TypeId 5. A program whose type table lacks u8 cannot make a string view.
        const auto u8 = std::find(program.types.begin(), program.types.end(), u8_type);
        if (u8 == program.types.end()) return failure("canonical u8 type is missing", line, column);
        view.element = TypeId{static_cast<std::uint32_t>(u8 - program.types.begin())};
        view.is_string_view = true;
        return VmValue::make_view(view);
    }
    return failure("runtime view result has the wrong type", line, column);
}

}  // namespace quarn_vm::canonical
