// A std.buffer or std.binary call as the VM makes it, from argument values on its stack to the
// result value: the general way (each argument converted to a host value, the host function,
// the result converted back) against the direct form. Items processed are calls.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarn_interp/host_fast.hpp"
#include "quarn_interp/host_library.hpp"
#include "quarn_vm/value.hpp"

namespace {

using quarn_hir::executable::HostCapabilityId;
using quarn_interp::Buffer;
using quarn_interp::SharedBytes;
using quarn_vm::canonical::VmValue;

constexpr std::int64_t kBytes = 4096;

VmValue general_call(HostCapabilityId id, const std::vector<VmValue>& stack) {
    std::vector<quarn_interp::Value> arguments;
    arguments.reserve(stack.size());
    for (const VmValue& value : stack) arguments.push_back(*quarn_vm::canonical::to_host_value(value));
    auto result = quarn_interp::execute_resolved_host_capability(id, arguments);
    return *quarn_vm::canonical::from_host_value(std::move(*result));
}

VmValue direct_call(HostCapabilityId id, const std::vector<VmValue>& stack) {
    VmValue result;
    if (!quarn_interp::host_fast::call_direct(quarn_interp::host_fast::direct_form(id), stack.data(), result)) {
        return general_call(id, stack);
    }
    return result;
}

// The arguments of each measured call: the offset walks the 4 KiB so nothing folds.
std::vector<VmValue> arguments(HostCapabilityId id, std::int64_t step) {
    const VmValue buffer = VmValue::make_buffer(*Buffer::zeroed(kBytes));
    const VmValue bytes = VmValue::make_bytes(SharedBytes(std::string(kBytes, '\x5a')));
    switch (id.value) {
        case HostCapabilityId::BufferGet: return {buffer, VmValue::make_int(step)};
        case HostCapabilityId::BufferSet: return {buffer, VmValue::make_int(step), VmValue::make_int(7)};
        case HostCapabilityId::BinaryU16Le: return {bytes, VmValue::make_int(step)};
        case HostCapabilityId::BinaryWriteU32Le: return {buffer, VmValue::make_int(step), VmValue::make_int(123456)};
        case HostCapabilityId::BinaryPackU16Le: return {VmValue::make_int(step)};
        default: return {};
    }
}

void run_host_calls(benchmark::State& state, HostCapabilityId id, bool direct) {
    std::vector<VmValue> stack = arguments(id, 0);
    const std::size_t offset_at = id.value == HostCapabilityId::Value::BinaryPackU16Le ? 0 : 1;
    std::int64_t offset = 0;
    for (auto _ : state) {
        stack[offset_at] = VmValue::make_int(offset);
        VmValue result = direct ? direct_call(id, stack) : general_call(id, stack);
        benchmark::DoNotOptimize(result);
        offset = (offset + 4) & (kBytes - 4);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VmHostGeneral(benchmark::State& state, HostCapabilityId id) { run_host_calls(state, id, false); }
void BM_VmHostDirect(benchmark::State& state, HostCapabilityId id) { run_host_calls(state, id, true); }

BENCHMARK_CAPTURE(BM_VmHostGeneral, buffer_get, HostCapabilityId::BufferGet);
BENCHMARK_CAPTURE(BM_VmHostDirect, buffer_get, HostCapabilityId::BufferGet);
BENCHMARK_CAPTURE(BM_VmHostGeneral, buffer_set, HostCapabilityId::BufferSet);
BENCHMARK_CAPTURE(BM_VmHostDirect, buffer_set, HostCapabilityId::BufferSet);
BENCHMARK_CAPTURE(BM_VmHostGeneral, u16_le, HostCapabilityId::BinaryU16Le);
BENCHMARK_CAPTURE(BM_VmHostDirect, u16_le, HostCapabilityId::BinaryU16Le);
BENCHMARK_CAPTURE(BM_VmHostGeneral, write_u32_le, HostCapabilityId::BinaryWriteU32Le);
BENCHMARK_CAPTURE(BM_VmHostDirect, write_u32_le, HostCapabilityId::BinaryWriteU32Le);
BENCHMARK_CAPTURE(BM_VmHostGeneral, pack_u16_le, HostCapabilityId::BinaryPackU16Le);
BENCHMARK_CAPTURE(BM_VmHostDirect, pack_u16_le, HostCapabilityId::BinaryPackU16Le);

// A text built by appending two bytes fifty times, as `t = t + "ab"` does: a copy of the text
// appended to and stored back (the general instructions), against an append to the only holder.
template <bool InPlace>
void build_text(benchmark::State& state) {
    const SharedBytes piece("ab");
    for (auto _ : state) {
        SharedBytes text;
        for (int i = 0; i < 50; ++i) {
            if constexpr (InPlace) {
                text.append(piece.view());
            } else {
                SharedBytes copy = text;
                copy.append(piece.view());
                text = std::move(copy);
            }
        }
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * 50);
}
void BM_TextBuildCopyAppendStore(benchmark::State& state) { build_text<false>(state); }
void BM_TextBuildAppendInPlace(benchmark::State& state) { build_text<true>(state); }
BENCHMARK(BM_TextBuildCopyAppendStore);
BENCHMARK(BM_TextBuildAppendInPlace);

}  // namespace
