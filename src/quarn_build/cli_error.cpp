/*
 * Builds the texts and exit statuses by which the native commands report failure. The conversion
 * functions wrap lower-level failures (back-end diagnostics, plain text, file read errors) in a
 * CliError; report then renders it through to_string, escapes the result, writes it and returns
 * the status. The rendering functions further down work one step earlier: they turn analysis
 * diagnostics and positions into plain text that a caller can wrap. Those that place a fault in a
 * merged project share a ModuleLocations, which must be built first so that a module id can index
 * its path.
 */
#include "quarn_build/cli_error.hpp"


#include "quarn_build/modern_native/pipeline.hpp"
#include "quarn_hir/diagnostic_report.hpp"
#include "quarn_hir/modules/locations.hpp"
#include "support/text.hpp"

namespace quarn_native::cli {

// Adjacent literals are joined with nothing between them, so each usage line carries its own line
// feed, and a line split over two literals needs the space that ends the first. The last literal
// has no line feed because report adds the final one.
const std::string_view kUsage =
    "usage:\n"
    "  quarnc build <source.qrn> --target i686-quarn-none --emit elf|bin|obj|staticlib -o <output> "
    "[--opt-level 0|1] [--dump-ir] [--dump-native-mir] [--dump-machine-code]\n"
    "  quarnc build <source.qrn> --target i686-quarn-user --emit elf|obj -o <output> "
    "[--opt-level 0|1] [--dump-ir] [--dump-native-mir] [--dump-machine-code]\n"
    "  quarnc build <source.qrn> --target x86_64-quarn-none --emit obj|staticlib|elf|bin -o <output> "
    "[--opt-level 0|1] [--dump-ir] [--dump-native-mir] [--dump-machine-code]\n"
    "  quarnc build <source.qrn> --target x86_64-quarn-linux --emit obj|staticlib|elf -o <output> "
    "[--opt-level 0|1] [--dump-ir] [--dump-native-mir] [--dump-machine-code]\n"
    "  quarnc build <source.qrn> --target x86_64-quarn-windows --emit obj|staticlib|exe -o <output> "
    "[--opt-level 0|1] [--dump-ir] [--dump-native-mir] [--dump-machine-code]\n"
    "  quarnc assemble <source.qrnasm> --target x86_64-quarn-none -o <object.o>\n"
    "  quarnc check-portable <source.qrn>\n"
    "  quarnc pack-user NAME=ELF... -o <programs.qrup>\n"
    "  quarnc link --target <triple> <object.o|archive.a>... -o <output>\n"
    "  quarnc link --target x86_64-quarn-none --flat-load-address <address> --flat-max-size <bytes> "
    "[--flat-section-alignment <bytes>] [--entry <symbol>] <object.o|archive.a>... -o <output>";

CliError CliError::argument(std::string_view message) {
    return CliError{Argument{std::string(message)}};
}

std::string path_text(const std::filesystem::path& path) { return path.native(); }

// The quotes are added outside quoted_text, so its escaping and cutting apply to the word alone
// and the closing quote survives when a long word is cut.
std::string quoted_word(std::string_view word) { return quarn_support::concat("'", quarn_support::quoted_text(word), "'"); }

// Picks the text by the variant's current alternative. std::visit needs a matching overload for
// each one, so a new alternative without its own operator() fails to compile.
std::string to_string(const CliError& error) {
    struct Visitor {
        std::string operator()(const CliError::Argument& e) const {
            return quarn_support::concat("error[cli]: ", e.message, "\n", kUsage);
        }
        std::string operator()(const CliError::Input& e) const {
            return quarn_support::concat("error[input]: could not read '", quarn_support::quoted_path(path_text(e.path)), "': ",
                                         io_error_kind_name(e.kind));
        }
        std::string operator()(const CliError::Compile& e) const {
            // A plain substring test: a message that names the path already stands alone. The
            // message is shown as it is: its merged names were mapped where it was made. The path
            // goes in cut to its beginning and end, so that a long one leaves room on the line for
            // the code and the reason.
            const std::string path = quarn_support::quoted_path(path_text(e.path));
            // For the source a.qrn, the message "a.qrn:3:1: bad" comes back unchanged, while "bad"
            // becomes "a.qrn: bad".
            if (e.message.find(path) != std::string::npos) return e.message;
            return quarn_support::concat(path, ": ", e.message);
        }
        std::string operator()(const CliError::Message& e) const { return e.text; }
        // The action is a verb phrase that completes "could not ...". It is a string_view, so
        // whoever builds the error must keep its characters alive until the text is made; a string
        // literal does.
        std::string operator()(const CliError::Output& e) const {
            return quarn_support::concat("error[output]: could not ", e.action, " '",
                                         quarn_support::quoted_path(path_text(e.path)), "': ", io_error_kind_name(e.kind));
        }
        std::string operator()(const CliError::Dump& e) const {
            return quarn_support::concat("error[output]: could not write dump: ",
                                         io_error_kind_name(e.kind));
        }
    };
    return std::visit(Visitor{}, error.value);
}

int exit_status(const CliError& error) {
    return std::holds_alternative<CliError::Argument>(error.value) ? 2 : 1;
}

int report(const CliError& error, std::FILE* stream) {
    // Messages quote names, paths and text taken from sources and objects: every line reaches the
    // terminal escaped and bounded.
    const std::string text = quarn_support::printable_report(to_string(error)) + "\n";
    // The line feed was added after the escaping, so it reaches the stream as a real line end. The
    // flush empties the stream's buffer before the caller goes on to exit.
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    return exit_status(error);
}

CliError compile_diagnostic(const std::filesystem::path& source,
                            diagnostics::Diagnostic diagnostic) {
    // A path already set wins: a diagnostic about another file keeps pointing there.
    if (!diagnostic.path) diagnostic = std::move(diagnostic).with_path(path_text(source));
    return CliError{CliError::Compile{source, diagnostics::to_string(diagnostic)}};
}

CliError compile_diagnostic_without_path(const std::filesystem::path& source,
                                         const diagnostics::Diagnostic& diagnostic) {
    return CliError{CliError::Compile{source, diagnostics::to_string(diagnostic)}};
}

CliError compile_text(const std::filesystem::path& source, std::string text) {
    return CliError{CliError::Compile{source, std::move(text)}};
}

CliError input_read_error(const std::filesystem::path& path, const quarn_support::ReadFileError& error) {
    // NotRegular tells no more than that the path is not a plain file, so the file system is asked
    // again to tell a directory from the rest. An Io failure carries the system's error, which is
    // reduced to its kind below.
    if (error.kind == quarn_support::ReadFileError::Kind::NotRegular) {
        std::error_code ignored;
        // The error_code overload keeps a failing query from throwing; it yields false instead,
        // and the path is reported as InvalidInput.
        const bool directory = std::filesystem::is_directory(path, ignored);
        return CliError{CliError::Input{path, directory ? IoErrorKind::IsADirectory : IoErrorKind::InvalidInput}};
    }
    return CliError{CliError::Input{path, io_error_kind(error.error)}};
}

std::string render_hir_diagnostics(const quarn_hir::Diagnostics& diagnostics) {
    return quarn_native::modern_native::diagnostics(diagnostics);
}


std::string render_hir_diagnostics(const quarn_hir::Diagnostics& diagnostics,
                                   const ModuleLocations& modules) {
    return quarn_hir::diagnostics_report(diagnostics, [&modules](const quarn_hir::Diagnostic& d) {
        // The module count is passed so that a line beyond the known modules yields no module;
        // indexing paths with the result relies on that.
        const auto at = quarn_hir::project::source_position(d.span, modules.paths.size());
        const std::string message =
            quarn_hir::project::located_message(quarn_hir::project::names_as_written(d.message), at);
        if (!at.module || *at.module == modules.root) {
            return quarn_support::concat(d.code, " at ", at.line, ":", at.column, ": ", message);
        }
        return quarn_support::concat(d.code, " at ", quarn_support::quoted_path(modules.paths[*at.module]), ":",
                                     at.line, ":", at.column, ": ", message);
    });
}

std::string module_path_text(const std::filesystem::path& source, const std::filesystem::path& module) {
    std::filesystem::path base;
    // Relative module names need the current directory as their base. If it cannot be read, the
    // base stays empty, as for an absolute source, and the absolute path is shown.
    if (source.is_relative()) {
        std::error_code error;
        base = std::filesystem::current_path(error);
        if (error) base.clear();
    }
    return quarn_hir::project::module_display_path(module, base);
}

ModuleLocations module_locations(const std::filesystem::path& source, const std::vector<std::filesystem::path>& paths,
                                  std::uint32_t root) {
    ModuleLocations locations;
    locations.root = root;
    locations.paths.reserve(paths.size());
    // One entry per module in the given order, so that paths[n] belongs to module n; skipping or
    // sorting here would attach faults to the wrong file.
    for (const std::filesystem::path& path : paths) locations.paths.push_back(module_path_text(source, path));
    return locations;
}

std::string position_text(quarn_ast::Span merged, const ModuleLocations& modules) {
    const auto at = quarn_hir::project::source_position(merged, modules.paths.size());
    std::string place = quarn_support::concat(at.line, ":", at.column);
    if (at.module && *at.module != modules.root) {
        place = quarn_support::concat(quarn_support::quoted_path(modules.paths[*at.module]), ":", place);
    }
    if (!at.generated) return place;
    return quarn_support::concat(at.generated->line, ":", at.generated->col, " of the code generated at ", place);
}

std::string render_stage_diagnostic(const quarn_hir::Diagnostic& diagnostic, const ModuleLocations& modules) {
    const std::string message = quarn_hir::project::names_as_written(diagnostic.message);
    // Merged, 1:1 would be the first line of module 0, so without this test a diagnostic with no
    // position would be blamed on that module whenever the root has another id.
    const bool positioned = !(diagnostic.span.line == 1 && diagnostic.span.col == 1);
    const auto at = quarn_hir::project::source_position(diagnostic.span, modules.paths.size());
    // A fault in the root module loses its line and column here as well, leaving just the code and
    // message.
    if (!positioned || !at.module || *at.module == modules.root) {
        return quarn_support::concat(diagnostic.code, ": ", message);
    }
    return quarn_support::concat(diagnostic.code, " at ", quarn_support::quoted_path(modules.paths[*at.module]), ":",
                                 at.line, ":", at.column, ": ", quarn_hir::project::located_message(message, at));
}

std::string render_load_failure(const std::filesystem::path& source, const quarn_hir::source::LoadFailure& failure) {
    if (!failure.module) return render_hir_diagnostics(failure.diagnostics);
    const std::string path = module_path_text(source, *failure.module);
    return quarn_hir::diagnostics_report(failure.diagnostics, [&path](const quarn_hir::Diagnostic& d) {
        // The span is printed as it stands, without source_position: its line is taken as one of
        // the failing module's own file, not a merged line.
        return quarn_support::concat(d.code, " at ", quarn_support::quoted_path(path), ":", d.span.line, ":", d.span.col,
                                     ": ", quarn_hir::project::names_as_written(d.message));
    });
}

}  // namespace quarn_native::cli
