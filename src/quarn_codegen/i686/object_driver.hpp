// The i686 back end behind one call: a native program of pointer width 4 becomes one relocatable
// ELF32 object (interrupt entry stubs, functions, globals, marker symbols and relocations), with
// the native text of the optimised program and one statistics line per function.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "quarn_native/mir/native_mir.hpp"

namespace quarn_native::native_select_i686 {

// One compiled object: the object bytes, the object writer's dump of them, the native text
// ("optimization=O0" or "=O1", a line feed, then the dump of the optimised program) and the
// statistics lines.
struct ModernObject32 {
    std::vector<std::uint8_t> object;
    std::string object_dump;
    std::string ir;
    std::string machine_code;
    friend bool operator==(const ModernObject32&, const ModernObject32&) = default;
};

// Pads `section` with zero bytes up to the next multiple of `alignment`.
std::expected<void, native_mir::NativeMirError> align_bytes(std::vector<std::uint8_t>& section, std::uint32_t alignment);

// Optimises a copy of `program` at `level` and selects it into one object. `extra_markers` become
// local marker symbols; functions and globals named in `local_names` are bound locally. A name the
// object uses without defining it is declared as a function, unless it is one of the linker's own
// data symbols or named in `external_objects` (data another object defines, such as another
// module's static). The program itself is not changed.
std::expected<ModernObject32, native_mir::NativeMirError> select_project_object_with_metadata_and_locals(
    const native_mir::NativeMirProject& program, native_mir::NativeOptimizationLevel level,
    const std::vector<std::string>& extra_markers, const std::set<std::string>& local_names,
    const std::set<std::string>& external_objects = {});

}  // namespace quarn_native::native_select_i686
