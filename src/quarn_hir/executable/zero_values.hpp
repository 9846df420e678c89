// The zero value of a type, as an expression: what a global without an initialiser holds before
// the program first writes it. Native code zero-fills such a global's storage; the engines build
// the same value from this expression before any initialiser runs, so all three agree:
//   integers 0, `bool` false, `float`, `f32` and `f64` +0.0 (every bit clear), unit;
//   a pointer null; `str` and `bytes` empty; a `list` empty;
//   a struct: each field's zero value, in declaration order;
//   an array of n elements: n zero elements;
//   an enum: the variant whose tag is 0 (the first declared), each payload value zero.
// A type with no zero value (a borrow, a slice, a string view, a buffer, a function or closure,
// an open generic parameter), or a part of one, gives nothing; so does a value with more than
// kMaxZeroParts parts, which the engines would have to build one by one. Such a global stays
// without a value until the program writes it, as before.
#pragma once

#include <cstdint>
#include <optional>

#include "quarn_ast/ast.hpp"
#include "quarn_hir/analysis/program.hpp"
#include "quarn_hir/executable/hir.hpp"

namespace quarn_hir::executable {

// The most expressions one zero value may take.
inline constexpr std::uint32_t kMaxZeroParts = 1u << 20;

// The zero value of `type` in the concrete program, every node at `span`. A float's zero is the
// exact reinterpretation of an integer 0 of a type the table already holds (the table is not
// grown; one without any integer type gives floats no zero value).
std::optional<HirExpr> zero_value(const HirProgram& program, TypeId type, quarn_ast::Span span);

}  // namespace quarn_hir::executable
