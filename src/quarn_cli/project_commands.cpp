// `new`, and the project forms of `run` and `check`.
#include "quarn_cli/project_commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "quarn_cli/commands.hpp"
#include "quarn_cli/locations.hpp"
#include "support/file.hpp"

namespace fs = std::filesystem;

namespace quarn {
namespace {

void write_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The current directory, or the status 1 after "ProjectError: failed to read current directory".
std::expected<fs::path, int> current_directory() {
    std::error_code error;
    fs::path directory = fs::current_path(error);
    if (error) {
        write_to(stderr, "ProjectError: failed to read current directory: " + quarn_support::os_error_text(error) + "\n");
        return std::unexpected(1);
    }
    return directory;
}

// The entry of the project around the current directory, with the project root made the working
// directory (so the program's relative paths resolve against the root); or the exit status after
// the report.
std::expected<std::string, int> enter_project() {
    auto directory = current_directory();
    if (!directory) return std::unexpected(directory.error());
    auto project = quarn_project::load_project(*directory);
    if (!project) return std::unexpected(print_project_error(project.error()));
    if (::chdir(project->root.c_str()) != 0) {
        const std::error_code error(errno, std::generic_category());
        write_to(stderr, "ProjectError: failed to enter project root: " + quarn_support::os_error_text(error) + "\n");
        return std::unexpected(1);
    }
    // Paths are still shown as the user would type them where they are.
    show_paths_from(*directory);
    return project->entry.string();
}

}  // namespace

int print_project_error(const quarn_project::ProjectError& error) {
    write_to(stderr, "ProjectError: " + quarn_project::to_string(error) + "\n");
    return 1;
}

int cmd_new(const std::string& name) {
    auto directory = current_directory();
    if (!directory) return directory.error();
    if (auto created = quarn_project::create_project(*directory, name); !created) {
        return print_project_error(created.error());
    }
    write_to(stdout, "created Quarn project `" + name + "`\n");
    return 0;
}

int cmd_run_project(bool vm, bool trace) {
    auto entry = enter_project();
    if (!entry) return entry.error();
    return cmd_run(*entry, vm, trace, {});
}

int cmd_check_project() {
    auto entry = enter_project();
    if (!entry) return entry.error();
    return cmd_check(*entry);
}

}  // namespace quarn
