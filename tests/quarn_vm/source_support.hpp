// Source text to a run on both engines, in process: the shared source pipeline to the concrete
// project, then the concrete project on the tree interpreter and its
// compiled bytecode on the machine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/pipeline.hpp"
#include "quarn_bytecode/compiler.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_interp/concrete/session.hpp"
#include "quarn_vm/register_form.hpp"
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

// The outcome as PrintTo shows it, for tables that state outcomes as text.
inline std::string shown(const Outcome& outcome) {
    std::ostringstream text;
    PrintTo(outcome, &text);
    return text.str();
}

inline std::expected<quarn_hir::executable::ConcreteHirProject, std::string> concrete_project(std::string_view source) {
    auto project = quarn_test::concrete_project_of(source);
    if (!project) return std::unexpected(quarn_test::diagnostics_text(project.error()));
    return std::move(*project);
}

// The compiler's result for `source`, or none when the source does not analyse (which fails the
// test).
inline std::optional<std::expected<quarn_bytecode::canonical::CanonicalBytecodeProject, quarn_hir::Diagnostic>>
compile_source(std::string_view source) {
    auto concrete = concrete_project(source);
    if (!concrete) {
        ADD_FAILURE() << concrete.error() << "\n" << source;
        return std::nullopt;
    }
    return quarn_compiler::canonical::lower_concrete_project_to_bytecode(*concrete);
}

// The bytecode of `source`; a failure to analyse or compile it fails the test and gives an empty
// project.
inline quarn_bytecode::canonical::CanonicalBytecodeProject compiled(std::string_view source) {
    auto bytecode = compile_source(source);
    if (!bytecode) return {};
    if (!*bytecode) {
        ADD_FAILURE() << bytecode->error().message;
        return {};
    }
    return std::move(**bytecode);
}

inline Outcome on_vm(std::string_view source, quarn_vm::canonical::VmOptions options = {},
                     std::vector<std::string> args = {}) {
    auto bytecode = compile_source(source);
    if (!bytecode) return {};
    if (!*bytecode) {
        const auto& d = bytecode->error();
        return Outcome{false, d.message + " @" + std::to_string(d.span.line) + ":" + std::to_string(d.span.col)};
    }
    auto result = quarn_vm::canonical::execute_canonical_bytecode_with_args(**bytecode, std::move(args), options);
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

// The first function of a program with its register form.
struct TranslatedFunction {
    quarn_bytecode::canonical::CanonicalBytecodeProject project;
    std::vector<quarn_vm::canonical::Instr> code;
    std::vector<quarn_vm::canonical::PathStep> paths;

    const quarn_bytecode::canonical::CanonicalBytecodeBody& body() const { return project.functions.front().body; }
    // The position of the first loop's head (the target of the first jump back), or the body's size.
    std::size_t first_loop_head() const {
        const auto& instructions = body().instructions;
        for (std::size_t i = 0; i < instructions.size(); ++i) {
            const auto* jump = instructions[i].opcode.get_if<quarn_bytecode::canonical::CanonicalOpcode::Jump>();
            if (jump != nullptr && jump->target < i) return jump->target;
        }
        return instructions.size();
    }
    // The position of the jump back to `head`.
    std::size_t jump_back_to(std::size_t head) const {
        const auto& instructions = body().instructions;
        for (std::size_t i = head; i < instructions.size(); ++i) {
            const auto* jump = instructions[i].opcode.get_if<quarn_bytecode::canonical::CanonicalOpcode::Jump>();
            if (jump != nullptr && jump->target == head) return i;
        }
        return instructions.size();
    }
    // How many instructions from position `from` up to `to` hold `op`, walking the form as it runs
    // straight on: each instruction, then the one after the instructions it stands for.
    std::ptrdiff_t count(quarn_vm::canonical::RegOp op, std::size_t from = 0, std::size_t to = ~std::size_t{0}) const {
        to = std::min(to, code.size() - 1);
        std::ptrdiff_t n = 0;
        for (std::size_t i = from; i < to; i += code[i].span) n += code[i].op == op ? 1 : 0;
        return n;
    }
};

inline std::optional<TranslatedFunction> first_function_form(std::string_view source) {
    auto concrete = concrete_project(source);
    if (!concrete) {
        ADD_FAILURE() << concrete.error();
        return std::nullopt;
    }
    auto bytecode = quarn_compiler::canonical::lower_concrete_project_to_bytecode(*concrete);
    if (!bytecode || bytecode->functions.empty()) {
        ADD_FAILURE() << "no bytecode";
        return std::nullopt;
    }
    TranslatedFunction out{std::move(*bytecode), {}, {}};
    out.code = quarn_vm::canonical::translate_body(out.project, out.body(), true, out.paths);
    return out;
}

}  // namespace vm_source
