// `quarn inspect`: of an ELF file, the inspection report (symbols, relocations, disassembly); of a
// source file, the checked program's dump, its specialisations and the layouts of its types and
// structs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn_cli/commands.hpp"
#include "quarn_cli/report.hpp"
#include "quarn_cli/terminal.hpp"
#include "quarn_hir/analysis/analyzer.hpp"
#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/diagnostic_report.hpp"
#include "quarn_link/image/inspection.hpp"
#include "support/file.hpp"

namespace quarn {
namespace {

// Inspected files are read whole; a larger one is refused.
constexpr std::size_t kMaxInspectBytes = std::size_t{64} << 20;

bool is_elf(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == "\x7f" "ELF"; }

struct SourceSections {
    bool hir = false;
    bool generics = false;
    bool layout = false;
};

SourceSections source_sections(const std::vector<std::string>& options) {
    auto has = [&](std::string_view word) { return std::find(options.begin(), options.end(), word) != options.end(); };
    const bool all = has("--all");
    return {options.empty() || all || has("--hir"), all || has("--generics"), all || has("--layout")};
}

// Kernel-style files (a top-level static, an interrupt function or a C function) are checked as
// freestanding i686 programs; everything else as a hosted one.
quarn_hir::Profile inspection_profile(const quarn_ast::Program& program) {
    for (const auto& statement : program.stmts) {
        if (std::holds_alternative<quarn_ast::StaticStmt>(statement.node)) return quarn_hir::Profile::I686None;
        if (const auto* function = std::get_if<quarn_ast::FnDefStmt>(&statement.node)) {
            if (function->interrupt || function->call_convention == quarn_ast::CallConvention::C) {
                return quarn_hir::Profile::I686None;
            }
        }
    }
    return quarn_hir::Profile::Hosted;
}

void append_generics(std::string& out, const quarn_hir::HirProgram& program) {
    for (const auto& key : program.specializations) {
        out += "GENERIC g" + std::to_string(key.generic.value) + " ";
        quarn_hir::append_debug(out, key.args);
        out += '\n';
    }
}

void append_layouts(std::string& out, const quarn_hir::HirProgram& program) {
    for (std::uint32_t i = 0; i < program.types.size(); ++i) {
        const auto layout = quarn_hir::layout_of(program, quarn_hir::TypeId{i});
        if (!layout) continue;
        out += "LAYOUT t" + std::to_string(i) + " ";
        quarn_hir::append_debug(out, program.types[i]);
        out += " size=" + std::to_string(layout->size) + " align=" + std::to_string(layout->align) + "\n";
    }
    for (const auto& definition : program.type_defs) {
        const auto* fields = definition.kind.as_struct();
        if (fields == nullptr || !definition.generic_params.empty()) continue;
        const auto layout = quarn_hir::layout_struct(program, definition.symbol, {});
        if (!layout) continue;
        out += "STRUCT " + definition.name + " size=" + std::to_string(layout->size) +
               " align=" + std::to_string(layout->align) + "\n";
        const std::size_t count = std::min(fields->fields.size(), layout->field_offsets.size());
        for (std::size_t f = 0; f < count; ++f) {
            out += "FIELD " + definition.name + "." + fields->fields[f].name +
                   " offset=" + std::to_string(layout->field_offsets[f]) + "\n";
        }
    }
}

// With no option word, or any "--all", everything is reported; otherwise each part named by its
// word. Other words are ignored, so a lone unknown word leaves only the header line.
int inspect_elf_file(std::string_view bytes, const std::vector<std::string>& options) {
    auto has = [&](std::string_view word) { return std::find(options.begin(), options.end(), word) != options.end(); };
    const bool all = options.empty() || has("--all");
    const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto report = quarn_native::inspection::inspect_elf(file, all || has("--symbols"),
                                                              all || has("--relocations"), all || has("--disasm"));
    if (!report) {
        write_text(stderr, TerminalText().lines(quarn_native::diagnostics::to_string(report.error())).end_line());
        return 1;
    }
    write_text(stdout, TerminalText().listing(*report));
    return 0;
}

int inspect_source(const std::string& path, const std::vector<std::string>& options) {
    auto parsed = parse_file(path);
    if (!parsed) return 1;
    const auto checked =
        quarn_hir::analyze(parsed->program, inspection_profile(parsed->program), quarn_hir::kHostedDataLayout);
    if (!checked) {
        write_text(stderr, TerminalText().lines(quarn_hir::diagnostics_report(checked.error())).end_line());
        return 1;
    }
    // The sections come in a fixed order, whatever the order of the option words.
    const SourceSections sections = source_sections(options);
    std::string out;
    if (sections.hir) out += checked->dump();
    if (sections.generics) append_generics(out, *checked);
    if (sections.layout) append_layouts(out, *checked);
    write_text(stdout, TerminalText().listing(out));
    return 0;
}

}  // namespace

int cmd_inspect(const std::string& path, const std::vector<std::string>& options) {
    // A FIFO, a device or a directory is refused before a byte is read, so nothing can block.
    auto bytes = quarn_support::read_regular_file_bounded(path, kMaxInspectBytes);
    if (!bytes) {
        std::string reason;
        switch (bytes.error().kind) {
            case quarn_support::ReadFileError::Kind::TooLarge: reason = "file is larger than 64 MiB"; break;
            case quarn_support::ReadFileError::Kind::NotRegular: reason = not_regular_file_reason(path); break;
            case quarn_support::ReadFileError::Kind::Io: reason = quarn_support::os_error_text(bytes.error().error); break;
        }
        write_text(stderr,
                   TerminalText().own("InspectError: cannot read `").path(path).own("`: ").text(reason).end_line());
        return 1;
    }
    if (is_elf(*bytes)) return inspect_elf_file(*bytes, options);
    return inspect_source(path, options);
}

}  // namespace quarn
