// Key paths of the registry, the same rules on every platform.
#pragma once

#include <string>
#include <string_view>

namespace platform::detail {

// parent + "\" + sub into `out`, checking each element of `sub`: false for
// an empty element or one holding a NUL.
bool joinRegistryPath(std::u16string_view parent, std::u16string_view sub, std::u16string& out);

} // namespace platform::detail
