// The bytecode listing: a numbered text of a bytecode program, one line per instruction, grouped
// by body, for people to read (`quarn disasm` prints it, `quarn run --trace` shows it before the
// run). Nothing reads it back, and it cannot fail.
//
//   == main.qrn ==
//   entry slots=1
//   0000 CONST_I64 5
//   0001 STORE_LOCAL 0
//   0002 CONST_UNIT
//   0003 HALT
//   fn add instance#0 slots=2
//   0000 LOAD_LOCAL 0 Copy
//   ...
//   closure#0 slots=1
//   ...
//
// The entry comes first, then the functions and closures in list order. Line numbers (and jump
// targets) have at least four digits; symbols are shown by their names, or as symbol#N when the
// program has no name for them. The whole text has no trailing white space, so it does not end
// with a line break.
#pragma once

#include <string>
#include <string_view>

#include "quarn_bytecode/program.hpp"

namespace quarn_bytecode::canonical {

// The listing of `project` under the title line "== {title} ==".
std::string disassemble_canonical_bytecode(const CanonicalBytecodeProject& project,
                                           std::string_view title);

// Appends one body: the header "{title} slots={slots}" and one line "{index:04} {text}" per
// instruction, each line ending with a line break.
void disassemble_body(const SymbolNames& symbol_names, std::string_view title,
                      const CanonicalBytecodeBody& body, std::string& out);

// Appends the text of one instruction's opcode and operands ("CONST_I64 5", "ADD_I64",
// "RESOLVE_PLACE local#3.field#1@8"), without the index.
void append_instruction_text(const SymbolNames& symbol_names, const CanonicalOpcode& opcode,
                             std::string& out);
std::string instruction_text(const SymbolNames& symbol_names, const CanonicalOpcode& opcode);

}  // namespace quarn_bytecode::canonical
