// The monomorphiser on analysed programs whose executable bodies are built by hand: which
// instances exist and in which order, how they are named, substitution, materialisation, drop
// glue placeholders, the limits, and concrete validation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quarn_hir/analysis/layout.hpp"
#include "quarn_hir/analysis/limits.hpp"
#include "quarn_hir/executable/open_types.hpp"
#include "quarn_hir/executable/hir_text.hpp"
#include "tests/quarn_hir/executable/monomorph_support.hpp"

namespace quarn_test::mono {
namespace {

// ---------------------------------------------------------------------------------------------
// Roots and numbering

TEST(MonomorphizeRoots, ReachableFunctionsAreNumberedSmallestKeyFirst) {
    // a, b, c declared in this order: a (public) calls b (private); c is public. The smallest
    // pending key goes next, so b, found while a is made, comes before c.
    Fixture f("pub fn a() -> int:\n    return b()\nfn b() -> int:\n    return 1\npub fn c() -> int:\n    return 2\n"
              "fn unused() -> int:\n    return 3\n");
    const TypeId i = f.int_type();
    // This call is the one thing that makes the private b reachable. Once a is made, b and c are
    // both pending, and b has the smaller symbol because it is declared earlier.
    f.function("a", {}, i, {ret(call_expr(f.symbol("b"), {}, {}, i))});
    f.function("b", {}, i, {ret(int_lit(1, i))});
    f.function("c", {}, i, {ret(int_lit(2, i))});
    // It has an executable body like the others, but it is private and nobody calls it, so it must
    // be absent from the result.
    f.function("unused", {}, i, {ret(int_lit(3, i))});
    const ConcreteHirProgram out = f.run();
    ASSERT_EQ(instance_names(out), (std::vector<std::string>{"a", "b", "c"}));
    // An instance's id is its index in the list, so a function can be looked up by id without a
    // search.
    for (std::uint32_t id = 0; id < out.functions.size(); ++id) EXPECT_EQ(out.functions[id].id.value, id);
    EXPECT_TRUE(out.functions[0].is_public);
    EXPECT_FALSE(out.functions[1].is_public);
    EXPECT_TRUE(out.functions[2].is_public);
    // A plain function has no type arguments to put in and this body has no query or step to fill,
    // so it comes out equal to what went in.
    EXPECT_EQ(out.functions[1].body, f.exe.functions[1].body);
}

// Three functions that are no roots for different reasons: `hidden` is private and generic, `open`
// is public but has no concrete arguments to be made for, and `lonely` is private and never
// called. The entry and the global hold no call either.
TEST(MonomorphizeRoots, NothingReachableGivesNoInstancesAndKeepsEntryAndGlobals) {
    Fixture f("fn hidden[T](x: T) -> T:\n    return x\npub fn open[T](x: T) -> T:\n    return x\n"
              "fn lonely() -> int:\n    return 1\nlet g: usize = 4\n");
    const TypeId i = f.int_type();
    f.function("hidden", {{"x", f.param("hidden")}}, f.param("hidden"), {ret(local_expr(0, f.param("hidden")))});
    f.function("open", {{"x", f.param("open")}}, f.param("open"), {ret(local_expr(0, f.param("open")))});
    f.function("lonely", {}, i, {ret(int_lit(1, i))});
    f.exe.entry.push_back(expr_statement(make_expr(HirExprKind::Layout{i, false}, f.integer(IntegerType::Usize))));
    HirGlobal global;
    global.name = "g";
    global.initializer = int_lit(4, i);
    global.ty = i;
    f.exe.globals.push_back(global);
    f.exe.instance_types_added = true;
    const ConcreteHirProgram out = f.run();
    EXPECT_TRUE(out.functions.empty());
    // The entry block is neither substituted nor materialised: its size query stays a query.
    EXPECT_EQ(out.entry, f.exe.entry);
    EXPECT_EQ(out.globals, f.exe.globals);
    EXPECT_TRUE(out.instance_types_added);
    // With no instance made, no type is added: the table is the one that went in, open types
    // included.
    EXPECT_EQ(out.program.types, f.exe.program.types);
}

// The bodies built below are bare returns, and entry and globals stay empty. Whatever instance
// appears was therefore started by the analysed program itself: a name, a public type's drop
// function or a recorded specialisation, not by a call.
TEST(MonomorphizeRoots, EveryKindOfRoot) {
    struct Case {
        const char* what;
        const char* source;
        std::vector<std::string> instances;
    };
    const std::vector<Case> cases = {
        {"user_main and kernel_main by name", "fn user_main() -> int:\n    return 0\nfn kernel_main() -> int:\n"
                                              "    return 0\nfn other() -> int:\n    return 0\n",
         {"user_main", "kernel_main"}},
        {"drop function of a public type", "pub struct Handle:\n    fd: int\ndrop fn close(h: borrow mut Handle):\n"
                                           "    return\n",
         {"close"}},
        {"drop function of a private type", "struct Handle:\n    fd: int\ndrop fn close(h: borrow mut Handle):\n"
                                            "    return\n",
         {}},
        {"closed specialisation", "fn id[T](x: T) -> T:\n    return x\nlet y = id[u8](3)\n", {"__quarn_mono_id_t"}},
        {"specialisation still open", "fn id[T](x: T) -> T:\n    return x\nfn twice[U](x: U) -> U:\n"
                                      "    return id[U](x)\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.source);
        // The loop walks the analysed definitions while the body appends to the type table and to
        // the executable functions. Those are other vectors, so the iteration stays valid.
        for (const FunctionDef& def : f.exe.program.functions) {
            std::vector<std::pair<std::string, TypeId>> params;
            for (std::size_t i = 0; i < def.params.size(); ++i) {
                // The parameter types of these fixtures: the type parameter or a borrow of Handle.
                params.emplace_back("p" + std::to_string(i), def.generic ? f.param(def.name)
                                                                          : f.type(CT::Borrow{true, f.nominal("Handle")}));
            }
            // Matches the fixtures' signatures: the type parameter for a generic function, unit
            // for `close`, int for the rest.
            const TypeId result = def.generic ? f.param(def.name) : def.name == "close" ? f.unit() : f.int_type();
            f.function(def.name, params, result, {ret(std::nullopt)});
        }
        const ConcreteHirProgram out = f.run();
        std::vector<std::string> names = instance_names(out);
        // A generic instance's name ends in its argument's TypeId; compare up to it.
        for (std::string& name : names) {
            while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
        }
        // Order counts as well: user_main is declared first and comes first. For id[u8] the
        // instance's name loses its digits, so a name such as __quarn_mono_id_t4 is compared as
        // __quarn_mono_id_t and the test does not depend on the id of u8.
        EXPECT_EQ(names, c.instances);
    }
}

// `seven` is private and the entry is empty, so the initialiser is its one caller. Without a walk
// over the globals the list would be empty.
TEST(MonomorphizeRoots, GlobalInitialisersCallTheirFunctions) {
    Fixture f("fn seven() -> int:\n    return 7\nlet g = seven()\n");
    const TypeId i = f.int_type();
    f.function("seven", {}, i, {ret(int_lit(7, i))});
    HirGlobal global;
    global.name = "g";
    global.initializer = call_expr(f.symbol("seven"), {}, {}, i);
    global.ty = i;
    f.exe.globals.push_back(global);
    EXPECT_EQ(instance_names(f.run()), (std::vector<std::string>{"seven"}));
}

// ---------------------------------------------------------------------------------------------
// Keys, instances and names

TEST(FunctionInstanceKeys, OrderBySymbolThenArgumentsWithPrefixesFirst) {
    // The symbol is compared first, then the arguments one by one. {2} is a prefix of {2, 0} and
    // goes before it, {2, 0} goes before {3} because 2 < 3, and symbol 2 comes last even with no
    // arguments.
    const FunctionInstanceKey a{SymbolId{1}, {TypeId{2}}};
    const FunctionInstanceKey b{SymbolId{1}, {TypeId{2}, TypeId{0}}};
    const FunctionInstanceKey c{SymbolId{1}, {TypeId{3}}};
    const FunctionInstanceKey d{SymbolId{2}, {}};
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    // Filled in reverse, so the sorted result can come only from the comparison. A set like this
    // keeps equal keys once.
    const std::set<FunctionInstanceKey> keys{d, c, b, a};
    EXPECT_EQ(std::vector<FunctionInstanceKey>(keys.begin(), keys.end()), (std::vector<FunctionInstanceKey>{a, b, c, d}));
}

// The source asks for id at u8, i64 and u8, and the entry asks again at i64, u8 and u8. These six
// requests have two different keys, so two instances must come out.
TEST(MonomorphizeInstances, SameArgumentsShareAnInstanceAndArgumentsOrderThem) {
    Fixture f("fn id[T](x: T) -> T:\n    return x\nlet a = id[u8](1)\nlet b = id[i64](2)\nlet c = id[u8](3)\n");
    const TypeId t = f.param("id");
    f.function("id", {{"x", t}}, t, {ret(local_expr(0, t))});
    const TypeId u8 = f.integer(IntegerType::U8);
    const TypeId i64 = f.integer(IntegerType::I64);
    // The entry calls them in the order i64, u8, u8; the smaller TypeId still goes first.
    for (TypeId arg : {i64, u8, u8}) {
        f.exe.entry.push_back(expr_statement(call_expr(f.symbol("id"), {arg}, {int_lit(1, arg)}, arg)));
    }
    const ConcreteHirProgram out = f.run();
    ASSERT_EQ(out.functions.size(), 2u);
    // Which of the two types has the smaller id depends on the analysed table, so the expected
    // order is worked out from the ids instead of being written down.
    const TypeId first = std::min(u8, i64);
    const TypeId second = std::max(u8, i64);
    EXPECT_EQ(out.functions[0].type_args, std::vector<TypeId>{first});
    EXPECT_EQ(out.functions[1].type_args, std::vector<TypeId>{second});
    for (const auto& instance : out.functions) {
        const TypeId arg = instance.type_args[0];
        SCOPED_TRACE(instance.name);
        // The argument is named by its TypeId, not by its spelling, so the same source can give
        // other names when the table is numbered differently.
        EXPECT_EQ(instance.name, "__quarn_mono_id_t" + std::to_string(arg.value));
        EXPECT_EQ(instance.params[0].ty, arg);
        EXPECT_EQ(instance.locals[0].ty, arg);
        EXPECT_EQ(instance.result, arg);
        // The returned local was typed T in the generic body. Its type has to change along with
        // the signature, or the instance would return an open type from a concrete function.
        EXPECT_EQ(std::get<HirStatement::Return>(instance.body[0].node).value->ty, arg);
        EXPECT_FALSE(instance.is_public);
    }
}

// Without arguments the name stays as it is, so plain functions keep their own. Otherwise a prefix
// is added and `_t` with the id for each argument, in order. A name that already begins with
// `__quarn_` is taken whole, so its own text stays readable inside the new one.
TEST(MonomorphizeInstances, InstanceNames) {
    EXPECT_EQ(instance_name("max", {}), "max");
    EXPECT_EQ(instance_name("max", {TypeId{3}, TypeId{7}}), "__quarn_mono_max_t3_t7");
    EXPECT_EQ(instance_name("__quarn_m0_add3", {TypeId{5}}), "__quarn_mono___quarn_m0_add3_t5");
}

// The definition is public, yet its instance is not. Compare the plain functions above, which keep
// their definition's flag.
TEST(MonomorphizeInstances, PublicGenericInstancesAreNeverPublic) {
    Fixture f("pub fn id[T](x: T) -> T:\n    return x\nlet a = id[u8](1)\n");
    const TypeId t = f.param("id");
    f.function("id", {{"x", t}}, t, {ret(local_expr(0, t))});
    const ConcreteHirProgram out = f.run();
    ASSERT_EQ(out.functions.size(), 1u);
    EXPECT_FALSE(out.functions[0].is_public);
}

// `leaf` is private and each run holds one other function, so the tested place is the one route to
// it. A kind of node that the walk skipped would leave `leaf` out and fail the case that bears its
// name.
TEST(MonomorphizeInstances, CallsWhereverTheyStandGetInstances) {
    // Each body names `leaf` in one of the places the collection enters.
    Fixture f("fn leaf() -> int:\n    return 1\npub fn in_try() -> int:\n    return 0\n"
              "pub fn in_index() -> int:\n    return 0\npub fn in_closure() -> int:\n    return 0\n"
              "pub fn in_value() -> int:\n    return 0\npub fn in_constant() -> int:\n    return 0\n"
              "pub fn in_task_address() -> int:\n    return 0\npub fn in_dropped_place() -> int:\n    return 0\n");
    const TypeId i = f.int_type();
    const SymbolId leaf = f.symbol("leaf");
    f.function("leaf", {}, i, {ret(int_lit(1, i))});

    struct Case {
        const char* body_of;
        std::vector<HirStatement> body;
    };
    std::vector<Case> cases;
    {
        // The operand is a plain literal. The call stands in a cleanup block, so visiting the
        // operand alone would miss it.
        HirExprKind::Try attempt;
        attempt.operand = int_lit(0, i);
        attempt.cleanups.push_back(HirBlock{{expr_statement(call_expr(leaf, {}, {}, i))}});
        cases.push_back({"in_try", {expr_statement(make_expr(std::move(attempt), i))}});
    }
    {
        // Here the call is the index inside a place. Places are not expressions, so their steps
        // need a walk of their own.
        HirPlace place = local_place(0, i, {HirProjection::Index{call_expr(leaf, {}, {}, i), i, 4}});
        cases.push_back({"in_index", {expr_statement(make_expr(HirExprKind::Read{std::move(place)}, i))}});
    }
    {
        // A closure's body is a list of statements inside an expression, which the walk must enter
        // without treating the closure as a function of the program.
        HirExprKind::Closure closure;
        closure.body.push_back(ret(call_expr(leaf, {}, {}, i)));
        closure.result = i;
        cases.push_back({"in_closure", {expr_statement(make_expr(std::move(closure), i))}});
    }
    {
        // The function is named as a value and not called. It still needs an instance, since the
        // value must refer to something.
        HirExprKind::Function value{{}, leaf};
        cases.push_back({"in_value", {ret(make_expr(std::move(value), i))}});
    }
    {
        HirExprKind::Constant constant{call_expr(leaf, {}, {}, i), SymbolId{0}};
        cases.push_back({"in_constant", {ret(make_expr(std::move(constant), i))}});
    }
    {
        // Taking a task's address names the function by symbol, as a value does, and has no call
        // node either.
        HirExprKind::TaskAddress address{{}, leaf};
        cases.push_back({"in_task_address", {ret(make_expr(std::move(address), i))}});
    }
    {
        // The dropped place holds the call in its index. An int has no drop function, so the glue
        // stays empty and cannot be what brings `leaf` in.
        HirPlace place = local_place(0, i, {HirProjection::Index{call_expr(leaf, {}, {}, i), i, 4}});
        cases.push_back({"in_dropped_place", {expr_statement(make_expr(HirExprKind::Drop{std::move(place), {}}, i))}});
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.body_of);
        // A copy keeps the analysed program, its symbols and its type ids, so bodies built against
        // `f` fit `g` without change.
        Fixture g = f;
        // Removes the `leaf` copied from `f`, so that it is not defined twice when it is added
        // again on the next line.
        g.exe.functions.clear();
        g.function("leaf", {}, i, {ret(int_lit(1, i))});
        // The body is moved out, which is why the loop takes its cases by non-const reference.
        // Each case is run once.
        g.function(c.body_of, {}, i, std::move(c.body));
        const ConcreteHirProgram out = g.run();
        EXPECT_NE(find_instance(out, "leaf"), nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// The type pre-pass and substitution

TEST(MonomorphizeTypes, PrePassFixesTheNumberingOfNewTypes) {
    // The analysed table holds list[T] before ptr[T] (f's signature); the executable body here
    // only uses ptr[T]. The pre-pass still interns list[u8] before ptr[u8], so the instance of g
    // that f calls is named after the second new TypeId, not the first.
    Fixture f("fn g[U](x: U) -> int:\n    return 0\nfn f[T](a: list[T], b: ptr[T]) -> int:\n"
              "    return g[ptr[T]](b)\nfn h(x: u8) -> u8:\n    return x\n");
    const TypeId t = f.param("f");
    const TypeId list_t = f.type(CT::LegacyList{t});
    const TypeId ptr_t = f.type(CT::Pointer{true, t});
    // The rest of the test rests on this order. If ptr[T] came first in the table, the new types
    // would be numbered the other way round and the expectations would be wrong.
    ASSERT_LT(list_t, ptr_t);
    const TypeId i = f.int_type();
    // u8 has its id before the table's size is taken below, so it does not count among the new
    // types.
    const TypeId u8 = f.integer(IntegerType::U8);
    f.function("g", {{"x", f.param("g")}}, i, {ret(int_lit(0, i))});
    // The built `f` has just the parameter b, so list[T] is found in the type table and nowhere in
    // the executable function.
    f.function("f", {{"b", ptr_t}}, i, {ret(call_expr(f.symbol("g"), {ptr_t}, {local_expr(0, ptr_t)}, i))});
    // The type argument is what starts the chain: f[u8] needs ptr[u8], and so calls g[ptr[u8]]. No
    // values are passed, which this run accepts although f has a parameter.
    f.exe.entry.push_back(expr_statement(call_expr(f.symbol("f"), {u8}, {}, i)));
    // The first id a new type can get. If the table held 20 types, list[u8] would become 20 and
    // ptr[u8] 21, and the instance of g would be named __quarn_mono_g_t21.
    const std::size_t analysed = f.exe.program.types.size();
    const ConcreteHirProgram out = f.run();
    EXPECT_EQ(out.program.types.at(analysed), (CT{CT::LegacyList{u8}}));
    EXPECT_EQ(out.program.types.at(analysed + 1), (CT{CT::Pointer{true, u8}}));
    EXPECT_NE(find_instance(out, "__quarn_mono_g_t" + std::to_string(analysed + 1)), nullptr)
        << testing::PrintToString(instance_names(out));
    const auto* f_instance = find_instance(out, "__quarn_mono_f_t" + std::to_string(u8.value));
    ASSERT_NE(f_instance, nullptr);
    // The parameter b has to use the same new ptr[u8] that names the instance of g, not a second
    // entry for the same type.
    EXPECT_EQ(f_instance->params[0].ty.value, analysed + 1);
}

TEST(TypeSubstituterTest, EachKindOfTypeIsRebuiltAroundItsArgument) {
    // Ids are positions: unit is 0, u8 is 1 and T is 2. The open types are appended behind them,
    // so case k has the id 3 + k.
    std::vector<CT> table = {CT::Unit{}, integer_type(IntegerType::U8), CT::GenericParam{GenericDefId{0}, 0}};
    const TypeId unit{0};
    const TypeId u8{1};
    const TypeId t{2};
    struct Case {
        const char* what;
        CT open;
        CT concrete;
    };
    // Beside the argument, each type carries something that must survive: mutability, the array's
    // length 9, the symbol, the calling convention, or a part that is closed already, such as the
    // first u8 of the struct or the unit parameter.
    const std::vector<Case> cases = {
        {"list", CT::LegacyList{t}, CT::LegacyList{u8}},
        {"pointer", CT::Pointer{false, t}, CT::Pointer{false, u8}},
        {"borrow", CT::Borrow{true, t}, CT::Borrow{true, u8}},
        {"slice", CT::Slice{true, t}, CT::Slice{true, u8}},
        {"array", CT::Array{t, 9}, CT::Array{u8, 9}},
        {"struct", CT::Struct{SymbolId{4}, {u8, t}}, CT::Struct{SymbolId{4}, {u8, u8}}},
        {"enum", CT::Enum{SymbolId{5}, {t}}, CT::Enum{SymbolId{5}, {u8}}},
        {"function", CT::Function{quarn_ast::CallConvention::C, {t, unit}, t},
         CT::Function{quarn_ast::CallConvention::C, {u8, unit}, u8}},
        {"closure", CT::ClosureShape{{t}, unit}, CT::ClosureShape{{u8}, unit}},
    };
    for (const Case& c : cases) table.push_back(c.open);
    TypeSubstituter substituter(table);
    // The owner must match the one in T, and the list is indexed by the parameter's number: index
    // 0 gives u8.
    const InstanceBindings bindings{GenericDefId{0}, {u8}};
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].what);
        auto result = substituter.substitute(TypeId{static_cast<std::uint32_t>(3 + k)}, &bindings, at(1, 1));
        ASSERT_TRUE(result.has_value()) << to_string(result.error());
        EXPECT_EQ(substituter.types().at(result->value), cases[k].concrete);
        // The test's table stays at 12 entries, 3 fixed and 9 open. An id of 12 or more shows that
        // the concrete type was added by the substituter and that the open entry was not
        // overwritten.
        EXPECT_GE(result->value, table.size());
        // Asked again, the same entry.
        EXPECT_EQ(substituter.substitute(TypeId{static_cast<std::uint32_t>(3 + k)}, &bindings, at(1, 1)).value(), *result);
    }
    // Closed types and scalars are their own concrete form.
    EXPECT_EQ(substituter.substitute(u8, nullptr, at(1, 1)).value(), u8);
    // A bare parameter answers with the argument's own id, so no new entry is needed.
    EXPECT_EQ(substituter.substitute(t, &bindings, at(1, 1)).value(), u8);
}

TEST(TypeSubstituterTest, ParameterFailures) {
    // Entry 1 is the parameter with index 1, so two arguments are needed before it can be
    // replaced. Entry 2 is a list around it.
    const std::vector<CT> table = {integer_type(IntegerType::U8), CT::GenericParam{GenericDefId{0}, 1},
                                   CT::LegacyList{TypeId{1}}};
    struct Case {
        const char* what;
        std::optional<InstanceBindings> bindings;
        std::string expected;
    };
    // Each case breaks one condition. The foreign owner brings two arguments, so the count cannot
    // be the reason. The last has the right owner but one argument, which covers index 0 and not
    // index 1.
    const std::vector<Case> cases = {
        {"no bindings", std::nullopt, "E_HIR_OPEN_GENERIC at 3:4: open generic type reached concrete HIR"},
        {"other owner", InstanceBindings{GenericDefId{1}, {TypeId{0}, TypeId{0}}},
         "E_HIR_OPEN_GENERIC at 3:4: foreign generic parameter reached concrete HIR"},
        {"too few arguments", InstanceBindings{GenericDefId{0}, {TypeId{0}}},
         "E_HIR_OPEN_GENERIC at 3:4: generic substitution is missing a canonical argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new substituter for each case, so that nothing remembered from one failure can answer
        // the next.
        TypeSubstituter substituter(table);
        // Through the list, the failure of its element.
        auto result = substituter.substitute(TypeId{2}, c.bindings, at(3, 4));
        ASSERT_FALSE(result.has_value());
        // The position is the one passed in by the caller, since types have none of their own.
        EXPECT_EQ(to_string(result.error()), c.expected);
    }
}

TEST(TypeSubstituterTest, TypesNestedPastTheBoundEndInALimit) {
    // list^n[u8] for n up to 511 levels of nesting (u8 itself is one level), then list[T].
    std::vector<CT> table = {integer_type(IntegerType::U8)};
    // Entry n is n lists around u8 and so has n + 1 levels. The last entry, 511, has 512 levels,
    // and the one before it has 511.
    for (std::uint32_t level = 1; level < kMaxTypeNesting; ++level) table.push_back(CT::LegacyList{TypeId{level - 1}});
    const TypeId deepest{static_cast<std::uint32_t>(table.size() - 1)};
    const TypeId shallower{static_cast<std::uint32_t>(table.size() - 2)};
    // T gets id 512 and list[T] id 513. The list adds one level to its argument, so 511 levels
    // become 512, which is still allowed, and 512 become 513.
    table.push_back(CT::GenericParam{GenericDefId{0}, 0});
    table.push_back(CT::LegacyList{TypeId{static_cast<std::uint32_t>(table.size() - 1)}});
    const TypeId list_t{static_cast<std::uint32_t>(table.size() - 1)};

    // Both requests go to the same substituter and the same open type. The first result must not
    // be reused for the second, because the bindings differ.
    TypeSubstituter substituter(table);
    // 512 levels are fine ...
    EXPECT_TRUE(substituter.substitute(list_t, InstanceBindings{GenericDefId{0}, {shallower}}, at(1, 1)).has_value());
    // ... 513 are not.
    auto result = substituter.substitute(list_t, InstanceBindings{GenericDefId{0}, {deepest}}, at(4, 2));
    // The argument alone is within the bound. It is the type built around it that goes past, so
    // the check has to look at the result.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()),
              "E_HIR_INSTANTIATION_LIMIT at 4:2: instantiated type nests deeper than 512 levels");
}

TEST(TypeSubstituterTest, InternFindsOrAppends) {
    TypeSubstituter substituter({integer_type(IntegerType::U8)});
    EXPECT_EQ(substituter.intern(integer_type(IntegerType::U8)), TypeId{0});
    EXPECT_EQ(substituter.intern(CT::LegacyList{TypeId{0}}), TypeId{1});
    EXPECT_EQ(substituter.intern(CT::LegacyList{TypeId{0}}), TypeId{1});
    EXPECT_FALSE(substituter.is_open(TypeId{1}));
    // The inner call appends the parameter as 2 and the outer one the pointer as 3. The pointer
    // counts as open because of what it points to, and the size below is therefore 4.
    EXPECT_TRUE(substituter.is_open(substituter.intern(CT::Pointer{true, substituter.intern(CT::GenericParam{})})));
    EXPECT_EQ(substituter.size(), 4u);
    // An id past the table is a caller's mistake, not a property of the program, and ends in an
    // exception instead of an error result.
    EXPECT_THROW((void)substituter.substitute(TypeId{9}, nullptr, at(1, 1)), std::out_of_range);
}

TEST(MonomorphizeTypes, BodyTypesAreSubstitutedEverywhere) {
    // One body reaching every kind of node with a type; afterwards no open type is left.
    Fixture f("struct Box[T]:\n    v: T\nfn touch[T](x: T, p: ptr[T], b: Box[T]) -> T:\n    return x\n"
              "let r = touch[i64](1, null, Box[i64](v=2))\n");
    const TypeId t = f.param("touch");
    const TypeId ptr_t = f.type(CT::Pointer{true, t});
    const TypeId i = f.int_type();
    const TypeId boxed = f.nominal("Box", {t});
    std::vector<HirStatement> body;
    // The loop variable is both a local of the function, under `lets`, and a copy inside the For
    // node. Both hold T and must be replaced.
    HirLocal item = make_local("item", 4, t, false);
    // Local 3 is `c`, the first let after the parameters x, p and b. The cast names its type
    // twice, in the node and as the expression's own type.
    body.push_back(HirStatement::Let{LocalId{3}, make_expr(HirExprKind::Cast{local_expr(0, t), t}, t), at(1, 1)});
    body.push_back(HirStatement::For{item, local_expr(0, t), {expr_statement(local_expr(4, t))}, at(1, 1)});
    // A closure has types of its own outside its body: those of its captures, its parameters and
    // its result. The body adds a size query, whose type belongs to no value.
    HirExprKind::Closure closure;
    closure.captures.push_back(HirCapture{at(2, 2), LocalId{0}, t, quarn_ast::CaptureMode::Borrow});
    closure.params.push_back(make_local("y", 5, t, true));
    closure.result = t;
    closure.body.push_back(ret(make_expr(HirExprKind::Layout{boxed, false}, f.integer(IntegerType::Usize))));
    body.push_back(expr_statement(make_expr(std::move(closure), t)));
    // A field step records the owner, Box[T], and the field's type, T. Both are separate from the
    // type of the place as a whole, set on the next line.
    HirPlace field = local_place(2, boxed, {HirProjection::Field{FieldId{0}, boxed, t, 0}});
    field.ty = t;
    body.push_back(HirStatement::Assign{field, local_expr(0, t), std::nullopt, at(1, 1)});
    // The base of this place is an expression, the pointer p, so the walk must pass from a place
    // back into an expression.
    HirPlace deref;
    deref.base = HirPlaceBase::Expr{local_expr(1, ptr_t)};
    deref.ty = t;
    body.push_back(expr_statement(make_expr(HirExprKind::Read{deref}, t)));
    body.push_back(ret(local_expr(0, t)));
    f.function("touch", {{"x", t}, {"p", ptr_t}, {"b", boxed}}, t, std::move(body), {{"c", t}, {"item", t}, {"y", t}});
    const ConcreteHirProgram out = f.run();
    ASSERT_EQ(out.functions.size(), 1u);
    const TypeId i64 = f.integer(IntegerType::I64);
    const ConcreteHirFunction& instance = out.functions[0];
    // The body's text mentions no type that is still open.
    std::string text;
    // The printed form shows types as TypeId(n), which lets one text search cover the nodes
    // without a visitor for each kind.
    for (const HirStatement& statement : instance.body) append_debug(text, statement);
    for (std::uint32_t id = 0; id < out.program.types.size(); ++id) {
        // Openness is found by following a type's parts, and the set keeps the types on the way.
        // It starts empty for each id, so one answer does not affect the next.
        std::set<TypeId> visiting;
        if (!concrete_type_is_open(std::span<const CT>(out.program.types), TypeId{id}, visiting)) continue;
        // The closing bracket is part of the search, so that TypeId(1) is not found inside
        // TypeId(12).
        EXPECT_EQ(text.find("TypeId(" + std::to_string(id) + ")"), std::string::npos) << "open t" << id << "\n" << text;
    }
    // The text search shows that open types are gone, but not that the right ones took their
    // place. These checks show that T became i64, in the cast for both of its types.
    const auto& cast = std::get<HirStatement::Let>(instance.body[0].node).value;
    EXPECT_EQ(cast.ty, i64);
    EXPECT_EQ(std::get<HirExprKind::Cast>(cast.kind.node).ty, i64);
    EXPECT_EQ(std::get<HirStatement::For>(instance.body[1].node).item.ty, i64);
    (void)i;
}

// ---------------------------------------------------------------------------------------------
// Materialisation

TEST(MonomorphizeMaterialize, SizeQueriesFoldUnderTheProgramsLayout) {
    const char* source = "struct Pair:\n    a: u8\n    b: i64\nfn sz[T]() -> usize:\n    return size_of(T)\n"
                         "let s = sz[Pair]()\nlet t = size_of(Pair)\n";
    struct Case {
        const char* layout;
        std::int64_t size;
        std::int64_t align;
    };
    // Under layout 4 the field b starts at 4 and ends at 12, with alignment 4. Under layout 8 it
    // starts at 8 and ends at 16, with alignment 8. Two different answers show that the sizes come
    // from the program's layout and not from fixed numbers.
    for (const Case& c : {Case{"4", 12, 4}, Case{"8", 16, 8}}) {
        SCOPED_TRACE(c.layout);
        AnalysisSetup setup;
        setup.layout = *layout_named(c.layout);
        Fixture f(source, setup);
        const TypeId t = f.param("sz");
        const TypeId usize = f.integer(IntegerType::Usize);
        // The flag in the query picks the answer: true asks for the alignment and false for the
        // size. Both are asked of T, so they can be answered only after Pair has been put in.
        f.function("sz", {}, usize,
                   {expr_statement(make_expr(HirExprKind::Layout{t, true}, usize)),
                    ret(make_expr(HirExprKind::Layout{t, false}, usize))});
        // The same kind of query on a closed type, placed in the entry. It could be answered as
        // well, but the entry is handed on as it is.
        const HirStatement top = expr_statement(make_expr(HirExprKind::Layout{f.nominal("Pair"), false}, usize));
        f.exe.entry.push_back(top);
        const ConcreteHirProgram out = f.run();
        ASSERT_EQ(out.functions.size(), 1u);
        const auto& body = out.functions[0].body;
        EXPECT_EQ(std::get<HirStatement::Expr>(body[0].node).expr.kind, HirExprKind{HirExprKind::Int{c.align}});
        const auto& value = *std::get<HirStatement::Return>(body[1].node).value;
        EXPECT_EQ(value.kind, HirExprKind{HirExprKind::Int{c.size}});
        // Folding changes the kind of the expression to a literal and leaves its type, so the
        // surrounding code still sees a usize.
        EXPECT_EQ(value.ty, usize);
        EXPECT_EQ(out.entry, std::vector<HirStatement>{top});
    }
}

TEST(MonomorphizeMaterialize, OffsetsAndStridesFollowTheConcreteTypes) {
    AnalysisSetup eight;
    eight.layout = *layout_named("8");
    Fixture f("struct Pair[T]:\n    a: u8\n    b: T\nfn get[T](p: Pair[T], xs: array[T, 3]) -> int:\n    return 0\n"
              "let r = get[i64](Pair[i64](a=1, b=2), [1, 2, 3])\n",
              eight);
    const TypeId t = f.param("get");
    const TypeId pair_t = f.nominal("Pair", {t});
    const TypeId array_t = f.type(CT::Array{t, 3});
    const TypeId usize = f.integer(IntegerType::Usize);
    // 777 fits neither the field nor the element, so finding 8 below shows that the recorded
    // number was replaced. While T is open the real offset is unknown: it depends on the alignment
    // of T.
    HirPlace field = local_place(0, pair_t, {HirProjection::Field{FieldId{1}, pair_t, t, 777}});
    field.ty = t;
    HirPlace element = local_place(1, array_t, {HirProjection::Index{int_lit(2, usize), t, 777}});
    element.ty = t;
    f.function("get", {{"p", pair_t}, {"xs", array_t}}, t,
               {expr_statement(make_expr(HirExprKind::Read{element}, t)), ret(make_expr(HirExprKind::Read{field}, t))});
    const ConcreteHirProgram out = f.run();
    ASSERT_EQ(out.functions.size(), 1u);
    const auto& body = out.functions[0].body;
    const auto& read_element = std::get<HirExprKind::Read>(std::get<HirStatement::Expr>(body[0].node).expr.kind.node);
    // One i64 takes 8 bytes, so xs[2] would be 16 bytes in. The stride is per element and does not
    // depend on the index.
    EXPECT_EQ(read_element.place.projections[0].get_if<HirProjection::Index>()->stride, 8u);
    const auto& read_field = std::get<HirExprKind::Read>(std::get<HirStatement::Return>(body[1].node).value->kind.node);
    // The u8 fills byte 0 and the i64 needs a multiple of 8, so b moves up to 8.
    EXPECT_EQ(read_field.place.projections[0].get_if<HirProjection::Field>()->offset, 8u);
}

TEST(MonomorphizeMaterialize, HostedOnlyOwnersAndElementsKeepTheBuildersValue) {
    // A struct holding a list and a list of lists have no native layout; a function reaching into
    // them still builds, keeping the recorded offset and stride, while the plain parts get theirs.
    Fixture f("struct Bag:\n    items: list[int]\n    n: int\npub fn peek(b: Bag, rows: list[list[int]]) -> int:\n"
              "    return b.n + rows[0][1]\n");
    // The default layout is used here, in which an int takes 4 bytes.
    const TypeId i = f.int_type();
    const TypeId bag = f.nominal("Bag");
    const TypeId row = f.type(CT::LegacyList{i});
    const TypeId rows = f.type(CT::LegacyList{row});
    // 33 is no offset that a layout would give. Bag has a list among its fields and no native
    // layout, so this very number must come back.
    HirPlace n = local_place(0, bag, {HirProjection::Field{FieldId{1}, bag, i, 33}});
    n.ty = i;
    // Two steps with different outcomes in one place. The first moves over rows, which are lists,
    // and keeps 44. The second moves over ints and has its 55 replaced by 4, so the choice is made
    // per step and not per place.
    HirPlace cell = local_place(1, rows, {HirProjection::Index{int_lit(0, i), row, 44},
                                          HirProjection::Index{int_lit(1, i), i, 55}});
    cell.ty = i;
    f.function("peek", {{"b", bag}, {"rows", rows}}, i,
               {expr_statement(make_expr(HirExprKind::Read{cell}, i)), ret(make_expr(HirExprKind::Read{n}, i))});
    const ConcreteHirProgram out = f.run();
    ASSERT_EQ(out.functions.size(), 1u);
    const auto& body = out.functions[0].body;
    const auto& steps =
        std::get<HirExprKind::Read>(std::get<HirStatement::Expr>(body[0].node).expr.kind.node).place.projections;
    EXPECT_EQ(steps[0].get_if<HirProjection::Index>()->stride, 44u);  // list[int]: no native layout
    EXPECT_EQ(steps[1].get_if<HirProjection::Index>()->stride, 4u);   // int
    const auto& field =
        std::get<HirExprKind::Read>(std::get<HirStatement::Return>(body[1].node).value->kind.node).place.projections;
    EXPECT_EQ(field[0].get_if<HirProjection::Field>()->offset, 33u);
}

// The counterpart of the previous test: a missing native layout is passed over for offsets and
// strides, while the cases here end the run.
TEST(MonomorphizeMaterialize, OtherLayoutAndFieldFailuresEndTheRun) {
    Fixture base("struct Pair:\n    a: u8\n    b: i64\nenum Color:\n    Red\npub fn f(p: Pair) -> int:\n"
                 "    return 0\n");
    const TypeId i = base.int_type();
    const TypeId pair = base.nominal("Pair");
    const TypeId color = base.nominal("Color");
    const TypeId usize = base.integer(IntegerType::Usize);
    // The body is built by a function because some cases first add a type to the table, and that
    // has to happen in the copy that is run. Ids taken from `base` hold there too.
    struct Case {
        const char* what;
        std::function<std::vector<HirStatement>(Fixture&)> body;
        std::string expected;
    };
    auto read = [&](HirPlace place) { return expr_statement(make_expr(HirExprKind::Read{std::move(place)}, i)); };
    const std::vector<Case> cases = {
        {"size of a hosted-only type",
         [&](Fixture& f) {
             // A step can keep its recorded value, but a size query has none to fall back on, so a
             // list's missing layout is an error here.
             return std::vector<HirStatement>{
                 expr_statement(make_expr(HirExprKind::Layout{f.type(CT::LegacyList{i}), false}, usize))};
         },
         "E_LAYOUT_UNAVAILABLE"},
        {"stride that overflows",
         [&](Fixture& f) {
             // 2^30 ints of 4 bytes make 2^32 bytes for one element. The step asks for that size
             // as its stride, and the run must stop instead of using a wrapped number.
             f.exe.program.types.push_back(CT::Array{i, 1u << 30});
             const TypeId huge{static_cast<std::uint32_t>(f.exe.program.types.size() - 1)};
             return std::vector<HirStatement>{read(local_place(0, pair, {HirProjection::Index{int_lit(0, i), huge, 0}}))};
         },
         "E_LAYOUT_OVERFLOW"},
        {"field owner not a struct",
         [&](Fixture&) {
             // Color is an enum, so it has a definition but no fields to look up by id.
             return std::vector<HirStatement>{read(local_place(0, color, {HirProjection::Field{FieldId{0}, color, i, 0}}))};
         },
         "E_HIR_FIELD_BASE at 60:1: concrete field owner is not a struct"},
        {"unknown field",
         [&](Fixture&) {
             // The owner is in order and its definition is found. The search fails one step later,
             // on an id that none of Pair's fields has.
             return std::vector<HirStatement>{read(local_place(0, pair, {HirProjection::Field{FieldId{99}, pair, i, 0}}))};
         },
         "E_HIR_UNKNOWN_FIELD at 60:1: concrete field layout is missing"},
        {"struct without definition",
         [&](Fixture& f) {
             // The type has the form of a struct, but no definition has symbol 999, so the failure
             // comes before any field is searched.
             f.exe.program.types.push_back(CT::Struct{SymbolId{999}, {}});
             const TypeId ghost{static_cast<std::uint32_t>(f.exe.program.types.size() - 1)};
             return std::vector<HirStatement>{read(local_place(0, ghost, {HirProjection::Field{FieldId{0}, ghost, i, 0}}))};
         },
         "E_HIR_FIELD_BASE at 60:1: concrete field definition is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the untouched base, so a type or function added by one does not
        // reach the next.
        Fixture f = base;
        std::vector<HirStatement> body = c.body(f);
        f.function("f", {{"p", pair}}, i, std::move(body));
        const std::string failure = f.failure();
        // The layout cases give the code alone and the field cases the whole text, so the
        // comparison looks at the start. The 60:1 in them is the position that `local_place` sets.
        EXPECT_TRUE(failure.starts_with(c.expected)) << failure;
    }
}

// The step's owner is the pointer or the borrow itself, as the builder records it. Neither has
// fields, so the offset has to be looked up in the type behind it.
TEST(MonomorphizeMaterialize, FieldsThroughPointersAndBorrowsUseThePointee) {
    Fixture f("struct Pair:\n    a: u8\n    b: i64\npub fn f(p: ptr[Pair], q: borrow Pair) -> i64:\n    return 0\n");
    const TypeId pair = f.nominal("Pair");
    const TypeId i64 = f.integer(IntegerType::I64);
    const TypeId ptr = f.type(CT::Pointer{true, pair});
    const TypeId borrow = f.type(CT::Borrow{false, pair});
    std::vector<HirStatement> body;
    for (auto [local, owner] : {std::pair{0u, ptr}, std::pair{1u, borrow}}) {
        HirPlace place = local_place(local, owner, {HirProjection::Field{FieldId{1}, owner, i64, 0}});
        place.ty = i64;
        body.push_back(expr_statement(make_expr(HirExprKind::Read{place}, i64)));
    }
    f.function("f", {{"p", ptr}, {"q", borrow}}, i64, std::move(body));
    const ConcreteHirProgram out = f.run();
    ASSERT_EQ(out.functions.size(), 1u);
    for (const HirStatement& statement : out.functions[0].body) {
        const auto& read = std::get<HirExprKind::Read>(std::get<HirStatement::Expr>(statement.node).expr.kind.node);
        // The recorded 0 must become 4: a takes byte 0, and the default layout aligns an i64 to 4.
        EXPECT_EQ(read.place.projections[0].get_if<HirProjection::Field>()->offset, 4u);
    }
}

// ---------------------------------------------------------------------------------------------
// Drop glue placeholders

constexpr const char* kHandleProgram =
    "struct Handle:\n    fd: int\ndrop fn close(h: borrow mut Handle):\n    return\n"
    "fn keep[T](x: T):\n    return\nkeep[Handle](Handle(fd=1))\nkeep[int](2)\n";

// `close` is added first and `keep` second, and one test relies on that by changing
// `functions[1]`. The entry stays empty, since the two calls of keep in the source already give
// the specialisations for Handle and int.
Fixture handle_fixture() {
    Fixture f(kHandleProgram);
    const TypeId t = f.param("keep");
    const TypeId handle = f.nominal("Handle");
    f.function("close", {{"h", f.type(CT::Borrow{true, handle})}}, f.unit(), {ret(std::nullopt)});
    // The parameter's drop, left empty while T is open.
    f.function("keep", {{"x", t}}, f.unit(),
               {expr_statement(make_expr(HirExprKind::Drop{local_place(0, t), {}}, f.unit())), ret(std::nullopt)});
    return f;
}

// Expects the drop as the first statement of the body, and `std::get` throws if something else
// stands there. The reference points into the instance, so the program must stay alive.
const HirExprKind::Drop& drop_of(const ConcreteHirFunction& function) {
    return std::get<HirExprKind::Drop>(std::get<HirStatement::Expr>(function.body[0].node).expr.kind.node);
}

// One generic body gives two results. For T = Handle the empty glue becomes one call, close(borrow
// mut x). For T = int there is nothing to call, and the glue stays empty.
TEST(MonomorphizeDropGlue, PlaceholdersAreFilledPerInstance) {
    Fixture f = handle_fixture();
    const TypeId handle = f.nominal("Handle");
    const ConcreteHirProgram out = f.run();
    const auto* with_handle = find_instance(out, "__quarn_mono_keep_t" + std::to_string(handle.value));
    const auto* with_int = find_instance(out, "__quarn_mono_keep_t" + std::to_string(f.int_type().value));
    ASSERT_NE(with_handle, nullptr);
    ASSERT_NE(with_int, nullptr);

    // Handle has one field, an int, which needs no drop of its own, so the call of `close` is the
    // whole glue.
    const auto& glue = drop_of(*with_handle).glue;
    ASSERT_EQ(glue.size(), 1u);
    const HirExpr& call = std::get<HirStatement::Expr>(glue[0].node).expr;
    const auto& close = std::get<HirExprKind::Call>(call.kind.node);
    EXPECT_EQ(close.symbol, f.symbol("close"));
    ASSERT_EQ(close.args.size(), 1u);
    // The argument borrows the dropped place itself, local 0, and mutably, since that is the
    // parameter type of `close`.
    const auto& borrow = std::get<HirExprKind::Borrow>(close.args[0].kind.node);
    EXPECT_TRUE(borrow.is_mutable);
    EXPECT_EQ(borrow.place.base, HirPlaceBase{HirPlaceBase::Local{LocalId{0}}});
    EXPECT_EQ(out.program.types.at(close.args[0].ty.value), (CT{CT::Borrow{true, handle}}));
    EXPECT_EQ(drop_of(*with_handle).place.ty, handle);

    // Empty glue has two meanings: not yet built while T is open, and nothing to do once T is
    // known.
    EXPECT_TRUE(drop_of(*with_int).glue.empty());
    // The call the glue introduced has its instance; it is not public (Handle is private).
    const auto* close_instance = find_instance(out, "close");
    ASSERT_NE(close_instance, nullptr);
    EXPECT_FALSE(close_instance->is_public);
}

TEST(MonomorphizeDropGlue, GlueAlreadyBuiltIsKeptAndMaterialised) {
    Fixture f = handle_fixture();
    // A builder-made glue (a marker call of close) stays as it is.
    const TypeId handle = f.nominal("Handle");
    // A Unit expression with a borrow's type is something the run would not build: its own glue
    // passes a Borrow node, as the test above shows. If the glue were built anew, the comparison
    // below would notice.
    const TypeId borrow = f.type(CT::Borrow{true, handle});
    HirExprKind::Drop drop{local_place(0, f.param("keep")), {}};
    drop.glue.push_back(expr_statement(call_expr(f.symbol("close"), {}, {make_expr(HirExprKind::Unit{}, borrow)}, f.unit())));
    // Index 1 is `keep`, the second function the fixture adds. Its empty placeholder is replaced
    // before the run.
    f.exe.functions[1].body[0] = expr_statement(make_expr(std::move(drop), f.unit()));
    const ConcreteHirProgram out = f.run();
    for (const auto& instance : out.functions) {
        // Holds for both instances. Even keep[int], which needs no glue, keeps the ready call, so
        // the run goes by whether glue is present and not by the type.
        if (instance.name.starts_with("__quarn_mono_keep")) {
            ASSERT_EQ(drop_of(instance).glue.size(), 1u);
            EXPECT_EQ(drop_of(instance).glue[0], f.exe.functions[1].body[0].get_if<HirStatement::Expr>()
                                                     ->expr.kind.get_if<HirExprKind::Drop>()->glue[0]);
        }
    }
}

TEST(MonomorphizeDropGlue, MutableBorrowsOfDroppedTypesAreInterned) {
    // Handle[T] has a drop function; instantiating it at u8 creates Handle[u8], whose mutable
    // borrow the glue needs and the analysed table lacks.
    Fixture f("struct Handle[T]:\n    v: T\ndrop fn close[T](h: borrow mut Handle[T]):\n    return\n"
              "fn keep[T](x: Handle[T]):\n    return\nkeep[u8](Handle[u8](v=1))\n");
    // keep's T and close's T are different parameters, so Handle[T] appears twice in the table,
    // once for each owner. Mixing them up would fail as a foreign parameter.
    const TypeId t = f.param("keep");
    const TypeId handle_t = f.nominal("Handle", {t});
    f.function("close", {{"h", f.type(CT::Borrow{true, f.nominal("Handle", {f.param("close")})})}}, f.unit(),
               {ret(std::nullopt)});
    f.function("keep", {{"x", handle_t}}, f.unit(),
               {expr_statement(make_expr(HirExprKind::Drop{local_place(0, handle_t), {}}, f.unit())), ret(std::nullopt)});
    const ConcreteHirProgram out = f.run();
    const TypeId u8 = f.integer(IntegerType::U8);
    const CT handle_u8 = CT::Struct{f.type_symbol("Handle"), {u8}};
    std::optional<TypeId> handle_u8_id;
    // The search goes through the result's table. Asking the fixture with `f.type` could append
    // the type to the fixture's own table and return an id that means something else in the
    // result.
    for (std::uint32_t id = 0; id < out.program.types.size(); ++id) {
        if (out.program.types[id] == handle_u8) handle_u8_id = TypeId{id};
    }
    ASSERT_TRUE(handle_u8_id.has_value());
    EXPECT_NE(std::find(out.program.types.begin(), out.program.types.end(), CT{CT::Borrow{true, *handle_u8_id}}),
              out.program.types.end());
    // The glue calls close[u8], which got its instance.
    EXPECT_NE(find_instance(out, "__quarn_mono_close_t" + std::to_string(u8.value)), nullptr)
        << testing::PrintToString(instance_names(out));
}

TEST(MonomorphizeDropGlue, HostedOnlyPartsGetGlueWithoutNativeLayout) {
    // Bag holds a list (no native layout) and a T. Glue for Bag[Handle] still calls close on the
    // field; an array of a billion such bags fails on the glue bound instead of building it.
    Fixture f("struct Handle:\n    fd: int\ndrop fn close(h: borrow mut Handle):\n    return\n"
              "struct Bag[T]:\n    items: list[int]\n    h: T\nfn keep[T](x: T):\n    return\n");
    const TypeId t = f.param("keep");
    const TypeId handle = f.nominal("Handle");
    // The source never writes Bag[Handle], so the type is interned by hand and no specialisation
    // asks for it. The calls added to the entry below are what request `keep`.
    const TypeId bag = f.type(CT::Struct{f.type_symbol("Bag"), {handle}});
    // Called for its effect on the table alone: usize has an id before the run starts.
    f.integer(IntegerType::Usize);
    f.function("close", {{"h", f.type(CT::Borrow{true, handle})}}, f.unit(), {ret(std::nullopt)});
    f.function("keep", {{"x", t}}, f.unit(),
               {expr_statement(make_expr(HirExprKind::Drop{local_place(0, t), {}}, f.unit())), ret(std::nullopt)});
    {
        Fixture g = f;
        g.exe.entry.push_back(expr_statement(call_expr(g.symbol("keep"), {bag}, {}, g.unit())));
        const ConcreteHirProgram out = g.run();
        const auto* instance = find_instance(out, "__quarn_mono_keep_t" + std::to_string(bag.value));
        ASSERT_NE(instance, nullptr);
        const auto& glue = drop_of(*instance).glue;
        // The list of ints adds nothing, so the one statement is for the field h.
        ASSERT_EQ(glue.size(), 1u);
        const auto& call = std::get<HirExprKind::Call>(std::get<HirStatement::Expr>(glue[0].node).expr.kind.node);
        EXPECT_EQ(call.symbol, g.symbol("close"));
        const auto& place = std::get<HirExprKind::Borrow>(call.args[0].kind.node).place;
        ASSERT_EQ(place.projections.size(), 1u);
        // Field ids run on from struct to struct: fd of Handle is 0, items of Bag is 1 and h is 2.
        // The single step leads from x to x.h.
        EXPECT_EQ(place.projections[0].get_if<HirProjection::Field>()->field, FieldId{2});
    }
    {
        Fixture g = f;
        // Every element needs one call of `close`, so this array would need a billion statements,
        // far beyond the 65536 allowed.
        const TypeId bags = g.type(CT::Array{bag, 1'000'000'000});
        g.exe.entry.push_back(expr_statement(call_expr(g.symbol("keep"), {bags}, {}, g.unit())));
        // The position is that of the drop expression, 50:1, and the message names the array, the
        // type whose glue was asked for.
        EXPECT_EQ(g.failure(), "E_HIR_DROP_GLUE_LIMIT at 50:1: drop glue of `array` needs more than 65536 statements");
    }
}

// ---------------------------------------------------------------------------------------------
// Failures of the run

TEST(MonomorphizeFailures, UnknownFunctionsAndWrongArgumentCounts) {
    Fixture f("fn id[T](x: T) -> T:\n    return x\nlet a = id[u8](1)\n");
    const TypeId t = f.param("id");
    f.function("id", {{"x", t}}, t, {ret(local_expr(0, t))});
    const TypeId u8 = f.integer(IntegerType::U8);
    {
        Fixture g = f;
        // The symbol belongs to no function. The error is reported at 1:1 and not at the call's
        // 50:1, since a key holds a symbol and arguments but no position.
        g.exe.entry.push_back(expr_statement(call_expr(SymbolId{4000}, {}, {}, u8)));
        EXPECT_EQ(g.failure(), "E_HIR_UNRESOLVED_FUNCTION at 1:1: concrete function refers to unknown symbol s4000");
    }
    {
        Fixture g = f;
        g.exe.entry.push_back(expr_statement(call_expr(g.symbol("id"), {u8, u8}, {}, u8)));
        // The count is reported at the definition of id, whose position is read from the analysis
        // so that the test does not depend on how the source text is laid out.
        const auto span = g.def("id").span;
        EXPECT_EQ(g.failure(), "E_HIR_OPEN_GENERIC at " + std::to_string(span.line) + ":" + std::to_string(span.col) +
                                   ": function `id` requires 1 concrete type arguments, found 2");
    }
    {
        // A non-generic body holding a type parameter.
        Fixture g("fn id[T](x: T) -> T:\n    return x\npub fn bad() -> int:\n    return 0\n");
        const TypeId i = g.int_type();
        // `bad` is public and so a root, but it has no type arguments. When the walk meets T of
        // id, there is nothing to put in its place. The position is that of the expression.
        g.function("bad", {}, i, {expr_statement(make_expr(HirExprKind::Unit{}, g.param("id")))});
        EXPECT_EQ(g.failure(), "E_HIR_OPEN_GENERIC at 50:1: open generic type reached concrete HIR");
    }
}

TEST(MonomorphizeLimits, PolymorphicRecursionThroughTwoFunctionsEnds) {
    // f[T] calls g[list[T]], which calls f[list[T]]: every instance is new, nesting one deeper.
    Fixture f("fn f[T]() -> int:\n    return g[list[T]]()\nfn g[U]() -> int:\n    return f[list[U]]()\n"
              "let r = f[int]()\n");
    const TypeId i = f.int_type();
    const TypeId list_t = f.type(CT::LegacyList{f.param("f")});
    const TypeId list_u = f.type(CT::LegacyList{f.param("g")});
    // Each call wraps its argument once more, so no key ever comes back: f[int], g[list[int]],
    // f[list[list[int]]] and so on. Sharing instances by key cannot end this chain.
    f.function("f", {}, i, {ret(call_expr(f.symbol("g"), {list_t}, {}, i))});
    f.function("g", {}, i, {ret(call_expr(f.symbol("f"), {list_u}, {}, i))});
    // The root f[int] is the first generic instance of its chain; the 257th is an f again.
    const Span span = f.def("f").span;
    // Odd numbers in the chain are instances of f, so 257 is one. Its argument is int inside 256
    // lists, 257 levels in all, which is below the 512 allowed for types. The bound on the chain
    // is therefore the one that is met first.
    EXPECT_EQ(f.failure(), "E_HIR_INSTANTIATION_LIMIT at " + std::to_string(span.line) + ":" +
                               std::to_string(span.col) +
                               ": generic instantiation of `f` nests deeper than 256 instances");
}

TEST(MonomorphizeLimits, TooManyInstancesEndTheRun) {
    // f[T] calls g[list[T]] and g[ptr[T]], g[U] calls f[U]: a binary tree of instances, shallow
    // but wide.
    Fixture f("fn f[T]() -> int:\n    return g[list[T]]() + g[ptr[T]]()\nfn g[U]() -> int:\n    return f[U]()\n"
              "let r = f[int]()\n");
    const TypeId i = f.int_type();
    const TypeId t = f.param("f");
    const TypeId list_t = f.type(CT::LegacyList{t});
    const TypeId ptr_t = f.type(CT::Pointer{true, t});
    // Both operands call g with different arguments, so every f opens two new branches.
    f.function("f", {}, i,
               {ret(make_expr(HirExprKind::Binary{quarn_ast::BinOp::Add, call_expr(f.symbol("g"), {list_t}, {}, i),
                                                  call_expr(f.symbol("g"), {ptr_t}, {}, i)},
                              i))});
    // g hands its argument on unchanged, so each g leads to one f of the same type and the number
    // of branches doubles once every two steps.
    f.function("g", {}, i, {ret(call_expr(f.symbol("f"), {f.param("g")}, {}, i))});
    // Drawn at the function whose instance is one too many, when that instance is found: after
    // the root f[int], each g made finds one f and each f finds two g, so the 65537th is a g.
    const Span span = f.def("g").span;
    // Instances are found in the pattern f, g, g, f, g, g, so number n is an f when n mod 3 is 1.
    // 65537 mod 3 is 2, which makes it a g.
    EXPECT_EQ(f.failure(), "E_HIR_INSTANTIATION_LIMIT at " + std::to_string(span.line) + ":" +
                               std::to_string(span.col) + ": monomorphisation needs more than 65536 generic function instances");
}

TEST(MonomorphizeLimits, PlainFunctionsAreNotCounted) {
    // More plain functions than generic instances may be made: each is one instance, and the
    // bound on runaway instantiation does not count them.
    Fixture f("pub fn one() -> int:\n    return 1\n");
    const TypeId i = f.int_type();
    // A copy, not a reference: the loop below appends to the same vector, which may move its
    // elements.
    const HirFunction model = f.function("one", {}, i, {ret(int_lit(1, i))});
    // Ten more than the bound on generic instances, so counting plain functions as well would end
    // this run with an error.
    const std::uint32_t count = kMaxGenericInstances + 10;
    for (std::uint32_t n = 1; n < count; ++n) {
        HirFunction copy = model;
        // New symbols start 1001 above the model's and rise with n, so they are distinct and sort
        // behind it. The copies have no analysed definition and become roots through the public
        // flag they inherit.
        copy.symbol = SymbolId{model.symbol.value + 1000 + n};
        copy.name = "one" + std::to_string(n);
        f.exe.functions.push_back(std::move(copy));
    }
    const ConcreteHirProgram out = f.run();
    ASSERT_EQ(out.functions.size(), count);
    // Instances come out in the order of their symbols, so the copy made last is also the last in
    // the list.
    EXPECT_EQ(out.functions.back().name, "one" + std::to_string(count - 1));
}

// ---------------------------------------------------------------------------------------------
// Validation and the project doors

ConcreteHirProgram program_with_open_slot(const char* slot) {
    ConcreteHirProgram program;
    // Entry 0 is closed, 1 is a bare parameter and 2 a pointer to it. The slots use both open
    // forms, so the check must also look inside a type.
    program.program.types = {CT::Unit{}, CT::GenericParam{GenericDefId{0}, 0}, CT::Pointer{true, TypeId{1}}};
    ConcreteHirFunction function;
    function.name = "leaky";
    function.span = at(3, 5);
    function.result = TypeId{0};
    // Turned into a string so that `==` compares the letters and not two addresses.
    const std::string which = slot;
    // The parameter and its entry among the locals are opened together, as they describe one
    // variable. Any other word, such as "none", leaves everything closed.
    function.params.push_back(make_local("a", 0, which == "a" ? TypeId{2} : TypeId{0}, true));
    function.locals.push_back(make_local("a", 0, which == "a" ? TypeId{2} : TypeId{0}, true));
    function.locals.push_back(make_local("tmp", 1, which == "tmp" ? TypeId{1} : TypeId{0}, false));
    if (which == "return") function.result = TypeId{2};
    program.functions.push_back(function);
    return program;
}

TEST(ValidateConcrete, NamesTheFirstOpenSlot) {
    for (const char* slot : {"a", "tmp", "return"}) {
        SCOPED_TRACE(slot);
        auto result = validate_concrete(program_with_open_slot(slot));
        ASSERT_FALSE(result.has_value());
        // The position is the function's, 3:5, and not that of the local. The slot is given by the
        // local's name, or as "return" for the result.
        EXPECT_EQ(to_string(result.error()),
                  std::string("E_HIR_OPEN_GENERIC at 3:5: open generic type reached concrete function `leaky` slot `") +
                      slot + "`");
    }
    // The open types are still in the table here. They are allowed to stay there as long as no
    // function uses them.
    EXPECT_TRUE(validate_concrete(program_with_open_slot("none")).has_value());
}

TEST(ValidateProjectProfile, AnotherProfileIsRefusedBeforeValidation) {
    ConcreteHirProject project;
    // The program has an open result on purpose. With the wrong profile the answer must still be
    // the mismatch, which shows that the profile is compared first.
    project.program = program_with_open_slot("return");
    project.program.program.profile = Profile::X86_64Linux;
    auto other = validate_project_profile(project, Profile::Hosted);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(to_string(other.error()),
              "E_PROFILE_MISMATCH at 1:1: concrete HIR profile differs from the requested backend profile");
    // The same project with the matching profile gets past the comparison, and the open result is
    // now reported.
    auto same = validate_project_profile(project, Profile::X86_64Linux);
    ASSERT_FALSE(same.has_value());
    EXPECT_EQ(same.error().code, "E_HIR_OPEN_GENERIC");
    // Replacing the program also replaces its profile, so it has to be set again before the last
    // check.
    project.program = program_with_open_slot("none");
    project.program.program.profile = Profile::X86_64Linux;
    EXPECT_TRUE(validate_project_profile(project, Profile::X86_64Linux).has_value());
}

TEST(MonomorphizeProject, CarriesTheProjectMapsAndPassesFailuresOn) {
    Fixture f("pub fn one() -> int:\n    return 1\n");
    f.function("one", {}, f.int_type(), {ret(int_lit(1, f.int_type()))});
    CanonicalHirProject project;
    // The two modules and the maps between symbols, names and modules are filled by hand. They
    // take no part in making instances and must come out equal.
    project.modules = {0, 1};
    project.program = f.exe;
    project.module_names = {{0, "main"}, {1, "lib"}};
    project.symbol_modules = {{f.symbol("one"), 1}};
    project.symbol_names = {{f.symbol("one"), "one"}};
    project.root = 0;
    auto concrete = monomorphize_project(project);
    ASSERT_TRUE(concrete.has_value()) << to_string(concrete.error());
    EXPECT_EQ(concrete->modules, project.modules);
    EXPECT_EQ(concrete->module_names, project.module_names);
    EXPECT_EQ(concrete->symbol_modules, project.symbol_modules);
    EXPECT_EQ(concrete->symbol_names, project.symbol_names);
    EXPECT_EQ(concrete->root, 0u);
    EXPECT_EQ(instance_names(concrete->program), std::vector<std::string>{"one"});

    // Changes the project's own copy of the program, not the fixture. The call stands after the
    // return and would never be executed, but the walk goes through all statements and still has
    // to resolve it.
    project.program.functions[0].body.push_back(expr_statement(call_expr(SymbolId{777}, {}, {}, f.int_type())));
    auto failed = monomorphize_project(project);
    ASSERT_FALSE(failed.has_value());
    // The failure of the inner run comes out with its own code, so a caller of the project
    // function can tell the causes apart.
    EXPECT_EQ(failed.error().code, "E_HIR_UNRESOLVED_FUNCTION");
}

}  // namespace
}  // namespace quarn_test::mono
