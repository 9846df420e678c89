// Bounds on what hostile input can make the analysis and the executable form build. Every stage
// that could cross one turns the crossing into an ordinary diagnostic, never a hang, a stack
// overflow or an exhausted memory; the type table's hard limit (2^32 entries, a broken invariant)
// stays out of reach because of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quarn_ast/ast.hpp"

namespace quarn_hir {

// Levels of nesting of one canonical type (a pointer to a list of arrays ... counts one per
// layer), the same bound the parser puts on written annotations. Recursive walks over canonical
// types (naming, layout, substitution, drop glue) stay within it.
inline constexpr std::size_t kMaxTypeNesting = quarn_ast::kMaxNestingDepth;

// Levels of syntax-tree nesting that compile-time folding follows before giving up (trees from
// the parser stay far below).
inline constexpr std::size_t kMaxFoldDepth = 4 * quarn_ast::kMaxNestingDepth;

// Monomorphisation: at most this many instances of generic functions in one concrete program
// (a bound on runaway instantiation; a plain function is one instance whatever the program's
// size, and is not counted) ...
inline constexpr std::uint32_t kMaxGenericInstances = 65'536;
// ... and at most this many entries in its type table (analysed types included).
inline constexpr std::uint32_t kMaxConcreteTypes = 1'048'576;
// Nominal instances (a struct or enum with concrete type arguments) reached while laying out or
// substituting one type, so that a generic type that grows its own arguments
// (struct S[T] { next: ptr[S[list[T]]] }) ends in a diagnostic.
inline constexpr std::uint32_t kMaxInstantiationDepth = 64;

}  // namespace quarn_hir
