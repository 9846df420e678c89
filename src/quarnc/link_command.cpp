/*
 * Links object files into one image. The arguments become a LinkOptions value, every input is read
 * into memory, one of four routes turns the bytes into a Product, and that is written to the
 * output path. parse_link_args settles syntax and the rules that do not depend on the target;
 * run_link_args picks the route and checks what the flat one needs. The routes move the bytes out
 * of the shared input list, so a run can link it only once. The first error ends the run, and
 * writing comes last.
 */
#include "quarnc/link_command.hpp"

#include <filesystem>
#include <span>
#include <system_error>

#include "quarn_build/modern_native/link_routes.hpp"
#include "quarn_build/modern_native/windows_route.hpp"
#include "quarn_build/output.hpp"
#include "quarn_link/i686/driver.hpp"
#include "quarn_link/image/elf64.hpp"
#include "quarn_link/image/flat.hpp"
#include "quarn_link/image/pe64.hpp"
#include "quarn_native/mir/diagnostics.hpp"
#include "support/file.hpp"

namespace quarn_native::cli {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<CliError>;
using quarn_native::target::MachineTarget;
using quarn_native::target::TargetSpec;

// The result is an unexpected value, so one return statement fits functions with different success
// types.
Fail argument_error(std::string message) { return Fail(CliError::argument(message)); }

constexpr std::string_view kNoInput = "link requires at least one ELF32 object input";

// The value after an option: it must exist and must not begin with "-"; an empty word is a value.
std::expected<std::string, CliError> option_value(const std::vector<std::string>& args, std::size_t& i,
                                                  std::string_view name) {
    // The empty test comes before front(), which needs at least one character.
    if (i + 1 >= args.size() || (!args[i + 1].empty() && args[i + 1].front() == '-')) {
        return argument_error("option " + quoted_word(name) + " requires a value");
    }
    // i is the caller's index and moves only on success. With "-o out a.o" it goes from "-o" to
    // "out", and the loop's own step then reaches "a.o".
    return args[++i];
}

template <typename T>
std::expected<void, CliError> reject_repeat(const std::optional<T>& slot, std::string_view name) {
    // Tests whether the slot is filled, not what it holds: an empty output path given earlier
    // still counts. Callers run this before reading the value, so a repeated option is reported
    // even when its value is missing.
    if (slot) return argument_error("option " + quoted_word(name) + " specified more than once");
    return {};
}

// Compares parsed specifications instead of text. A triple that parse_target does not know gives
// false.
bool is_target(const TargetSpec& target, std::string_view triple) {
    const auto known = quarn_native::target::parse_target(triple);
    return known && target == *known;
}

// One input read whole (within the bound), named by its path text.
struct NamedInput {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

std::expected<NamedInput, CliError> read_link_input(const fs::path& path) {
    auto bytes = quarn_support::read_regular_file_bounded(path, kMaxLinkInputBytes);
    if (!bytes) {
        // Exceeding the bound is reported as its own error kind with the path; other read failures
        // go through input_read_error.
        if (bytes.error().kind == quarn_support::ReadFileError::Kind::TooLarge)
            return Fail(CliError{CliError::Input{path, IoErrorKind::FileTooLarge}});
        return Fail(input_read_error(path, bytes.error()));
    }
    return NamedInput{path_text(path), std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
}

// The product of a route and whether it is written as an executable.
struct Product {
    std::vector<std::uint8_t> bytes;
    // Handed to the final write as its mode. Only the ELF route can set it to true.
    bool executable = false;
};

// Takes the bytes out of the list but leaves the names. The linked image must also pass the ELF32
// executable check before it is returned.
std::expected<Product, CliError> link_i686(std::vector<NamedInput>& named, const fs::path& output) {
    std::vector<quarn_native::linker::LinkInput> inputs;
    inputs.reserve(named.size());
    for (auto& input : named) inputs.push_back(quarn_native::linker::LinkInput::make(input.name, std::move(input.bytes)));
    auto artifact = quarn_native::linker::link_object_bytes(inputs);
    if (!artifact) return Fail(CliError{CliError::Message{quarn_native::diagnostics::to_string(artifact.error())}});
    // The view borrows the artifact's bytes, so the check has to finish before they are moved into
    // the Product.
    const std::string_view view(reinterpret_cast<const char*>(artifact->bytes.data()), artifact->bytes.size());
    if (auto valid = validate_elf32_kind(output, view, Elf32Kind::Executable, "linker"); !valid) {
        return Fail(valid.error());
    }
    return Product{std::move(artifact->bytes), false};
}

// Moves names and bytes out, leaving the list at its old length with emptied entries; a second
// call on it would not give the same inputs.
std::vector<quarn_native::linker64::LinkInput> x86_64_inputs(std::vector<NamedInput>& named) {
    std::vector<quarn_native::linker64::LinkInput> inputs;
    inputs.reserve(named.size());
    for (auto& input : named) inputs.push_back({std::move(input.name), std::move(input.bytes)});
    return inputs;
}

Fail link_failure(std::string text) { return Fail(CliError{CliError::Message{std::move(text)}}); }

// The load address and maximum size are dereferenced without a test, so the caller must have made
// sure that both are set. Entry and alignment may be absent and fall back to kernel_main and 16.
std::expected<Product, CliError> link_flat(std::vector<NamedInput>& named, const LinkOptions& options) {
    const auto inputs = x86_64_inputs(named);
    auto image = quarn_native::linker64::link_flat_objects(inputs, options.entry.value_or("kernel_main"),
                                                           *options.flat_load_address,
                                                           options.flat_section_alignment.value_or(16),
                                                           *options.flat_max_size);
    if (!image) return link_failure(std::move(image.error()));
    return Product{std::move(image->bytes), false};
}

std::expected<Product, CliError> link_windows(std::vector<NamedInput>& named) {
    const auto inputs = x86_64_inputs(named);
    auto image = quarn_native::modern_native::link_windows_object_bytes(inputs);
    if (!image) return link_failure(std::move(image.error()));
    // The linker's own success is not enough: the image must also be accepted by the PE64
    // inspection, or the command fails with that error text.
    if (auto valid = quarn_native::pe64::inspect(image->bytes); !valid) return link_failure(std::move(valid.error()));
    return Product{std::move(image->bytes), false};
}

std::expected<Product, CliError> link_elf(std::vector<NamedInput>& named, const TargetSpec& target) {
    const auto inputs = x86_64_inputs(named);
    auto image = quarn_native::modern_native::link_object_bytes(inputs, target);
    if (!image) return link_failure(std::move(image.error()));
    if (auto valid = quarn_native::elf64::inspect(image->bytes); !valid) return link_failure(std::move(valid.error()));
    // The executable mode depends on the target: x86_64-quarn-linux gets it, any other target on
    // this route does not.
    return Product{std::move(image->bytes), is_target(target, "x86_64-quarn-linux")};
}

}  // namespace

// Accepts decimal, or hexadecimal after 0x or 0X, and gives the same error for every refusal.
// "0x1F" is read as 1, then 1 * 16 + 15 = 31.
std::expected<std::uint64_t, CliError> parse_u64_option(std::string_view value, std::string_view option) {
    const auto refuse = [&] { return argument_error(std::string(option) + " requires a u64 value"); };
    unsigned base = 10;
    if (value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        base = 16;
        value.remove_prefix(2);
    }
    // The sign is looked for after the prefix, so "0x+10" is 16, while "+0x10" stays decimal and
    // fails at the x. A bare "0x" or "+" is empty by now and is refused below.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return refuse();
    std::uint64_t result = 0;
    for (const char c : value) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return refuse();
        }
        // Tests before multiplying, since unsigned arithmetic would wrap silently. In decimal,
        // with 1844674407370955161 read so far, a further 5 gives exactly UINT64_MAX and passes; a
        // 6 lowers the limit to 1844674407370955160 and is refused.
        if (result > (UINT64_MAX - digit) / base) return refuse();
        result = result * base + digit;
    }
    return result;
}

std::expected<LinkOptions, CliError> parse_link_args(const std::vector<std::string>& args) {
    // The command word is skipped only in first place; "link" further on is an ordinary input
    // path.
    std::size_t i = !args.empty() && args.front() == "link" ? 1 : 0;
    if (i == args.size()) return argument_error(std::string(kNoInput));
    LinkOptions options;
    // A u64 option: repeat test first, then the value, then the number.
    const auto number = [&](std::optional<std::uint64_t>& slot, std::string_view name) -> std::expected<void, CliError> {
        if (auto ok = reject_repeat(slot, name); !ok) return ok;
        auto value = option_value(args, i, name);
        if (!value) return Fail(value.error());
        auto parsed = parse_u64_option(*value, name);
        if (!parsed) return Fail(parsed.error());
        slot = *parsed;
        return {};
    };
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Starts as success. Only the three numeric options assign it; the other branches return
        // their errors directly.
        std::expected<void, CliError> step;
        if (arg == "--target" || arg.starts_with("--target=")) {
            if (auto ok = reject_repeat(options.target, "--target"); !ok) return Fail(ok.error());
            std::string value;
            if (arg == "--target") {
                auto next = option_value(args, i, "--target");
                if (!next) return Fail(next.error());
                value = std::move(*next);
            } else {
                // This form bypasses option_value, so an empty value or one that begins with "-"
                // reaches parse_target.
                value = arg.substr(std::string_view("--target=").size());
            }
            options.target = quarn_native::target::parse_target(value);
            if (!options.target) return argument_error("unsupported link target " + quoted_word(value));
        } else if (arg == "-o" || arg == "--output") {
            // Both spellings fill one slot, so "-o a --output b" is a repeat. A missing value, in
            // contrast, is reported under the spelling that was typed.
            if (auto ok = reject_repeat(options.output, "-o/--output"); !ok) return Fail(ok.error());
            auto value = option_value(args, i, arg);
            if (!value) return Fail(value.error());
            options.output = std::move(*value);
        } else if (arg == "--entry") {
            if (auto ok = reject_repeat(options.entry, "--entry"); !ok) return Fail(ok.error());
            auto value = option_value(args, i, "--entry");
            if (!value) return Fail(value.error());
            options.entry = std::move(*value);
        } else if (arg == "--flat-load-address") {
            step = number(options.flat_load_address, "--flat-load-address");
        } else if (arg == "--flat-max-size") {
            step = number(options.flat_max_size, "--flat-max-size");
        } else if (arg == "--flat-section-alignment") {
            step = number(options.flat_section_alignment, "--flat-section-alignment");
        } else if (!arg.empty() && arg.front() == '-') {
            return argument_error("unknown option " + quoted_word(arg));
        } else {
            // An empty word lands here too, as an input path. Inputs keep their command-line
            // order.
            options.inputs.push_back(arg);
        }
        if (!step) return Fail(step.error());
    }
    if (options.inputs.empty()) return argument_error(std::string(kNoInput));
    if (!options.output) return argument_error("missing required -o/--output");
    // --entry counts as a flat option here, so without a load address it is refused whatever the
    // target.
    if (!options.flat_load_address &&
        (options.flat_max_size || options.flat_section_alignment || options.entry)) {
        return argument_error("flat-link options require --flat-load-address");
    }
    return options;
}

std::expected<void, CliError> run_link_args(const std::vector<std::string>& args) {
    auto options = parse_link_args(args);
    if (!options) return Fail(options.error());
    const fs::path output(*options->output);

    // Every input is checked and read before any link: a mistyped command cannot clobber an input.
    std::vector<NamedInput> named;
    named.reserve(options->inputs.size());
    for (const std::string& input : options->inputs) {
        const fs::path path(input);
        // Compared before this input is read, and for each input in turn, as the output may name
        // any one of them.
        if (auto ok = reject_source_as_output(path, output); !ok) return Fail(ok.error());
        auto read = read_link_input(path);
        if (!read) return Fail(read.error());
        named.push_back(std::move(*read));
    }

    std::expected<Product, CliError> product;
    // Without --target the i686 route is taken. The branches below can therefore dereference the
    // target.
    if (!options->target || options->target->machine == MachineTarget::X86I686) {
        // Every i686 target links a kernel; the flat options are not looked at here.
        product = link_i686(named, output);
    } else if (options->flat_load_address) {
        // Reached after the inputs are read, so an unreadable input is reported before a target
        // that does not fit.
        if (!is_target(*options->target, "x86_64-quarn-none")) {
            return argument_error("flat linking requires --target x86_64-quarn-none");
        }
        // link_flat relies on this test. The load address was already tested by the branch
        // condition.
        if (!options->flat_max_size) return argument_error("flat linking requires --flat-max-size");
        product = link_flat(named, *options);
    } else if (is_target(*options->target, "x86_64-quarn-windows")) {
        product = link_windows(named);
    } else {
        product = link_elf(named, *options->target);
    }
    if (!product) return Fail(product.error());

    // Borrows the product's bytes, which live until this function returns.
    const std::string_view bytes(reinterpret_cast<const char*>(product->bytes.data()), product->bytes.size());
    return replace_output_transactionally_with_mode(output, bytes, product->executable);
}

}  // namespace quarn_native::cli
