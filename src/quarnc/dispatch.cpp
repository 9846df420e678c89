/*
 * Sends the whole argument list to the one runner whose name equals the first word, returning that
 * runner's result unchanged; a list without a match goes to the build.
 */
#include "quarnc/dispatch.hpp"

#include <span>

#include "qrnasm/assemble_command.hpp"
#include "quarn_build/build_command.hpp"
#include "quarnc/check_portable_command.hpp"
#include "quarnc/link_command.hpp"
#include "quarnc/pack_user_command.hpp"

namespace quarn_native::cli {

std::expected<void, CliError> run_args(const std::vector<std::string>& args) {
    // front() must not be called on an empty vector, hence the empty view.
    const std::string_view first = args.empty() ? std::string_view() : std::string_view(args.front());
    if (!args.empty()) {
        if (first == "link") return run_link_args(args);
        if (first == "assemble") return run_assemble_args(args);
        if (first == "pack-user") return run_pack_user_args(args);
        if (first == "check-portable") return run_check_portable_args(args);
    }
    return run_build_args(std::span<const std::string>(args));
}

}  // namespace quarn_native::cli
