// SHA-256 digests (OpenSSL libcrypto) and lower-case hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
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

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // Ends the computation; the object must not be updated afterwards.
    Sha256Digest finish();

private:
    void* ctx_;  // EVP_MD_CTX
};

// Digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Block size in which files are hashed.
inline constexpr std::size_t kHashBlockSize = 65536;

// Digest of everything readable from `fd` (from its current offset to the end) as hexadecimal
// text, read in 64 KiB blocks; the descriptor stays open.
std::expected<std::string, std::error_code> sha256_fd(int fd);

// Why hashing a file failed: it could not be opened, or a read failed.
struct HashFileError {
    enum class Stage { Open, Read } stage;
    std::error_code error;
};

// Digest of the file at `path` as hexadecimal text.
std::expected<std::string, HashFileError> sha256_file(const std::filesystem::path& path);

}  // namespace quarn_support
