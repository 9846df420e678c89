/*
 * Takes a source file to an x86-64 object or a linked image. The source is loaded, analysed,
 * monomorphised and checked against the target's profile, then its entry function is validated,
 * and the program is lowered to native MIR, selected into one object and, for an executable,
 * handed to the link routes. Each stage needs the result of the one before, and the first failure
 * ends the run as a text. The module locations gathered at loading travel with the analysed
 * source, so that later stages can still report positions in the program's own files. Broken
 * internal assumptions throw std::logic_error instead.
 */
#include "quarn_build/modern_native/pipeline.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "quarn_build/cli_error.hpp"
#include "quarn_build/modern_native/link_routes.hpp"
#include "quarn_hir/diagnostic_report.hpp"
#include "quarn_hir/modules/locations.hpp"
#include "quarn_hir/modules/source.hpp"
#include "quarn_native/lower/lower.hpp"

namespace quarn_native::modern_native {
namespace {

using quarn_hir::CanonicalType;
using quarn_hir::IntegerType;
using quarn_hir::TypeId;
using quarn_hir::executable::ConcreteHirFunction;
using quarn_native::target::TargetSpec;

// Compares the whole specification, not just the triple, so a target that carries a known triple
// but differs in another compared field does not match. A triple that does not parse matches
// nothing.
bool is_target(const TargetSpec& target, std::string_view triple) {
    const auto spec = quarn_native::target::parse_target(triple);
    return spec && target == *spec;
}

// An id outside the table means the stages disagree with each other, not that the program is
// wrong, hence a throw rather than an error text. The reference returned points into `types`.
const CanonicalType& type_at(const std::vector<CanonicalType>& types, TypeId id) {
    if (id.value >= types.size()) {
        throw std::logic_error("type id " + std::to_string(id.value) + " outside the type table of " +
                               std::to_string(types.size()));
    }
    return types[id.value];
}

// The kind must match exactly; a type that is not an integer gives false.
bool is_integer(const std::vector<CanonicalType>& types, TypeId id, IntegerType kind) {
    const auto* integer = type_at(types, id).get_if<CanonicalType::Integer>();
    return integer != nullptr && integer->kind == kind;
}

// The const pointer `id` points to, or none.
std::optional<TypeId> const_pointee(const std::vector<CanonicalType>& types, TypeId id) {
    // get_if gives null for a type that is not a pointer, so that test has to come before the
    // mutability one. A mutable pointer counts as no match.
    const auto* pointer = type_at(types, id).get_if<CanonicalType::Pointer>();
    if (pointer == nullptr || pointer->is_mutable) return std::nullopt;
    return pointer->pointee;
}

// An empty list is accepted for every target. Otherwise both the count and the target must fit:
// two parameters pass only for none, three only for Linux, so a user program's entry can take none
// at all.
bool accepted_parameters(const std::vector<CanonicalType>& types, const ConcreteHirFunction& entry,
                         const TargetSpec& target) {
    const auto& params = entry.params;
    if (params.empty()) return true;
    if (params.size() == 2 && is_target(target, "x86_64-quarn-none")) {
        // The Multiboot2 magic and the boot information's address.
        return is_integer(types, params[0].ty, IntegerType::U32) && is_integer(types, params[1].ty, IntegerType::Usize);
    }
    if (params.size() == 3 && is_target(target, "x86_64-quarn-linux")) {
        // argc, argv, envp.
        return is_integer(types, params[0].ty, IntegerType::Usize) &&
               is_const_pointer_to_const_u8_pointer(types, params[1].ty) &&
               is_const_pointer_to_const_u8_pointer(types, params[2].ty);
    }
    return false;
}

}  // namespace

std::string error(std::string_view code, std::string_view message) {
    std::string text(code);
    text += ": ";
    text += message;
    return text;
}

// Only the message is rewritten; the code goes through unchanged.
std::string error_as_written(std::string_view code, std::string_view message) {
    return error(code, quarn_hir::project::names_as_written(message));
}

// The analysis findings, one a line, with every name as the program wrote it (merging gives the
// names of each module a prefix of its own); a long list ends with a count of the rest.
std::string diagnostics(const std::vector<quarn_hir::Diagnostic>& list) {
    return quarn_hir::diagnostics_report(list, [](const quarn_hir::Diagnostic& d) {
        return quarn_hir::project::names_as_written(quarn_hir::to_string(d));
    });
}

// The back end writes positions in terms of the merged program. This swaps such a position at the
// end of the message for one in the module's own file, then restores the names as written.
std::string back_end_message(const native_mir::NativeMirError& failure, const cli::ModuleLocations& modules) {
    std::string message = failure.message;
    if (failure.at) {
        const std::string merged = " at " + quarn_hir::project::position_in_message(*failure.at);
        // The suffix is cut only when the message really ends with it, so a message that words its
        // position differently keeps its text. A 40-byte message with a 9-byte suffix shrinks to
        // 31 bytes before the new position is added.
        if (message.ends_with(merged)) {
            message.resize(message.size() - merged.size());
            message += " at " + cli::position_text(*failure.at, modules);
        }
    }
    return quarn_hir::project::names_as_written(message);
}

std::string back_end_error(const native_mir::NativeMirError& failure, const cli::ModuleLocations& modules) {
    return error(failure.code, back_end_message(failure, modules));
}

// Runs the front end in a fixed order and stops at the first stage that fails, rendering that
// stage's findings. The result keeps both the analysed and the monomorphised project.
std::expected<AnalysedSource, std::string> analyse_source(const std::filesystem::path& source,
                                                          const TargetSpec& target) {
    auto loaded = quarn_hir::source::load_source_project_with_paths(source);
    if (!loaded) return std::unexpected(cli::render_load_failure(source, loaded.error()));
    // Built right after loading, since every later failure is rendered with it; a load failure has
    // to do without.
    cli::ModuleLocations modules =
        cli::module_locations(source, loaded->paths, static_cast<std::uint32_t>(loaded->input.root));
    auto analysed = quarn_hir::executable::analyze_project(loaded->input, target.profile, target.layout);
    if (!analysed) return std::unexpected(cli::render_hir_diagnostics(analysed.error(), modules));
    auto concrete = quarn_hir::executable::monomorphize_project(*analysed);
    if (!concrete) return std::unexpected(cli::render_stage_diagnostic(concrete.error(), modules));
    // The profile check runs on the monomorphised project, so it sees the concrete program that
    // will be lowered.
    if (auto gate = quarn_hir::executable::validate_project_profile(*concrete, target.profile); !gate) {
        return std::unexpected(cli::render_stage_diagnostic(gate.error(), modules));
    }
    return AnalysedSource{std::move(*analysed), std::move(*concrete), std::move(modules)};
}

// Level 0 gives O0 and 1 gives O1; 2 or more throws, so callers must have limited the level
// already.
native_mir::NativeOptimizationLevel optimization_level(std::uint8_t level) {
    if (level > 1) throw std::logic_error("native optimization level byte " + std::to_string(level));
    return level == 0 ? native_mir::NativeOptimizationLevel::O0 : native_mir::NativeOptimizationLevel::O1;
}

// These names must agree with the functions the link routes enter or call. Every target other than
// none and user gets "main", supported or not, so this is no check of the target.
std::string_view x86_64_entry_name(const TargetSpec& target) {
    if (is_target(target, "x86_64-quarn-none")) return "kernel_main";
    if (is_target(target, "x86_64-quarn-user")) return "user_main";
    return "main";
}

// Peels off two const pointers and then wants u8, as in const_ptr[const_ptr[u8]]. A mutable
// pointer at either level, or a missing one, gives false.
bool is_const_pointer_to_const_u8_pointer(const std::vector<CanonicalType>& types, TypeId type) {
    const auto inner = const_pointee(types, type);
    if (!inner) return false;
    const auto byte = const_pointee(types, *inner);
    return byte && is_integer(types, *byte, IntegerType::U8);
}

// Checks that the entry is public and defined, then its parameters, then its result, and reports
// only the first mismatch.
std::expected<void, std::string> validate_main(const std::vector<CanonicalType>& types,
                                               const ConcreteHirFunction& entry, std::string_view entry_name,
                                               const TargetSpec& target) {
    if (!entry.is_public || entry.declaration_only) {
        return std::unexpected(
            error("E_ENTRY_SIGNATURE", "entry must be a defined public function `" + std::string(entry_name) + "`"));
    }
    if (!accepted_parameters(types, entry, target)) {
        return std::unexpected(error(
            "E_ENTRY_SIGNATURE",
            std::string(entry_name) +
                " must use (), the checked x86_64 Multiboot (u32, usize) entry, or Linux (usize, "
                "const_ptr[const_ptr[u8]], const_ptr[const_ptr[u8]]) entry parameters"));
    }
    // A result that is not an integer leaves this null and is refused like an integer of another
    // kind; usize, for one, is not in the list.
    const auto* result = type_at(types, entry.result).get_if<CanonicalType::Integer>();
    const bool accepted_result =
        result != nullptr && (result->kind == IntegerType::I32 || result->kind == IntegerType::U32 ||
                              result->kind == IntegerType::I64 || result->kind == IntegerType::U64 ||
                              result->kind == IntegerType::LegacyInt);
    if (!accepted_result) {
        return std::unexpected(error("E_ENTRY_SIGNATURE", "native entry must return int, i32, u32, i64, or u64"));
    }
    return {};
}

// `entry_required` decides only whether a missing entry is an error. An entry that is present is
// validated either way.
std::expected<ModernObject64, std::string> compile_mir_object_source_inner(const std::filesystem::path& source,
                                                                           const TargetSpec& target,
                                                                           std::uint8_t level, bool entry_required) {
    // Load, analyse with the target's profile and data layout, and monomorphise.
    auto source_project = analyse_source(source, target);
    if (!source_project) return std::unexpected(std::move(source_project.error()));
    // Points into `source_project`, which therefore has to stay in place until lowering is done.
    const auto* concrete = &source_project->concrete;

    // Only an x86-64 target with 8-byte pointers and sizes takes this road.
    const auto& layout = concrete->program.program.layout;
    // The layout tested is the one recorded in the monomorphised program, so this can only run
    // after analysis.
    if (target.machine != quarn_native::target::MachineTarget::X86_64 || layout.pointer_size != 8 ||
        layout.pointer_align != 8 || layout.usize_size != 8 || layout.usize_align != 8) {
        return std::unexpected(error("E_NATIVE_MIR_TARGET_MISMATCH",
                                     "Native MIR QUARN64 compilation requires an x86_64 target layout"));
    }

    // The entry, found by the function's own name, must keep the target's entry contract.
    const std::string_view entry_name = x86_64_entry_name(target);
    const ConcreteHirFunction* entry = nullptr;
    for (const auto& function : concrete->program.functions) {
        if (function.name == entry_name) {
            entry = &function;
            break;
        }
    }
    if (entry != nullptr) {
        if (auto valid = validate_main(concrete->program.program.types, *entry, entry_name, target); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
    } else if (entry_required) {
        return std::unexpected(error("E_ENTRY_MISSING", "missing `" + std::string(entry_name) + "`"));
    }

    // Lower to the native form and select one object.
    auto native = quarn_native::native_mir_lower::lower_program_to_native_mir_with_link_names(
        concrete->program, concrete->symbol_names);
    if (!native) return std::unexpected(back_end_error(native.error(), source_project->modules));
    // A level above 1 throws here, which is after errors in the source have been returned.
    auto object = quarn_native::native_select_x86_64::select_project_object(*native, target, optimization_level(level));
    if (!object) return std::unexpected(back_end_error(object.error(), source_project->modules));
    return std::move(*object);
}

std::expected<ModernExecutable64, std::string> compile_mir_source(const std::filesystem::path& source,
                                                                  const TargetSpec& target, std::uint8_t level) {
    // The same three targets that link_object_bytes accepts. Testing them first refuses any other
    // before the source is even loaded.
    if (!is_target(target, "x86_64-quarn-linux") && !is_target(target, "x86_64-quarn-none") &&
        !is_target(target, "x86_64-quarn-user")) {
        return std::unexpected(error("E_NATIVE_MIR_TARGET_UNSUPPORTED",
                                     "Native MIR executable emission currently supports x86_64 Linux, user, and none"));
    }
    // An image needs a function to start in, so here a missing entry is an error.
    auto object = compile_mir_object_source_inner(source, target, level, true);
    if (!object) return std::unexpected(std::move(object.error()));
    // The whole program is one object, and "m0000.o" is the input name that link messages can
    // quote. Only the object bytes are moved out here; the IR and machine code stay behind for the
    // result.
    const std::vector<linker64::LinkInput> inputs = {linker64::LinkInput{"m0000.o", std::move(object->object)}};
    // The object's symbols carry merged names.
    auto image = link_object_bytes(inputs, target);
    if (!image) return std::unexpected(quarn_hir::project::names_as_written(image.error()));
    return ModernExecutable64{std::move(*image), std::move(object->ir), std::move(object->machine_code)};
}

}  // namespace quarn_native::modern_native
