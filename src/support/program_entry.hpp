#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_support {

// The common start of the toolchain's programs: SIGPIPE ignored; a standard output that is not
// open taken by /dev/null (claim_standard_output); the arguments from `first`
// on collected, and every word after the program name checked for UTF-8 (a bad one ends the
// process with status 101, naming its index); the program name, however it was obtained, is
// never checked. Then `body` with the arguments, whose result is the exit status. Memory running out prints
// `out_of_memory` on standard error and gives status 1 (a large enough input can need more
// memory than the machine grants: that is the input's limit, not a fault of the program);
// any other escaped exception is an internal failure, status 101.
int run_program_entry(int argc, char** argv, int first, std::string_view out_of_memory,
                      const std::function<int(const std::vector<std::string>&)>& body);

// A standard output that is not open is taken by /dev/null, so that no file the program opens
// becomes it, and remembered: whatever is written to it later is lost, and the writer says so.
// Calling it again changes nothing.
void claim_standard_output();

// Whether claim_standard_output found standard output closed.
bool standard_output_was_closed();

// Makes SIGTERM, SIGINT and SIGHUP end this process only after the children that run_process
// (support/process.hpp) started have ended: each such signal is forwarded to the process group of
// every child running (the child and what it started), each child has its grace to end, what of
// its group is left is then killed, and the process ends by that signal as it would have without
// a handler (at once when no child runs). A signal ignored when this is called stays ignored.
// Called by run_program_entry. Whatever ends this process, each child also carries a parent-death
// signal (SIGKILL), so none keeps running after it is gone, even when it was killed by SIGKILL;
// what a child started outlives a process killed by SIGKILL.
void forward_termination_signals();

}  // namespace quarn_support
