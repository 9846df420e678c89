// Where the tests find the programs they run and the checkout they read. Every test and benchmark
// source sees this header first (the build includes it on the command line), so `QUARN_BIN_DIR`
// and `QUARN_SOURCE_DIR` name these two functions: the build's own folders by default, or the
// folders named by the environment variables of the same names, so that one compiled suite can
// judge another build of the programs (a sanitized one, an installed one, a candidate).
#pragma once

#include <cstdlib>

namespace quarn_test_dirs {

inline const char* from_environment(const char* name, const char* built_in) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : built_in;
}

inline const char* bin_dir() { return from_environment("QUARN_BIN_DIR", QUARN_BUILT_BIN_DIR); }
inline const char* source_dir() { return from_environment("QUARN_SOURCE_DIR", QUARN_BUILT_SOURCE_DIR); }

}  // namespace quarn_test_dirs

#define QUARN_BIN_DIR (::quarn_test_dirs::bin_dir())
#define QUARN_SOURCE_DIR (::quarn_test_dirs::source_dir())
