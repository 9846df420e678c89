// A program as typed at the REPL or the shell, so that a session can be compared with the file it stands for:
// one top-level item per fragment, as each would be appended to one growing program.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/test_support.hpp"
#include "tests/quarn_vm/differential_support.hpp"

namespace quarn_test::session {

// The top-level items of `program`, each with its indented lines.
inline std::vector<std::string> top_level_items(const std::string& program) {
    std::vector<std::string> items;
    std::istringstream in(program);
    for (std::string text; std::getline(in, text);) {
        if (text.empty()) continue;
        if (!items.empty() && (text.front() == ' ' || text == "}")) {
            items.back() += "\n" + text;
        } else {
            items.push_back(text);
        }
    }
    return items;
}

// A comptime block on one line that emits `item`.
inline std::string emitted_on_one_line(const std::string& item) {
    std::string literal;
    for (const char c : item) {
        if (c == '\n') {
            literal += "\\n";
        } else {
            if (c == '"' || c == '\\') literal += '\\';
            literal += c;
        }
    }
    return "comptime { emit_source(\"" + literal + "\\n\") }";
}

// The REPL input for `program`: a function as a block closed by a blank line, a one-line item as
// a line, and any other item (a type, a drop function) as a comptime block on one line that emits
// its text, since a REPL line cannot hold it. The n-th comptime block of the program is replaced
// by `comptime_lines[n]`, its one-line form.
inline std::string repl_input(const std::string& program, const std::vector<std::string>& comptime_lines = {}) {
    std::string input;
    std::size_t next_comptime = 0;
    for (const std::string& item : top_level_items(program)) {
        if (item.starts_with("comptime {") && next_comptime < comptime_lines.size()) {
            input += comptime_lines[next_comptime++] + "\n";
        } else if (item.starts_with("fn ")) {
            input += item + "\n\n";
        } else if (item.find('\n') == std::string::npos) {
            input += item + "\n";
        } else {
            input += emitted_on_one_line(item) + "\n";
        }
    }
    return input;
}

// The shell input for `program`: every item as a code line (`:` and the code), an item of more
// than one line as a comptime block on one line that emits its text.
inline std::string shell_input(const std::string& program) {
    std::string input;
    for (const std::string& item : top_level_items(program)) {
        input += ":" + (item.find('\n') == std::string::npos ? item : emitted_on_one_line(item)) + "\n";
    }
    return input;
}

// What a session of `front` ("repl" or "shell") in `dir` typed with `input` wrote; a fragment the
// session reports an error for (the session goes on) makes the run a failure.
inline differential::Outcome run_session(const char* front, const std::string& input, const std::filesystem::path& dir) {
    const auto ran = quarn_test::run_quarn({front, "--no-rc"}, {}, dir, input);
    differential::Outcome outcome = differential::outcome_of(ran);
    if (outcome.failure.empty() && !ran.err.bytes.empty()) outcome.failure = std::string(front) + " reported\n" + ran.err.bytes;
    return outcome;
}

}  // namespace quarn_test::session
