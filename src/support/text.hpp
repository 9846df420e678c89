// Turning bytes from outside (a child's diagnostics, for example) into presentable text.
#pragma once

#include <string>
#include <string_view>

namespace quarn_support {

// `bytes` as UTF-8 text: every maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without Unicode White_Space at either end.
std::string_view trim_whitespace(std::string_view text);

}  // namespace quarn_support
