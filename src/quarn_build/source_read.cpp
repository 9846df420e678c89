/*
 * Reads the source once within the loader's size bound, checks that it is UTF-8 and discards the
 * text. Read failures become input errors, except the cases left to the loader, which count as
 * success here.
 */
#include "quarn_build/source_read.hpp"

#include "quarn_hir/modules/source.hpp"
#include "support/file.hpp"
#include "support/utf8.hpp"

namespace quarn_native::cli {

std::expected<void, CliError> pre_read_source(const std::filesystem::path& source) {
    const auto input_error = [&](IoErrorKind kind) { return std::unexpected(CliError{CliError::Input{source, kind}}); };
    auto text = quarn_support::read_regular_file_bounded(source, quarn_hir::source::kMaxModuleBytes);
    if (text) {
        if (!quarn_support::is_valid_utf8(*text)) return input_error(IoErrorKind::InvalidData);
        return {};
    }
    switch (text.error().kind) {
        case quarn_support::ReadFileError::Kind::Io:
            return input_error(io_error_kind(text.error().error));
        case quarn_support::ReadFileError::Kind::NotRegular: {
            std::error_code ignored;
            // The error_code overload keeps this query from throwing. If it fails it returns
            // false, and the path passes on to the loader.
            if (std::filesystem::is_directory(source, ignored)) return input_error(IoErrorKind::IsADirectory);
            return {};  // a FIFO, device or socket: the loader refuses it
        }
        case quarn_support::ReadFileError::Kind::TooLarge:
            return {};  // the loader reports the size
    }
    return {};
}

}  // namespace quarn_native::cli
