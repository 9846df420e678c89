/*
 * Builds the signature lists of the standard modules. stdlib_exports looks the module name up in
 * kModules and calls the builder beside it, which fills a fresh table through add. Nothing is
 * cached, so each successful lookup builds its list again, and the order of the add calls is the
 * order the caller sees.
 */
#include "quarn_module/stdlib.hpp"

namespace quarn_module::stdlib {

namespace {

using quarn_ast::TypeAnnotation;
using Table = std::vector<std::pair<std::string, StdlibExport>>;

TypeAnnotation int_t() { return quarn_ast::IntType{}; }
TypeAnnotation str_t() { return quarn_ast::StrType{}; }
TypeAnnotation bytes_t() { return quarn_ast::BytesType{}; }
TypeAnnotation buffer_t() { return quarn_ast::BufferType{}; }
TypeAnnotation none_t() { return quarn_ast::InferredType{}; }
TypeAnnotation str_list_t() { return quarn_ast::ListType{str_t()}; }

// Appends without searching the table, so a name added twice would be listed twice.
void add(Table& table, std::string name, std::vector<TypeAnnotation> params,
         TypeAnnotation result) {
    table.emplace_back(std::move(name), StdlibExport{std::move(params), std::move(result)});
}

Table fs_table() {
    Table t;
    add(t, "read_text", {str_t()}, str_t());
    add(t, "write_text", {str_t(), str_t()}, none_t());
    add(t, "read_bytes", {str_t()}, bytes_t());
    add(t, "write_bytes", {str_t(), bytes_t()}, none_t());
    // The answer is typed as an integer, since these tables use no boolean type.
    add(t, "exists", {str_t()}, int_t());
    add(t, "mkdir", {str_t()}, none_t());
    add(t, "remove", {str_t()}, none_t());
    return t;
}

Table env_table() {
    Table t;
    add(t, "args", {}, str_list_t());
    return t;
}

Table math_table() {
    Table t;
    add(t, "abs", {int_t()}, int_t());
    add(t, "min", {int_t(), int_t()}, int_t());
    add(t, "max", {int_t(), int_t()}, int_t());
    return t;
}

Table hash_table() {
    Table t;
    add(t, "sha256", {bytes_t()}, bytes_t());
    return t;
}

Table buffer_table() {
    Table t;
    add(t, "new", {int_t()}, buffer_t());
    add(t, "from_bytes", {bytes_t()}, buffer_t());
    add(t, "to_bytes", {buffer_t()}, bytes_t());
    add(t, "len", {buffer_t()}, int_t());
    add(t, "get", {buffer_t(), int_t()}, int_t());
    add(t, "set", {buffer_t(), int_t(), int_t()}, none_t());
    add(t, "slice", {buffer_t(), int_t(), int_t()}, bytes_t());
    add(t, "load", {str_t()}, buffer_t());
    add(t, "save", {str_t(), buffer_t()}, none_t());
    add(t, "find", {buffer_t(), bytes_t()}, int_t());
    add(t, "replace", {buffer_t(), int_t(), bytes_t()}, none_t());
    return t;
}

Table binary_table() {
    Table t;
    // These names share one signature, so the table tells them apart by name alone: "u16_le" and
    // "i32_be" both take (bytes, int) and give an int.
    for (const char* name : {"u8", "i8", "u16_le", "u16_be", "i16_le", "i16_be", "u32_le",
                             "u32_be", "i32_le", "i32_be"}) {
        add(t, name, {bytes_t(), int_t()}, int_t());
    }
    // Packing needs no target and returns bytes, whereas the write names below take a buffer first
    // and return no value.
    for (const char* name : {"pack_u16_le", "pack_u16_be", "pack_u32_le", "pack_u32_be"}) {
        add(t, name, {int_t()}, bytes_t());
    }
    for (const char* name : {"write_u16_le", "write_u16_be", "write_u32_le", "write_u32_be"}) {
        add(t, name, {buffer_t(), int_t(), int_t()}, none_t());
    }
    return t;
}

Table process_table() {
    Table t;
    add(t, "run", {str_t(), str_list_t()}, str_t());
    return t;
}

Table encoding_table() {
    Table t;
    add(t, "hex_encode", {bytes_t()}, str_t());
    add(t, "hex_decode", {str_t()}, bytes_t());
    return t;
}

// Each module name with the builder of its list.
struct Module {
    std::string_view name;
    // A function pointer and not a finished table, because a constexpr array could not keep the
    // heap storage of the strings and vectors in the list.
    Table (*build)();
};

// The builders are private to this file, so a new one stays out of reach until it has a row here.
constexpr Module kModules[] = {
    {"std.fs", fs_table},         {"std.env", env_table},       {"std.math", math_table},
    {"std.hash", hash_table},     {"std.buffer", buffer_table}, {"std.binary", binary_table},
    {"std.process", process_table}, {"std.encoding", encoding_table},
};

}  // namespace

std::optional<std::vector<std::pair<std::string, StdlibExport>>> stdlib_exports(
    std::string_view module) {
    for (const Module& entry : kModules) {
        if (entry.name == module) return entry.build();
    }
    // An unknown name gives no list at all, which a caller can tell from a module whose list is
    // empty.
    return std::nullopt;
}

}  // namespace quarn_module::stdlib
