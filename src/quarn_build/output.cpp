#include "quarn_build/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "support/process.hpp"
#include "support/program_entry.hpp"
#include "support/text.hpp"

namespace quarn_native::cli {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> TEMP_SEQUENCE{0};

namespace {

IoErrorKind last_kind() { return io_error_kind(std::error_code(errno, std::generic_category())); }

std::uint16_t read16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::uint32_t read32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

// The output's directory and file name: the last normal component (empty and "." components
// are skipped, as a trailing separator is); none for an empty path, a root or a final "..".
struct OutputPlace {
    fs::path directory;
    std::string file_name;
};

std::optional<OutputPlace> place_of(const fs::path& output) {
    std::vector<fs::path> parts;
    for (const auto& part : output) {
        if (part.empty() || part == ".") continue;
        parts.push_back(part);
    }
    if (parts.empty()) return std::nullopt;
    const fs::path& last = parts.back();
    if (last == ".." || last.has_root_directory() || last.has_root_name()) return std::nullopt;
    fs::path directory;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) directory /= parts[i];
    if (directory.empty()) directory = ".";
    return OutputPlace{std::move(directory), last.native()};
}

// Writes all of `bytes`, repeating interrupted and partial writes; a write that stores nothing
// is WriteZero.
std::expected<void, IoErrorKind> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_kind());
        }
        if (n == 0) return std::unexpected(IoErrorKind::WriteZero);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// What stands at the output path, links followed: nothing (or a dangling link) and a regular
// file are replaced; a character device is written through; anything else is refused.
enum class ExistingOutput { Replaceable, CharacterDevice, Refused };

struct OutputStanding {
    ExistingOutput what = ExistingOutput::Replaceable;
    std::string_view name;  // the kind of a refused file, as its message says it
};

OutputStanding standing_at(const fs::path& output) {
    struct stat info {};
    if (::stat(output.c_str(), &info) != 0) return {};
    if (S_ISREG(info.st_mode)) return {};
    if (S_ISCHR(info.st_mode)) return {ExistingOutput::CharacterDevice, {}};
    if (S_ISDIR(info.st_mode)) return {ExistingOutput::Refused, "a directory"};
    if (S_ISFIFO(info.st_mode)) return {ExistingOutput::Refused, "a FIFO"};
    if (S_ISSOCK(info.st_mode)) return {ExistingOutput::Refused, "a socket"};
    if (S_ISBLK(info.st_mode)) return {ExistingOutput::Refused, "a block device"};
    return {ExistingOutput::Refused, "not a regular file"};
}

CliError refused_output(const fs::path& output, std::string_view name) {
    return CliError{CliError::Message{quarn_support::concat(
        "error[output]: will not replace '", quarn_support::quoted_path(path_text(output)), "': it is ", name,
        ", not a regular file")}};
}

// Writes `bytes` through the character device at `output` (as a compiler writes to /dev/null).
// The open never blocks and creates nothing; what was opened is checked again, so a FIFO put in
// the device's place meanwhile is refused as one.
std::expected<void, CliError> write_through_device(const fs::path& output, std::string_view bytes) {
    const auto fail = [&](IoErrorKind kind) {
        return std::unexpected(CliError{CliError::Output{"write to", output, kind}});
    };
    quarn_support::UniqueFd fd(::open(output.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return fail(last_kind());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(last_kind());
    if (!S_ISCHR(info.st_mode)) {
        return std::unexpected(refused_output(output, S_ISFIFO(info.st_mode) ? "a FIFO" : "not a regular file"));
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(last_kind());
    if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error());
    if (::close(fd.release()) != 0) return fail(last_kind());
    return {};
}

}  // namespace

std::expected<void, CliError> reject_source_as_output(const fs::path& input, const fs::path& output) {
    std::error_code error;
    const fs::path a = fs::canonical(input, error);
    if (error) return {};
    const fs::path b = fs::canonical(output, error);
    if (error) return {};
    if (a == b) return std::unexpected(CliError::argument("source and output paths must be different"));
    return {};
}

std::string_view elf32_kind_text(Elf32Kind kind) {
    return kind == Elf32Kind::Executable ? "executable" : "relocatable object";
}

std::expected<void, CliError> validate_elf32_kind(const fs::path& path, std::string_view bytes,
                                                  Elf32Kind kind, std::string_view producer) {
    const std::uint16_t type = kind == Elf32Kind::Executable ? 2 : 1;
    const bool valid = bytes.size() >= 52 && bytes.substr(0, 4) == "\x7f" "ELF" && bytes[4] == 1 &&
                       bytes[5] == 1 && bytes[6] == 1 && read16(bytes, 16) == type &&
                       read16(bytes, 18) == 3 && read32(bytes, 20) == 1 && read16(bytes, 40) == 52;
    if (valid) return {};
    return std::unexpected(CliError{CliError::Compile{
        path, quarn_support::concat("error[elf32]: ", producer, " produced an invalid ELF32/i386 ",
                                    elf32_kind_text(kind))}});
}

std::expected<void, CliError> write_dump(std::FILE* out, std::string_view text) {
    const bool newline = text.empty() || text.back() != '\n';
    if ((!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) ||
        (newline && std::fputc('\n', out) == EOF)) {
        return std::unexpected(CliError{CliError::Dump{last_kind()}});
    }
    return {};
}

std::expected<void, CliError> write_requested_dumps(const BuildProduct& product,
                                                    const DumpRequest& request, std::FILE* out) {
    if (!request.ir && !request.native_mir && !request.machine_code) return {};
    if (out == stdout && quarn_support::standard_output_was_closed()) return std::unexpected(closed_output("dump"));
    ::flockfile(out);
    std::expected<void, CliError> result;
    const std::pair<bool, const std::string*> dumps[] = {
        {request.ir, &product.ir},
        {request.native_mir, &product.native_mir},
        {request.machine_code, &product.machine_code},
    };
    for (const auto& [wanted, text] : dumps) {
        if (!wanted) continue;
        result = write_dump(out, *text);
        if (!result) break;
    }
    if (result && std::fflush(out) != 0) result = std::unexpected(CliError{CliError::Dump{last_kind()}});
    ::funlockfile(out);
    // A reader that went away lost nothing it wanted: the rest is not written, and that is no
    // failure.
    if (!result && result.error() == CliError{CliError::Dump{IoErrorKind::BrokenPipe}}) return {};
    return result;
}

CliError closed_output(std::string_view what) {
    return CliError{CliError::Message{
        quarn_support::concat("error[output]: could not write ", what, ": standard output is closed")}};
}

void append_dump(std::string& accumulated, std::string_view text) {
    if (!accumulated.empty() && accumulated.back() != '\n') accumulated += '\n';
    accumulated += text;
    if (accumulated.empty() || accumulated.back() != '\n') accumulated += '\n';
}

TemporaryOutput::~TemporaryOutput() {
    if (committed) return;
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::string temporary_output_name(std::string_view file_name, std::uint64_t n, std::size_t name_max) {
    const auto pid = static_cast<std::uint64_t>(::getpid());
    std::string name = quarn_support::concat(".", file_name, ".quarnc-", pid, "-", n, ".tmp");
    if (name.size() > name_max) name = quarn_support::concat(".quarnc-", pid, "-", n, ".tmp");
    return name;
}

namespace {

// The longest file name the file system of `directory` takes.
std::size_t longest_name_in(const fs::path& directory) {
    errno = 0;
    const long limit = ::pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : std::size_t{NAME_MAX};
}

}  // namespace

std::expected<void, CliError> replace_output_transactionally_with_mode(const fs::path& output,
                                                                       std::string_view bytes,
                                                                       bool executable) {
    const auto place = place_of(output);
    if (!place) return std::unexpected(CliError::argument("output path must name a file"));
    const auto fail = [&](std::string_view action, IoErrorKind kind) {
        return std::unexpected(CliError{CliError::Output{action, output, kind}});
    };

    // Only a regular file (or a link to one, or nothing) is replaced: a device is written through,
    // and a FIFO, a socket or a directory is refused before anything is made.
    const OutputStanding standing = standing_at(output);
    if (standing.what == ExistingOutput::CharacterDevice) return write_through_device(output, bytes);
    if (standing.what == ExistingOutput::Refused) return std::unexpected(refused_output(output, standing.name));

    // Take a fresh name; one that exists already (a leftover, or another writer's) is skipped.
    std::optional<TemporaryOutput> temporary;
    int fd = -1;
    const std::size_t name_max = longest_name_in(place->directory);
    for (int attempt = 0; attempt < kTemporaryOutputAttempts && fd < 0; ++attempt) {
        const std::uint64_t n = TEMP_SEQUENCE.fetch_add(1);
        const fs::path candidate = place->directory / temporary_output_name(place->file_name, n, name_max);
        fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    executable ? 0777 : 0666);
        if (fd >= 0) {
            temporary.emplace(candidate);
        } else if (errno != EEXIST) {
            return fail("create temporary output for", last_kind());
        }
    }
    if (fd < 0) return fail("allocate temporary output for", IoErrorKind::AlreadyExists);

    // Write, flush data and metadata, close; any failure drops the temporary file.
    auto written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = std::unexpected(last_kind());
    if (::close(fd) != 0 && written) written = std::unexpected(last_kind());
    if (!written) return fail("write and flush temporary output for", written.error());

    // One step replaces the previous output (or a link standing at its path).
    if (::rename(temporary->path.c_str(), output.c_str()) != 0) {
        return fail("replace", last_kind());
    }
    temporary->committed = true;
    return {};
}

}  // namespace quarn_native::cli
