#include "quarn_hir/executable/open_types.hpp"

#include <cstdint>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace quarn_hir::executable {

namespace {

const CanonicalType& entry(std::span<const CanonicalType> types, TypeId id) {
    if (id.value >= types.size()) throw std::out_of_range("type id outside the type table");
    return types[id.value];
}

// Calls `visit` with each type the entry is built from, in order.
template <class Visit>
void for_each_part(const CanonicalType& type, Visit&& visit) {
    if (const auto* list = type.get_if<CanonicalType::LegacyList>()) {
        visit(list->element);
    } else if (const auto* pointer = type.get_if<CanonicalType::Pointer>()) {
        visit(pointer->pointee);
    } else if (const auto* borrow = type.get_if<CanonicalType::Borrow>()) {
        visit(borrow->pointee);
    } else if (const auto* slice = type.get_if<CanonicalType::Slice>()) {
        visit(slice->element);
    } else if (const auto* array = type.get_if<CanonicalType::Array>()) {
        visit(array->element);
    } else if (const auto* nominal = type.get_if<CanonicalType::Struct>()) {
        for (TypeId arg : nominal->args) visit(arg);
    } else if (const auto* nominal_enum = type.get_if<CanonicalType::Enum>()) {
        for (TypeId arg : nominal_enum->args) visit(arg);
    } else if (const auto* function = type.get_if<CanonicalType::Function>()) {
        for (TypeId param : function->params) visit(param);
        visit(function->result);
    } else if (const auto* closure = type.get_if<CanonicalType::ClosureShape>()) {
        for (TypeId param : closure->params) visit(param);
        visit(closure->result);
    }
}

bool has_parts(const CanonicalType& type) {
    switch (type.kind()) {
        case CanonicalType::Kind::LegacyList:
        case CanonicalType::Kind::Pointer:
        case CanonicalType::Kind::Borrow:
        case CanonicalType::Kind::Slice:
        case CanonicalType::Kind::Array:
        case CanonicalType::Kind::Struct:
        case CanonicalType::Kind::Enum:
        case CanonicalType::Kind::Function:
        case CanonicalType::Kind::ClosureShape:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The question is whether a GenericParam can be reached from `type` without passing through a
// type of the caller's path. Following every path separately (as a recursive walk that only
// remembers its own path does) gives the same answer but can take time exponential in the
// nesting of a type that repeats its parts (fn(A, A) -> A with A = fn(B, B) -> B, ...); one
// walk that enters each type once does not.
bool concrete_type_is_open(std::span<const CanonicalType> types, TypeId type,
                           std::set<TypeId>& visiting) {
    const CanonicalType& top = entry(types, type);
    if (visiting.contains(type)) return false;
    if (top.is<CanonicalType::GenericParam>()) return true;
    if (!has_parts(top)) return false;

    std::unordered_set<std::uint32_t> entered;
    for (TypeId id : visiting) entered.insert(id.value);
    entered.insert(type.value);
    std::vector<TypeId> pending;
    bool open = false;
    auto enter = [&](TypeId part) {
        const CanonicalType& part_type = entry(types, part);
        if (!entered.insert(part.value).second) return;
        if (part_type.is<CanonicalType::GenericParam>()) {
            open = true;
        } else if (has_parts(part_type)) {
            pending.push_back(part);
        }
    };
    for_each_part(top, enter);
    while (!open && !pending.empty()) {
        const TypeId next = pending.back();
        pending.pop_back();
        for_each_part(types[next.value], enter);
    }
    return open;
}

bool concrete_type_is_open(const HirProgram& program, TypeId type, std::set<TypeId>& visiting) {
    return concrete_type_is_open(std::span<const CanonicalType>(program.types), type, visiting);
}

bool concrete_type_is_open(const HirProgram& program, TypeId type) {
    std::set<TypeId> visiting;
    return concrete_type_is_open(program, type, visiting);
}

}  // namespace quarn_hir::executable
