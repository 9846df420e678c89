// The x86-64 compile pipeline's failure texts.
//
// Every failure of every stage becomes one text, never printed here: a list of source
// diagnostics one per line, or "{code}: {message}".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quarn_hir/diagnostic.hpp"

namespace quarn_native::modern_native {

// "{code}: {message}", the form of every failure of the pipeline and the link routes that is not
// a list of diagnostics.
std::string error(std::string_view code, std::string_view message);

// The diagnostics' text forms joined by single line feeds, without a trailing one.
std::string diagnostics(std::vector<quarn_hir::Diagnostic> list);

}  // namespace quarn_native::modern_native
