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
#include "quarn_cli/terminal.hpp"
#include "support/file.hpp"

namespace fs = std::filesystem;

namespace quarn {
namespace {

// The current directory, or the status 1 after "ProjectError: failed to read current directory".
std::expected<fs::path, int> current_directory() {
    std::error_code error;
    fs::path directory = fs::current_path(error);
    if (error) {
        write_text(stderr, TerminalText()
                               .own("ProjectError: failed to read current directory: ")
                               .text(quarn_support::os_error_text(error))
                               .end_line());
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
        write_text(stderr, TerminalText()
                               .own("ProjectError: failed to enter project root: ")
                               .text(quarn_support::os_error_text(error))
                               .end_line());
        return std::unexpected(1);
    }
    // Paths are still shown as the user would type them where they are.
    show_paths_from(*directory);
    return project->entry.string();
}

}  // namespace

int print_project_error(const quarn_project::ProjectError& error) {
    // The error's text quotes its name or path already cut; it is escaped here.
    write_text(stderr, TerminalText().own("ProjectError: ").text(quarn_project::to_string(error)).end_line());
    return 1;
}

int cmd_new(const std::string& name) {
    auto directory = current_directory();
    if (!directory) return directory.error();
    if (auto created = quarn_project::create_project(*directory, name); !created) {
        return print_project_error(created.error());
    }
    write_text(stdout, TerminalText().own("created Quarn project `").quoted(name).own("`").end_line());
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
