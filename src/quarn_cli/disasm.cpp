// `quarn disasm`: source -> concrete project (VM profile) -> bytecode at level 1 -> listing.
#include "quarn_cli/disasm.hpp"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "quarn_bytecode/compiler.hpp"
#include "quarn_bytecode/listing.hpp"
#include "quarn_cli/commands.hpp"
#include "quarn_cli/locations.hpp"
#include "quarn_cli/report.hpp"
#include "quarn_cli/terminal.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn {

std::string listing_name(std::string_view path) {
    const std::string name = std::filesystem::path(path).filename().native();
    if (name.empty() || name == "." || name == ".." || !quarn_support::is_valid_utf8(name)) return "<source>";
    // Quoted as any name a line shows.
    return quarn_support::quoted_text(name);
}

int cmd_disasm(const std::string& path) {
    // The project as the VM runs it; its diagnostics are already drawn when there is none.
    auto project = concrete_project(path, quarn_hir::Profile::Vm);
    if (!project) return 1;

    // Bytecode at level 1, as `run --vm` executes it.
    auto bytecode = quarn_compiler::canonical::lower_concrete_project_to_bytecode(*project);
    if (!bytecode) {
        print_project_diagnostics(project_sources(path), {bytecode.error()});
        return 1;
    }

    const std::string listing =
        quarn_bytecode::canonical::disassemble_canonical_bytecode(*bytecode, listing_name(path));
    write_text(stdout, TerminalText().listing(listing));
    return 0;
}

}  // namespace quarn
