// The check a native command makes of its source file before any pipeline runs.
//
// The text is only checked, never used: the pipelines load the project themselves, through the
// module loader and its own limits. So the check never reads more than the loader would accept
// plus one byte, and never reads what is not a regular file (a FIFO without a writer cannot block
// it): those cases pass here and the loader reports them with its own diagnostics
// (E_MODULE_NOT_FILE, E_MODULE_SIZE).
#pragma once

#include <expected>
#include <filesystem>

#include "quarn_build/cli_error.hpp"

namespace quarn_native::cli {

// Input (source, kind) when the source cannot be read as UTF-8 text: "NotFound" and the other
// kinds of a failed open or read, "IsADirectory" for a directory, "InvalidData" for bytes that are
// not UTF-8. A file that is not regular, or longer than the loader's bound, passes unread.
std::expected<void, CliError> pre_read_source(const std::filesystem::path& source);

}  // namespace quarn_native::cli
