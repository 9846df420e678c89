// The x86-64 compile pipeline: one source project through loading, analysis, monomorphisation,
// the entry contract of its target, native lowering and x86-64 selection to one relocatable
// object (the whole program in one object), and on to a linked image through the link routes.
//
// The entry function of a target is "kernel_main" for x86_64-quarn-none, "user_main" for
// x86_64-quarn-user and "main" for every other target (a target is always recognised by equality
// with its whole description). It must be a defined public function taking
//   ()                                                      on every target,
//   (u32, usize)                                            on x86_64-quarn-none (the Multiboot
//                                                           magic and information address), or
//   (usize, const_ptr[const_ptr[u8]], const_ptr[const_ptr[u8]])
//                                                           on x86_64-quarn-linux (argc, argv, envp),
// and returning int, i32, u32, i64 or u64.
//
// Every failure of every stage becomes one text, never printed here: the loader's or the
// analysis's diagnostics in their text form joined by line feeds, or "{code}: {message}". Merging
// gives the names of each module a prefix of its own; every failure text shows the names as the
// program wrote them, each mapped once where the text is made (the link routes, which also link
// objects from elsewhere, leave that to the pipeline that calls them).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_build/cli_error.hpp"
#include "quarn_codegen/x86_64/driver.hpp"
#include "quarn_hir/analysis/types.hpp"
#include "quarn_hir/diagnostic.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_link/image/elf64.hpp"
#include "quarn_native/mir/target.hpp"

namespace quarn_native::modern_native {

// The compiled object of a project: the code generator's result, unchanged (the object bytes,
// the symbol and relocation counts, the `ir` and `machine_code` texts).
using native_select_x86_64::ModernObject64;

// A linked executable with the texts of the object it was linked from.
struct ModernExecutable64 {
    elf64::ElfImage image;
    std::string ir;
    std::string machine_code;
};

// The entry function's name for `target`.
std::string_view x86_64_entry_name(const quarn_native::target::TargetSpec& target);

// The project rooted at `source` as one object for `target` (any x86-64 target), at `level` (0 for
// O0, 1 for O1). With `entry_required` a project without the target's entry function is refused
// ("E_ENTRY_MISSING: missing `main`"); without it the project compiles without an entry. An entry
// that is present is always checked.
std::expected<ModernObject64, std::string> compile_mir_object_source_inner(
    const std::filesystem::path& source, const quarn_native::target::TargetSpec& target, std::uint8_t level,
    bool entry_required);

// The project rooted at `source` as an executable for x86_64-quarn-linux, -none or -user: its
// object, named "m0000.o", through the link route of the target. Any other target is refused
// before the source is opened.
std::expected<ModernExecutable64, std::string> compile_mir_source(const std::filesystem::path& source,
                                                                  const quarn_native::target::TargetSpec& target,
                                                                  std::uint8_t level);

// The entry contract above for `entry`, an entry function of the checked program whose type
// table is `types`. Failures are "E_ENTRY_SIGNATURE: ...".
std::expected<void, std::string> validate_main(const std::vector<quarn_hir::CanonicalType>& types,
                                               const quarn_hir::executable::ConcreteHirFunction& entry,
                                               std::string_view entry_name,
                                               const quarn_native::target::TargetSpec& target);

// Whether `type` is const_ptr[const_ptr[u8]]. An id outside the table is a broken invariant of
// the analysis (std::logic_error).
bool is_const_pointer_to_const_u8_pointer(const std::vector<quarn_hir::CanonicalType>& types, quarn_hir::TypeId type);

// "{code}: {message}", the form of every failure of the pipeline and the link routes that is not
// a list of diagnostics.
std::string error(std::string_view code, std::string_view message);

// The same for a failure of a stage that names the program's merged symbols (monomorphisation,
// the profile gate, lowering, selection): the message with every merged name as written.
std::string error_as_written(std::string_view code, std::string_view message);

// The diagnostics' text forms joined by single line feeds, without a trailing one; a long list
// stops after the first ones with a line counting the rest (quarn_hir::diagnostics_report).
std::string diagnostics(const std::vector<quarn_hir::Diagnostic>& list);

// The message of a failure of a native pass (lowering, optimisation, selection) with every merged
// name as written, and the position it ends with counted in its module, named when that is not
// the root (cli::position_text).
std::string back_end_message(const native_mir::NativeMirError& failure, const cli::ModuleLocations& modules);

// "{code}: " and back_end_message.
std::string back_end_error(const native_mir::NativeMirError& failure, const cli::ModuleLocations& modules);

// The front of every native road: the source loaded, analysed with the target's profile and data
// layout, monomorphised, and passed through the profile gate. Every diagnostic names the module
// it lies in as the loader's do: "CODE at path:line:column: message" outside the root.
struct AnalysedSource {
    quarn_hir::executable::CanonicalHirProject analysed;
    quarn_hir::executable::ConcreteHirProject concrete;
    cli::ModuleLocations modules;
};
std::expected<AnalysedSource, std::string> analyse_source(const std::filesystem::path& source,
                                                          const quarn_native::target::TargetSpec& target);

// The optimisation level of the byte 0 or 1; any other byte is a broken invariant of the caller.
native_mir::NativeOptimizationLevel optimization_level(std::uint8_t level);

}  // namespace quarn_native::modern_native
