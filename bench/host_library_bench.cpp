// Host library calls as an executor makes them: the argument list already converted to host
// values, one call through execute_resolved_host_capability. Items processed are calls.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarn_interp/host_library.hpp"

namespace {

using quarn_hir::executable::HostCapabilityId;
using quarn_interp::Buffer;
using quarn_interp::execute_resolved_host_capability;
using quarn_interp::Value;

// Times single host library calls whose argument lists are built once before the loop. Each
// iteration replaces one integer argument, makes the call, hands the result to DoNotOptimize and
// advances the integer by a masked step. The masks work as a wrap-around only because this size is
// a power of two, so a new size must be one as well.
constexpr std::int64_t kBufferBytes = 4096;

Value buffer_value() { return Value::make_buffer(*Buffer::zeroed(kBufferBytes)); }

// Walks the offsets of a 4 KiB buffer so the call cannot be folded into a constant.
void BM_HostBufferGet(benchmark::State& state) {
    std::vector<Value> args = {buffer_value(), Value::make_int(0)};
    std::int64_t offset = 0;
    for (auto _ : state) {
        // Only slot 1 changes; the buffer in slot 0 is reused, so its allocation stays outside the
        // timing.
        args[1] = Value::make_int(offset);
        auto result = execute_resolved_host_capability(HostCapabilityId::BufferGet, args);
        benchmark::DoNotOptimize(result);
        // Wraps without a branch: 4095 + 1 is 4096, and 4096 & 4095 is 0, so the offset stays
        // within 0 to 4095.
        offset = (offset + 1) & (kBufferBytes - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostBufferGet);

void BM_HostBufferSet(benchmark::State& state) {
    // The slots are buffer, offset and value; the value stays 7 while the offset moves.
    std::vector<Value> args = {buffer_value(), Value::make_int(0), Value::make_int(7)};
    std::int64_t offset = 0;
    for (auto _ : state) {
        args[1] = Value::make_int(offset);
        auto result = execute_resolved_host_capability(HostCapabilityId::BufferSet, args);
        benchmark::DoNotOptimize(result);
        offset = (offset + 1) & (kBufferBytes - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostBufferSet);

// u32_le read of a 4 KiB byte string (the bytes argument is borrowed, not copied).
void BM_HostBinaryReadU32Le(benchmark::State& state) {
    std::vector<Value> args = {Value::make_bytes(std::string(kBufferBytes, '\x5a')), Value::make_int(0)};
    std::int64_t offset = 0;
    for (auto _ : state) {
        args[1] = Value::make_int(offset);
        auto result = execute_resolved_host_capability(HostCapabilityId::BinaryU32Le, args);
        benchmark::DoNotOptimize(result);
        // Steps of four keep the whole read inside the string: the last offset is 4092, which
        // covers bytes 4092 to 4095, and the next step wraps to 0.
        offset = (offset + 4) & (kBufferBytes - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostBinaryReadU32Le);

// i32_be read: the last member the read routine looks its name up for.
void BM_HostBinaryReadI32Be(benchmark::State& state) {
    // All bytes are equal, so each offset yields 0x5A5A5A5A in either byte order. The top bit is
    // clear, so the signed value is the same positive number that an unsigned read gives.
    std::vector<Value> args = {Value::make_bytes(std::string(kBufferBytes, '\x5a')), Value::make_int(0)};
    std::int64_t offset = 0;
    for (auto _ : state) {
        args[1] = Value::make_int(offset);
        auto result = execute_resolved_host_capability(HostCapabilityId::BinaryI32Be, args);
        benchmark::DoNotOptimize(result);
        offset = (offset + 4) & (kBufferBytes - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostBinaryReadI32Be);

void BM_HostBinaryWriteU32Be(benchmark::State& state) {
    // The four bytes of the value differ, so byte order matters here: big-endian stores them as 01
    // 02 03 04.
    std::vector<Value> args = {buffer_value(), Value::make_int(0), Value::make_int(0x01020304)};
    std::int64_t offset = 0;
    for (auto _ : state) {
        args[1] = Value::make_int(offset);
        auto result = execute_resolved_host_capability(HostCapabilityId::BinaryWriteU32Be, args);
        benchmark::DoNotOptimize(result);
        offset = (offset + 4) & (kBufferBytes - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostBinaryWriteU32Be);

void BM_HostBinaryPackU16Le(benchmark::State& state) {
    // Packing takes no buffer or offset, so the changing value sits in slot 0 and is itself the
    // input.
    std::vector<Value> args = {Value::make_int(0)};
    std::int64_t value = 0;
    for (auto _ : state) {
        args[0] = Value::make_int(value);
        auto result = execute_resolved_host_capability(HostCapabilityId::BinaryPackU16Le, args);
        benchmark::DoNotOptimize(result);
        // Keeps the value within the 16 bits being packed: after 65535 it returns to 0.
        value = (value + 1) & 0xFFFF;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostBinaryPackU16Le);

}  // namespace
