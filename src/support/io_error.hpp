// The kind of a failed file or stream operation: the platform's classification of an OS error,
// kept without the error number and its text, and printed by its name ("NotFound").
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

namespace quarn_support {

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,  // bytes that should be UTF-8 text and are not
    TimedOut,
    WriteZero,    // a write that stored no bytes
    StorageFull,
    NotSeekable,
    QuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    OutOfMemory,
    InProgress,
    Uncategorized,
};

// The kind of an OS error (its errno value); numbers without a kind of their own are
// Uncategorized.
IoErrorKind io_error_kind(std::error_code error);

// The kind's name, spelled as the enumerator.
std::string_view io_error_kind_name(IoErrorKind kind);

}  // namespace quarn_support
