// Runtime building blocks: the deterministic heap, reference counts, shared bytes, float text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quarn_interp/cell.hpp"
#include "quarn_interp/memory.hpp"
#include "quarn_interp/rc.hpp"
#include "quarn_interp/shared_bytes.hpp"
#include "support/float_text.hpp"

namespace {

using quarn_interp::memory::DeterministicMemory;

// One alloc, 8-byte write, 8-byte read and free per item, on a fresh memory per batch of
// state.range(0) items (records are never removed, so a batch also pays for its map and log
// growing). Dropping the memory at the end of a batch is not timed: it is the end of a run.
void BM_HeapAllocWriteReadFree(benchmark::State& state) {
    const auto batch = static_cast<std::uint64_t>(state.range(0));
    const std::uint8_t word[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t out[8];
    for (auto _ : state) {
        DeterministicMemory memory;
        for (std::uint64_t i = 0; i < batch; ++i) {
            const auto address = memory.alloc(64, 8);
            (void)memory.write(*address, 8, word);
            (void)memory.read_into(*address, 8, out);
            (void)memory.free(*address, 64, 8);
        }
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(memory);
        state.PauseTiming();
        { const DeterministicMemory finished = std::move(memory); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HeapAllocWriteReadFree)->Arg(1024)->Arg(65536);

// Absolute-address reads and writes among state.range(0) live blocks (the lookup by the
// greatest block address not above the address).
void BM_HeapAddressReadWrite(benchmark::State& state) {
    const auto blocks = static_cast<std::uint64_t>(state.range(0));
    DeterministicMemory memory;
    std::vector<std::uint64_t> addresses;
    for (std::uint64_t i = 0; i < blocks; ++i) addresses.push_back(*memory.alloc(32, 8));
    std::uint8_t word[8] = {};
    std::uint64_t i = 0;
    for (auto _ : state) {
        const std::uint64_t address = addresses[(i * 7919) % blocks] + 16;
        (void)memory.write_address(address, word);
        (void)memory.read_address_into(address, word);
        ++word[0];
        ++i;
    }
    benchmark::DoNotOptimize(word);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeapAddressReadWrite)->Arg(16)->Arg(4096);

// `read` returning a new byte list, for comparison with read_into.
void BM_HeapReadVector(benchmark::State& state) {
    DeterministicMemory memory;
    const auto address = *memory.alloc(64, 8);
    for (auto _ : state) {
        auto bytes = memory.read(address, 8, 8);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_HeapReadVector);

// Copy and drop of a handle whose value stays alive (the cost of sharing a cell).
void BM_RcCopyDrop(benchmark::State& state) {
    auto cell = quarn_interp::make_cell<std::int64_t>(42);
    for (auto _ : state) {
        auto copy = cell;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_RcCopyDrop);

// The same with std::shared_ptr, whose count is atomic in this process.
void BM_SharedPtrCopyDrop(benchmark::State& state) {
    auto cell = std::make_shared<std::int64_t>(42);
    for (auto _ : state) {
        auto copy = cell;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_SharedPtrCopyDrop);

// Making a cell and dropping its only handle (allocation, count, destruction).
void BM_RcMakeDrop(benchmark::State& state) {
    std::int64_t n = 0;
    for (auto _ : state) {
        auto cell = quarn_interp::make_cell<std::int64_t>(n++);
        benchmark::DoNotOptimize(cell);
    }
}
BENCHMARK(BM_RcMakeDrop);

struct Link {
    quarn_interp::Rc<Link> next;
};

// Dropping a chain of state.range(0) links (the queued, non-recursive drop), per link.
void BM_RcDropChain(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        quarn_interp::Rc<Link> head;
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            auto node = quarn_interp::Rc<Link>::make();
            node->next = std::move(head);
            head = std::move(node);
        }
        state.ResumeTiming();
        head.reset();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RcDropChain)->Arg(100000);

// Copying a 64-byte text value: shared bytes against a std::string.
void BM_SharedBytesCopy(benchmark::State& state) {
    const quarn_interp::SharedBytes text(std::string(64, 'x'));
    for (auto _ : state) {
        auto copy = text;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_SharedBytesCopy);

void BM_StdStringCopy(benchmark::State& state) {
    const std::string text(64, 'x');
    for (auto _ : state) {
        auto copy = text;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_StdStringCopy);

// Appending one byte at a time to a text that is the only holder of its storage.
void BM_SharedBytesAppend(benchmark::State& state) {
    for (auto _ : state) {
        quarn_interp::SharedBytes text;
        for (int i = 0; i < 1024; ++i) text.append("a");
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_SharedBytesAppend);

void BM_FloatText(benchmark::State& state) {
    const double values[] = {0.1, 3.0, 123.456, 1e21, 1e-7, 2.718281828459045};
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const double v : values) quarn_support::append_shortest_float_text(out, v);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * 6);
}
BENCHMARK(BM_FloatText);

}  // namespace
