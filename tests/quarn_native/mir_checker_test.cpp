// The native MIR checker: one row per rule, each with its exact message and code, plus the order
// in which overlapping faults are reported.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mir_builder.hpp"
#include "quarn_native/mir/native_mir.hpp"

namespace {

using namespace mir_test;

// f(v0: I32) -> I32 with registers v0 I32, v1 I8, v2 Bool, v3 Pointer, v4 I64, v5 Pointer and one
// stack object; b0 returns v0. The rows add one fault each.
NativeMirProject base_project() {
    // Six types make v0 to v5 valid, so the rows use v6 and above for registers that do not exist.
    // Two registers are pointers, which lets an address instruction have a destination apart from
    // its base. The builder adds an empty layout for the parameter and numbers the block 0, which
    // the default entry refers to. Changing any of this shifts what many rows mean.
    auto function = FunctionBuilder("f", {MT::I32, MT::I8, MT::Bool, MT::Pointer, MT::I64, MT::Pointer})
                        .params({0})
                        .result(MT::I32)
                        .stack_object(8, 4)
                        .block()
                        .end(T::Return{v(0)})
                        .build();
    return project_of({function});
}

// The reference points into project.functions and is lost once that vector grows, so callers ask
// for it anew after adding a function.
NativeMirFunction& f(NativeMirProject& project) { return project.functions.front(); }
NativeMirBlock& b0(NativeMirProject& project) { return f(project).blocks.front(); }
// Appends in front of the terminator, which goes on returning v0, so a row that adds one
// instruction has no other fault. The fixed span does not matter to the rows: the expected
// messages carry no position.
void add(NativeMirProject& project, NativeMirInst inst) {
    b0(project).instructions.push_back(SpannedNativeInst{std::move(inst), Span{3, 5}});
}

// size is what the global declares and bytes how many zero bytes its initialiser holds. They are
// separate so that a row can make the initialiser longer or shorter than the global; by default it
// is empty.
NativeMirGlobal global(std::string name, std::uint32_t size, std::uint32_t align, std::size_t bytes = 0) {
    return NativeMirGlobal{std::move(name), std::vector<std::uint8_t>(bytes, 0), size, align, true};
}

// A well-formed call as long as the destination is a pointer register: no arguments, hence no
// argument layouts, and an aggregate result without a scalar one. Nothing in the base project is
// named g, and the row that calls it into v3 still passes, so the checker does not look the callee
// up.
I::Call aggregate_call(std::optional<VirtualRegister> destination) {
    return I::Call{destination, NativeCallee::Direct{"g"}, {}, {}, CallConvention::Quarn, std::nullopt,
                   NativeAggregateLayout{8, 4}};
}

// One case: change is applied to a fresh base project, and then validate must give exactly this
// code and message. what takes no part in the check; it identifies the row when one fails.
struct Row {
    std::string what;
    std::function<void(NativeMirProject&)> change;
    std::string code;  // empty: the project passes
    std::string message;
};

// Texts shared by several rows. They are built when the program starts, and rows() is called from
// a test body, so they are ready by then.
const std::string kAbi = "E_NATIVE_MIR_ABI";
const std::string kRegister = "E_NATIVE_MIR_REGISTER";
const std::string kCfg = "E_NATIVE_MIR_CFG";
const std::string kStack = "E_NATIVE_MIR_STACK_OBJECT";
const std::string kMetadata = "function 'f' has malformed aggregate ABI metadata";
const std::string kCallAbi = "function 'f' has a malformed call ABI";
const std::string kScale = "native MIR address scale must be 1, 2, 4, or 8";

// Each row gets its own base project, so rows do not build on one another and can be added or
// moved freely. A row with an empty code is the passing neighbour of a rule, such as scale 8 next
// to scale 16, and shows where the rule ends.
std::vector<Row> rows() {
    return {
        {"the base project", [](NativeMirProject&) {}, "", ""},
        // Project checks.
        {"pointer width 2, before a malformed global",
         [](NativeMirProject& p) {
             // Both faults would be reported on their own. The expected message is the one about
             // the width, which fixes that the width is checked before the globals.
             p.pointer_bytes = 2;
             p.globals.push_back(global("", 0, 3));
         },
         "E_NATIVE_MIR_LAYOUT", "native MIR pointer width must be four or eight bytes"},
        {"pointer width 8", [](NativeMirProject& p) { p.pointer_bytes = 8; }, "", ""},
        {"initialiser longer than the global", [](NativeMirProject& p) { p.globals.push_back(global("g", 4, 4, 5)); },
         "E_NATIVE_MIR_GLOBAL", "native MIR contains a malformed or duplicate global"},
        {"initialiser shorter than the global", [](NativeMirProject& p) { p.globals.push_back(global("g", 4, 4, 3)); }, "", ""},
        {"global without name", [](NativeMirProject& p) { p.globals.push_back(global("", 4, 4)); }, "E_NATIVE_MIR_GLOBAL",
         "native MIR contains a malformed or duplicate global"},
        {"global of size 0", [](NativeMirProject& p) { p.globals.push_back(global("g", 0, 4)); }, "E_NATIVE_MIR_GLOBAL",
         "native MIR contains a malformed or duplicate global"},
        {"global aligned to 6", [](NativeMirProject& p) { p.globals.push_back(global("g", 4, 6)); }, "E_NATIVE_MIR_GLOBAL",
         "native MIR contains a malformed or duplicate global"},
        {"two globals of one name",
         [](NativeMirProject& p) {
             // Each global is fine by itself, so the shared name is the fault. It is reported with
             // the code for globals, while a name shared with a function gets the symbol code in
             // the next row.
             p.globals.push_back(global("g", 4, 4));
             p.globals.push_back(global("g", 4, 4));
         },
         "E_NATIVE_MIR_GLOBAL", "native MIR contains a malformed or duplicate global"},
        {"a global named like a later function",
         [](NativeMirProject& p) {
             // Globals and functions share one set of names. The message names x, the symbol that
             // was met twice.
             p.globals.push_back(global("x", 4, 4));
             f(p).name = "x";
         },
         "E_NATIVE_MIR_SYMBOL", "duplicate native MIR symbol 'x'"},
        {"two functions of one name", [](NativeMirProject& p) { p.functions.push_back(p.functions.front()); },
         "E_NATIVE_MIR_SYMBOL", "duplicate native MIR symbol 'f'"},
        // Aggregate metadata.
        {"aggregate return without its hidden result register",
         [](NativeMirProject& p) {
             // The scalar result is removed first: together with an aggregate return it would be a
             // fault of its own with the same message, and the row would prove nothing about the
             // register. Although v9 does not exist, the answer is the metadata message and not
             // the one that names an unknown register.
             f(p).result.reset();
             f(p).aggregate_return = NativeAggregateLayout{8, 4};
             f(p).hidden_result = v(9);
         },
         kAbi, kMetadata},
        {"hidden result register that is not a pointer",
         [](NativeMirProject& p) {
             // v4 exists but is an I64. The hidden result holds the address where the aggregate
             // goes, so its register has to be a pointer.
             f(p).result.reset();
             f(p).aggregate_return = NativeAggregateLayout{8, 4};
             f(p).hidden_result = v(4);
         },
         kAbi, kMetadata},
        {"hidden result without aggregate return", [](NativeMirProject& p) { f(p).hidden_result = v(3); }, kAbi, kMetadata},
        {"aggregate return without hidden result",
         [](NativeMirProject& p) {
             // The reverse of the row before it: here the layout is stated and the register that
             // should hold its address is missing. The two must be set together or not at all.
             f(p).result.reset();
             f(p).aggregate_return = NativeAggregateLayout{8, 4};
         },
         kAbi, kMetadata},
        {"aggregate return beside a scalar result",
         [](NativeMirProject& p) {
             // v3 is a proper pointer and the layout is valid. What is wrong is the I32 result
             // that the base project still has.
             f(p).aggregate_return = NativeAggregateLayout{8, 4};
             f(p).hidden_result = v(3);
         },
         kAbi, kMetadata},
        {"aggregate return of 0 bytes",
         [](NativeMirProject& p) {
             // Everything else matches the accepted form of an aggregate return, so the size of 0
             // is the one fault.
             f(p).result.reset();
             f(p).aggregate_return = NativeAggregateLayout{0, 4};
             f(p).hidden_result = v(3);
         },
         kAbi, kMetadata},
        {"parameter layouts shorter than the parameters", [](NativeMirProject& p) { f(p).param_aggregates.clear(); }, kAbi,
         kMetadata},
        {"parameter layout aligned to 3",
         [](NativeMirProject& p) { f(p).param_aggregates.front() = NativeAggregateLayout{8, 3}; }, kAbi, kMetadata},
        // Blocks.
        {"entry block missing", [](NativeMirProject& p) { f(p).entry = b(5); }, kCfg,
         "function 'f' has duplicate blocks or a missing entry"},
        {"no blocks", [](NativeMirProject& p) { f(p).blocks.clear(); }, kCfg,
         "function 'f' has duplicate blocks or a missing entry"},
        {"two blocks of one id", [](NativeMirProject& p) { f(p).blocks.push_back(f(p).blocks.front()); }, kCfg,
         "function 'f' has duplicate blocks or a missing entry"},
        {"entry that is not the first block",
         [](NativeMirProject& p) {
             // Ids need not start at 0 or match the position in the list: the single block becomes
             // 4 and the entry follows it. Changing one without the other would leave the entry
             // missing, as in the row with entry 5.
             f(p).blocks.front().id = b(4);
             f(p).entry = b(4);
         },
         "", ""},
        // Stack objects.
        {"stack object 0 numbered 1", [](NativeMirProject& p) { f(p).stack_objects.front().id = StackObjectId{1}; }, kStack,
         "function 'f' has a malformed stack object"},
        {"stack object of 0 bytes", [](NativeMirProject& p) { f(p).stack_objects.front().bytes = 0; }, kStack,
         "function 'f' has a malformed stack object"},
        {"stack object aligned to 0", [](NativeMirProject& p) { f(p).stack_objects.front().alignment = 0; }, kStack,
         "function 'f' has a malformed stack object"},
        // Parameters.
        {"parameter register missing",
         [](NativeMirProject& p) {
             // Both lists grow together. With the register alone, the layouts would be shorter
             // than the parameters and the metadata rule would be broken too.
             f(p).params.push_back(v(9));
             f(p).param_aggregates.push_back(std::nullopt);
         },
         kRegister, "function 'f' references unknown v9"},
        // Instruction registers: the definition first, then the uses in order.
        {"copy into and from missing registers", [](NativeMirProject& p) { add(p, I::Copy{v(9), v(8), MT::I32}); }, kRegister,
         "function 'f' references unknown v9"},
        {"binary reading a missing right operand",
         [](NativeMirProject& p) { add(p, I::Binary{v(0), NativeBinaryOp::Add, r(7), r(8), MT::I32}); }, kRegister,
         "function 'f' references unknown v7"},
        {"store to a missing address", [](NativeMirProject& p) { add(p, I::Store{v(6), v(0), MT::I32, false}); }, kRegister,
         "function 'f' references unknown v6"},
        {"registers are checked before the stack object",
         [](NativeMirProject& p) { add(p, I::StackAddress{v(9), StackObjectId{3}}); }, kRegister,
         "function 'f' references unknown v9"},
        // Kind rules.
        {"address scale 16", [](NativeMirProject& p) { add(p, I::AddressOffset{v(3), v(5), v(0), 16, 0}); },
         "E_NATIVE_MIR_ADDRESS", kScale},
        {"address scale 0", [](NativeMirProject& p) { add(p, I::AddressOffset{v(3), v(5), std::nullopt, 0, 4}); },
         "E_NATIVE_MIR_ADDRESS", kScale},
        {"address scale 8", [](NativeMirProject& p) { add(p, I::AddressOffset{v(3), v(5), v(0), 8, -8}); }, "", ""},
        {"address offset result of any type", [](NativeMirProject& p) { add(p, I::AddressOffset{v(4), v(5), v(0), 1, 0}); }, "",
         ""},
        {"stack address of object 3 with one object", [](NativeMirProject& p) { add(p, I::StackAddress{v(3), StackObjectId{3}}); },
         kStack, "function 'f' references unknown stack object 3"},
        {"stack address of object 0", [](NativeMirProject& p) { add(p, I::StackAddress{v(3), StackObjectId{0}}); }, "", ""},
        {"aggregate call without destination", [](NativeMirProject& p) { add(p, aggregate_call(std::nullopt)); }, kAbi, kCallAbi},
        {"aggregate call into an I64", [](NativeMirProject& p) { add(p, aggregate_call(v(4))); }, kAbi,
         "aggregate call result storage is not represented by an address"},
        {"aggregate call into a missing register", [](NativeMirProject& p) { add(p, aggregate_call(v(9))); }, kRegister,
         "function 'f' references unknown v9"},
        {"aggregate call into a pointer", [](NativeMirProject& p) { add(p, aggregate_call(v(3))); }, "", ""},
        {"aggregate call with a scalar result too",
         [](NativeMirProject& p) {
             // Starts from a call that passes with v3, so the scalar result added next is the only
             // fault. Its type is Pointer, like v3, which rules out a type mismatch as the cause.
             auto call = aggregate_call(v(3));
             call.result = MT::Pointer;
             add(p, call);
         },
         kAbi, kCallAbi},
        {"aggregate call result aligned to 3",
         [](NativeMirProject& p) {
             // The destination is valid here as well, and the size of 8 is the accepted one; the
             // alignment of 3 is what makes the call malformed.
             auto call = aggregate_call(v(3));
             call.aggregate_result = NativeAggregateLayout{8, 3};
             add(p, call);
         },
         kAbi, kCallAbi},
        {"call with fewer argument layouts than arguments",
         [](NativeMirProject& p) {
             // A scalar argument still needs its slot in the layout list, left empty. Here there
             // is one argument and no slot.
             add(p, I::Call{std::nullopt, NativeCallee::Direct{"g"}, {v(0)}, {}, CallConvention::C, std::nullopt,
                            std::nullopt});
         },
         kAbi, kCallAbi},
        {"call argument layout of 0 bytes",
         [](NativeMirProject& p) {
             // v3 is a pointer, so the argument is held as an aggregate should be, and the lists
             // have equal length. That leaves the size of 0 as the fault.
             add(p, I::Call{std::nullopt, NativeCallee::Direct{"g"}, {v(3)}, {NativeAggregateLayout{0, 4}},
                            CallConvention::C, std::nullopt, std::nullopt});
         },
         kAbi, kCallAbi},
        {"aggregate argument held in an I32",
         [](NativeMirProject& p) {
             // The first argument is correct and the second is not, so the row also shows that the
             // check does not stop after the first argument. An aggregate is passed by its
             // address, which an I32 register cannot hold.
             add(p, I::Call{std::nullopt, NativeCallee::Direct{"g"}, {v(3), v(0)},
                            {NativeAggregateLayout{8, 4}, NativeAggregateLayout{8, 4}}, CallConvention::Quarn,
                            std::nullopt, std::nullopt});
         },
         kAbi, "aggregate call argument is not represented by an address"},
        {"call through a missing closure environment",
         [](NativeMirProject& p) {
             // The first register of the callee, v3, exists and the second does not. Both count as
             // registers read by the call, although neither is in the argument list.
             add(p, I::Call{std::nullopt, NativeCallee::Closure{v(3), v(8)}, {}, {}, CallConvention::Quarn,
                            std::nullopt, std::nullopt});
         },
         kRegister, "function 'f' references unknown v8"},
        // Types of defined registers.
        {"I32 constant into an I8 register", [](NativeMirProject& p) { add(p, I::Const{v(1), 1, MT::I32}); },
         "E_NATIVE_MIR_TYPE", "function 'f' uses v1 with inconsistent machine type"},
        {"comparison into an I32", [](NativeMirProject& p) { add(p, I::Compare{v(0), NativeCompareOp::Equal, r(0), imm(0), MT::I32}); },
         "E_NATIVE_MIR_TYPE", "function 'f' uses v0 with inconsistent machine type"},
        {"comparison into a Bool", [](NativeMirProject& p) { add(p, I::Compare{v(2), NativeCompareOp::Equal, r(0), imm(0), MT::I64}); },
         "", ""},
        {"cast checked by its target type", [](NativeMirProject& p) { add(p, I::Cast{v(4), v(1), MT::I8, MT::I32, true}); },
         "E_NATIVE_MIR_TYPE", "function 'f' uses v4 with inconsistent machine type"},
        {"cast into its target type", [](NativeMirProject& p) { add(p, I::Cast{v(4), v(1), MT::I8, MT::I64, true}); }, "", ""},
        {"task address into an I32", [](NativeMirProject& p) { add(p, I::TaskAddress{v(0), "t"}); }, "E_NATIVE_MIR_TYPE",
         "function 'f' uses v0 with inconsistent machine type"},
        {"interrupt address into a pointer",
         [](NativeMirProject& p) { add(p, I::InterruptAddress{v(5), 8, "isr", InterruptClass::ErrorCode}); }, "", ""},
        {"global address into any register", [](NativeMirProject& p) { add(p, I::GlobalAddress{v(4), "g"}); }, "", ""},
        {"call result of another type",
         [](NativeMirProject& p) {
             // The stated result type is compared with the type of the destination: v0 is I32 and
             // the call says I64.
             add(p, I::Call{v(0), NativeCallee::Direct{"g"}, {}, {}, CallConvention::Quarn, MT::I64, std::nullopt});
         },
         "E_NATIVE_MIR_TYPE", "function 'f' uses v0 with inconsistent machine type"},
        {"intrinsic result of another type",
         [](NativeMirProject& p) { add(p, I::Intrinsic{v(0), quarn_hir::HirIntrinsic::IoIn8, {v(0)}, MT::I8, true}); },
         "E_NATIVE_MIR_TYPE", "function 'f' uses v0 with inconsistent machine type"},
        {"intrinsic without stated result", [](NativeMirProject& p) { add(p, I::Intrinsic{v(0), quarn_hir::HirIntrinsic::CpuHlt, {}, std::nullopt, true}); },
         "", ""},
        {"arithmetic operand types are not checked",
         [](NativeMirProject& p) { add(p, I::Binary{v(0), NativeBinaryOp::Add, r(4), r(3), MT::I32}); }, "", ""},
        // Terminators.
        {"jump to block 9", [](NativeMirProject& p) { b0(p).terminator = T::Jump{b(9)}; }, kCfg,
         "function 'f' branches to unknown block 9"},
        {"branch whose else block is missing", [](NativeMirProject& p) { b0(p).terminator = T::Branch{r(2), b(0), b(7)}; }, kCfg,
         "function 'f' branches to unknown block 7"},
        {"branch on an immediate", [](NativeMirProject& p) { b0(p).terminator = T::Branch{imm(1), b(0), b(0)}; }, "", ""},
        {"branch on a missing register", [](NativeMirProject& p) { b0(p).terminator = T::Branch{r(9), b(0), b(0)}; }, kRegister,
         "function 'f' references unknown v9"},
        {"block never terminated", [](NativeMirProject& p) { b0(p).terminator = T::Unreachable{}; }, "", ""},
        {"return of a missing register", [](NativeMirProject& p) { b0(p).terminator = T::Return{v(9)}; }, kRegister,
         "function 'f' references unknown v9"},
        {"scalar return without scalar result", [](NativeMirProject& p) { f(p).result.reset(); }, kAbi,
         "function 'f' returns a scalar without scalar result ABI"},
        {"empty return with a scalar result", [](NativeMirProject& p) { b0(p).terminator = T::Return{std::nullopt}; }, "", ""},
        {"returned register of another type than the result", [](NativeMirProject& p) { b0(p).terminator = T::Return{v(4)}; }, "",
         ""},
        {"aggregate return of another alignment",
         [](NativeMirProject& p) {
             // The function promises 8 bytes aligned to 8 and the terminator returns 8 bytes
             // aligned to 4. The sizes agree, so the row shows that the alignment is compared too.
             f(p).result.reset();
             f(p).aggregate_return = NativeAggregateLayout{8, 8};
             f(p).hidden_result = v(3);
             b0(p).terminator = T::ReturnAggregate{v(3), NativeAggregateLayout{8, 4}};
         },
         kAbi, "function 'f' has an invalid aggregate return"},
        {"aggregate return from an I64",
         [](NativeMirProject& p) {
             // Both layouts are the same here, so the fault is v4: an I64 register, where the
             // returned aggregate needs an address.
             f(p).result.reset();
             f(p).aggregate_return = NativeAggregateLayout{8, 4};
             f(p).hidden_result = v(3);
             b0(p).terminator = T::ReturnAggregate{v(4), NativeAggregateLayout{8, 4}};
         },
         kAbi, "function 'f' has an invalid aggregate return"},
        {"aggregate return without aggregate result ABI",
         [](NativeMirProject& p) { b0(p).terminator = T::ReturnAggregate{v(3), NativeAggregateLayout{8, 4}}; }, kAbi,
         "function 'f' has an invalid aggregate return"},
        {"aggregate return matching the ABI",
         [](NativeMirProject& p) {
             // The accepted form: no scalar result, a hidden pointer register and equal layouts.
             // The terminator returns from v5 while the hidden result is v3, so the two need not
             // be the same register.
             f(p).result.reset();
             f(p).aggregate_return = NativeAggregateLayout{8, 4};
             f(p).hidden_result = v(3);
             b0(p).terminator = T::ReturnAggregate{v(5), NativeAggregateLayout{8, 4}};
         },
         "", ""},
    };
}

TEST(NativeMirChecker, EveryRuleWithItsMessageAndCode) {
    for (const auto& row : rows()) {
        // Built anew for each row, because change edits it in place and a fault left behind would
        // be reported in the rows after it.
        auto project = base_project();
        row.change(project);
        const auto result = project.validate();
        if (row.code.empty()) {
            // error() is evaluated when the check fails, since GoogleTest builds the streamed text
            // only then. For a row that passes as expected there is no error to read.
            EXPECT_TRUE(result.has_value()) << row.what << ": " << result.error().code << ": " << result.error().message;
            continue;
        }
        // Ends the whole test and not just this row, because the lines below read an error that
        // would not exist. A wrong code or message is merely recorded and the next row is tried.
        ASSERT_FALSE(result.has_value()) << row.what;
        EXPECT_EQ(result.error().code, row.code) << row.what;
        EXPECT_EQ(result.error().message, row.message) << row.what;
        // A function's own checks give the same answer as the project's.
        if (row.message.starts_with("function 'f'") && project.pointer_bytes == 4 && project.globals.empty() &&
            project.functions.size() == 1) {
            // Compares the whole result, code and message together. The function's own check is
            // given neither the pointer width nor the globals nor other functions, so the
            // condition above leaves out the rows that change those. Rows whose message does not
            // start with the function's name are not compared here.
            EXPECT_EQ(f(project).validate(), result) << row.what;
        }
    }
}

TEST(NativeMirChecker, FirstFailureInFunctionOrderWins) {
    auto project = base_project();
    // A copy taken while the function is still correct, so the faults of the two functions stay
    // apart. It also has to be renamed, or the duplicate symbol would be a fault as well.
    auto second = f(project);
    second.name = "h";
    // The fault of the second function stays in place for both checks below. At first it is hidden
    // behind the one in f.
    second.blocks.front().terminator = T::Jump{b(3)};
    project.functions.push_back(second);
    f(project).entry = b(1);  // f fails first
    EXPECT_EQ(project.validate().error().message, "function 'f' has duplicate blocks or a missing entry");
    // With the entry restored f passes, and the same project now reports the fault of h. This
    // shows that it was there all along and that the functions are checked in list order.
    f(project).entry = b(0);
    EXPECT_EQ(project.validate().error().message, "function 'h' branches to unknown block 3");
}

TEST(NativeMirChecker, RegisterTypeNamesTheFunctionAndRegister) {
    const auto project = base_project();
    const auto& function = project.functions.front();
    EXPECT_EQ(function.register_type(v(3)), MT::Pointer);
    // v6 is the first number past the six registers, so this is the border case of the lookup. It
    // gives an error and not some default type.
    const auto missing = function.register_type(v(6));
    ASSERT_FALSE(missing.has_value());
    // The whole error is compared. make takes the message first and the code second, the reverse
    // of the order in which the rows are printed.
    EXPECT_EQ(missing.error(), NativeMirError::make("function 'f' references unknown v6", "E_NATIVE_MIR_REGISTER"));
}

TEST(NativeMirChecker, UseCountsCountEveryReadIncludingTerminators) {
    // The counting loop: v1 read by the comparison, the addition and the return; v2 by the branch.
    const auto loop = FunctionBuilder("f", {MT::I32, MT::I32, MT::Bool, MT::I32})
                          .params({0})
                          .result(MT::I32)
                          .block()
                          .inst(I::Const{v(1), 0, MT::I32})
                          .end(T::Jump{b(1)})
                          .block()
                          .inst(I::Compare{v(2), NativeCompareOp::SignedLess, r(1), r(0), MT::I32})
                          .end(T::Branch{r(2), b(2), b(3)})
                          .block()
                          .inst(I::Binary{v(1), NativeBinaryOp::Add, r(1), imm(1), MT::I32})
                          .inst(I::Binary{v(3), NativeBinaryOp::Mul, r(0), r(0), MT::I32})
                          .end(T::Jump{b(1)})
                          .block()
                          .end(T::Return{v(1)})
                          .build();
    // The counts below are meant for a function that the checker accepts, so a slip in building
    // the loop is reported here and not as a wrong count.
    ASSERT_TRUE(loop.validate().has_value());
    EXPECT_EQ(loop.register_use_count(v(1)), 3u);
    EXPECT_EQ(loop.register_use_count(v(2)), 1u);
    // Read twice by one instruction and once by the comparison.
    EXPECT_EQ(loop.register_use_count(v(0)), 3u);
    // v3 is written by the multiplication and read nowhere, so writing a register does not count
    // as a use. v1 shows the same: it is written twice, and its count of 3 holds just its reads.
    EXPECT_EQ(loop.register_use_count(v(3)), 0u);
    // v40 is not among the function's registers. The count is 0 and no error, unlike
    // register_type, which refuses an unknown register.
    EXPECT_EQ(loop.register_use_count(v(40)), 0u);
}

}  // namespace
