/*
 * Builds the table that maps capability numbers to host functions, and implements the math, file
 * system, encoding, hash and process functions it points to. A call indexes the table and runs the
 * function, which first converts its arguments, then does the work, then wraps the outcome as a
 * Value or a failure message. Argument errors are passed on as they are, while operating system
 * errors get the operation and path added through host_io::failed_for. The functions share no
 * mutable state. Directory creation and removal use explicit stacks instead of recursion.
 */
#include "quarn_interp/host_library.hpp"

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "quarn_ast/text.hpp"
#include "quarn_interp/host_io.hpp"
#include "support/process.hpp"
#include "support/sha256.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace quarn_interp {

using quarn_hir::executable::HostCapabilityId;

namespace {

HostResult fail(std::string message) { return std::unexpected(std::move(message)); }

// Stands in the table for capabilities that cannot be served from arguments alone, so their slots
// are not null and a direct call gets a failure instead of a crash.
HostResult needs_executor(std::span<const Value>) { return fail("capability requires executor context"); }



}  // namespace

// ---------------------------------------------------------------------------------------------
// The table.

const std::array<HostFunction, HostCapabilityId::kCount> kHostFunctions = [] {
    // Value-initialised, so a slot that no put fills stays null and is caught by the loop at the
    // end.
    std::array<HostFunction, HostCapabilityId::kCount> table{};
    // Places a function by capability number, so the order of the put lines does not matter. A
    // second put for the same id would silently replace the first.
    auto put = [&table](HostCapabilityId id, HostFunction function) { table[id.number()] = function; };
    using enum HostCapabilityId::Value;
    put(Print, needs_executor);
    put(MathAbs, native_math_abs);
    put(MathMin, native_math_min);
    put(MathMax, native_math_max);
    put(FsReadText, native_fs_read_text);
    put(FsWriteText, native_fs_write_text);
    put(FsReadBytes, native_fs_read_bytes);
    put(FsWriteBytes, native_fs_write_bytes);
    put(FsExists, native_fs_exists);
    put(FsMkdir, native_fs_mkdir);
    put(FsRemove, native_fs_remove);
    put(EncodingHexEncode, native_encoding_hex_encode);
    put(EncodingHexDecode, native_encoding_hex_decode);
    put(HashSha256, native_hash_sha256);
    put(EnvArgs, needs_executor);
    put(ProcessRun, native_process_run);
    put(BufferNew, native_buffer_new);
    put(BufferFromBytes, native_buffer_from_bytes);
    put(BufferToBytes, native_buffer_to_bytes);
    put(BufferLen, native_buffer_len);
    put(BufferGet, native_buffer_get);
    put(BufferSet, native_buffer_set);
    put(BufferSlice, native_buffer_slice);
    put(BufferLoad, native_buffer_load);
    put(BufferSave, native_buffer_save);
    put(BufferFind, native_buffer_find);
    put(BufferReplace, native_buffer_replace);
    put(BinaryU8, native_binary_u8);
    put(BinaryI8, native_binary_i8);
    put(BinaryU16Le, native_binary_u16_le);
    put(BinaryU16Be, native_binary_u16_be);
    put(BinaryI16Le, native_binary_i16_le);
    put(BinaryI16Be, native_binary_i16_be);
    put(BinaryU32Le, native_binary_u32_le);
    put(BinaryU32Be, native_binary_u32_be);
    put(BinaryI32Le, native_binary_i32_le);
    put(BinaryI32Be, native_binary_i32_be);
    put(BinaryPackU16Le, native_binary_pack_u16_le);
    put(BinaryPackU16Be, native_binary_pack_u16_be);
    put(BinaryPackU32Le, native_binary_pack_u32_le);
    put(BinaryPackU32Be, native_binary_pack_u32_be);
    put(BinaryWriteU16Le, native_binary_write_u16_le);
    put(BinaryWriteU16Be, native_binary_write_u16_be);
    put(BinaryWriteU32Le, native_binary_write_u32_le);
    put(BinaryWriteU32Be, native_binary_write_u32_be);
    // A new capability raises kCount and leaves a null slot until it gets its own put. The throw
    // then happens during static initialisation, where nothing can catch it, so the program ends
    // at startup rather than at the first call of that capability.
    for (HostFunction function : table) {
        if (function == nullptr) throw std::logic_error("host capability without a host function");
    }
    return table;
}();

HostResult execute_resolved_host_capability(HostCapabilityId id, std::span<const Value> arguments) {
    // The index is not range-checked, so the id's number must be below kCount. The argument count
    // is left to the called function.
    return kHostFunctions[id.number()](arguments);
}

// ---------------------------------------------------------------------------------------------
// std.math

HostResult native_math_abs(std::span<const Value> arguments) {
    auto value = expect_int(arguments, 0);
    if (!value) return fail(std::move(value.error()));
    // Wrapping: the magnitude of the smallest integer does not fit, and it stays itself.
    const auto bits = static_cast<std::uint64_t>(*value);
    // Negating in unsigned arithmetic avoids signed overflow, which would be undefined. For -5 the
    // bits are 2^64 - 5, their complement is 4, and adding 1 gives 5.
    return Value::make_int(*value < 0 ? static_cast<std::int64_t>(~bits + 1) : *value);
}

HostResult native_math_min(std::span<const Value> arguments) {
    // Converted one after the other, so if both arguments are wrong the message is about the
    // first.
    auto a = expect_int(arguments, 0);
    if (!a) return fail(std::move(a.error()));
    auto b = expect_int(arguments, 1);
    if (!b) return fail(std::move(b.error()));
    return Value::make_int(std::min(*a, *b));
}

HostResult native_math_max(std::span<const Value> arguments) {
    auto a = expect_int(arguments, 0);
    if (!a) return fail(std::move(a.error()));
    auto b = expect_int(arguments, 1);
    if (!b) return fail(std::move(b.error()));
    return Value::make_int(std::max(*a, *b));
}

// ---------------------------------------------------------------------------------------------
// std.fs

HostResult native_fs_read_text(std::span<const Value> arguments) {
    auto path = expect_str(arguments, 0);
    if (!path) return fail(std::move(path.error()));
    auto bytes = host_io::read_whole_file(*path);
    if (!bytes) return fail(host_io::failed_for("fs.read_text", *path, bytes.error()));
    // Checked before the bytes become a string value, so a file with malformed text fails here;
    // fs.read_bytes takes the same file without this check.
    if (!quarn_support::is_valid_utf8(*bytes)) {
        return fail(host_io::failed_for("fs.read_text", *path, "stream did not contain valid UTF-8"));
    }
    return Value::make_str(std::move(*bytes));
}

HostResult native_fs_write_text(std::span<const Value> arguments) {
    auto path = expect_str(arguments, 0);
    if (!path) return fail(std::move(path.error()));
    // Both arguments are converted before the file is opened. Opening truncates, so a mistyped
    // text must fail first or it would cost the file its old contents.
    auto text = expect_str(arguments, 1);
    if (!text) return fail(std::move(text.error()));
    if (auto written = host_io::write_whole_file(*path, *text); !written) {
        return fail(host_io::failed_for("fs.write_text", *path, written.error()));
    }
    return Value();
}

HostResult native_fs_read_bytes(std::span<const Value> arguments) {
    auto path = expect_str(arguments, 0);
    if (!path) return fail(std::move(path.error()));
    auto bytes = host_io::read_whole_file(*path);
    if (!bytes) return fail(host_io::failed_for("fs.read_bytes", *path, bytes.error()));
    return Value::make_bytes(std::move(*bytes));
}

HostResult native_fs_write_bytes(std::span<const Value> arguments) {
    auto path = expect_str(arguments, 0);
    if (!path) return fail(std::move(path.error()));
    // As in fs.write_text, converted before the open that truncates the file.
    auto bytes = expect_bytes(arguments, 1);
    if (!bytes) return fail(std::move(bytes.error()));
    if (auto written = host_io::write_whole_file(*path, *bytes); !written) {
        return fail(host_io::failed_for("fs.write_bytes", *path, written.error()));
    }
    return Value();
}

HostResult native_fs_exists(std::span<const Value> arguments) {
    // Stricter than the functions built on the expect helpers: an extra argument is an error here,
    // not ignored.
    if (arguments.size() != 1) return fail("exists expects 1 argument");
    const auto* path = arguments[0].get_if<Value::Str>();
    if (path == nullptr) return fail("exists expects a string path");
    // A path with a NUL byte cannot name a file, so the answer is 0 and not a failure. Without
    // this check c_str() would end at the NUL and stat would ask about a shorter path.
    if (!host_io::check_path(path->text)) return Value::make_int(0);
    struct stat info;
    // Any stat error counts as 0, so a dangling link or a path behind an unreadable directory
    // looks the same as a missing one.
    return Value::make_int(::stat(path->text.c_str(), &info) == 0 ? 1 : 0);
}

namespace {

// Whether `path` (links followed) is a directory.
bool is_directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// `path` without trailing slashes (a path of slashes only keeps one).
std::string without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// The parent of `path` in text ("a/b" -> "a", "/a" -> "/", "a" -> ""), without trailing slashes.
std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return without_trailing_slashes(std::string_view(path).substr(0, slash));
}

// Creates `path` and every missing parent, walking up only as far as needed and then down again
// (no recursion, so a long path cannot exhaust the stack).
std::expected<void, std::string> make_directories(std::string_view text) {
    // Trailing slashes go first, since parent_of cuts at the last slash and would otherwise return
    // the same directory for "a/b/".
    std::string current = without_trailing_slashes(text);
    if (current.empty()) return std::unexpected(host_io::errno_text(ENOENT));
    // Directories still to be created, deepest first, so that the back is the next one whose
    // parent exists. For "a/b/c" with nothing there, the walk up pushes "a/b/c" and "a/b" and
    // creates "a"; the walk down then creates "a/b" and "a/b/c".
    std::vector<std::string> missing;
    for (;;) {
        // Creating first and looking at the error afterwards leaves no gap between a check and the
        // creation. An existing directory ends the walk as well, so making a directory that is
        // already there succeeds.
        if (::mkdir(current.c_str(), 0777) == 0) break;
        const int error = errno;
        if (error == EEXIST) {
            if (is_directory(current)) break;
            // With nothing pending, the requested path itself is taken by something else.
            // Otherwise an ancestor is, for example a dangling link: mkdir below it reports
            // ENOENT, mkdir on it EEXIST.
            return std::unexpected(host_io::errno_text(missing.empty() ? EEXIST : ENOTDIR));
        }
        std::string parent = parent_of(current);
        // Just ENOENT says that a parent may be missing; other errors would not be cured by going
        // up. The parent tests end the walk at the top: "a" has the parent "" and "/" is its own
        // parent.
        if (error != ENOENT || parent.empty() || parent == current) return std::unexpected(host_io::errno_text(error));
        missing.push_back(std::move(current));
        current = std::move(parent);
    }
    while (!missing.empty()) {
        if (::mkdir(missing.back().c_str(), 0777) != 0) {
            const int error = errno;
            // An existing directory is fine here: another process may have made it meanwhile, or
            // the path has a ".." part. For "x/../y" the walk creates "x", after which "x/.."
            // already exists.
            if (error != EEXIST || !is_directory(missing.back())) return std::unexpected(host_io::errno_text(error));
        }
        missing.pop_back();
    }
    return {};
}

// One level of the removal walk. There is no destructor, so whoever takes an entry off the stack
// must close dir, which also closes the descriptor beneath it.
struct OpenDirectory {
    DIR* dir = nullptr;
    std::string name;  // its name in the directory below it on the stack
};

// Removes everything inside the directory open as `root` (taken) and then nothing else; entries
// are reached through directory descriptors opened with O_NOFOLLOW, so no link is ever
// descended through, even one that replaces a directory while the tree is being removed.
std::expected<void, std::string> remove_contents(int root) {
    // The path from the root to the directory being read, deepest at the back. Each level keeps a
    // descriptor open until it is emptied, so nesting depth is bounded by the process's descriptor
    // limit.
    std::vector<OpenDirectory> stack;
    auto close_all = [&stack]() {
        for (auto& entry : stack) ::closedir(entry.dir);
        stack.clear();
    };
    // On success the stream owns root and closedir closes it; on failure root is still ours and
    // must be closed here. Either way the caller must not close it.
    DIR* first = ::fdopendir(root);
    if (first == nullptr) {
        const int error = errno;
        ::close(root);
        return std::unexpected(host_io::errno_text(error));
    }
    stack.push_back(OpenDirectory{first, {}});
    while (!stack.empty()) {
        DIR* dir = stack.back().dir;
        const int dir_fd = ::dirfd(dir);
        // readdir returns null both at the end and on error, and leaves errno alone at the end, so
        // it must be zero beforehand to tell the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                const int error = errno;
                close_all();
                return std::unexpected(host_io::errno_text(error));
            }
            // Taken out before the pop destroys the entry. The emptied directory is then removed
            // through its parent's descriptor, now at the top of the stack.
            const std::string name = std::move(stack.back().name);
            ::closedir(dir);
            stack.pop_back();
            // The root has no parent on the stack, so it is left, empty, for remove_path to
            // delete.
            if (stack.empty()) break;
            if (::unlinkat(::dirfd(stack.back().dir), name.c_str(), AT_REMOVEDIR) != 0) {
                const int error = errno;
                close_all();
                return std::unexpected(host_io::errno_text(error));
            }
            continue;
        }
        const std::string_view name(entry->d_name);
        // Following these would reopen the directory itself or climb out of the tree.
        if (name == "." || name == "..") continue;
        bool directory = entry->d_type == DT_DIR;
        // Some file systems do not report a type, so it is looked up without following links. If
        // the lookup fails, the entry is treated as a non-directory and unlinkat below reports any
        // error.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            directory = ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        if (directory) {
            const int child = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                DIR* child_dir = ::fdopendir(child);
                if (child_dir == nullptr) {
                    const int error = errno;
                    ::close(child);
                    close_all();
                    return std::unexpected(host_io::errno_text(error));
                }
                // The name is copied because the entry's storage belongs to the stream. The parent
                // stays on the stack and its reading resumes once the child is done.
                stack.push_back(OpenDirectory{child_dir, std::string(name)});
                continue;
            }
            // Replaced by something that is not a directory since it was listed: remove that
            // instead, never following it.
            if (errno != ENOTDIR && errno != ELOOP) {
                const int error = errno;
                close_all();
                return std::unexpected(host_io::errno_text(error));
            }
        }
        // Without AT_REMOVEDIR this removes files and links, the link itself and not its target.
        if (::unlinkat(dir_fd, entry->d_name, 0) != 0) {
            const int error = errno;
            close_all();
            return std::unexpected(host_io::errno_text(error));
        }
    }
    return {};
}

std::expected<void, std::string> remove_path(std::string_view text) {
    // "link/" would name the directory behind the link; the link itself is what is removed.
    const std::string path = without_trailing_slashes(text);
    struct stat info;
    // lstat describes a link rather than its target, so a link to a directory takes the unlink
    // branch below.
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(host_io::errno_text());
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(path.c_str()) != 0) return std::unexpected(host_io::errno_text());
        return {};
    }
    // O_NOFOLLOW makes the open fail if the directory was swapped for a link after lstat.
    const int root = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return std::unexpected(host_io::errno_text());
    // remove_contents closes root on success and failure alike, so no close is needed here.
    if (auto removed = remove_contents(root); !removed) return removed;
    if (::rmdir(path.c_str()) != 0) return std::unexpected(host_io::errno_text());
    return {};
}

}  // namespace

HostResult native_fs_mkdir(std::span<const Value> arguments) {
    auto path = expect_str(arguments, 0);
    if (!path) return fail(std::move(path.error()));
    // Holds the outcome of whichever step failed, so both get the same message form. The NUL check
    // comes first because the system calls below take C strings and would act on a shortened path.
    auto made = host_io::check_path(*path);
    if (made) made = make_directories(*path);
    if (!made) return fail(host_io::failed_for("fs.mkdir", *path, made.error()));
    return Value();
}

HostResult native_fs_remove(std::span<const Value> arguments) {
    auto path = expect_str(arguments, 0);
    if (!path) return fail(std::move(path.error()));
    auto removed = host_io::check_path(*path);
    // Runs after the NUL check, without which a cut path could remove a different file.
    if (removed) removed = remove_path(*path);
    if (!removed) return fail(host_io::failed_for("fs.remove", *path, removed.error()));
    return Value();
}

// ---------------------------------------------------------------------------------------------
// std.encoding, std.hash

HostResult native_encoding_hex_encode(std::span<const Value> arguments) {
    auto bytes = expect_bytes(arguments, 0);
    if (!bytes) return fail(std::move(bytes.error()));
    return Value::make_str(quarn_support::to_hex(*bytes));
}

namespace {

// Returns 0 to 15, or -1 for a byte that is not a hex digit; both letter cases are accepted.
int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte taken as the character of the same code point, written as a quoted character literal:
// 'g', '\n', '\'', 'Ã' (for 0xC3).
std::string char_literal(unsigned char byte) {
    // The two quote characters are handled apart because the rules differ from those of a
    // double-quoted text: here the single quote needs the backslash and the double quote does not.
    if (byte == '\'') return "'\\''";
    if (byte == '"') return "'\"'";
    std::string utf8;
    quarn_support::append_utf8(utf8, static_cast<char32_t>(byte));
    const std::string quoted = quarn_ast::quote_text(utf8);
    // Swaps the double quotes at both ends for single ones and keeps the escapes between them, so
    // a newline becomes '\n'.
    return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

}  // namespace

HostResult native_encoding_hex_decode(std::span<const Value> arguments) {
    auto text = expect_str(arguments, 0);
    if (!text) return fail(std::move(text.error()));
    // Tested first, so that i + 1 is in range throughout the loop. It also means that "xyz" is
    // reported for its length and not for its characters.
    if (text->size() % 2 != 0) return fail("hex_decode failed: Odd number of digits");
    std::string bytes;
    bytes.reserve(text->size() / 2);
    for (std::size_t i = 0; i < text->size(); i += 2) {
        const auto high_byte = static_cast<unsigned char>((*text)[i]);
        const auto low_byte = static_cast<unsigned char>((*text)[i + 1]);
        const int high = hex_digit(high_byte);
        const int low = hex_digit(low_byte);
        if (high < 0 || low < 0) {
            // The high digit is reported first if both are wrong. For "4g" the high digit is 4 and
            // the low one fails, giving 'g' at position 1, counted in bytes from 0.
            const std::size_t position = high < 0 ? i : i + 1;
            return fail(host_io::join("hex_decode failed: Invalid character ", char_literal(high < 0 ? high_byte : low_byte), " at position ", position));
        }
        // Joins two four-bit halves: "fF" gives 15 << 4 | 15, which is 255.
        bytes.push_back(static_cast<char>((high << 4) | low));
    }
    return Value::make_bytes(std::move(bytes));
}

HostResult native_hash_sha256(std::span<const Value> arguments) {
    auto bytes = expect_bytes(arguments, 0);
    if (!bytes) return fail(std::move(bytes.error()));
    quarn_support::Sha256 hash;
    hash.update(*bytes);
    const quarn_support::Sha256Digest digest = hash.finish();
    // The size is passed explicitly because a digest may contain zero bytes, which would end a C
    // string early.
    return Value::make_bytes(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// ---------------------------------------------------------------------------------------------
// std.process

namespace {

// `text` without Unicode white space at its end; the start is kept.
std::string trim_end(std::string text) {
    const std::string_view trimmed = quarn_support::trim_whitespace(text);
    if (trimmed.empty()) return {};
    // The trimmed view lies inside text, so the distance between their starts is the length of the
    // leading white space. For "  ab \n" that is 2, plus 2 for "ab", so the first 4 bytes are
    // kept.
    text.resize(static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
    return text;
}

std::string process_stage_text(const quarn_support::ProcessError& error) {
    using quarn_support::ProcessStage;
    std::string_view stage;
    switch (error.stage) {
        // A failure to start is given as the bare system error, since the caller's "process.run
        // failed for" already says enough; the later stages are named.
        case ProcessStage::Start: return host_io::errno_text(error.error.value());
        case ProcessStage::Write: stage = "writing standard input"; break;
        case ProcessStage::Wait: stage = "waiting for the process"; break;
        case ProcessStage::StdoutReader: stage = "reading standard output"; break;
        case ProcessStage::StderrReader: stage = "reading standard error"; break;
    }
    // Checked before the error code, which is left out of the message in this case.
    if (error.panicked) return host_io::join(stage, " ended abnormally");
    return host_io::join(stage, ": ", host_io::errno_text(error.error.value()));
}

}  // namespace

HostResult native_process_run(std::span<const Value> arguments) {
    auto program = expect_str(arguments, 0);
    if (!program) return fail(std::move(program.error()));
    // Checked by hand because the list is read directly from arguments[1], which must exist.
    if (arguments.size() < 2) return fail("missing argument 2");
    const auto* list = arguments[1].get_if<Value::List>();
    if (list == nullptr) return fail(host_io::join("expected list[str] argument 2, found ", arguments[1].type_name()));
    quarn_support::ProcessSpec spec;
    spec.args.reserve(list->items.size());
    for (const Value& item : list->items) {
        const auto* text = item.get_if<Value::Str>();
        if (text == nullptr) return fail(host_io::join("expected list[str] argument 2, found list item ", item.type_name()));
        spec.args.push_back(text->text);
    }
    // Gives a failure the operation and program name. Despite its name it also serves errors that
    // come after the start, such as output that is too long.
    auto start_failure = [&](std::string_view why) {
        return fail(host_io::failed_for("process.run", *program, why));
    };
    for (const std::string& argument : spec.args) {
        // Program arguments reach the child as C strings, so one with a NUL byte would arrive cut
        // short.
        if (argument.find('\0') != std::string::npos) return start_failure("argument contains a NUL byte");
    }
    if (auto checked = host_io::check_path(*program); !checked) return start_failure(checked.error());
    spec.program = std::string(*program);
    spec.search_path = true;
    spec.stdout_bound = kMaxProcessOutputBytes;
    spec.stderr_bound = kMaxProcessOutputBytes;
    auto result = quarn_support::run_process(spec);
    if (!result) return start_failure(process_stage_text(result.error()));
    // An output past its bound stopped the child (it was killed), so neither output is whole.
    if (result->out.overflowed || result->err.overflowed) {
        // If both streams overflowed, standard output is the one named. The bound is 64 << 20, so
        // the message ends in "exceeds 67108864 bytes".
        return start_failure(host_io::join("standard ", result->out.overflowed ? "output" : "error", " exceeds ",
                                           kMaxProcessOutputBytes, " bytes"));
    }
    // The exit status is deliberately not looked at: a failing program still answers its text.
    const bool use_stdout = !result->out.bytes.empty();
    // Standard error is used when standard output has no bytes at all, judged before trimming: an
    // output of a lone newline is still chosen and yields an empty string, whatever standard error
    // holds.
    const quarn_support::BoundedOutput& chosen = use_stdout ? result->out : result->err;
    // Output can be arbitrary bytes, so it is decoded leniently before it becomes a string value.
    // Trimming drops the final newline that programs usually print and keeps leading indentation.
    return Value::make_str(trim_end(quarn_support::utf8_lossy(chosen.bytes)));
}

}  // namespace quarn_interp
