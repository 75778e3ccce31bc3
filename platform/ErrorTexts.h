// The layer's own table of error texts, shared by the platforms (inside the
// layer only; the rest of the system asks WinError.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The English text of a system error number (not 12000-12999); none when
// the table has no text for it.
std::optional<std::string> layerSystemErrorText(uint32_t code);
// The same for the HTTP transport numbers 12000-12999.
std::optional<std::string> layerHttpErrorText(uint32_t code);

} // namespace platform
