/*
 * Sorts OS error numbers into a fixed set of kinds and gives each kind a printable name. The two
 * functions are used in sequence: an error code holding ENOENT becomes NotFound, whose position in
 * the enumeration then selects the text "NotFound". Neither fails, since unknown numbers and
 * out-of-range kinds both end as Uncategorized.
 */
#include "support/io_error.hpp"

#include <array>
#include <cerrno>

namespace quarn_support {

// Only the number is examined, not the category, so the code must carry an errno value, as those
// built with std::generic_category do.
IoErrorKind io_error_kind(std::error_code error) {
    using K = IoErrorKind;
    switch (error.value()) {
        case ENOENT: return K::NotFound;
        case EACCES:
        case EPERM: return K::PermissionDenied;
        case ECONNREFUSED: return K::ConnectionRefused;
        case ECONNRESET: return K::ConnectionReset;
        case EHOSTUNREACH: return K::HostUnreachable;
        case ENETUNREACH: return K::NetworkUnreachable;
        case ECONNABORTED: return K::ConnectionAborted;
        case ENOTCONN: return K::NotConnected;
        case EADDRINUSE: return K::AddrInUse;
        case ENETDOWN: return K::NetworkDown;
        case EPIPE: return K::BrokenPipe;
        case EEXIST: return K::AlreadyExists;
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so a separate case for it would not
        // compile there.
        case EAGAIN: return K::WouldBlock;
        case ENOTDIR: return K::NotADirectory;
        case EISDIR: return K::IsADirectory;
        case ENOTEMPTY: return K::DirectoryNotEmpty;
        case EROFS: return K::ReadOnlyFilesystem;
        case ELOOP: return K::FilesystemLoop;
        case ESTALE: return K::StaleNetworkFileHandle;
        case EINVAL: return K::InvalidInput;
        case ETIMEDOUT: return K::TimedOut;
        case ENOSPC: return K::StorageFull;
        case ESPIPE: return K::NotSeekable;
        case EDQUOT: return K::QuotaExceeded;
        case EFBIG: return K::FileTooLarge;
        case EBUSY: return K::ResourceBusy;
        case ETXTBSY: return K::ExecutableFileBusy;
        case EXDEV: return K::CrossesDevices;
        case EMLINK: return K::TooManyLinks;
        case ENAMETOOLONG: return K::InvalidFilename;
        case E2BIG: return K::ArgumentListTooLong;
        case EINTR: return K::Interrupted;
        case ENOSYS: return K::Unsupported;
        case ENOMEM: return K::OutOfMemory;
        case EINPROGRESS: return K::InProgress;
        default: return K::Uncategorized;
    }
}

std::string_view io_error_kind_name(IoErrorKind kind) {
    // Indexed by the enumerator's value, so the names must stand in the order of IoErrorKind.
    // InvalidData and WriteZero have names although io_error_kind never returns them.
    static constexpr std::array<std::string_view, 38> kNames = {
        "NotFound",           "PermissionDenied",   "ConnectionRefused", "ConnectionReset",
        "HostUnreachable",    "NetworkUnreachable", "ConnectionAborted", "NotConnected",
        "AddrInUse",          "NetworkDown",        "BrokenPipe",        "AlreadyExists",
        "WouldBlock",         "NotADirectory",      "IsADirectory",      "DirectoryNotEmpty",
        "ReadOnlyFilesystem", "FilesystemLoop",     "StaleNetworkFileHandle", "InvalidInput",
        "InvalidData",        "TimedOut",           "WriteZero",         "StorageFull",
        "NotSeekable",        "QuotaExceeded",      "FileTooLarge",      "ResourceBusy",
        "ExecutableFileBusy", "CrossesDevices",     "TooManyLinks",      "InvalidFilename",
        "ArgumentListTooLong", "Interrupted",       "Unsupported",       "OutOfMemory",
        "InProgress",         "Uncategorized",
    };
    // Catches a changed number of kinds, but not swapped names. It relies on Uncategorized being
    // the last enumerator. If the array size is raised without adding a name, the last entry is an
    // empty string and this still compiles.
    static_assert(kNames.size() == static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1);
    const auto index = static_cast<std::size_t>(kind);
    // The bound matters because an enum can hold a value outside its enumerators after a cast.
    return index < kNames.size() ? kNames[index] : "Uncategorized";
}

}  // namespace quarn_support
