// The characters that never reach a terminal as they are.
#pragma once

namespace quarn_support {

// Whether `c` is written escaped wherever a person reads it: a control character (U+0000 to
// U+001F, U+007F and the C1 controls U+0080 to U+009F) or a bidirectional formatting character
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which would make a terminal show
// the text around it in another order than it is written. escape_controls (support/text.hpp)
// writes each as `\xNN` per byte; a drawn source line shows each as one visible character.
bool is_escaped_character(char32_t c);

}  // namespace quarn_support
