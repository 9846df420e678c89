// Deferred blocks in bytecode: a block that several exits run is compiled once per body and
// reached from each exit, so code grows with the source, not with the number of paths through
// nested blocks; a block that one exit runs stays where that exit stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "source_support.hpp"

namespace {

using quarn_bytecode::canonical::CanonicalBytecodeBody;
using quarn_bytecode::canonical::CanonicalBytecodeProject;
using quarn_bytecode::canonical::CanonicalOpcode;
using Op = CanonicalOpcode;
using vm_source::compiled;

// The body of the one function of `project`.
const CanonicalBytecodeBody& only_function(const CanonicalBytecodeProject& project) {
    static const CanonicalBytecodeBody none;
    if (project.functions.size() != 1) {
        ADD_FAILURE() << "expected one function, got " << project.functions.size();
        return none;
    }
    return project.functions.front().body;
}

// How many CONST_STRING instructions of `body` hold `text`.
std::size_t strings(const CanonicalBytecodeBody& body, std::string_view text) {
    return static_cast<std::size_t>(std::count_if(body.instructions.begin(), body.instructions.end(), [&](const auto& i) {
        const auto* constant = i.opcode.template get_if<Op::ConstString>();
        return constant != nullptr && constant->bytes.view() == text;
    }));
}

// `depth` deferred blocks, each holding a loop whose body holds the next block and leaves it by
// a `break` and by its end: two exits run every block, and the paths through them double per level.
std::string two_exit_nest(int depth) {
    std::string text = "fn nest() -> int:\n    for i in [1, 2]:\n";
    std::string indent = "        ";
    for (int level = 0; level < depth; ++level) {
        text += indent + "defer [borrow i]:\n";
        text += indent + "    print(\"level\", i)\n";
        text += indent + "    for i in [1, 2]:\n";
        indent += "        ";
    }
    text += indent + "print(\"innermost\", i)\n";
    for (int level = depth; level >= 0; --level) {
        text += std::string(8 + 8 * static_cast<std::size_t>(level), ' ') + "if i == 2:\n";
        text += std::string(12 + 8 * static_cast<std::size_t>(level), ' ') + "break\n";
    }
    return text + "    return 0\n\nprint(nest())\n";
}

TEST(DeferredBlocks, CodeGrowsLinearlyWithTheNestingOfTwoExitBlocks) {
    const CanonicalBytecodeProject shallow = compiled(two_exit_nest(6));
    const CanonicalBytecodeProject deep = compiled(two_exit_nest(12));
    const std::size_t shallow_size = only_function(shallow).instructions.size();
    const std::size_t deep_size = only_function(deep).instructions.size();
    ASSERT_GT(shallow_size, 0u);
    EXPECT_LE(deep_size * 10, shallow_size * 22) << shallow_size << " instructions at depth 6, " << deep_size
                                                 << " at depth 12";
    // Each block's statements stand once, however many exits run it.
    EXPECT_EQ(strings(only_function(deep), "level"), 12u);
    EXPECT_EQ(strings(only_function(deep), "innermost"), 1u);
}

TEST(DeferredBlocks, DeepTwoExitNestRunsAlikeOnBothEngines) {
    // Every block runs on both exits of its loop at every level: 2^13 innermost lines.
    const std::string source = two_exit_nest(12);
    const vm_source::Outcome tree = vm_source::on_tree(source);
    ASSERT_TRUE(tree.ok) << tree.text;
    EXPECT_EQ(vm_source::on_vm(source), tree);
}

TEST(DeferredBlocks, EveryExitKindReachesTheOneCopyOfTheBlock) {
    // A `return` with its value, a `?`, a `break`, a `continue` and the block ends all run the
    // same two blocks.
    const CanonicalBytecodeProject project = compiled(R"(fn parse(n: int) -> Result[int, int]:
    if n < 0:
        return Result[int, int].Err(n)
    return Result[int, int].Ok(n)

fn exits(n: int) -> Result[int, int]:
    defer []:
        print("outer")
        defer []:
            print("inside")
    let v = parse(n)?
    let i = 0
    while i < 3:
        i = i + 1
        defer [borrow i]:
            print("loop", i)
        if i == v:
            return Result[int, int].Ok(i)
        if i == 1:
            continue
        if i == 2:
            break
    return Result[int, int].Ok(0)

print(exits(1))
)");
    ASSERT_EQ(project.functions.size(), 2u);
    for (const char* text : {"outer", "inside", "loop"}) {
        EXPECT_EQ(strings(project.functions[0].body, text) + strings(project.functions[1].body, text), 1u) << text;
    }
}

TEST(DeferredBlocks, BlockRunByOneExitStaysInline) {
    // The block's one run is at the end of the function: no selector slot, no jump.
    const CanonicalBytecodeProject project = compiled(R"(fn once(n: int):
    let x = n
    defer [borrow x]:
        print("once", x)
    print("body")

once(4)
)");
    const CanonicalBytecodeBody& body = only_function(project);
    EXPECT_EQ(strings(body, "once"), 1u);
    EXPECT_EQ(std::count_if(body.instructions.begin(), body.instructions.end(),
                            [](const auto& i) { return i.opcode.template is<Op::Jump>(); }),
              0);
    EXPECT_EQ(body.slots, 2u);  // `n` and `x`
}

TEST(DeferredBlocks, SelectorSlotsFollowEveryLocal) {
    // Two shared blocks in a body whose locals appear only as it is compiled: each selector takes a
    // slot after the last local, so no local's value is overwritten by an exit's number.
    const CanonicalBytecodeProject project = compiled(R"(fn two(n: int) -> int:
    defer []:
        print("first")
    if n > 1:
        return 1
    let a = n + 1
    defer [borrow a]:
        print("second", a)
    if a > 5:
        return a
    let b = a + n
    return b

print(two(3))
)");
    const CanonicalBytecodeBody& body = only_function(project);
    EXPECT_EQ(strings(body, "first"), 1u);
    EXPECT_EQ(strings(body, "second"), 1u);
    std::uint64_t highest_store = 0;
    std::size_t stores = 0;
    for (const auto& instruction : body.instructions) {
        if (const auto* store = instruction.opcode.get_if<Op::StoreLocal>()) {
            highest_store = std::max<std::uint64_t>(highest_store, store->local.value);
            ++stores;
        }
    }
    ASSERT_GT(stores, 0u);
    // n, a, b, then the two selectors.
    EXPECT_EQ(body.slots, 5u);
    EXPECT_EQ(highest_store, 4u);
}

}  // namespace
