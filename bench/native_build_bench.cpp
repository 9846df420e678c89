// The whole `build` command in this process on the generated 10,000-line kernel of
// bench/native_build_gen.py (500 functions of about 20 lines), for i686-quarn-none with
// --emit obj and --emit elf. bench/native_build_compare.sh times the same builds as whole
// processes against gcc.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "quarn_build/build_command.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

// The generated kernel in a directory of its own: written once per process by the one static
// object, and removed by that object's destructor when the process ends (nothing registered to
// run at exit reads the object after it is gone).
class GeneratedKernel {
public:
    GeneratedKernel() {
        std::string pattern = (fs::temp_directory_path() / "quarn-native-build-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        try {
            generate();
        } catch (...) {
            remove();
            throw;
        }
    }
    GeneratedKernel(const GeneratedKernel&) = delete;
    GeneratedKernel& operator=(const GeneratedKernel&) = delete;
    ~GeneratedKernel() { remove(); }

    fs::path source() const { return dir_ / "kernel_gen.qrn"; }

private:
    void generate() const {
        auto python = quarn_support::find_program_on_path("python3");
        if (!python) throw std::runtime_error("python3 is needed to generate the benchmark kernel");
        quarn_support::ProcessSpec spec;
        spec.program = *python;
        spec.args = {std::string(QUARN_SOURCE_DIR) + "/bench/native_build_gen.py", source().string(),
                     (dir_ / "kernel_gen.c").string()};
        auto result = quarn_support::run_process(spec);
        if (!result || !result->status.success()) throw std::runtime_error("the kernel generator failed");
    }
    void remove() const {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
};

const GeneratedKernel& generated_kernel() {
    static const GeneratedKernel kernel;
    return kernel;
}

void build(benchmark::State& state, const char* emit, const char* output) {
    const fs::path source = generated_kernel().source();
    const std::vector<std::string> words{"build", source.string(), "--target", "i686-quarn-none", "--emit", emit,
                                         "-o", (source.parent_path() / output).string()};
    for (auto _ : state) {
        auto built = quarn_native::cli::run_build_args(words);
        if (!built) {
            state.SkipWithError(quarn_native::cli::to_string(built.error()).c_str());
            break;
        }
    }
}

void BM_NativeBuildKernelObject(benchmark::State& state) { build(state, "obj", "kernel.o"); }
BENCHMARK(BM_NativeBuildKernelObject)->Unit(benchmark::kMillisecond);

void BM_NativeBuildKernelExecutable(benchmark::State& state) { build(state, "elf", "kernel.elf"); }
BENCHMARK(BM_NativeBuildKernelExecutable)->Unit(benchmark::kMillisecond);

}  // namespace
