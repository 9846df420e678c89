// The source the parser and syntax-tree benchmarks share: about 1 MiB made by repeating the
// parser's data files, which together hold every statement, declaration and expression form.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quarn_bench {

inline std::string parser_corpus_source() {
    const std::filesystem::path dir = std::filesystem::path(QUARN_SOURCE_DIR) / "tests/data/parser";
    std::string unit;
    for (const char* name : {"bindings.qrn", "control.qrn", "functions.qrn", "data_types.qrn", "expressions.qrn"}) {
        std::ifstream in(dir / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        unit += text.str();
    }
    std::string text;
    while (text.size() < (1u << 20) && !unit.empty()) {
        text += unit;
    }
    return text;
}

}  // namespace quarn_bench
