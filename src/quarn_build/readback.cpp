/*
 * Picks a checker by target and emit kind and runs it over the product's bytes in memory.
 * read_back_product walks kRows, where each row ties a target triple and an emit kind to one
 * function of type Check. A check returns an empty success or an error that carries the source
 * path. Whatever a reader parses is dropped when its check ends, and no state is kept between
 * calls.
 */
#include "quarn_build/readback.hpp"

#include <array>
#include <span>
#include <stdexcept>
#include <string>

#include "quarn_build/output.hpp"
#include "quarn_link/image/elf64.hpp"
#include "quarn_link/image/pe64.hpp"
#include "quarn_object/archive/archive.hpp"
#include "quarn_object/coff/coff64.hpp"
#include "quarn_object/elf32/reader.hpp"
#include "quarn_object/elf64/object64.hpp"

namespace quarn_native::cli {
namespace {

using target::TargetSpec;
using Bytes = std::span<const std::uint8_t>;
using Check = std::expected<void, CliError> (*)(const TargetSpec&, std::string_view, const std::filesystem::path&);

// Reinterprets the characters in place and copies nothing, so the span is valid only as long as
// the storage behind the string view.
Bytes as_bytes(std::string_view bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Has the same return type as the checks, so that a check can return its result directly.
std::expected<void, CliError> compile_failure(const std::filesystem::path& source, std::string message) {
    return std::unexpected(compile_text(source, std::move(message)));
}

std::expected<void, CliError> elf32_executable(const TargetSpec&, std::string_view bytes, const std::filesystem::path& source) {
    return validate_elf32_kind(source, bytes, Elf32Kind::Executable, "compiler");
}

std::expected<void, CliError> elf32_object(const TargetSpec&, std::string_view bytes, const std::filesystem::path& source) {
    // The header goes first, and its error is passed on unchanged. The object reader therefore
    // only sees bytes whose header already names a relocatable object.
    if (auto header = validate_elf32_kind(source, bytes, Elf32Kind::RelocatableObject, "compiler"); !header) return header;
    auto object = object::parse_relocatable(as_bytes(bytes));
    // This reader's error goes through compile_diagnostic, while the 64-bit readers' errors go
    // through compile_failure as text.
    if (!object) return std::unexpected(compile_diagnostic(source, std::move(object.error())));
    return {};
}

std::expected<void, CliError> i686_archive(const TargetSpec&, std::string_view bytes, const std::filesystem::path& source) {
    auto members = archive::parse_archive(as_bytes(bytes));
    if (!members) return compile_failure(source, "compiler emitted invalid archive: " + diagnostics::to_string(members.error()));
    return {};
}

// A flat image has no header to inspect, so its length is the only test: one byte passes, zero
// bytes fail.
std::expected<void, CliError> flat_image(const TargetSpec&, std::string_view bytes, const std::filesystem::path& source) {
    if (bytes.empty()) return compile_failure(source, "error[native-output]: compiler produced an empty binary");
    return {};
}

std::expected<void, CliError> windows_program(const TargetSpec&, std::string_view bytes, const std::filesystem::path& source) {
    if (auto checked = pe64::inspect(as_bytes(bytes)); !checked) return compile_failure(source, std::move(checked.error()));
    return {};
}

// Accepts whatever file type the inspection accepts, because the summary is not looked at. The
// stricter test for executables is elf64_static_executable.
std::expected<void, CliError> elf64_image(const TargetSpec&, std::string_view bytes, const std::filesystem::path& source) {
    auto summary = elf64::inspect(as_bytes(bytes));
    if (!summary) return compile_failure(source, std::move(summary.error()));
    return {};
}

std::expected<void, CliError> elf64_static_executable(const TargetSpec&, std::string_view bytes,
                                                      const std::filesystem::path& source) {
    auto summary = elf64::inspect(as_bytes(bytes));
    if (!summary) return compile_failure(source, std::move(summary.error()));
    // File type 2 is ET_EXEC. A position-independent image has type 3 (ET_DYN) and fails here even
    // with no interpreter, and a type 2 image fails as soon as it has an interpreter or a dynamic
    // section.
    if (summary->file_type != 2 || summary->has_interpreter || summary->has_dynamic) {
        return compile_failure(source, "E_ELF64_STATIC: expected static ET_EXEC");
    }
    return {};
}

std::expected<void, CliError> coff_object(const TargetSpec&, std::string_view bytes, const std::filesystem::path& source) {
    auto object = coff64::parse_object(as_bytes(bytes));
    if (!object) return compile_failure(source, std::move(object.error()));
    return {};
}

// The one check that uses its target argument. A well-formed object is still refused when the
// target record read from it differs from the requested one.
std::expected<void, CliError> elf64_object(const TargetSpec& target, std::string_view bytes,
                                           const std::filesystem::path& source) {
    auto object = object64::parse_relocatable(as_bytes(bytes));
    if (!object) return compile_failure(source, std::move(object.error()));
    if (!(object->target == target)) {
        return compile_failure(source, "E_TARGET_MISMATCH: emitted object target differs from request");
    }
    return {};
}

std::expected<void, CliError> x86_64_archive(const TargetSpec&, std::string_view bytes, const std::filesystem::path& source) {
    auto members = archive::parse_archive(as_bytes(bytes));
    if (!members) return compile_failure(source, diagnostics::to_string(members.error()));
    return {};
}

// The triple is kept as text and parsed during the lookup, which lets the table be constexpr. The
// check is a plain function pointer, so every checker takes a target even if it ignores it.
struct Row {
    std::string_view triple;
    EmitKind emit;
    Check check;
};

// One row per product `build` makes.
constexpr std::array kRows{
    Row{"i686-quarn-none", EmitKind::Elf, elf32_executable},
    Row{"i686-quarn-user", EmitKind::Elf, elf32_executable},
    Row{"i686-quarn-none", EmitKind::Obj, elf32_object},
    Row{"i686-quarn-user", EmitKind::Obj, elf32_object},
    Row{"i686-quarn-none", EmitKind::Staticlib, i686_archive},
    Row{"i686-quarn-none", EmitKind::Bin, flat_image},
    Row{"x86_64-quarn-windows", EmitKind::Elf, windows_program},
    Row{"x86_64-quarn-none", EmitKind::Elf, elf64_static_executable},
    Row{"x86_64-quarn-user", EmitKind::Elf, elf64_static_executable},
    Row{"x86_64-quarn-linux", EmitKind::Elf, elf64_static_executable},
    Row{"x86_64-quarn-none", EmitKind::Bin, elf64_image},
    Row{"x86_64-quarn-windows", EmitKind::Obj, coff_object},
    Row{"x86_64-quarn-none", EmitKind::Obj, elf64_object},
    Row{"x86_64-quarn-user", EmitKind::Obj, elf64_object},
    Row{"x86_64-quarn-linux", EmitKind::Obj, elf64_object},
    Row{"x86_64-quarn-none", EmitKind::Staticlib, x86_64_archive},
    Row{"x86_64-quarn-linux", EmitKind::Staticlib, x86_64_archive},
    Row{"x86_64-quarn-windows", EmitKind::Staticlib, x86_64_archive},
};

}  // namespace

// The first row that matches decides. The emit kind is compared first, so triples are parsed only
// for rows of that kind: for x86_64-quarn-none with Bin, the i686 row is parsed and passed over,
// then elf64_image runs. A product added to the build needs a row here, or it ends in the throw
// below.
std::expected<void, CliError> read_back_product(const TargetSpec& target, EmitKind emit, std::string_view bytes,
                                                const std::filesystem::path& source) {
    for (const Row& row : kRows) {
        if (row.emit == emit && target::parse_target(row.triple) == target) return row.check(target, bytes, source);
    }
    // Reached for a pair without a row, such as x86_64-quarn-user with Staticlib. The enum is cast
    // because std::to_string takes no scoped enum; Staticlib prints as 3.
    throw std::logic_error("no read-back for target " + std::string(target.triple) + " and emit kind " +
                           std::to_string(static_cast<int>(emit)));
}

}  // namespace quarn_native::cli
