// The commands that work on a project rather than on one file: `new`, and `run` / `check`
// without a file, which find the project around the current directory.
#pragma once

#include <string>

#include "quarn_project/project.hpp"

namespace quarn {

// `new <name>`: creates the project in the current directory and prints
// "created Quarn project `{name as typed}`".
int cmd_new(const std::string& name);

// `run` without a file: loads the project around the current directory, makes its root the
// working directory and runs its entry with no program arguments.
int cmd_run_project(bool vm, bool trace);

// `check` without a file: as `cmd_run_project`, then checks the entry.
int cmd_check_project();

// Writes "ProjectError: {text}" on standard error; returns the exit status 1 for the caller to
// end with.
int print_project_error(const quarn_project::ProjectError& error);

}  // namespace quarn
