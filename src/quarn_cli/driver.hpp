// The entry of the `quarn` program: argument collection, command dispatch, usage and version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn {

inline constexpr std::string_view kUsageText =
    "Quarn - low-level scripting language\n"
    "\n"
    "Usage:\n"
    "  quarn build <source.qrn> --target i686-quarn-none --emit elf|bin|obj -o <output>\n"
    "  quarn run [--vm] <file> [arg ...]\n"
    "  quarn check <file>\n"
    "  quarn frontend status\n"
    "  quarn frontend compare <source.qrn>\n"
    "  quarn test [--engine tree|vm]\n"
    "  quarn bench [--engine tree|vm] [--compare-python]\n"
    "  quarn repl [--no-rc] [--rc <path>]\n"
    "  quarn shell [--no-rc] [--rc <path>]\n"
    "  quarn disasm <file>\n"
    "  quarn tokens <file>\n"
    "  quarn ast <file>\n"
    "  quarn inspect <source.qrn> [--hir] [--generics] [--layout] [--all]\n"
    "  quarn inspect <artifact.elf|object.o> [--symbols] [--relocations] [--disasm] [--all]\n"
    "  quarn new <name>\n"
    "  quarn --version\n";

inline constexpr std::string_view kVersionText = "Quarn 13.5.0\n";

// Runs one command for the argument list (program name first) and returns the exit status.
int main(const std::vector<std::string>& args);

}  // namespace quarn
