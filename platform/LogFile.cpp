// The log file's size limit, which every platform's log file keeps.
#include "platform/LogFile.h"

#include <cerrno>
#include <cstdlib>

namespace platform {

uint64_t logFileLimit()
{
    const char* text = std::getenv("KSS_LOG_LIMIT_BYTES");
    if (!text || *text < '0' || *text > '9')
        return LOG_FILE_LIMIT;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0)
        return LOG_FILE_LIMIT;
    return value;
}

} // namespace platform
