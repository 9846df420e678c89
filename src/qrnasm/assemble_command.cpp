/*
 * Turns a command line into one assembler run that writes one object file. Parsing yields either a
 * complete set of options or the first error, and the run then passes source text and object bytes
 * along in memory, so the output routine is reached only after every earlier step has succeeded.
 * Failures travel back as CliError values, and no state is kept between calls.
 */
#include "qrnasm/assemble_command.hpp"

#include <filesystem>
#include <optional>

#include "qrnasm/assembler.hpp"
#include "quarn_build/output.hpp"
#include "support/file.hpp"
#include "support/utf8.hpp"

namespace quarn_native::cli {
namespace {

using Fail = std::unexpected<CliError>;

Fail argument_error(std::string message) { return Fail(CliError::argument(message)); }

// The value after an option, or "option '{name}' requires a value".
std::expected<std::string, CliError> option_value(const std::vector<std::string>& args,
                                                  std::size_t& i, std::string_view name) {
    // An empty string is accepted as a value, and testing for it first keeps front() off an empty
    // string. Anything starting with a dash is refused, so in "--target -o x.o" the -o is not
    // swallowed as the target.
    if (i + 1 >= args.size() || (!args[i + 1].empty() && args[i + 1].front() == '-')) {
        return argument_error("option " + quoted_word(name) + " requires a value");
    }
    // Advancing the caller's index consumes the value; the loop's own ++i then moves on to the
    // next argument.
    return args[++i];
}

}  // namespace

std::expected<AssembleOptions, CliError> parse_assemble_args(const std::vector<std::string>& args) {
    // Only a leading "assemble" is skipped, so in "assemble assemble" the second word is the
    // source path.
    std::size_t i = !args.empty() && args.front() == "assemble" ? 1 : 0;
    if (i == args.size()) return argument_error("assemble requires a source input");
    std::optional<quarn_native::target::TargetSpec> target;
    std::optional<std::string> source;
    std::optional<std::string> output;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--target") {
            // Tested before the value is fetched, so a repeated option is reported as such even
            // when its value is missing.
            if (target) return argument_error("option '--target' specified more than once");
            auto value = option_value(args, i, "--target");
            if (!value) return Fail(value.error());
            target = quarn_native::target::parse_target(*value);
            if (!target) return argument_error("unsupported assemble target " + quoted_word(*value));
        } else if (arg == "-o" || arg == "--output") {
            if (output) return argument_error("option '-o/--output' specified more than once");
            auto value = option_value(args, i, "-o/--output");
            if (!value) return Fail(value.error());
            output = std::move(*value);
        } else if (!arg.empty() && arg.front() == '-') {
            // An empty argument does not come here; it falls through and counts as the source.
            return argument_error("unknown option " + quoted_word(arg));
        } else {
            if (source) return argument_error("assemble accepts exactly one source input");
            source = arg;
        }
    }
    // When several are missing, the source is reported first, then the output, then the target.
    if (!source) return argument_error("assemble requires a source input");
    if (!output) return argument_error("missing required -o/--output");
    if (!target) return argument_error("assemble requires --target");
    if (*target != *quarn_native::target::parse_target("x86_64-quarn-none")) {
        return argument_error("assemble currently supports only x86_64-quarn-none");
    }
    return AssembleOptions{*target, std::move(*source), std::move(*output)};
}

std::expected<void, CliError> run_assemble_args(const std::vector<std::string>& args) {
    auto options = parse_assemble_args(args);
    if (!options) return Fail(options.error());
    const std::filesystem::path source(options->source);
    const std::filesystem::path output(options->output);

    // Refused before the source is read, so a mistyped command cannot clobber the source.
    if (auto ok = reject_source_as_output(source, output); !ok) return Fail(ok.error());

    // Bounded read: a huge file or a FIFO never fills memory or blocks.
    auto text = quarn_support::read_regular_file_bounded(source, qrnasm64::kMaxSourceBytes);
    if (!text) {
        // An oversized source is reported as a compile error carrying the assembler's own size
        // message; other read failures become input errors.
        if (text.error().kind == quarn_support::ReadFileError::Kind::TooLarge) {
            return Fail(CliError{CliError::Compile{source, std::string(qrnasm64::kSourceSizeError)}});
        }
        return Fail(input_read_error(source, text.error()));
    }
    if (!quarn_support::is_valid_utf8(*text)) {
        return Fail(CliError{CliError::Input{source, IoErrorKind::InvalidData}});
    }

    auto object = qrnasm64::assemble(*text, options->target);
    if (!object) return Fail(CliError{CliError::Compile{source, std::move(object.error())}});

    // The view borrows the object's bytes, so `object` must outlive the write.
    const std::string_view bytes(reinterpret_cast<const char*>(object->data()), object->size());
    return replace_output_transactionally_with_mode(output, bytes, false);
}

}  // namespace quarn_native::cli
