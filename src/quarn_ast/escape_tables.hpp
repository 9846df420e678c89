// The character classes the syntax-tree text forms escape, from generated Unicode 17.0 tables.
#pragma once

namespace quarn_ast {

// True for the code points written as \u{...} in quoted texts: the general categories Cc, Cf,
// Cs, Co, Cn, Zl, Zp and Zs other than U+0020, and every Grapheme_Extend character. The caller
// handles the characters with short escapes (\0 \t \n \r \" \\) first.
bool needs_unicode_escape(char32_t cp);

}  // namespace quarn_ast
