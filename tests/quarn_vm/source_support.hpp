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
#include "quarn_vm/expression_steps.hpp"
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

// Each case of `cases` (with `name`, `source`, `ok` and `expected`, the printed output or the error
// as "message @line:column") gives its expected outcome on the machine's fast steps and with every
// instruction run one by one.
template <typename Cases>
void expect_both_vm_routes(const Cases& cases) {
    for (const auto& c : cases) {
        const Outcome expected{c.ok, c.expected};
        EXPECT_EQ(on_vm(c.source), expected) << c.name;
        EXPECT_EQ(on_vm(c.source, {.fast_path = false}), expected) << c.name;
    }
}

// Each case of `cases` gives on the tree interpreter what it gives on the machine: the same
// outcome when `tree_words_alike`, else (the engines word some failures apart) success or failure
// alike.
template <typename Cases>
void expect_tree_agrees_with_vm(const Cases& cases) {
    for (const auto& c : cases) {
        const Outcome vm = on_vm(c.source);
        const Outcome tree = on_tree(c.source);
        if (c.tree_words_alike) {
            EXPECT_EQ(tree, vm) << c.name;
        } else {
            EXPECT_EQ(tree.ok, vm.ok) << c.name << ": " << tree.text;
        }
    }
}

// The operations of the first loop (its head the target of the first jump back) of the first
// function of `source`; empty when it does not decode as one expression step.
inline std::vector<quarn_vm::canonical::ExprOp> first_loop_ops(std::string_view source) {
    using quarn_bytecode::canonical::CanonicalOpcode;
    auto concrete = concrete_project(source);
    if (!concrete) {
        ADD_FAILURE() << concrete.error();
        return {};
    }
    auto bytecode = quarn_compiler::canonical::lower_concrete_project_to_bytecode(*concrete);
    if (!bytecode || bytecode->functions.empty()) {
        ADD_FAILURE() << "no bytecode";
        return {};
    }
    const auto& body = bytecode->functions.front().body;
    std::size_t head = body.instructions.size();
    for (std::size_t i = 0; i < body.instructions.size() && head == body.instructions.size(); ++i) {
        const auto* jump = body.instructions[i].opcode.get_if<CanonicalOpcode::Jump>();
        if (jump != nullptr && jump->target < i) head = jump->target;
    }
    quarn_vm::canonical::DecodedStep step;
    std::vector<quarn_vm::canonical::ExprOp> ops;
    if (head >= body.instructions.size() ||
        !quarn_vm::canonical::decode_expression_step(*bytecode, body, head, step, ops)) {
        return {};
    }
    return ops;
}

}  // namespace vm_source
