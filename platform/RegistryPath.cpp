// Key paths of the registry, shared by every platform's store.
#include "platform/detail/RegistryPath.h"

namespace platform::detail {

// Appends each backslash-separated part of sub to parent, e.g. "SOFTWARE" and "Kavex\KSS" give
// "SOFTWARE\Kavex\KSS"; an empty sub leaves parent as is.
bool joinRegistryPath(std::u16string_view parent, std::u16string_view sub, std::u16string& out)
{
    out.assign(parent);
    if (sub.empty())
        return true;
    size_t start = 0;
    for (;;) {
        size_t end = sub.find(u'\\', start);
        std::u16string_view part = sub.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        // A leading, trailing or doubled backslash or a NUL answers false, leaving out partly
        // joined.
        if (part.empty() || part.find(u'\0') != std::u16string_view::npos)
            return false;
        // An empty parent, a path from the hive's root, gets no leading backslash.
        if (!out.empty())
            out.push_back(u'\\');
        out.append(part);
        if (end == std::u16string_view::npos)
            return true;
        start = end + 1;
    }
}

} // namespace platform::detail
