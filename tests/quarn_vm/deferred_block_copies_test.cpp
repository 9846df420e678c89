// Shared deferred blocks built by hand, in orders that source programs do not produce: an exit
// that the compiler meets only after the block's shared copy has been emitted still runs the
// block and comes back to where it stood.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quarn_vm/machine.hpp"
#include "tests/quarn_bytecode/compiler_fixtures.hpp"

namespace {

using namespace quarn_test::bytecode;

HirStatement print_stmt(std::int64_t value) {
    return expr_stmt(ex(HirExprKind::HostCall{HostCapabilityId::Print, {num(value)}}, kUnit));
}

HirStatement defer_stmt(std::uint32_t id, std::vector<HirStatement> body) {
    return HirStatement::Defer{{}, std::move(body), at(3, 1), DeferId{id}};
}

HirStatement run_deferred(std::uint32_t id, std::uint64_t line) { return HirStatement::RunDeferred{DeferId{id}, at(line, 1)}; }

std::string output_of(const CanonicalBytecodeProject& project) {
    auto result = quarn_vm::canonical::execute_canonical_bytecode_with_args(project, {});
    if (!result) return "error: " + result.error().message;
    return result->output;
}

TEST(DeferredBlockCopies, ExitMetAfterTheSharedCopyGetsACopyOfItsOwn) {
    // Block 0 runs twice from the entry and once from inside block 1, whose shared copy is
    // emitted after block 0's: that last exit gets a second copy of block 0.
    const ConcreteHirProject project = project_with({
        defer_stmt(0, {print_stmt(1)}),
        defer_stmt(1, {print_stmt(2), run_deferred(0, 4)}),
        run_deferred(0, 5),
        run_deferred(0, 6),
        run_deferred(1, 7),
        run_deferred(1, 8),
        print_stmt(3),
    });
    for (const std::uint8_t level : {0, 1}) {
        const CanonicalBytecodeProject compiled = compile(project, level);
        EXPECT_EQ(output_of(compiled), "1\n1\n2\n1\n2\n1\n3\n") << "level " << int{level};
        // Block 0's print stands twice: its shared copy and the late exit's own.
        const auto& code = compiled.entry.instructions;
        int prints_of_one = 0;
        for (std::size_t i = 0; i + 1 < code.size(); ++i) {
            const auto* constant = code[i].opcode.get_if<Op::ConstI64>();
            if (constant != nullptr && constant->value == 1 && code[i + 1].opcode.is<Op::HostCall>()) ++prints_of_one;
        }
        EXPECT_EQ(prints_of_one, 2) << "level " << int{level};
    }
}

TEST(DeferredBlockCopies, ReturnValueStaysOnTheStackWhileTheSharedBlockRuns) {
    // Two returns of different values from one function run the same block.
    ConcreteHirProject project = project_with();
    HirStatement first = HirStatement::Return{num(10), {HirBlock{{run_deferred(0, 5)}}}, at(5, 9)};
    HirStatement second = HirStatement::Return{num(20), {HirBlock{{run_deferred(0, 6)}}}, at(6, 5)};
    HirStatement branch =
        HirStatement::If{ex(HirExprKind::Local{LocalId{0}}, kBool), {std::move(first)}, std::nullopt, at(4, 5)};
    add_function(project, 7, {defer_stmt(0, {print_stmt(5)}), std::move(branch), std::move(second)},
                 {local(0, "flag", kBool)});
    const auto call = [](bool flag) {
        return expr_stmt(ex(HirExprKind::HostCall{HostCapabilityId::Print,
                                                  {ex(HirExprKind::Call{{}, SymbolId{7}, {boolean(flag)}}, kI64)}},
                            kUnit));
    };
    project.program.entry = {call(true), call(false)};
    EXPECT_EQ(output_of(compile(project)), "5\n10\n5\n20\n");
}

}  // namespace
