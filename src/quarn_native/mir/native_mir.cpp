// Variant names of the native MIR enumerations, value widths, and the error value.
#include "quarn_native/mir/native_mir.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "quarn_hir/modules/locations.hpp"
#include "support/text.hpp"

namespace quarn_native::native_mir {

namespace {

// The name at an enumeration's position; a value outside the numbering (only a cast can make one)
// is a broken invariant.
template <class Enum, std::size_t N>
std::string_view name_at(const std::array<std::string_view, N>& names, Enum value) {
    // The enumerations are one byte wide, so a cast value gives an index of at most 255. It must
    // be checked here because operator[] of std::array does no bounds check: a MachineType cast
    // from 8 meets N = 8 and throws.
    const auto index = static_cast<std::size_t>(value);
    if (index >= N) throw std::logic_error("native MIR enumeration value out of range");
    return names[index];
}

// Each table below lists its names in enumerator order, as the position is the only link between
// them. Swapped entries would still compile and print wrong names, and a missing one would leave
// an empty name.
constexpr std::array<std::string_view, 8> kMachineTypeNames{
    "Bool", "I8", "I16", "I32", "I64", "F32", "F64", "Pointer",
};

constexpr std::array<std::string_view, 13> kBinaryOpNames{
    "Add",    "Sub",    "Mul",       "SignedDiv",        "UnsignedDiv",       "SignedRem", "UnsignedRem",
    "BitAnd", "BitOr",  "BitXor",    "ShiftLeft",        "SignedShiftRight",  "UnsignedShiftRight",
};

constexpr std::array<std::string_view, 3> kUnaryOpNames{"Negate", "BitNot", "BoolNot"};

constexpr std::array<std::string_view, 10> kCompareOpNames{
    "Equal",        "NotEqual",          "SignedLess",      "SignedLessEqual",
    "SignedGreater", "SignedGreaterEqual", "UnsignedLess",   "UnsignedLessEqual",
    "UnsignedGreater", "UnsignedGreaterEqual",
};

constexpr std::array<std::string_view, 2> kOptimizationLevelNames{"O0", "O1"};

// Indexed by the variant's alternative number, so a new kind needs the same position in Node, in
// Tag and here.
constexpr std::array<std::string_view, 18> kInstNames{
    "Const",         "Copy",           "Binary",        "Unary",
    "Cast",          "Compare",        "StackAddress",  "GlobalAddress",
    "InterruptDefinition", "InterruptAddress", "TaskAddress", "AddressOffset",
    "Load",          "Store",          "AggregateCopy", "AggregateZero",
    "Call",          "Intrinsic",
};

constexpr std::array<std::string_view, 6> kTerminatorNames{
    "Jump", "Branch", "Return", "ReturnAggregate", "Trap", "Unreachable",
};


}  // namespace

std::string_view name(MachineType value) { return name_at(kMachineTypeNames, value); }
std::string_view name(NativeBinaryOp value) { return name_at(kBinaryOpNames, value); }
std::string_view name(NativeUnaryOp value) { return name_at(kUnaryOpNames, value); }
std::string_view name(NativeCompareOp value) { return name_at(kCompareOpNames, value); }
std::string_view name(NativeOptimizationLevel value) { return name_at(kOptimizationLevelNames, value); }
// A variant left valueless by an exception has index npos, which tag() narrows to 255; name_at
// then throws.
std::string_view name(NativeMirInst::Tag value) { return name_at(kInstNames, value); }
std::string_view name(NativeTerminator::Tag value) { return name_at(kTerminatorNames, value); }

std::uint32_t value_bytes(MachineType type, std::uint8_t pointer_bytes) {
    switch (type) {
        case MachineType::Bool:
        case MachineType::I8: return 1;
        case MachineType::I16: return 2;
        case MachineType::I32:
        case MachineType::F32: return 4;
        case MachineType::I64:
        case MachineType::F64: return 8;
        case MachineType::Pointer: return pointer_bytes;
    }
    // Reached only by a value cast from outside the enumeration, since each enumerator returns
    // above.
    throw std::logic_error("native MIR machine type out of range");
}

NativeMirError NativeMirError::make(std::string message, std::string code) {
    return NativeMirError{std::move(message), std::move(code), std::nullopt};
}

// Appends without looking for an earlier position, so a second call would add a second one;
// at_source_position makes that check first.
NativeMirError with_position(NativeMirError error, Span span) {
    error.message += " at " + quarn_hir::project::position_in_message(span);
    error.at = span;
    return error;
}

NativeMirError at_source_position(NativeMirError error, Span span) {
    // Besides a refusal of a construct, a type without a native layout is placed where it is met.
    // Line 0 is no position (source lines count from 1).
    if ((error.code != "E_NATIVE_MIR_UNSUPPORTED" && error.code != "E_LAYOUT_UNAVAILABLE") || span.line == 0) {
        return error;
    }
    // An ending " at {digits}:{digits}" is a position already given.
    const std::string_view message = error.message;
    // Start of the run of digits that stops just before `end`; returns `end` itself when there is
    // none.
    const auto digits_before = [&message](std::size_t end) {
        std::size_t start = end;
        while (start > 0 && message[start - 1] >= '0' && message[start - 1] <= '9') --start;
        return start;
    };
    // Reads the ending backwards. For "bad cast at 12:5" (16 characters) column is 15, the colon
    // is at 14, line is 12 and " at " starts at 8, so the error keeps its position. "ratio 3:4"
    // lacks the " at " and gets one.
    const std::size_t column = digits_before(message.size());
    if (column < message.size() && column > 0 && message[column - 1] == ':') {
        const std::size_t line = digits_before(column - 1);
        // `line >= 4` keeps line - 4 from wrapping round, which would make substr throw.
        if (line < column - 1 && line >= 4 && message.substr(line - 4, 4) == " at ") return error;
    }
    // `message` views the text moved away here, so it must not be read after this call.
    return with_position(std::move(error), span);
}

// Compares the whole text, so "", "01" and "O1" are refused too.
std::expected<NativeOptimizationLevel, NativeMirError> parse_optimization_level(std::string_view text) {
    if (text == "0") return NativeOptimizationLevel::O0;
    if (text == "1") return NativeOptimizationLevel::O1;
    return std::unexpected(NativeMirError::make(
        "unsupported native optimization level '" + quarn_support::quoted_text(text) + "'; expected 0 or 1",
        "E_NATIVE_OPT_LEVEL"));
}

}  // namespace quarn_native::native_mir
