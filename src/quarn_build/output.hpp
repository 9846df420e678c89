// The steps around a product of a native command: the check that the output does not overwrite
// the source, the ELF32 header check, the dumps that `build` prints, and the one routine through
// which every native command writes its output file.
//
// The output is never written in place: the bytes go to a new temporary file beside it, which is
// flushed to the disk and then renamed over the output in one step. A failure at any point
// removes the temporary file and leaves a previous output untouched; a symbolic link at the
// output path (to a regular file, or to nothing) is replaced, never written through. Only a
// regular file is ever replaced: a character device at the path (or a link to one) is written
// through, as a compiler writes to /dev/null, and a FIFO, a socket, a block device or a directory
// is refused at once, before anything is made or opened for writing.
#pragma once

#include <climits>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "quarn_build/cli_error.hpp"

namespace quarn_native::cli {

// Refuses an output that is the input itself (or a link to it): "source and output paths must be
// different". Paths that cannot be made canonical (an output not written yet) are never refused.
std::expected<void, CliError> reject_source_as_output(const std::filesystem::path& input,
                                                      const std::filesystem::path& output);

// The two kinds of i386 ELF32 product.
enum class Elf32Kind : std::uint8_t {
    RelocatableObject,  // e_type 1, "relocatable object"
    Executable,         // e_type 2, "executable"
};

std::string_view elf32_kind_text(Elf32Kind kind);

// Accepts `bytes` only as a little-endian 32-bit i386 ELF header of the given kind (magic, class
// 1, data 1, version 1, e_type, e_machine 3, e_version 1, e_ehsize 52, at least 52 bytes);
// otherwise Compile about `path`: "error[elf32]: {producer} produced an invalid ELF32/i386 {kind}".
// Producers: "compiler", "linker", "QRUP1 packer".
std::expected<void, CliError> validate_elf32_kind(const std::filesystem::path& path,
                                                  std::string_view bytes, Elf32Kind kind,
                                                  std::string_view producer);

// What `build` made: the product file and its dump texts (`native_mir` is empty unless its dump
// was requested).
struct BuildProduct {
    std::string bytes;
    std::string ir;
    std::string native_mir;
    std::string machine_code;
};

// Which dumps were asked for (--dump-ir, --dump-native-mir, --dump-machine-code).
struct DumpRequest {
    bool ir = false;
    bool native_mir = false;
    bool machine_code = false;
};

// Writes the text and a line feed unless it ends with one (an empty text is one line feed).
// A failed write is Dump with its kind.
std::expected<void, CliError> write_dump(std::FILE* out, std::string_view text);

// Writes the requested dumps in the order ir, native MIR, machine code under one lock of `out`
// (standard output in the commands), then flushes; the first failure ends it and is the Dump
// error, except a broken pipe: the reader went away and lost nothing it wanted, so the rest is
// dropped and the build goes on. A standard output that was closed when the program started
// (quarn_support::claim_standard_output) loses every dump: closed_output("dump").
std::expected<void, CliError> write_requested_dumps(const BuildProduct& product,
                                                    const DumpRequest& request, std::FILE* out);

// The failure of writing `what` to a standard output that was closed when the program started:
// "error[output]: could not write {what}: standard output is closed".
CliError closed_output(std::string_view what);

// Joins dump texts: a line feed before `text` unless `accumulated` is empty or ends with one,
// then `text`, then a line feed unless the result is non-empty and ends with one.
void append_dump(std::string& accumulated, std::string_view text);

// The process-wide counter of temporary output names: one value is taken (fetch-and-add) for
// every name tried, failed attempts included; it is never reset.
extern std::atomic<std::uint64_t> TEMP_SEQUENCE;

// Owns a temporary output file until it is committed; an uncommitted one is removed when the
// owner goes, and a failing removal is ignored.
struct TemporaryOutput {
    std::filesystem::path path;
    bool committed = false;

    explicit TemporaryOutput(std::filesystem::path p) : path(std::move(p)) {}
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;
    ~TemporaryOutput();
};

// Most names tried for one temporary output.
inline constexpr int kTemporaryOutputAttempts = 128;

// The temporary name for the output file name `file_name` and counter value `n`:
// "." + file name + ".quarnc-" + process id + "-" + n + ".tmp"; when that would be longer than
// `name_max` bytes (the longest name the output's file system takes), the same without the file
// name: ".quarnc-" + process id + "-" + n + ".tmp", so that every name the file system accepts
// for the output can be written.
std::string temporary_output_name(std::string_view file_name, std::uint64_t n, std::size_t name_max = NAME_MAX);

// Writes `bytes` as the file `output` through a temporary file in the output's directory ("."
// when the path has none), created exclusively and close-on-exec with mode 0777 when
// `executable` is set and 0666 otherwise, both reduced by the umask. Errors (`Output` names the
// output path as typed):
//   no file name (empty path, a root, a last component "..")  Argument "output path must name a file"
//   creating the temporary file                               "create temporary output for"
//   128 names that all existed                                "allocate temporary output for", AlreadyExists
//   writing, flushing or closing it                           "write and flush temporary output for"
//   renaming it over the output                               "replace"
//   opening or writing a character device at the path         "write to"
//   a FIFO, socket, block device or directory at the path     Message "error[output]: will not
//       replace '{path}': it is a FIFO, not a regular file" (a socket, a block device, a directory)
std::expected<void, CliError> replace_output_transactionally_with_mode(
    const std::filesystem::path& output, std::string_view bytes, bool executable);

}  // namespace quarn_native::cli
