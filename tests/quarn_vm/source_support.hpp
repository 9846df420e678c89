// Source text to a run on both engines, in process: the shared source pipeline to the concrete
// project, then the concrete project on the tree interpreter and its
// compiled bytecode on the machine.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/pipeline.hpp"
#include "quarn_bytecode/compiler.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_interp/concrete/session.hpp"
#include "quarn_vm/machine.hpp"

namespace vm_source {

// What a run printed, or its error as "message @line:column".
struct Outcome {
    bool ok = false;
    std::string text;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

inline void PrintTo(const Outcome& outcome, std::ostream* os) {
    *os << (outcome.ok ? "ok: " : "error: ") << '"' << outcome.text << '"';
}

inline std::expected<quarn_hir::executable::ConcreteHirProject, std::string> concrete_project(std::string_view source) {
    auto project = quarn_test::concrete_project_of(source);
    if (!project) return std::unexpected(quarn_test::diagnostics_text(project.error()));
    return std::move(*project);
}

inline Outcome on_vm(std::string_view source, quarn_vm::canonical::VmOptions options = {},
                     std::vector<std::string> args = {}) {
    auto concrete = concrete_project(source);
    if (!concrete) {
        ADD_FAILURE() << concrete.error() << "\n" << source;
        return {};
    }
    auto bytecode = quarn_compiler::canonical::lower_concrete_project_to_bytecode(*concrete);
    if (!bytecode) {
        const auto& d = bytecode.error();
        return Outcome{false, d.message + " @" + std::to_string(d.span.line) + ":" + std::to_string(d.span.col)};
    }
    auto result = quarn_vm::canonical::execute_canonical_bytecode_with_args(*bytecode, std::move(args), options);
    if (!result) {
        const auto& e = result.error();
        return Outcome{false, e.message + " @" + std::to_string(e.line) + ":" + std::to_string(e.column)};
    }
    return Outcome{true, result->output};
}

inline Outcome on_tree(std::string_view source, std::vector<std::string> args = {}) {
    auto concrete = concrete_project(source);
    if (!concrete) {
        ADD_FAILURE() << concrete.error() << "\n" << source;
        return {};
    }
    auto result = quarn_interp::concrete::execute_concrete_project_with_args(*concrete, std::move(args));
    if (!result) {
        const auto& e = result.error();
        return Outcome{false, e.message + " @" + std::to_string(e.line) + ":" + std::to_string(e.column)};
    }
    return Outcome{true, result->output};
}

}  // namespace vm_source
