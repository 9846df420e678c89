// `run` and `check` on one source file: the source pipeline up to the concrete project, then the
// tree interpreter.
#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarn_bytecode/compiler.hpp"
#include "quarn_bytecode/listing.hpp"
#include "quarn_cli/commands.hpp"
#include "quarn_cli/locations.hpp"
#include "quarn_cli/report.hpp"
#include "quarn_cli/terminal.hpp"
#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/modules/project.hpp"
#include "quarn_hir/modules/source.hpp"
#include "quarn_interp/concrete/session.hpp"
#include "quarn_vm/machine.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn {

namespace {

// The title of a listing: the path's last component when it has one in UTF-8, else "<source>";
// quoted as any name a line shows.
std::string listing_name(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    if (name.empty() || !quarn_support::is_valid_utf8(name)) return "<source>";
    return quarn_support::quoted_text(name);
}

// The bytecode route of `run`: compile, optionally list, run on the virtual machine. A compile
// failure is drawn like a runtime failure, with the diagnostic's message and position.
int run_on_vm(const std::string& path, const quarn_hir::executable::ConcreteHirProject& project, bool trace,
              std::vector<std::string> args) {
    auto bytecode = vm_bytecode(project);
    if (!bytecode) {
        const auto& error = bytecode.error();
        print_runtime_error(path, error.message, error.line, error.column);
        return 1;
    }
    if (trace) {
        write_text(stderr,
                   TerminalText()
                       .listing(quarn_bytecode::canonical::disassemble_canonical_bytecode(*bytecode, listing_name(path)))
                       .end_line());
    }
    auto result = quarn_vm::canonical::execute_canonical_bytecode_with_args(*bytecode, std::move(args));
    if (!result) {
        const auto& error = result.error();
        print_runtime_error(path, error.message, error.line, error.column);
        return 1;
    }
    write_text(stdout, TerminalText().program_output(result->output));
    return 0;
}

}  // namespace

void print_runtime_error(const std::string& path, std::string_view message, std::uint64_t line, std::uint64_t column) {
    try {
        print_project_error(project_sources(path), "RuntimeError", message, line, column);
    } catch (const std::bad_alloc&) {
        // The sources may not load again to be drawn against: the failure is said on its own
        // line, written without allocating.
        std::fputs("\x1b[1;31mRuntimeError\x1b[0m: ", stderr);
        quarn_support::write_printable_message(stderr, message);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

std::expected<quarn_bytecode::canonical::CanonicalBytecodeProject, quarn_vm::VmError> vm_bytecode(
    const quarn_hir::executable::ConcreteHirProject& project) {
    try {
        auto bytecode = quarn_compiler::canonical::lower_concrete_project_to_bytecode(project);
        if (!bytecode) {
            const auto& diagnostic = bytecode.error();
            return std::unexpected(quarn_vm::VmError{diagnostic.message, diagnostic.span.line, diagnostic.span.col});
        }
        return std::move(*bytecode);
    } catch (const std::bad_alloc&) {
        // The engine's own words, as when its run runs out (a text short enough to need no block);
        // the same for a request too large to make at all.
        return std::unexpected(quarn_vm::VmError{"out of memory", 1, 1});
    } catch (const std::length_error&) {
        return std::unexpected(quarn_vm::VmError{"out of memory", 1, 1});
    }
}

std::optional<quarn_hir::executable::ConcreteHirProject> concrete_project(const std::string& path,
                                                                          quarn_hir::Profile profile) {
    // Every module of the project, read, parsed and expanded. The files are read again for
    // drawing only when there is something to draw.
    auto loaded = quarn_hir::source::load_source_project(std::filesystem::path(path));
    if (!loaded) {
        print_project_diagnostics(project_sources(path), loaded.error());
        return std::nullopt;
    }
    // Merged, analysed and lowered into the executable form, under the hosted data layout.
    auto canonical = quarn_hir::executable::analyze_project(*loaded, profile, quarn_hir::kHostedDataLayout);
    if (!canonical) {
        print_project_diagnostics(project_sources(path), canonical.error());
        return std::nullopt;
    }
    // One body per function instance: what the engines run.
    auto concrete = quarn_hir::executable::monomorphize_project(*canonical);
    if (!concrete) {
        print_project_diagnostics(project_sources(path), {concrete.error()});
        return std::nullopt;
    }
    return std::move(*concrete);
}

int cmd_run(const std::string& path, bool vm, bool trace, std::vector<std::string> args) {
    auto project = concrete_project(path, quarn_hir::Profile::Hosted);
    if (!project) return 1;
    if (vm || trace) return run_on_vm(path, *project, trace, std::move(args));
    auto result = quarn_interp::concrete::execute_concrete_project_with_args(*project, std::move(args));
    if (!result) {
        // What the program printed before failing is not shown; only the drawing is.
        const auto& error = result.error();
        print_runtime_error(path, error.message, error.line, error.column);
        return 1;
    }
    // The program's whole output, in one write, exactly as printed.
    write_text(stdout, TerminalText().program_output(result->output));
    return 0;
}

int cmd_check(const std::string& path) {
    if (!concrete_project(path, quarn_hir::Profile::Hosted)) return 1;
    write_text(stdout,
               TerminalText().own("\x1b[1;32mok\x1b[0m: no type errors found in `").path(path).own("`").end_line());
    return 0;
}

}  // namespace quarn
