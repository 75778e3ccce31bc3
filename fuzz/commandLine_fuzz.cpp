// The service command line from any bytes: the tokenizer and the settings
// must take every text without harm and keep their limits.
#include "service/CommandLine.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);

    size_t total = 0;
    auto tokens = kss::tokenizeCommandLine(text);
    for (const kss::CommandToken& token : tokens) {
        // A word ends at a blank, a quote, a slash or "=".
        if (token.word.find_first_of(" \"/=") != std::string::npos)
            __builtin_trap();
        if (!token.hasValue && !token.value.empty())
            __builtin_trap();
        total += token.word.size() + token.value.size();
    }
    // Every token takes at least one byte of the text, and nothing is made up.
    if (tokens.size() > size || total > size)
        __builtin_trap();

    kss::ServiceSettings settings;
    kss::parseCommandLine(text, settings);
    if (settings.logFile.size() > kss::MAX_LOG_FILE_UNITS)
        __builtin_trap();
    return 0;
}
