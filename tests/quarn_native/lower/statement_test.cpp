// Statement lowering: the messages of unsupported constructs, hand-built programs that analysis
// would refuse, the bounds check that the optimiser reuses, and the corpus of engine programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn_native/opt/optimize.hpp"
#include "quarn_native/opt/regalloc.hpp"
#include "tests/quarn_native/lower/lower_support.hpp"

namespace {

using quarn_hir::Profile;
using quarn_hir::executable::HirStatement;
using quarn_test::function_named;
using quarn_test::lower_source;
namespace lower = quarn_native::native_mir_lower;
namespace mir = quarn_native::native_mir;

// Lowers with an empty link-name map. Success gives the text lowered, which no expected message
// equals, so a program that should have been refused shows up as a plain text mismatch and error()
// is not read from a successful result.
std::string lowering_error(const quarn_hir::executable::ConcreteHirProgram& program) {
    auto project = lower::lower_program_to_native_mir_with_link_names(program, {});
    if (project) return "lowered";
    return quarn_test::error_text(project.error());
}

TEST(NativeLowerStatement, UnsupportedConstructsNameTheirPosition) {
    struct Row {
        std::string source;
        std::string error;
    };
    const std::vector<Row> rows{
        {"fn g() -> i32:\n    return 1\npub fn f() -> i32:\n    let n = g()\n    let p = borrow n\n    return n\n",
         "E_NATIVE_MIR_UNSUPPORTED: native MIR does not yet represent aggregate call result layout at 4:14"},
        {"pub fn f(xs: array[i32, 4]) -> i32:\n    let t: i32 = 0\n\n\n\n\n\n\n    for x in xs:\n        t = t + x\n"
         "    return t\n",
         "E_NATIVE_MIR_UNSUPPORTED: native MIR does not yet represent aggregate/place control flow at 9:6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source);
        auto project = lower_source(row.source, Profile::I686None, 4);
        ASSERT_FALSE(project.has_value());
        EXPECT_EQ(project.error(), row.error);
    }
}

// The concrete program of `source` for I686None with the first statement of function `f`'s body
// changed by `edit`.
template <class Edit>
std::string error_after_edit(std::string_view source, Edit edit) {
    // The edit is made after analysis, so analysis has no chance to refuse the changed program and
    // lowering has to report the fault itself. If no function is named f, nothing is edited and
    // the unchanged program is lowered.
    auto program = quarn_test::concrete_program_of(source, Profile::I686None, 4);
    for (auto& function : program.functions) {
        if (function.name == "f") edit(function);
    }
    return lowering_error(program);
}

TEST(NativeLowerStatement, HandBuiltProgramsFailWithTheirOwnMessage) {
    // `break` outside any loop.
    EXPECT_EQ(error_after_edit("pub fn f() -> i32:\n    while true:\n        break\n    return 1\n",
                               [](auto& function) {
                                   // The template keyword is needed because function is a generic
                                   // lambda parameter, so get_if depends on its type. The pointer
                                   // is dereferenced unchecked: the source above must keep the
                                   // while as the first statement of the body.
                                   auto& loop = *function.body.at(0).template get_if<HirStatement::While>();
                                   // A copy and not a reference, because the insert below can move
                                   // the elements of function.body and leave loop dangling. The
                                   // copy keeps the position of the original break, which is why
                                   // the message says 3:10 although the statement now stands
                                   // before the loop.
                                   HirStatement lone = loop.body.at(0);
                                   // Put in front of the while, the copy is met before any loop
                                   // has been entered. Placed inside the loop it would be an
                                   // ordinary break.
                                   function.body.insert(function.body.begin(), lone);
                               }),
              "E_NATIVE_MIR_UNSUPPORTED: native MIR does not yet represent break outside a scalar MIR loop at 3:10");

    // Shared by the next two edits. The match covers both variants and binds the one payload of A,
    // so unedited it has neither of the faults that the edits bring in.
    const char* match_source =
        "enum E:\n    A(i32)\n    B\npub fn f(e: E) -> i32:\n    match e:\n        case E.A(n):\n"
        "            return n\n        case E.B:\n            return 2\n";
    EXPECT_EQ(error_after_edit(match_source,
                               [](auto& function) {
                                   // The arms still cover A and B, so the refusal comes from the
                                   // flag alone; lowering takes it as given and does not count the
                                   // arms.
                                   function.body.at(0).template get_if<HirStatement::Match>()->exhaustive = false;
                               }),
              "E_NATIVE_MIR_UNSUPPORTED: native MIR does not yet represent non-exhaustive canonical match at 5:6");
    EXPECT_EQ(error_after_edit(match_source,
                               [](auto& function) {
                                   auto& arm = function.body.at(0).template get_if<HirStatement::Match>()->arms.at(0);
                                   arm.bindings.push_back(arm.bindings.at(0));
                               }),
              "E_NATIVE_MIR_UNSUPPORTED: native MIR does not yet represent match payload binding arity at 5:6");

    // A field offset that does not fit a signed 32-bit displacement.
    EXPECT_EQ(error_after_edit("struct P:\n    a: i32\n    b: i32\npub fn f(p: P) -> i32:\n    return p.b\n",
                               [](auto& function) {
                                   // The path runs from the return statement to its value, a read
                                   // of the place p.b, whose first projection is the field step.
                                   // The offset set there, 2147483648, is one above 2147483647,
                                   // the largest signed 32-bit value. The reported 5:13 is the dot
                                   // in p.b.
                                   auto& ret = *function.body.at(0).template get_if<HirStatement::Return>();
                                   auto& read = *ret.value->kind.template get_if<quarn_hir::executable::HirExprKind::Read>();
                                   read.place.projections.at(0)
                                       .template get_if<quarn_hir::executable::HirProjection::Field>()
                                       ->offset = 2147483648u;
                               }),
              "E_NATIVE_MIR_UNSUPPORTED: native MIR does not yet represent aggregate field offset outside i32 at 5:13");
}

// A store over a value with a drop, given the old value's glue as its cleanup (what the glue of
// the holder's field is): the new value is made first and kept aside, then the old value's drop
// function runs, then the kept bytes are copied over the field.
TEST(NativeLowerStatement, StoreDropsTheOldValueBetweenTheNewValueAndTheStore) {
    // The first mk(1) is called inside holder and not in f, so in the code of f the one call to mk
    // is the one that makes the new value. H has a single field with a drop, so dropping h comes
    // down to dropping h.r.
    const char* source =
        "struct R:\n    id: i64\n\ndrop fn rel(r: borrow mut R):\n    return\n\n"
        "struct H:\n    r: R\n    n: i64\n\nfn mk(id: i64) -> R:\n    return R(id=id)\n\n"
        "fn holder() -> H:\n    return H(r=mk(1), n=1)\n\n"
        "pub fn f() -> i64:\n    let h = holder()\n    h.r = mk(2)\n    return h.n\n";
    auto program = quarn_test::concrete_program_of(source, Profile::X86_64Linux, 8);
    bool edited = false;
    for (auto& function : program.functions) {
        if (function.name != "f") continue;
        // The indexes follow the source of f: statement 0 is the let, 1 the assignment and 2 the
        // return. Adding a statement to f means changing them.
        const auto* ret = function.body.at(2).get_if<HirStatement::Return>();
        auto* store = function.body.at(1).get_if<HirStatement::Assign>();
        ASSERT_NE(ret, nullptr);
        ASSERT_NE(store, nullptr);
        // One cleanup is expected at the return, the one for h, since f has no other local. With
        // more than one, front() below might pick the wrong value to drop.
        ASSERT_EQ(ret->cleanups.size(), 1u);
        // Analysis put the drop glue on the return. Copying it onto the assignment gives the store
        // an old value to drop, which is the case under test.
        store->cleanup = ret->cleanups.front();
        edited = true;
    }
    // Guards against a source in which f is missing or renamed: the store would then go unedited
    // and the order checks would say nothing about the cleanup.
    ASSERT_TRUE(edited);
    auto project = lower::lower_program_to_native_mir_with_link_names(program, {});
    ASSERT_TRUE(project.has_value()) << quarn_test::error_text(project.error());
    const auto* f = function_named(*project, "f");
    ASSERT_NE(f, nullptr);
    // The instructions of the blocks are joined into one list, so an index compares positions
    // across block borders. Index order stands for run order as long as the blocks are listed in
    // the order they run. Terminators are left out.
    std::vector<std::string> texts;
    for (const auto& block : f->blocks) {
        for (const auto& inst : block.instructions) texts.push_back(mir::debug_text(inst.inst));
    }
    // Gives the index of the first text at or after from that holds the needle, or texts.size() on
    // a miss. The checks below therefore test for found by comparing with texts.size().
    const auto position = [&](std::string_view needle, std::size_t from) {
        for (std::size_t i = from; i < texts.size(); ++i) {
            if (texts[i].find(needle) != std::string::npos) return i;
        }
        return texts.size();
    };
    // The needle ends in the closing quote of the symbol, so it matches a name that ends in mk
    // whatever prefix the link name carries.
    const std::size_t made = position("mk\"", 0);
    const std::size_t dropped = position("rel\"", 0);
    // The search starts at the drop, so a copy made earlier, while the new value is set aside,
    // does not count as the store. If no drop was found, the search starts at the end and this one
    // misses too.
    const std::size_t stored = position("AggregateCopy", dropped);
    ASSERT_LT(made, texts.size());
    EXPECT_LT(made, dropped);
    EXPECT_LT(dropped, texts.size());
    EXPECT_LT(stored, texts.size());
    // The old value's drop at the store, and the field's own drop at the return.
    EXPECT_LT(position("rel\"", dropped + 1), texts.size());
}

// The terminator is added last, so back() is the way out of the block and the element before it is
// the last instruction. The text is taken from the instruction without its span, so moved source
// lines do not change it.
std::vector<std::string> texts_without_spans(const mir::NativeMirBlock& block) {
    std::vector<std::string> texts;
    for (const auto& inst : block.instructions) texts.push_back(mir::debug_text(inst.inst));
    texts.push_back(mir::debug_text(block.terminator));
    return texts;
}

TEST(NativeLowerStatement, OptimiserReusesTheLoopConditionsBoundsCheck) {
    const std::string source = quarn_test::read_fixture(std::string(QUARN_SOURCE_DIR) +
                                                        "/tests/data/native/lower/slice_sum.qrn");
    auto project = lower_source(source, Profile::I686None, 4);
    ASSERT_TRUE(project.has_value()) << project.error();
    ASSERT_TRUE(mir::optimize(*project, mir::NativeOptimizationLevel::O1).has_value());
    const auto* sum = function_named(*project, "sum");
    ASSERT_NE(sum, nullptr);
    // Block 2 is gone and the others keep their ids. From here on an id and an index differ:
    // blocks.at(3) is the block with id 4.
    std::vector<std::uint32_t> ids;
    for (const auto& block : sum->blocks) ids.push_back(block.id.value);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 3, 4}));
    // A true condition goes straight to block 4, the loop body, with no block for another check in
    // between. Block 3 is the way out.
    EXPECT_EQ(texts_without_spans(sum->blocks.at(1)).back(),
              "Branch { condition: Register(VirtualRegister(9)), then_block: BlockId(4), else_block: BlockId(3) }");
    const auto body = texts_without_spans(sum->blocks.at(3));
    ASSERT_GE(body.size(), 3u);
    // The body opens with the load through the slice, not with a comparison: the test in block 1
    // already covers this index.
    EXPECT_EQ(body.front(), "Load { destination: VirtualRegister(14), address: VirtualRegister(6), ty: Pointer, volatile: false }");
    // The size check above keeps this index in range. The counter v2 is raised in place just
    // before the jump back to block 1, so no temporary register or copy is left in the loop.
    EXPECT_EQ(body[body.size() - 2],
              "Binary { destination: VirtualRegister(2), op: Add, left: Register(VirtualRegister(2)), right: Immediate(1), ty: Pointer }");
    EXPECT_EQ(body.back(), "Jump(BlockId(1))");
    const auto entry = texts_without_spans(sum->blocks.at(0));
    // The running total gets its 0 straight in v1. Its place in the entry block is left open, so
    // other instructions may move around it.
    EXPECT_NE(std::find(entry.begin(), entry.end(), "Const { destination: VirtualRegister(1), value: 0, ty: I32 }"),
              entry.end());
    for (const auto& block : sum->blocks) {
        for (const auto& inst : block.instructions) EXPECT_FALSE(inst.inst.is<mir::NativeMirInst::Copy>());
    }

    // Indexing the parameter itself (no stack-object local) keeps both checks.
    auto direct = lower_source(
        "pub fn sum(s: slice[i32]) -> i32:\n    let total: i32 = 0\n    let i: usize = 0\n    while i < len(s):\n"
        "        total = total + s[i]\n        i = i + 1\n    return total\n",
        Profile::I686None, 4);
    ASSERT_TRUE(direct.has_value()) << direct.error();
    ASSERT_TRUE(mir::optimize(*direct, mir::NativeOptimizationLevel::O1).has_value());
    // Expected are one comparison for the loop condition and one for s[i]. If the optimiser
    // learned to drop the second one here as well, the count would fall to 1 and this expectation
    // would have to change.
    std::size_t unsigned_checks = 0;
    for (const auto& block : direct->functions.at(0).blocks) {
        for (const auto& inst : block.instructions) {
            const auto* compare = inst.inst.get_if<mir::NativeMirInst::Compare>();
            if (compare != nullptr && compare->op == mir::NativeCompareOp::UnsignedLess) ++unsigned_checks;
        }
    }
    EXPECT_EQ(unsigned_checks, 2u);
}

// The fields are filled by position, so a change to the order of RegisterPolicy's members must be
// carried over here. Both members of the pair, 6 and 7, also stand in the first list.
mir::RegisterPolicy i686_policy() {
    return mir::RegisterPolicy{{3, 6, 7}, {mir::RegisterPair{6, 7}}, {}, 4, 4};
}

// Unlike the policy above, this one has no pairs, and its third list repeats the first four
// entries of its first list in the same order.
mir::RegisterPolicy x86_64_policy() {
    return mir::RegisterPolicy{{7, 6, 8, 9, 3, 12, 13, 14, 15}, {}, {7, 6, 8, 9}, 8, 8};
}

// The list is closed and compared as whole texts: a layout error with a new code makes the corpus
// test fail until it is added here. Codes such as E_NATIVE_MIR_REGISTER, which the MIR checker
// gives, must stay out, since they mean that lowering built a bad project.
bool is_layout_code(const std::string& code) {
    return code == "E_RECURSIVE_LAYOUT" || code == "E_LAYOUT_UNAVAILABLE" || code == "E_LAYOUT_OVERFLOW" ||
           code == "E_LAYOUT_DEPTH" || code == "E_NOT_A_STRUCT" || code == "E_NOT_AN_ENUM" ||
           code == "E_UNKNOWN_FIELD" || code == "E_UNKNOWN_VARIANT" || code == "E_UNKNOWN_TYPE";
}

// Every engine program and every lowering golden, for both native widths: analysis refuses it, or
// it lowers to a checked project that the optimiser and the register allocator accept, or it
// fails with an unsupported construct or a layout error; never with a checker's code.
TEST(NativeLowerCorpus, EveryProgramLowersOrFailsCleanly) {
    namespace fs = std::filesystem;
    std::vector<fs::path> sources;
    for (const char* dir : {"tests/data/engines", "tests/data/native/lower"}) {
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(QUARN_SOURCE_DIR) / dir)) {
            // The walk also meets files that are not sources; the extension keeps them out.
            if (entry.path().extension() == ".qrn") sources.push_back(entry.path());
        }
    }
    // Directory iteration has no fixed order. Sorting makes runs comparable and the first failure
    // the same one each time.
    std::sort(sources.begin(), sources.end());
    // With no sources the loop would not run at all, so a wrong directory is caught here.
    ASSERT_FALSE(sources.empty());
    std::size_t lowered = 0;
    for (const fs::path& path : sources) {
        const std::string source = quarn_test::read_fixture(path);
        // Profile and pointer width belong together: the same source is analysed again for each
        // pair, since its layouts depend on the width.
        for (const auto& [profile, width] : {std::pair{Profile::I686None, 4u}, std::pair{Profile::X86_64Linux, 8u}}) {
            SCOPED_TRACE(path.string() + " at width " + std::to_string(width));
            auto concrete = quarn_test::concrete_project_of(source, path, profile, quarn_test::data_layout_of(width));
            // A refusal by analysis is an accepted outcome and ends the work for this width alone;
            // the other width is still tried.
            if (!concrete) continue;
            auto project = lower::lower_program_to_native_mir_with_link_names(concrete->program, {});
            if (!project) {
                const std::string& code = project.error().code;
                EXPECT_TRUE(code == "E_NATIVE_MIR_UNSUPPORTED" || is_layout_code(code))
                    << quarn_test::error_text(project.error());
                continue;
            }
            // Counts pairs of source and width that lowered, so one file can add 2. The check
            // after the loops needs at least one, or the checks below would never have run.
            ++lowered;
            // Checked and dumped before the optimiser runs, because optimize changes the project
            // in place. A fault seen here comes from lowering and not from a later pass.
            EXPECT_TRUE(project->validate().has_value());
            EXPECT_FALSE(project->dump().empty());
            auto optimized = mir::optimize(*project, mir::NativeOptimizationLevel::O1);
            // Ends the whole test at the first program that the optimiser refuses, since the
            // register allocator below needs its result. A failed allocation is only recorded and
            // the loop goes on.
            ASSERT_TRUE(optimized.has_value()) << quarn_test::error_text(optimized.error());
            for (const auto& function : project->functions) {
                for (const auto& policy : {i686_policy(), x86_64_policy()}) {
                    // Of the two policies just the one of the current width is used: the 4-byte
                    // policy with I686None, the 8-byte one with X86_64Linux.
                    if (policy.pointer_bytes != width) continue;
                    auto allocation = mir::allocate_registers(function, policy, mir::NativeOptimizationLevel::O1);
                    // GoogleTest evaluates the streamed text when the check fails, so error() is
                    // not read from a successful allocation.
                    EXPECT_TRUE(allocation.has_value())
                        << function.name << ": " << quarn_test::error_text(allocation.error());
                }
            }
        }
    }
    EXPECT_GT(lowered, 0u);
}

}  // namespace

namespace {

TEST(NativeLowerStatement, ZeroSizedLocalsGetAOneByteObject) {
    const std::string source = quarn_test::read_fixture(std::string(QUARN_SOURCE_DIR) +
                                                        "/tests/data/native/lower/zero_sized.qrn");
    auto project = lower_source(source, Profile::I686None, 4);
    ASSERT_TRUE(project.has_value()) << project.error();
    const auto* f = function_named(*project, "f");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->stack_objects.size(), 1u);
    // The value has no bytes, but the MIR checker refuses a stack object of 0 bytes, so the object
    // gets one byte to have an address.
    EXPECT_EQ(f->stack_objects[0].bytes, 1u);
    EXPECT_EQ(f->stack_objects[0].alignment, 4u);
    // The binding's object is addressed but never written.
    for (const auto& block : f->blocks) {
        for (const auto& inst : block.instructions) EXPECT_FALSE(inst.inst.is<mir::NativeMirInst::Store>());
    }
}

}  // namespace

namespace {

// A local holding a pointer or a borrow whose fields are read, written or borrowed through it needs
// only its value: it stays in a register, so a `let` from a call returning the pointer lowers as a
// plain call. Borrowing the local itself still takes its address and keeps the refusal.
TEST(NativeLowerStatement, ALocalReadThroughItsPointerHasNoStorageOfItsOwn) {
    // The helpers give the rows a pointer from a call, a function that takes a borrow of a field,
    // and one that takes a borrow of the whole struct. The rows append the body of f after its
    // signature, so each body line carries its own indentation.
    const std::string prelude =
        "struct Node:\n    val: i64\n    next: ptr[Node]\n"
        "static mut POOL: array[Node, 1] = [Node(val=1, next=null)]\n"
        "fn first() -> ptr[Node]:\n    return &POOL[0]\n"
        "fn keep(v: borrow i64) -> i64:\n    return *v\n"
        "pub fn via(n: borrow Node) -> i64:\n    return n.val\n";
    struct Row {
        std::string body;
        std::size_t stack_objects;
    };
    // The first row reads through the pointer, the second writes a field and borrows it, and the
    // third copies the pointer to another local. None of them needs the address of n or m itself,
    // so 0 stack objects are expected each time.
    const std::vector<Row> rows{
        {"    let n = first()\n    return n.val\n", 0},
        {"    let n = first()\n    n.val = 5\n    return keep(borrow n.val)\n", 0},
        {"    let n = first()\n    let m = n\n    return m.val + via(borrow POOL[0])\n", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        auto project = lower_source(prelude + "pub fn f() -> i64:\n" + row.body, Profile::I686None, 4);
        ASSERT_TRUE(project.has_value()) << project.error();
        const auto* f = function_named(*project, "f");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->stack_objects.size(), row.stack_objects);
        // Only the third row calls via. There the borrowed parameter is checked as well: reading
        // n.val through it needs no stack object in the callee either.
        if (row.body.find("via(") == std::string::npos) continue;
        const auto* via = function_named(*project, "via");
        ASSERT_NE(via, nullptr);
        EXPECT_TRUE(via->stack_objects.empty());
    }
    // The counterpart to the rows: here the borrow is of n and not of something n points to, so n
    // would need storage for the result of the call. Just the construct's name is searched for, so
    // the position may change.
    auto borrowed = lower_source(prelude + "pub fn f() -> i64:\n    let n = first()\n    let r = borrow n\n    return 0\n",
                                 Profile::I686None, 4);
    ASSERT_FALSE(borrowed.has_value());
    EXPECT_NE(borrowed.error().find("aggregate call result layout"), std::string::npos) << borrowed.error();
}

}  // namespace
