// The link route of "x86_64-quarn-windows": the import object in front of the caller's inputs, a
// probe link at the provisional PE addresses, the RVA plan of the linked sizes, a second link only
// when the plan moved, and the PE32+ console writer.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "quarn_link/image/pe64.hpp"
#include "quarn_link/x86_64/linker.hpp"

namespace quarn_native::modern_native {

// Links `inputs` (borrowed) for the Windows target with entry "main" and writes the console
// image. Failures of the linker and of the PE32+ writer are returned unchanged.
std::expected<pe64::PeImage, std::string> link_windows_object_bytes(std::span<const linker64::LinkInput> inputs);

}  // namespace quarn_native::modern_native
