/*
 * Turns the words of a build command into one finished output file. parse_build_args fills a
 * BuildOptions, which the later steps only read; build_product picks a pipeline function by target
 * and emit kind, and that function returns the bytes and dump texts in memory as a BuildProduct.
 * The selection relies on refuse_unsupported having run first, because it does not test for
 * refused combinations again. Failures travel back as CliError values through std::expected, so
 * each step ends the command by returning its error. The output path is replaced last, after the
 * bytes were read back and the requested dumps printed.
 */
#include "quarn_build/build_command.hpp"

#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_build/i686_pipeline.hpp"
#include "quarn_build/modern_native/pipeline.hpp"
#include "quarn_build/modern_native/windows_route.hpp"
#include "quarn_build/source_read.hpp"
#include "quarn_hir/executable/project.hpp"
#include "quarn_hir/modules/locations.hpp"
#include "quarn_link/i686/driver.hpp"
#include "quarn_native/lower/lower.hpp"
#include "quarn_object/archive/archive.hpp"
#include "support/utf8.hpp"

namespace quarn_native::cli {
namespace {

using target::TargetSpec;
using native_mir::NativeOptimizationLevel;

// Returns std::unexpected rather than a full std::expected, so the same call can end functions
// with different value types, such as parse_build_args and refuse_unsupported.
std::unexpected<CliError> argument(std::string_view message) { return std::unexpected(CliError::argument(message)); }

// The list of triples is plain text and is not derived from target::parse_target, so a change to
// the accepted targets has to be made here as well.
std::string unsupported_target(std::string_view triple) {
    return "unsupported target " + quoted_word(triple) +
           "; expected 'i686-quarn-none', 'i686-quarn-user', 'x86_64-quarn-none', 'x86_64-quarn-user', "
           "'x86_64-quarn-linux', or 'x86_64-quarn-windows'";
}

// Matches whole words, case included. "exe" is a second spelling of "elf": both give
// EmitKind::Elf, which for x86_64-quarn-windows leads to a PE program. An unknown word gives
// nullopt, and the parser then builds the message that quotes it.
std::optional<EmitKind> emit_kind(std::string_view word) {
    if (word == "elf" || word == "exe") return EmitKind::Elf;
    if (word == "bin") return EmitKind::Bin;
    if (word == "obj") return EmitKind::Obj;
    if (word == "staticlib") return EmitKind::Staticlib;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The products

bool is_target(const TargetSpec& target, std::string_view triple) { return target::parse_target(triple) == target; }

// The pipelines take the level as a byte: O0 becomes 0 and every other level 1. native_mir_dump
// passes the level itself instead.
std::uint8_t level_byte(NativeOptimizationLevel level) { return level == NativeOptimizationLevel::O0 ? 0 : 1; }

// Copies byte for byte. The length comes from the iterators, so zero bytes inside an object or
// image are kept; the string is only a container here.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A failure of linking the program's own objects, whose symbols carry merged names: the names as
// the program wrote them (the linkers, which also link objects from elsewhere, leave them be).
diagnostics::Diagnostic link_failure(diagnostics::Diagnostic diagnostic) {
    // The diagnostic was taken by value, so only this copy changes. The message alone is
    // rewritten; the category and the other fields stay as the linker set them.
    diagnostic.message = quarn_hir::project::names_as_written(diagnostic.message);
    return diagnostic;
}

// The combinations no target offers; found after the source was read and compared with the
// output, before any pipeline runs.
std::expected<void, CliError> refuse_unsupported(const BuildOptions& options) {
    const TargetSpec& target = options.target;
    if (is_target(target, "i686-quarn-user")) {
        // Without this test build_product would send the user target to i686_kernel, since its Bin
        // case does not look at the triple.
        if (options.emit == EmitKind::Bin) return argument("i686-quarn-user does not support --emit bin");
        if (options.emit == EmitKind::Staticlib) return argument("i686-quarn-user does not support --emit staticlib");
    }
    if (is_target(target, "x86_64-quarn-user") && options.emit == EmitKind::Staticlib) {
        return argument("x86_64-quarn-user does not support --emit staticlib");
    }
    // Stops "bin" for the user, Linux and Windows x86-64 targets. The i686 targets fail the
    // machine test and pass through, so i686-quarn-none can still produce a flat image.
    if (options.emit == EmitKind::Bin && target.machine == target::MachineTarget::X86_64 &&
        !is_target(target, "x86_64-quarn-none")) {
        return argument("QUARN64 BIN emission is supported only for x86_64-quarn-none");
    }
    return {};
}

// An i686 object: the root module's definitions (entry not required).
std::expected<BuildProduct, CliError> i686_object(const BuildOptions& options) {
    // The last argument says whether an entry is required: false here, true in i686_user_program,
    // which makes a complete program from the same call.
    auto object = modern_native::compile_mir_i686_object_source_inner(options.source, options.target,
                                                                      level_byte(options.level), false);
    if (!object) return std::unexpected(compile_text(options.source, std::move(object.error())));
    // The empty third value is the native_mir text. It stays empty in every pipeline function;
    // run_build_args fills it when that dump was requested.
    return BuildProduct{as_text(object->object), std::move(object->ir), {}, std::move(object->machine_code)};
}

// The archive of one object, member "m0000.o".
std::expected<std::vector<std::uint8_t>, diagnostics::Diagnostic> single_member_archive(const std::string& object) {
    // The span passed on the next line views this local member, so the member has to live until
    // write_archive has returned its own vector.
    const archive::ArchiveMember member{"m0000.o", std::vector<std::uint8_t>(object.begin(), object.end())};
    return archive::write_archive(std::span(&member, 1));
}

// Builds the object first and then swaps its bytes for the archive holding it. The IR and machine
// code texts of the object stay in the product, so an archive prints the same dumps as the plain
// object.
std::expected<BuildProduct, CliError> i686_archive(const BuildOptions& options) {
    auto product = i686_object(options);
    if (!product) return product;
    auto archive = single_member_archive(product->bytes);
    if (!archive) return std::unexpected(compile_diagnostic(options.source, std::move(archive.error())));
    product->bytes = as_text(*archive);
    return product;
}

// A kernel: one object per module, linked in module order; `bin` takes the artefact's flat image.
std::expected<BuildProduct, CliError> i686_kernel(const BuildOptions& options) {
    const auto& source = options.source;
    auto modules = modern_native::compile_mir_i686_project_objects(source, options.target, level_byte(options.level));
    if (!modules) return std::unexpected(compile_text(source, std::move(modules.error())));
    std::vector<std::filesystem::path> paths;
    // The paths are collected in module order, so names[i] belongs to modules[i] in the loop
    // below. Skipping or reordering an entry here would give objects the wrong names.
    for (const auto& module : *modules) paths.push_back(module.module_path);
    auto names = kernel_link_input_names(source, paths);
    if (!names) return std::unexpected(std::move(names.error()));

    BuildProduct product;
    std::vector<linker::LinkInput> inputs;
    for (std::size_t i = 0; i < modules->size(); ++i) {
        // A reference, so that the object bytes can be moved out of the module list instead of
        // copied. Only object.object is moved from; the ir and machine_code texts read afterwards
        // are untouched.
        auto& object = (*modules)[i].object;
        inputs.push_back(linker::LinkInput::make((*names)[i], std::move(object.object)));
        append_dump(product.ir, object.ir);
        append_dump(product.machine_code, object.machine_code);
    }
    auto artifact = linker::link_object_bytes(inputs);
    if (!artifact) {
        const auto& diagnostic = artifact.error();
        // A missing entry gets its own E_ENTRY_MISSING text. The match needs both the category and
        // the linker's exact wording, so if that wording changes, the failure falls through to the
        // general link error below.
        if (diagnostic.category == diagnostics::DiagnosticCategory::UndefinedSymbol &&
            diagnostic.message == "undefined entry symbol 'kernel_main'") {
            return std::unexpected(compile_text(source, "E_ENTRY_MISSING: missing `kernel_main`"));
        }
        return std::unexpected(compile_diagnostic_without_path(source, link_failure(diagnostic)));
    }
    // The linker's dump goes after the dumps of all modules, so the machine code text reads as
    // objects first, then the linked result.
    append_dump(product.machine_code, artifact->dump);
    // One link yields both forms: image is the flat kernel for "bin", bytes the linked file for
    // "elf".
    product.bytes = as_text(options.emit == EmitKind::Bin ? artifact->image : artifact->bytes);
    return product;
}

// A user program: the whole program in one object with its entry, linked alone.
std::expected<BuildProduct, CliError> i686_user_program(const BuildOptions& options) {
    auto object = modern_native::compile_mir_i686_object_source_inner(options.source, options.target,
                                                                      level_byte(options.level), true);
    if (!object) return std::unexpected(compile_text(options.source, std::move(object.error())));
    const std::vector<linker::LinkInput> inputs{linker::LinkInput::make("m0000.o", std::move(object->object))};
    auto artifact = linker::link_user_object_bytes(inputs);
    if (!artifact) return std::unexpected(compile_diagnostic(options.source, link_failure(std::move(artifact.error()))));
    // The product takes the object's dump first, and the linker's dump is appended on the next
    // line, the same order as for a kernel.
    BuildProduct product{as_text(artifact->bytes), std::move(object->ir), {}, std::move(object->machine_code)};
    append_dump(product.machine_code, artifact->dump);
    return product;
}

// An x86-64 object (ELF64, or COFF for Windows) of the whole program, the entry not required.
std::expected<BuildProduct, CliError> x86_64_object(const BuildOptions& options) {
    auto object = modern_native::compile_mir_object_source_inner(options.source, options.target,
                                                                 level_byte(options.level), false);
    if (!object) return std::unexpected(compile_text(options.source, std::move(object.error())));
    return BuildProduct{as_text(object->object), std::move(object->ir), {}, std::move(object->machine_code)};
}

std::expected<BuildProduct, CliError> x86_64_archive(const BuildOptions& options) {
    auto product = x86_64_object(options);
    if (!product) return product;
    auto archive = single_member_archive(product->bytes);
    if (!archive) return std::unexpected(compile_diagnostic_without_path(options.source, archive.error()));
    product->bytes = as_text(*archive);
    return product;
}

// A Linux, kernel or user executable through the target's link route.
std::expected<BuildProduct, CliError> x86_64_executable(const BuildOptions& options) {
    // The emit kind is not passed on; the target and level alone steer this call. The result is
    // already linked, so no link step follows here.
    auto executable = modern_native::compile_mir_source(options.source, options.target, level_byte(options.level));
    if (!executable) return std::unexpected(compile_text(options.source, std::move(executable.error())));
    return BuildProduct{as_text(executable->image.bytes), std::move(executable->ir), {},
                        std::move(executable->machine_code)};
}

// Writes exactly 16 lowercase digits, filling from the right with the lowest four bits each time.
// For 0x1a2b, positions 15 to 12 receive b, 2, a and 1, and the rest keep their zeros:
// "0000000000001a2b".
std::string hex16(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    return text;
}

// A Windows console program: the object with its entry, linked with the Windows route.
std::expected<BuildProduct, CliError> windows_program(const BuildOptions& options) {
    auto object = modern_native::compile_mir_object_source_inner(options.source, options.target,
                                                                 level_byte(options.level), true);
    if (!object) return std::unexpected(compile_text(options.source, std::move(object.error())));
    const std::vector<linker64::LinkInput> inputs{linker64::LinkInput{"m0000.obj", std::move(object->object)}};
    auto program = modern_native::link_windows_object_bytes(inputs);
    // The error of this link route is handed over as text, not as a Diagnostic, so the names are
    // restored directly instead of through link_failure.
    if (!program) return std::unexpected(compile_text(options.source, quarn_hir::project::names_as_written(program.error())));
    BuildProduct product{as_text(program->bytes), std::move(object->ir), {}, std::move(object->machine_code)};
    // The program adds one summary line to the machine code text, with the entry as 16 hex digits
    // and the import count.
    product.machine_code += "PE32+ entry=0x" + hex16(program->entry) + " imports=" + std::to_string(program->imports) + "\n";
    return product;
}

// The product of the target and emit kind.
std::expected<BuildProduct, CliError> build_product(const BuildOptions& options) {
    const TargetSpec& target = options.target;
    if (target.machine == target::MachineTarget::X86I686) {
        // The four cases all return. A value outside the enumeration would leave this switch,
        // match nothing in the second one and reach the throw at the end.
        switch (options.emit) {
            case EmitKind::Obj: return i686_object(options);
            case EmitKind::Staticlib: return i686_archive(options);
            // The user target links its single object alone; the other i686 target links one
            // object per module as a kernel.
            case EmitKind::Elf: return is_target(target, "i686-quarn-user") ? i686_user_program(options) : i686_kernel(options);
            case EmitKind::Bin: return i686_kernel(options);
        }
    }
    // Only a linked Windows program needs its own route. Objects and archives for Windows continue
    // to the general x86-64 cases below, and "bin" was refused earlier.
    if (is_target(target, "x86_64-quarn-windows") && options.emit == EmitKind::Elf) return windows_program(options);
    switch (options.emit) {
        case EmitKind::Elf:
        case EmitKind::Bin: return x86_64_executable(options);
        case EmitKind::Obj: return x86_64_object(options);
        case EmitKind::Staticlib: return x86_64_archive(options);
    }
    // The parser can only store one of the four kinds, so arriving here is a programming error and
    // is thrown rather than returned as a CliError.
    throw std::logic_error("unknown emit kind");
}

// ---------------------------------------------------------------------------------------------
// The native intermediate dump, recomputed from the source at the chosen level.

std::expected<std::string, CliError> native_mir_dump(const BuildOptions& options) {
    const auto& source = options.source;
    // Analyses the source afresh and shares nothing with the product already built. The result
    // must stay alive to the end, because concrete refers into it and mir_error reads its modules.
    auto analysed = modern_native::analyse_source(source, options.target);
    if (!analysed) return std::unexpected(compile_text(source, std::move(analysed.error())));
    const auto& concrete = analysed->concrete;
    // Gives lowering and optimization failures the same form, "error[code]: message", with the
    // message worded by back_end_message using the analysed modules.
    const auto mir_error = [&](const native_mir::NativeMirError& e) {
        return std::unexpected(
            compile_text(source, "error[" + e.code + "]: " + modern_native::back_end_message(e, analysed->modules)));
    };
    auto native = native_mir_lower::lower_program_to_native_mir_with_link_names(concrete.program, concrete.symbol_names);
    if (!native) return mir_error(native.error());
    // The return value is only tested for failure; the dump below is read from the same native
    // program, so this step has to come before it.
    if (auto optimized = native->optimize(options.level); !optimized) return mir_error(optimized.error());
    return "optimization=" + std::string(native_mir::name(options.level)) + "\n" + native->dump();
}

}  // namespace

std::expected<std::vector<std::string>, CliError> kernel_link_input_names(
    const std::filesystem::path& source, std::span<const std::filesystem::path> module_paths) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (std::size_t index = 0; index < module_paths.size(); ++index) {
        // stem() drops the folder and the last extension only, so "net/tcp.v2.qrn" gives "tcp.v2".
        const std::string stem = module_paths[index].stem().string();
        if (stem.empty() || !quarn_support::is_valid_utf8(stem)) {
            return std::unexpected(compile_text(source, "source module has no UTF-8 file stem"));
        }
        std::string name = stem + ".o";
        // With the paths a/main.qrn, b/util.qrn and c/util.qrn, the first two become "main.o" and
        // "util.o". At index 2 "util.o" is taken, so the name becomes "util-2.o". The number is
        // the module's index, not a count of repeats.
        if (taken.contains(name)) name = stem + "-" + std::to_string(index) + ".o";
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

std::expected<BuildOptions, CliError> parse_build_args(std::span<const std::string> words) {
    std::size_t at = 0;
    if (at < words.size() && words[at] == "build") ++at;
    // The source has to come before the options; a word starting with "-" in this place counts as
    // a missing source.
    if (at >= words.size() || words[at].starts_with('-')) return argument("missing source file");
    BuildOptions options;
    options.source = words[at++];
    if (at >= words.size()) return argument("missing required --target");

    // Optionals tell "not given" from a given value, which both the repeat check and the final
    // required check need. BuildOptions cannot show this itself, since its emit has a default; an
    // empty output word still counts as given.
    std::optional<std::string> output;
    std::optional<std::string> target_text;
    std::optional<EmitKind> emit;
    // --opt-level may be left out, and options.level then keeps its default O1, so a separate flag
    // has to record that the option appeared.
    bool level_seen = false;
    // The value of the option at `at`: the rest of the word after "name=", or the next word,
    // which must exist and not begin with "-" (an empty word is a value).
    const auto value_of = [&](std::string_view name, std::string_view shown) -> std::expected<std::string, CliError> {
        const std::string& word = words[at];
        // For "--emit=obj" the name has 6 characters, so the value starts at index 7 and is "obj".
        // "--emit=" is longer than the name too and yields an empty value. Callers must have
        // matched the word already, because the "=" is not tested here.
        if (word.size() > name.size()) return word.substr(name.size() + 1);
        if (at + 1 >= words.size() || words[at + 1].starts_with('-')) {
            return argument("option " + quoted_word(shown) + " requires a value");
        }
        // Moves at onto the value, and the loop's own increment then steps past it. Without this
        // the value would be read again as an unexpected argument.
        return words[++at];
    };
    const auto repeated = [](std::string_view name) { return argument("option " + quoted_word(name) + " specified more than once"); };
    const auto is_option = [](std::string_view word, std::string_view name) {
        // The length test comes before the index, so word[name.size()] exists. "--target=x"
        // matches, while "--targets" has an "s" where "=" must stand and ends up as an unknown
        // option.
        return word == name || (word.starts_with(name) && word.size() > name.size() && word[name.size()] == '=');
    };

    for (; at < words.size(); ++at) {
        const std::string& word = words[at];
        // Only the separate-word form is accepted here. Since word itself is passed as the name,
        // value_of takes the next word, and "--output=x" falls through to the unknown option
        // error.
        if (word == "-o" || word == "--output") {
            if (output) return repeated("-o/--output");
            auto value = value_of(word, word);
            if (!value) return std::unexpected(std::move(value.error()));
            output = std::move(*value);
        } else if (is_option(word, "--target")) {
            if (target_text) return repeated("--target");
            auto value = value_of("--target", "--target");
            if (!value) return std::unexpected(std::move(value.error()));
            target_text = std::move(*value);
        } else if (is_option(word, "--emit")) {
            if (emit) return repeated("--emit");
            auto value = value_of("--emit", "--emit");
            if (!value) return std::unexpected(std::move(value.error()));
            emit = emit_kind(*value);
            // An unknown kind ends parsing at this word, before any missing option is reported.
            if (!emit) {
                return argument("unsupported emit kind " + quoted_word(*value) + "; expected 'elf', 'bin', 'obj', 'staticlib', or 'exe'");
            }
        } else if (is_option(word, "--opt-level")) {
            if (level_seen) return repeated("--opt-level");
            level_seen = true;
            auto value = value_of("--opt-level", "--opt-level");
            if (!value) return std::unexpected(std::move(value.error()));
            auto level = native_mir::parse_optimization_level(*value);
            if (!level) return argument("error[" + level.error().code + "]: " + level.error().message);
            options.level = *level;
        } else if (word == "--dump-ir" || word == "--dump-native-mir" || word == "--dump-machine-code") {
            // Binds to the one flag the word names, so the repeat check and the setting below
            // serve all three dump options.
            bool& flag = word == "--dump-ir" ? options.dumps.ir
                         : word == "--dump-native-mir" ? options.dumps.native_mir
                                                       : options.dumps.machine_code;
            if (flag) return repeated(word);
            flag = true;
        } else if (word.starts_with('-')) {
            // Has to stay after the known options, which also begin with "-" and would otherwise
            // be rejected here.
            return argument("unknown option " + quoted_word(word));
        } else {
            return argument("unexpected argument " + quoted_word(word));
        }
    }

    // Required options are checked only after all words were read, in a fixed order: target, emit,
    // output. With "a.qrn --target nope" the unsupported target is reported, not the missing
    // --emit.
    if (!target_text) return argument("missing required --target");
    const auto target = target::parse_target(*target_text);
    if (!target) return argument(unsupported_target(*target_text));
    options.target = *target;
    if (!emit) return argument("missing required --emit");
    options.emit = *emit;
    if (!output) return argument("missing required -o/--output");
    options.output = std::move(*output);
    return options;
}

std::expected<void, CliError> run_build_args(std::span<const std::string> words) {
    auto options = parse_build_args(words);
    // Later steps use the options through this std::expected, so it must be known to hold a value
    // before the first of them.
    if (!options) return std::unexpected(std::move(options.error()));
    // The source must be readable text before anything else; the pipelines load it themselves.
    if (auto readable = pre_read_source(options->source); !readable) return readable;
    // Never overwrite the source with the product.
    if (auto distinct = reject_source_as_output(options->source, options->output); !distinct) return distinct;
    // Combinations no target offers end the command before any pipeline runs.
    if (auto offered = refuse_unsupported(*options); !offered) return offered;
    // The pipeline the target and emit kind select.
    auto product = build_product(*options);
    if (!product) return std::unexpected(std::move(product.error()));
    // The native intermediate text is recomputed only when asked for.
    if (options->dumps.native_mir) {
        // Runs after the product was built, so a source that does not compile is reported by the
        // pipeline first. A failure here still ends the command before anything is printed or
        // written.
        auto dump = native_mir_dump(*options);
        if (!dump) return std::unexpected(std::move(dump.error()));
        product->native_mir = std::move(*dump);
    }
    // Nothing is written or printed that was not read back.
    if (auto checked = read_back_product(options->target, options->emit, product->bytes, options->source); !checked) {
        return checked;
    }
    // Printing comes before the replacement, so if standard output fails, the file at the output
    // path is left as it was.
    if (auto printed = write_requested_dumps(*product, options->dumps, stdout); !printed) return printed;
    // Only a linked Linux program asks for the executable mode. Its objects and archives, and the
    // products of all other targets, pass false.
    const bool executable = is_target(options->target, "x86_64-quarn-linux") && options->emit == EmitKind::Elf;
    return replace_output_transactionally_with_mode(options->output, product->bytes, executable);
}

}  // namespace quarn_native::cli
