// The i686 compile pipelines: a source project for "i686-quarn-none" (Multiboot v1 kernels) or
// "i686-quarn-user" (quarnos user programs) becomes ELF32 relocatable objects.
//
// The whole program is loaded, analysed, monomorphised and lowered once. A kernel then becomes
// one object per source module: each keeps its module's definitions (retention.hpp), binds its
// private functions locally and carries its module's marker names (markers.hpp), so that the i686
// linker can join the objects and check the markers across modules. A single object holds either
// the whole program with its entry (a linkable user program) or only the root module's
// definitions (an object or an archive member).
//
// Every failure is one text: the loader's and the analysis's diagnostics in their text form,
// joined by line feeds, or "CODE: message" for the later stages.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_codegen/i686/object_driver.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_native/mir/target.hpp"

namespace quarn_native::modern_native {

using native_select_i686::ModernObject32;

// One module's object of a kernel project.
struct CompiledModule {
    std::filesystem::path module_path;  // canonical path of the module's source file
    ModernObject32 object;
};

// The entry function of an i686 target: "user_main" for the i686-quarn-user target,
// "kernel_main" otherwise.
std::string_view i686_entry_name(const target::TargetSpec& target);

// A kernel project, one object per module, in the order of the module paths (ascending canonical
// paths, which is the order of module identifiers). `level` is 0 (O0) or 1 (O1). The entry is
// required: its object defines it under its plain name, even when it was declared private.
std::expected<std::vector<CompiledModule>, std::string> compile_mir_i686_project_objects(
    const std::filesystem::path& source, const target::TargetSpec& target, std::uint8_t level);

// The project as one object. With `whole_program` the entry is required and the object holds the
// whole program with the markers of every module; without it, only the root module's definitions
// (its private functions bound locally) with the root's markers. The i686-quarn-user target adds
// the user profile marker either way.
std::expected<ModernObject32, std::string> compile_mir_i686_object_source_inner(const std::filesystem::path& source,
                                                                                const target::TargetSpec& target,
                                                                                std::uint8_t level,
                                                                                bool whole_program);

// The i686 entry contract: a defined function (public as well for user programs) taking no
// parameters or, for kernels only, the checked Multiboot pair (u32, usize), and returning int, i32
// or u32. Failures are "E_ENTRY_SIGNATURE: ...".
std::expected<void, std::string> validate_i686_entry(const std::vector<quarn_hir::CanonicalType>& types,
                                                     const quarn_hir::executable::ConcreteHirFunction& entry,
                                                     std::string_view entry_name, const target::TargetSpec& target);

}  // namespace quarn_native::modern_native
