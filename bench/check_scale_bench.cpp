// What `quarn check` does (load, merge, analyse, monomorphise) and what `quarn run` does besides
// (the tree interpreter runs the program) on generated projects of 500 to 4,000 modules, to show
// how their cost grows with the project: a doubling of the modules should cost about twice as
// much. Every module declares the same spellings (a struct, a struct with a drop function, an
// enum, a public let, a private helper, a generic function and public functions), so every public
// name takes its module's merged form, and imports the next module and the seventh next, using
// their functions and types through the aliases; the generic function is instantiated with a
// scalar and with the module's own enum. The figure is the CPU time of this process; the
// front-end child processes that tokenise each module are not in it (loader_bench measures them).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "check_support.hpp"
#include "quarn_interp/concrete/session.hpp"

namespace {

namespace fs = std::filesystem;

std::string module_name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "m%05d", i);
    return buf;
}

std::string module_text(int i, int count) {
    const bool next = i + 1 < count;
    const bool far = i + 7 < count;
    std::string text;
    if (next) text += "import " + module_name(i + 1) + " as next\n";
    if (far) text += "import " + module_name(i + 7) + " as far\n";
    text += "\npub struct Item:\n    id: int\n    weight: int\n\n";
    text += "pub enum Kind:\n    Small\n    Large(int)\n\n";
    text += "pub struct Handle:\n    id: int\n\n";
    text += "drop fn release(h: borrow mut Handle):\n    h.id = 0\n\n";
    text += "pub let base: int = " + std::to_string(i) + "\n\n";
    text += "pub fn pick[T](a: T, b: T) -> T:\n    return b\n\n";
    text += "fn helper(x: int) -> int:\n    return x * 2 + base\n\n";
    text += "pub fn make(x: int) -> Item:\n    return Item(id=x, weight=helper(x))\n\n";
    text += "pub fn weigh(kind: Kind) -> int:\n    match kind:\n        case Kind.Large(w):\n            return w\n"
            "        case _:\n            return 0\n\n";
    text += "pub fn value(x: int) -> int:\n    if x <= 0:\n        return base\n    let item = make(x)\n"
            "    let total = item.weight + weigh(Kind.Large(item.id)) + hold(x)\n";
    if (next) text += "    total = total + next.value(x - 1) + next.relay(next.make(x))\n";
    if (far) text += "    total = total + far.base + far.weigh(far.Kind.Large(1)) + far.pick[int](1, 2)\n";
    text += "    return total\n\n";
    text += "pub fn relay(item: Item) -> int:\n    return item.id + weigh(Kind.Large(2))\n\n";
    text += "pub fn hold(x: int) -> int:\n    let h = Handle(id=x)\n    let k = pick[int](x, h.id)\n"
            "    return weigh(pick[Kind](Kind.Small(), Kind.Large(k))) + h.id\n";
    return text;
}

// A temporary project of `count` modules and a root main.qrn that imports the first; removed at
// the end.
class ScaleProject {
public:
    explicit ScaleProject(int count) {
        for (int i = 0; i < count; ++i) std::ofstream(dir_.path() / (module_name(i) + ".qrn")) << module_text(i, count);
        std::ofstream(root()) << "import " + module_name(0) + " as first\nprint(first.value(3))\n";
    }
    fs::path root() const { return dir_.path() / "main.qrn"; }

private:
    quarn_bench::TemporaryFolder dir_{"quarn-check-scale"};
};

void BM_CheckGeneratedModules(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    ScaleProject project(count);
    for (auto _ : state) {
        auto concrete = quarn_bench::checked(state, project.root());
        if (!concrete) break;
        benchmark::DoNotOptimize(concrete->program);
    }
    state.counters["modules"] = count;
}
BENCHMARK(BM_CheckGeneratedModules)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Iterations(1)->Unit(benchmark::kSecond);

// `quarn run` on the tree interpreter: the check, then the program.
void BM_RunGeneratedModules(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    ScaleProject project(count);
    for (auto _ : state) {
        auto concrete = quarn_bench::checked(state, project.root());
        if (!concrete) break;
        auto result = quarn_interp::concrete::execute_concrete_project_with_args(*concrete, {});
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(result->output);
    }
    state.counters["modules"] = count;
}
BENCHMARK(BM_RunGeneratedModules)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
