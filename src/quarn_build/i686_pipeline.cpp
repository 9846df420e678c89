/*
 * Compiles a source project into i686 objects, either one per module or a single one. Both compile
 * functions check the target layout, then run front_half, which analyses the project, finds and
 * checks the entry, gives it its plain name and lowers the whole program once into a
 * LoweredProject. From there ModuleRetention cuts the lowered program down to one module, and
 * select turns the cut, with its markers and its sets of local and external symbols, into an
 * object; a whole-program object skips the cut. The first failure ends the run and is returned as
 * text.
 */
#include "quarn_build/i686_pipeline.hpp"

#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "quarn_build/markers.hpp"
#include "quarn_build/modern_native/pipeline.hpp"
#include "quarn_build/retention.hpp"
#include "quarn_hir/modules/source.hpp"
#include "quarn_native/lower/lower.hpp"

namespace quarn_native::modern_native {
namespace {

using quarn_hir::executable::CanonicalHirProject;
using quarn_hir::executable::ConcreteHirFunction;
using quarn_hir::executable::ConcreteHirProject;
using native_mir::NativeMirProject;
using target::TargetSpec;

// Compares the whole spec, not just its name, with the parsed user target. Any i686 spec that does
// not equal it is treated as a kernel target in the code below.
bool is_user_target(const TargetSpec& target) { return target == *target::parse_target("i686-quarn-user"); }

// Both the machine and the four-byte sizes and alignments have to match, so an i686 spec with
// another pointer or usize layout is turned away before anything is loaded.
bool has_i686_layout(const TargetSpec& target) {
    const auto& layout = target.layout;
    return target.machine == target::MachineTarget::X86I686 && layout.pointer_size == 4 &&
           layout.pointer_align == 4 && layout.usize_size == 4 && layout.usize_align == 4;
}

// Looks up a symbol that analysis must have recorded. A missing key means the program's own tables
// disagree, not that the user's source is wrong, so it throws instead of returning an error text.
// The reference points into the map and lives no longer than it does.
template <class Map, class Key>
const auto& invariant_at(const Map& map, const Key& key, std::string_view what) {
    const auto found = map.find(key);
    if (found == map.end()) throw std::logic_error("function symbol " + std::to_string(key.value) + " has no " + std::string(what));
    return found->second;
}

// The program after the front half: analysed, concrete with the entry under its plain name, and
// lowered once.
struct LoweredProject {
    // Kept after lowering because the metadata markers are read from it.
    CanonicalHirProject analysed;
    // Its functions keep the names that merging gave them: the entry is renamed in a copy, so the
    // plain name shows up in the lowered program and not here.
    ConcreteHirProject concrete;
    NativeMirProject native;
    // False is possible just when the caller did not require an entry; otherwise front_half has
    // already failed.
    bool has_entry = false;
    cli::ModuleLocations modules;
};

// Loading, analysis, monomorphisation, the profile gate, the entry search and check, the entry's
// renaming in a copy of the concrete program, and the lowering.
std::expected<LoweredProject, std::string> front_half(const std::filesystem::path& source, const TargetSpec& target,
                                                      bool entry_required) {
    auto source_project = analyse_source(source, target);
    if (!source_project) return std::unexpected(std::move(source_project.error()));
    // Points into source_project, so it must not be used once the return below has moved that
    // project's parts out.
    auto* concrete = &source_project->concrete;

    // The entry: the first function declared in the root module under the entry's name.
    const std::string_view entry_name = i686_entry_name(target);
    // Goes by the declared name and module, since function.name may be a merged name. A
    // kernel_main declared in a module other than the root is therefore an ordinary function.
    const auto declared_as_entry = [&](const ConcreteHirFunction& function) {
        return invariant_at(concrete->symbol_modules, function.symbol, "module") == concrete->root &&
               invariant_at(concrete->symbol_names, function.symbol, "declared name") == entry_name;
    };
    const ConcreteHirFunction* entry = nullptr;
    for (const auto& function : concrete->program.functions) {
        if (declared_as_entry(function)) {
            entry = &function;
            break;
        }
    }
    // An entry that exists is checked even when none is required, so a root module with a
    // malformed kernel_main fails as a single-module object too.
    if (entry != nullptr) {
        if (auto valid = validate_i686_entry(concrete->program.program.types, *entry, entry_name, target); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
    } else if (entry_required) {
        return std::unexpected(error("E_ENTRY_MISSING", "missing `" + std::string(entry_name) + "`"));
    }

    // The object must define the entry under its plain name, whatever name merging gave it.
    quarn_hir::executable::ConcreteHirProgram program = concrete->program;
    if (entry != nullptr) {
        // The entry pointer refers to the original program, not to this copy, so the function is
        // searched for again. The renaming has to come before the lowering, which reads the names
        // from the copy.
        for (auto& function : program.functions) {
            if (declared_as_entry(function)) function.name = std::string(entry_name);
        }
    }
    auto native = native_mir_lower::lower_program_to_native_mir_with_link_names(program, concrete->symbol_names);
    if (!native) return std::unexpected(back_end_error(native.error(), source_project->modules));
    // The initialisers run from left to right, so the concrete program has been moved by the time
    // entry is read; it is just compared with null, not followed.
    return LoweredProject{std::move(source_project->analysed), std::move(source_project->concrete), std::move(*native),
                          entry != nullptr, std::move(source_project->modules)};
}

// Last step for both compile functions: selects machine code for a lowered program at the given
// level. A whole-program object has nothing defined elsewhere in the project, so it leaves
// external_objects empty. Back-end errors get the module locations so that they can be worded in
// terms of the source files.
std::expected<ModernObject32, std::string> select(const NativeMirProject& program, std::uint8_t level,
                                                  const std::vector<std::string>& markers,
                                                  const std::set<std::string>& locals,
                                                  const cli::ModuleLocations& modules,
                                                  const std::set<std::string>& external_objects = {}) {
    auto object = native_select_i686::select_project_object_with_metadata_and_locals(
        program, optimization_level(level), markers, locals, external_objects);
    if (!object) return std::unexpected(back_end_error(object.error(), modules));
    return std::move(*object);
}

}  // namespace

std::string_view i686_entry_name(const TargetSpec& target) { return is_user_target(target) ? "user_main" : "kernel_main"; }

std::expected<void, std::string> validate_i686_entry(const std::vector<quarn_hir::CanonicalType>& types,
                                                     const ConcreteHirFunction& entry, std::string_view entry_name,
                                                     const TargetSpec& target) {
    // Gives no value for a type that is not an integer. Compared with an integer kind, an empty
    // optional is unequal, so such types fail the checks below without a case of their own.
    const auto integer_kind = [&](quarn_hir::TypeId id) -> std::optional<quarn_hir::IntegerType> {
        const auto* integer = types.at(id.value).get_if<quarn_hir::CanonicalType::Integer>();
        return integer != nullptr ? std::optional(integer->kind) : std::nullopt;
    };
    const std::string undefined =
        error("E_ENTRY_SIGNATURE", "entry must be a defined function `" + std::string(entry_name) + "` for this profile");
    if (entry.declaration_only) return std::unexpected(undefined);
    // Starts true for an empty list, and the kernel branch alone can still accept two parameters.
    // For a kernel, (u32, usize) passes, while (usize, u32), one parameter or three leave it
    // false; for a user program any parameter does.
    bool parameters_ok = entry.params.empty();
    if (is_user_target(target)) {
        if (!entry.is_public) return std::unexpected(undefined);
    } else if (entry.params.size() == 2) {
        parameters_ok = integer_kind(entry.params[0].ty) == quarn_hir::IntegerType::U32 &&
                        integer_kind(entry.params[1].ty) == quarn_hir::IntegerType::Usize;
    }
    if (!parameters_ok) {
        return std::unexpected(error("E_ENTRY_SIGNATURE",
                                     std::string(entry_name) + " must use () or the checked i686 Multiboot (u32, usize) entry"));
    }
    // A result that is not an integer has no kind, differs from all three and is rejected, as is
    // usize.
    const auto result = integer_kind(entry.result);
    if (result != quarn_hir::IntegerType::I32 && result != quarn_hir::IntegerType::U32 &&
        result != quarn_hir::IntegerType::LegacyInt) {
        return std::unexpected(error("E_ENTRY_SIGNATURE", "i686 native entry must return int, i32, or u32"));
    }
    return {};
}

std::expected<std::vector<CompiledModule>, std::string> compile_mir_i686_project_objects(
    const std::filesystem::path& source, const TargetSpec& target, std::uint8_t level) {
    if (!has_i686_layout(target)) {
        return std::unexpected(error("E_NATIVE_MIR_TARGET_MISMATCH",
                                     "Native MIR QUARN32 project compilation requires an i686 target layout"));
    }
    // The front half first: a failure to load is reported there, in the module it lies in.
    auto project = front_half(source, target, true);
    if (!project) return std::unexpected(std::move(project.error()));
    // Entry i of these paths is taken to be module i: the index serves below both as the module id
    // to cut and as the path stored with its object.
    auto paths = quarn_hir::source::load_source_project_paths(source);
    if (!paths) return std::unexpected(diagnostics(std::move(paths.error())));

    const std::string_view entry_name = i686_entry_name(target);
    // The whole program is indexed once; each module's cut then copies only what it keeps.
    const ModuleRetention retention(project->concrete, project->native);
    const auto markers_by_module = i686_modern_metadata_markers_by_module(project->analysed);
    std::vector<CompiledModule> modules;
    // Each module is cut, selected and stored in turn. An error in one discards the objects made
    // so far, so the caller gets either the full list or a failure.
    for (std::size_t index = 0; index < paths->size(); ++index) {
        // Tested before the cast, so that an index above 4294967295 is reported instead of being
        // narrowed to another module's id.
        if (index > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(error("E_MODULE_LIMIT", "module index exceeds u32"));
        }
        const auto module = static_cast<quarn_hir::ModuleId>(index);
        const NativeMirProject cut = retention.retain(module);
        std::set<std::string> locals = retention.local_symbols(cut);
        // A private entry would be bound locally, and other objects could not refer to it. Erasing
        // by plain name works because front_half renamed it before lowering; if the entry is
        // public, there is nothing to erase. Other modules keep their own locals untouched.
        if (module == project->concrete.root) locals.erase(std::string(entry_name));
        const auto own_markers = markers_by_module.find(module);
        // A module without markers is normal and gets an empty list. The list is a copy because
        // the user marker may be added to it.
        std::vector<std::string> markers =
            own_markers != markers_by_module.end() ? own_markers->second : std::vector<std::string>{};
        if (is_user_target(target)) markers.emplace_back(systems_compiler::kUserProfileMarker);
        const std::set<std::string> external = retention.external_symbols(cut);
        auto object = select(cut, level, markers, locals, project->modules, external);
        if (!object) return std::unexpected(std::move(object.error()));
        modules.push_back(CompiledModule{(*paths)[index], std::move(*object)});
    }
    return modules;
}

// The whole_program flag decides three things together: whether a missing entry is an error,
// whether the markers cover all modules or the root alone, and whether the program is cut before
// selection.
std::expected<ModernObject32, std::string> compile_mir_i686_object_source_inner(const std::filesystem::path& source,
                                                                                const TargetSpec& target,
                                                                                std::uint8_t level,
                                                                                bool whole_program) {
    if (!has_i686_layout(target)) {
        return std::unexpected(
            error("E_NATIVE_MIR_TARGET_MISMATCH", "Native MIR QUARN32 compilation requires an i686 target layout"));
    }
    auto project = front_half(source, target, whole_program);
    if (!project) return std::unexpected(std::move(project.error()));

    const quarn_hir::ModuleId root = project->concrete.root;
    std::vector<std::string> markers = whole_program ? i686_modern_metadata_markers(project->analysed)
                                                     : i686_modern_metadata_markers_for_module(project->analysed, root);
    if (is_user_target(target)) markers.emplace_back(systems_compiler::kUserProfileMarker);
    // Nothing is cut here, so no symbol needs local binding or an external reference to a sibling
    // module, and both sets stay empty.
    if (whole_program) return select(project->native, level, markers, {}, project->modules);

    const ModuleRetention retention(project->concrete, project->native);
    const NativeMirProject program = retention.retain(root);
    std::set<std::string> locals = retention.local_symbols(program);
    // The entry is optional on this path. When the root declares one, it must stay visible to the
    // linker even if private, as in the per-module objects.
    if (project->has_entry) locals.erase(std::string(i686_entry_name(target)));
    const std::set<std::string> external = retention.external_symbols(program);
    return select(program, level, markers, locals, project->modules, external);
}

}  // namespace quarn_native::modern_native
