// The one compiled copy of the TOML reader's implementation. Debian ships the reader as a shared
// library, which a fully static `quarn` cannot use; its headers carry the whole implementation,
// compiled here once and linked statically into whatever reads manifests.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
