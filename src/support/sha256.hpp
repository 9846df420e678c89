// SHA-256 digests and lower-case hexadecimal text.
//
// The digest is computed here rather than through a crypto library: the front-end client hashes
// the front-end program before every request, and loading and initialising a general crypto
// library cost more than the hashing itself. Blocks are compressed with the processor's SHA
// instructions where it has them, else in portable code; both give the same digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_support {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal text of `bytes`, two digits per byte.
std::string to_hex(std::string_view bytes);
std::string to_hex(const Sha256Digest& digest);

// True when `text` is exactly 64 ASCII hexadecimal digits of either case.
bool is_sha256_hex(std::string_view text);

// How blocks are compressed: `Auto` uses the SHA instructions when the processor has them.
// `Portable` forces the plain code (tests compare the two).
enum class Sha256Engine : std::uint8_t { Auto, Portable };

// True when this processor has the SHA instructions that `Sha256Engine::Auto` uses.
bool sha256_hardware_available();

// Incremental SHA-256.
class Sha256 {
public:
    explicit Sha256(Sha256Engine engine = Sha256Engine::Auto);

    void update(std::string_view bytes);
    // Ends the computation; the object must not be updated afterwards.
    Sha256Digest finish();

private:
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> block_{};
    std::size_t block_used_ = 0;   // bytes waiting in `block_`
    std::uint64_t total_ = 0;      // bytes hashed so far
    bool hardware_ = false;

    void compress(const std::uint8_t* blocks, std::size_t count);
};

// Digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Block size in which files are hashed.
inline constexpr std::size_t kHashBlockSize = 65536;

// Digest of everything readable from `fd` (from its current offset to the end) as hexadecimal
// text, read in 64 KiB blocks; the descriptor stays open.
std::expected<std::string, std::error_code> sha256_fd(int fd);
// The same, read through the caller's `block` (any non-empty size) instead of a fresh 64 KiB one.
std::expected<std::string, std::error_code> sha256_fd(int fd, std::span<char> block);

// Why hashing a file failed: it could not be opened, or a read failed.
struct HashFileError {
    enum class Stage { Open, Read } stage;
    std::error_code error;
};

// Digest of the file at `path` as hexadecimal text.
std::expected<std::string, HashFileError> sha256_file(const std::filesystem::path& path);

}  // namespace quarn_support
