// Test support for the executable builder: source text to its executable program in this process,
// and a compact sketch of executable records that tests and expected files can read at a glance.
//
// Sketch of an expression: its kind with its payload, then `:t{type}`; e.g.
//   CallIndirect(Call(s3, [Int(1):t5]):t9, [Int(2):t5]):t8
// locals print as L{id}, symbols as s{id}, fields as f{id}, variants as v{id}; a place prints as
// its base followed by its steps (.f2@8 a field at offset 8, [index]*4 an element of stride 4)
// and `mut` when writable. Statements print one per line, nested bodies indented by two spaces;
// cleanup blocks print as `{...}` lists of their statements.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_ast/text.hpp"
#include "quarn_hir/executable/builder.hpp"
#include "quarn_hir/executable/hir_text.hpp"
#include "quarn_hir/executable/project.hpp"
#include "tests/common/hir_support.hpp"

namespace quarn_test::builder {

using namespace quarn_hir;
using namespace quarn_hir::executable;

// The executable program of `source`, or the diagnostics of its parse, analysis or lowering.
inline std::expected<ExecutableHirProgram, Diagnostics> lower_source(std::string_view source,
                                                                     const AnalysisSetup& setup = {}) {
    // Both stages report through the same Diagnostics type, so a parse failure moves its list out
    // and the caller can't tell from the type which stage failed. Analysis only ever sees a
    // program that parsed.
    auto program = parse_source(source);
    if (!program) return std::unexpected(std::move(program.error()));
    // The profile and layout of the setup go straight to the analysis, and its result, program or
    // diagnostics, is returned unchanged.
    return analyze_executable(*program, setup.profile, setup.layout);
}

// The one diagnostic text of a source that fails to lower (a success fails the test).
inline std::vector<std::string> lowering_errors(std::string_view source, const AnalysisSetup& setup = {}) {
    // Declared before the lowering so that the success path has an empty list to return. A caller
    // that compares the lines with expected ones then fails there as well.
    std::vector<std::string> lines;
    const auto result = lower_source(source, setup);
    // ADD_FAILURE records the failure but doesn't leave the function, so the return is needed:
    // reading error() of a result that holds a program is undefined behaviour.
    if (result) {
        ADD_FAILURE() << "expected diagnostics, got an executable program";
        return lines;
    }
    // One line for each diagnostic, in the order of the list, so tests can compare by position.
    for (const Diagnostic& d : result.error()) lines.push_back(to_string(d));
    return lines;
}

// Gives a pointer into `program.functions`, or null when no name matches; with equal names the
// first one wins. The program must outlive the pointer, so don't pass a temporary and keep the
// result.
inline const HirFunction* function_named(const ExecutableHirProgram& program, std::string_view name) {
    for (const HirFunction& function : program.functions) {
        if (function.name == name) return &function;
    }
    return nullptr;
}

// These declarations are needed because the functions call each other: an expression can hold
// places and statement bodies, a place can hold an index expression, and statements hold both. The
// default indent stands only here; C++ doesn't allow the definition below to repeat it.
inline std::string sketch(const HirExpr& e);
inline std::string sketch(const HirPlace& place);
inline std::string sketch_statements(const std::vector<HirStatement>& statements, int indent = 0);

// The separator goes before each element but the first, so an empty list gives `[]` and a single
// one has no comma.
inline std::string sketch_list(const std::vector<HirExpr>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += ", ";
        out += sketch(list[i]);
    }
    return out + "]";
}

// Blocks are kept on one line: each statement is sketched alone at indent 0 and joined with `; `.
// A block with the statement RunDeferred 1 followed by an empty block gives `[{RunDeferred 1},
// {}]`.
inline std::string sketch_blocks(const std::vector<HirBlock>& blocks) {
    std::string out = "[";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i != 0) out += ", ";
        out += "{";
        for (std::size_t j = 0; j < blocks[i].statements.size(); ++j) {
            if (j != 0) out += "; ";
            std::string line = sketch_statements({blocks[i].statements[j]});
            // Only the final line break goes, so a statement with nested bodies, such as If, keeps
            // its inner ones. The empty check comes first because back() on an empty string is
            // undefined.
            if (!line.empty() && line.back() == '\n') line.pop_back();
            out += line;
        }
        out += "}";
    }
    return out + "]";
}

inline std::string ids(const std::vector<TypeId>& types) {
    std::string out = "[";
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i != 0) out += ", ";
        out += "t" + std::to_string(types[i].value);
    }
    return out + "]";
}

// Picks the text by the alternative held in `kind.node`. Each `if constexpr` branch is compiled
// only for its own type, which is why it can use that type's fields directly. The type suffix
// isn't added here but in sketch(HirExpr), so nested operands get theirs through the recursion.
inline std::string sketch_kind(const HirExprKind& kind) {
    using K = HirExprKind;
    // Used by the kinds whose text starts with the plain tag name: Unit, Null, Cast and Bitcast.
    // The variable hides the functions called `name`, so the calls further down have to be
    // qualified.
    const std::string name(executable::name(kind.tag()));
    return std::visit(
        [&](const auto& k) -> std::string {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, K::Unit> || std::is_same_v<T, K::Null>) {
                return name;
            } else if constexpr (std::is_same_v<T, K::Int>) {
                return "Int(" + std::to_string(k.value) + ")";
            } else if constexpr (std::is_same_v<T, K::Float>) {
                return "Float(" + std::to_string(k.value) + ")";
            } else if constexpr (std::is_same_v<T, K::Bool>) {
                return std::string(k.value ? "Bool(true)" : "Bool(false)");
            } else if constexpr (std::is_same_v<T, K::String>) {
                return "String(\"" + k.text + "\")";
            } else if constexpr (std::is_same_v<T, K::Bytes>) {
                // Only the byte count is printed, so two byte strings of equal length look the
                // same in a sketch. A test that cares about the content has to look at the record
                // itself.
                return "Bytes(" + std::to_string(k.bytes.size()) + ")";
            } else if constexpr (std::is_same_v<T, K::Layout>) {
                return std::string(k.align ? "AlignOf(t" : "SizeOf(t") + std::to_string(k.ty.value) + ")";
            } else if constexpr (std::is_same_v<T, K::Length>) {
                return "Length(" + sketch(*k.operand) + ")";
            } else if constexpr (std::is_same_v<T, K::Local>) {
                return "L" + std::to_string(k.local.value);
            } else if constexpr (std::is_same_v<T, K::Global>) {
                return "Global(s" + std::to_string(k.symbol.value) + ")";
            } else if constexpr (std::is_same_v<T, K::Constant>) {
                return "Constant(s" + std::to_string(k.symbol.value) + ", " + sketch(*k.value) + ")";
            } else if constexpr (std::is_same_v<T, K::Function>) {
                // The type arguments are printed even when there are none, as in `Function(s3[])`,
                // whereas Call leaves an empty list out.
                return "Function(s" + std::to_string(k.symbol.value) + ids(k.type_args) + ")";
            } else if constexpr (std::is_same_v<T, K::List>) {
                return "List" + sketch_list(k.elements);
            } else if constexpr (std::is_same_v<T, K::Binary>) {
                return "Binary(" + std::string(quarn_ast::name(k.op)) + ", " + sketch(*k.lhs) + ", " + sketch(*k.rhs) + ")";
            } else if constexpr (std::is_same_v<T, K::Unary>) {
                return "Unary(" + std::string(quarn_ast::name(k.op)) + ", " + sketch(*k.operand) + ")";
            } else if constexpr (std::is_same_v<T, K::Cast> || std::is_same_v<T, K::Bitcast>) {
                return name + "(" + sketch(*k.operand) + " as t" + std::to_string(k.ty.value) + ")";
            } else if constexpr (std::is_same_v<T, K::Call>) {
                // The first piece is made a std::string so that `+` joins text instead of adding
                // to a char pointer. With type arguments the result reads `Call(s3[t1], [...])`,
                // without them `Call(s3, [...])`.
                return std::string(k.convention == quarn_ast::CallConvention::C ? "CallC(s" : "Call(s") +
                       std::to_string(k.symbol.value) + (k.type_args.empty() ? "" : ids(k.type_args)) + ", " +
                       sketch_list(k.args) + ")";
            } else if constexpr (std::is_same_v<T, K::CallIndirect>) {
                return std::string(k.convention == quarn_ast::CallConvention::C ? "CallIndirectC(" : "CallIndirect(") +
                       sketch(*k.callee) + ", " + sketch_list(k.args) + ")";
            } else if constexpr (std::is_same_v<T, K::Intrinsic>) {
                return "Intrinsic " + std::string(quarn_hir::name(k.intrinsic)) + sketch_list(k.args);
            } else if constexpr (std::is_same_v<T, K::HostCall>) {
                return "HostCall " + std::string(executable::name(k.capability)) + sketch_list(k.args);
            } else if constexpr (std::is_same_v<T, K::Format>) {
                std::string out = "Format[";
                for (std::size_t i = 0; i < k.parts.size(); ++i) {
                    if (i != 0) out += ", ";
                    // A part is either literal text or an expression, and the else branch
                    // dereferences its get_if on that ground; a third kind of part would need a
                    // branch of its own. `.template` is required because the type of `k` depends
                    // on the lambda's parameter.
                    if (const auto* literal = k.parts[i].template get_if<HirFormatPart::Literal>()) {
                        out += "\"" + literal->text + "\"";
                    } else {
                        out += sketch(*k.parts[i].template get_if<HirFormatPart::Expr>()->expr);
                    }
                }
                return out + "]";
            } else if constexpr (std::is_same_v<T, K::InterruptAddress>) {
                return "InterruptAddress(s" + std::to_string(k.symbol.value) + ", " + std::to_string(k.vector) + ")";
            } else if constexpr (std::is_same_v<T, K::TaskAddress>) {
                return "TaskAddress(s" + std::to_string(k.symbol.value) + ")";
            } else if constexpr (std::is_same_v<T, K::StructInit>) {
                std::string out = "StructInit(s" + std::to_string(k.symbol.value) + ", {";
                for (std::size_t i = 0; i < k.fields.size(); ++i) {
                    if (i != 0) out += ", ";
                    out += "f" + std::to_string(k.fields[i].first.value) + ": " + sketch(k.fields[i].second);
                }
                return out + "})";
            } else if constexpr (std::is_same_v<T, K::Variant>) {
                // Shows both numbers of a variant, its id and its discriminant, since they can
                // differ: variant 5 with discriminant 1 of enum symbol 5 starts `Variant(s5.v5#1,
                // `.
                return "Variant(s" + std::to_string(k.enum_symbol.value) + ".v" + std::to_string(k.variant.value) +
                       "#" + std::to_string(k.discriminant) + ", " + sketch_list(k.payloads) + ")";
            } else if constexpr (std::is_same_v<T, K::Read>) {
                return "Read(" + sketch(k.place) + ")";
            } else if constexpr (std::is_same_v<T, K::Borrow>) {
                return std::string(k.is_mutable ? "BorrowMut(" : "Borrow(") + sketch(k.place) + ")";
            } else if constexpr (std::is_same_v<T, K::Try>) {
                return "Try(" + sketch(*k.operand) + ", ok v" + std::to_string(k.ok.value) + ", err v" +
                       std::to_string(k.err.value) + ", cleanups " + sketch_blocks(k.cleanups) + ")";
            } else if constexpr (std::is_same_v<T, K::Drop>) {
                // The glue is a bare statement list, so it is wrapped in one HirBlock to print in
                // the same braces as cleanup blocks: `glue [{...}]`.
                return "Drop(" + sketch(k.place) + ", glue " + sketch_blocks({HirBlock{k.glue}}) + ")";
            } else {
                // Closure is the last alternative. A new expression kind without a branch above
                // lands here and stops the build, so no kind can be sketched under a wrong name.
                static_assert(std::is_same_v<T, K::Closure>);
                std::string out = "Closure#" + std::to_string(k.id.value) + "(params [";
                for (std::size_t i = 0; i < k.params.size(); ++i) {
                    if (i != 0) out += ", ";
                    out += "L" + std::to_string(k.params[i].id.value) + ":t" + std::to_string(k.params[i].ty.value);
                }
                out += "], captures [";
                for (std::size_t i = 0; i < k.captures.size(); ++i) {
                    if (i != 0) out += ", ";
                    out += "L" + std::to_string(k.captures[i].local.value);
                }
                out += "], result t" + std::to_string(k.result.value) + ", body {";
                // The body is sketched as ordinary lines, then each line break becomes `;` so that
                // the closure stays within its expression. As each sketched statement ends in a
                // line break, the body text ends in `;` before the closing brace.
                std::string body = sketch_statements(k.body);
                for (char& c : body) {
                    if (c == '\n') c = ';';
                }
                return out + body + "})";
            }
        },
        kind.node);
}

inline std::string sketch(const HirExpr& e) { return sketch_kind(e.kind) + ":t" + std::to_string(e.ty.value); }

// Written from the inside out: base, steps in order, type of the whole place, then `mut`. Field
// and index steps also name a type in angle brackets, the owner or the element, as in
// `L0.f2@8<t6>:t3 mut`.
inline std::string sketch(const HirPlace& place) {
    std::string out;
    if (const auto* local = place.base.get_if<HirPlaceBase::Local>()) {
        out = "L" + std::to_string(local->local.value);
    } else if (const auto* global = place.base.get_if<HirPlaceBase::Global>()) {
        out = "s" + std::to_string(global->symbol.value);
    } else {
        // The remaining base is an expression; its parentheses keep its own `:t` suffix apart from
        // the steps that follow.
        out = "(" + sketch(*place.base.get_if<HirPlaceBase::Expr>()->expr) + ")";
    }
    for (const HirProjection& step : place.projections) {
        if (const auto* field = step.get_if<HirProjection::Field>()) {
            out += ".f" + std::to_string(field->field.value) + "@" + std::to_string(field->offset) + "<t" +
                   std::to_string(field->owner.value) + ">";
        } else if (const auto* payload = step.get_if<HirProjection::EnumPayload>()) {
            // An enum payload step gives variant, payload position and offset: `.v5.2@12` is the
            // third payload of variant 5 at offset 12.
            out += ".v" + std::to_string(payload->variant.value) + "." + std::to_string(payload->index) + "@" +
                   std::to_string(payload->offset);
        } else {
            // Neither a field nor a payload, so the step must be an index, and the pointer is used
            // without a null check.
            const auto* index = step.get_if<HirProjection::Index>();
            out += "[" + sketch(*index->index) + "]*" + std::to_string(index->stride) + "<t" +
                   std::to_string(index->element.value) + ">";
        }
    }
    out += ":t" + std::to_string(place.ty.value);
    if (place.is_mutable) out += " mut";
    return out;
}

inline std::string sketch_statements(const std::vector<HirStatement>& statements, int indent) {
    std::string out;
    // `indent` counts nesting levels, not spaces: level 2 gives four spaces.
    const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
    for (const HirStatement& statement : statements) {
        out += pad;
        using S = HirStatement;
        if (const auto* let = statement.get_if<S::Let>()) {
            out += "Let L" + std::to_string(let->local.value) + " = " + sketch(let->value) + "\n";
        } else if (const auto* assign = statement.get_if<S::Assign>()) {
            out += "Assign " + sketch(assign->place) + " = " + sketch(assign->value);
            if (assign->cleanup) out += " cleanup " + sketch_blocks({*assign->cleanup});
            out += "\n";
        } else if (const auto* e = statement.get_if<S::Expr>()) {
            out += "Expr " + sketch(e->expr) + "\n";
        } else if (const auto* ret = statement.get_if<S::Return>()) {
            out += "Return " + (ret->value ? sketch(*ret->value) : std::string("-")) + " cleanups " +
                   sketch_blocks(ret->cleanups) + "\n";
        } else if (const auto* branch = statement.get_if<S::If>()) {
            // `out` already holds the padding of the If line, while Else starts a line of its own
            // and adds it again. An else body that exists but is empty still prints `Else`, so it
            // can be told from a missing one.
            out += "If " + sketch(branch->condition) + "\n" + sketch_statements(branch->then_body, indent + 1);
            if (branch->else_body) out += pad + "Else\n" + sketch_statements(*branch->else_body, indent + 1);
        } else if (const auto* loop = statement.get_if<S::While>()) {
            out += "While " + sketch(loop->condition) + "\n" + sketch_statements(loop->body, indent + 1);
        } else if (const auto* each = statement.get_if<S::For>()) {
            out += "For L" + std::to_string(each->item.id.value) + ":t" + std::to_string(each->item.ty.value) +
                   " in " + sketch(each->iterable) + "\n" + sketch_statements(each->body, indent + 1);
        } else if (const auto* match = statement.get_if<S::Match>()) {
            out += "Match " + sketch(match->scrutinee) + "\n";
            for (const HirMatchArm& arm : match->arms) {
                out += pad + "Case ";
                // An arm without a pattern prints as `_`; bindings follow on the same line with
                // their types.
                out += arm.pattern ? "v" + std::to_string(arm.pattern->variant.value) : std::string("_");
                for (const HirLocal& binding : arm.bindings) {
                    out += " L" + std::to_string(binding.id.value) + ":t" + std::to_string(binding.ty.value);
                }
                out += "\n" + sketch_statements(arm.body, indent + 1);
            }
        } else if (const auto* defer = statement.get_if<S::Defer>()) {
            // Only the number of captures is shown, not which locals they are.
            out += "Defer " + std::to_string(defer->id.value) + " captures " +
                   std::to_string(defer->captures.size()) + "\n" +
                   sketch_statements(defer->body, indent + 1);
        } else if (const auto* brk = statement.get_if<S::Break>()) {
            out += "Break cleanups " + sketch_blocks(brk->cleanups) + "\n";
        } else if (const auto* cont = statement.get_if<S::Continue>()) {
            out += "Continue cleanups " + sketch_blocks(cont->cleanups) + "\n";
        } else if (const auto* run = statement.get_if<S::RunDeferred>()) {
            out += "RunDeferred " + std::to_string(run->id.value) + "\n";
        }
    }
    return out;
}

}  // namespace quarn_test::builder

namespace quarn_test::builder {

// A sketch without the `:t{id}` type suffixes, for assertions about shape alone.
inline std::string untyped(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // All three characters are needed, so a colon before other text stays. The bounds are
        // tested before each read, and the cast is there because std::isdigit is undefined for
        // negative values.
        if (text[i] == ':' && i + 2 < text.size() + 1 && i + 1 < text.size() && text[i + 1] == 't' &&
            i + 2 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 2]))) {
            // In `Int(1):t12]` this moves from the colon to the `1`, the loop goes on to the `2`,
            // and the for loop then steps to `]`. Types not written after a colon, such as `<t6>`
            // and `as t5`, stay in the text.
            i += 2;
            while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The lowered program of a source that must lower; a failure fails the test and gives an empty one.
inline ExecutableHirProgram lowered(std::string_view source, const AnalysisSetup& setup = {}) {
    auto result = lower_source(source, setup);
    if (!result) {
        // ADD_FAILURE is used since the ASSERT macros can't stand in a function that returns a
        // value. Only the first diagnostic is shown, together with the source.
        ADD_FAILURE() << "lowering failed: " << to_string(result.error().front()) << "\n" << source;
        return {};
    }
    return std::move(*result);
}

// The entry block / a function body as untyped sketch lines.
inline std::string entry_shape(std::string_view source, const AnalysisSetup& setup = {}) {
    // The program is a temporary that lives until the end of this full expression, which is long
    // enough for its entry to be sketched.
    return untyped(sketch_statements(lowered(source, setup).entry));
}
inline std::string body_shape(std::string_view source, std::string_view function, const AnalysisSetup& setup = {}) {
    // Held in a named variable because function_named returns a pointer into it that is read
    // further down.
    const ExecutableHirProgram program = lowered(source, setup);
    const HirFunction* found = function_named(program, function);
    if (found == nullptr) {
        ADD_FAILURE() << "no function " << function;
        return {};
    }
    return untyped(sketch_statements(found->body));
}

// The TypeId of a canonical type in a lowered program (a missing one fails the test).
inline TypeId type_id(const ExecutableHirProgram& program, const CanonicalType& type) {
    // The position in the table is the id, so the first equal entry gives the answer.
    for (std::size_t i = 0; i < program.program.types.size(); ++i) {
        if (program.program.types[i] == type) return TypeId{static_cast<std::uint32_t>(i)};
    }
    // The test is marked as failed but goes on with id 0, so later failures in the same test may
    // only follow from this one.
    ADD_FAILURE() << "type not in the table: " << debug_text(type);
    return TypeId{0};
}

}  // namespace quarn_test::builder
