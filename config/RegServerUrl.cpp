// Reading the configured server URL strictly: the link posts the station's
// pass key to whatever this names, so a value that exists but cannot be
// used stops the posts instead of falling back to another server.
#include "config/Reg.h"

#include <string_view>

#include "config/Err.h"

#include "platform/Registry.h"
#include "platform/WinError.h"

namespace kss {

namespace {

bool isSchemeChar(char16_t c, bool first)
{
    const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (first)
        return letter;
    return letter || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
}

// Where a surrogate is not part of a pair, or -1.
long brokenSurrogateAt(std::u16string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return static_cast<long>(i);
        }
        if (c >= 0xDC00 && c <= 0xDFFF)
            return static_cast<long>(i);
    }
    return -1;
}

} // namespace

Reg::UrlRead Reg::readServerUrl(const char16_t* server, std::u16string& url, std::string& problem)
{
    url.clear();
    problem.clear();
    const std::u16string_view name = kRegValues[RV_URL].name;
    platform::RegKey root, sub;
    try {
        openContext(root, sub, RV_URL, server);
    } catch (Err& e) {
        problem = "the configuration store cannot be read (" + e.text() + winErrSuffix(e.code()) + ")";
        e.discard();   // told in the caller's line
        return UrlRead::Unusable;
    }

    uint32_t type = 0;
    uint32_t size = 0;
    uint32_t rc = platform::regQueryValue(sub, name, &type, nullptr, &size);
    if (rc == platform::ERROR_FILE_NOT_FOUND)
        return UrlRead::Absent;
    if (rc != 0 && rc != platform::ERROR_MORE_DATA) {
        problem = "it cannot be read (error " + std::to_string(rc) + ")";
        return UrlRead::Unusable;
    }
    if (type != platform::REG_SZ) {
        problem = "it is stored as type " + std::to_string(type) + ", not as text";
        return UrlRead::Unusable;
    }
    if (size > MAX_URL_BYTES) {
        problem = "it is " + std::to_string(size) + " bytes long, more than " + std::to_string(MAX_URL_BYTES);
        return UrlRead::Unusable;
    }
    if (size % sizeof(char16_t) != 0) {
        problem = "it is " + std::to_string(size) + " bytes long, not whole UTF-16 units";
        return UrlRead::Unusable;
    }

    std::u16string text(size / sizeof(char16_t), u'\0');
    uint32_t got = size;
    rc = platform::regQueryValue(sub, name, nullptr, text.data(), &got);
    if (rc != 0 || got != size) {
        problem = "it cannot be read (error " + std::to_string(rc) + ")";
        return UrlRead::Unusable;
    }
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    if (text.find(u'\0') != std::u16string::npos) {
        problem = "it has a NUL character inside";
        return UrlRead::Unusable;
    }
    if (const long at = brokenSurrogateAt(text); at >= 0) {
        problem = "it is not valid UTF-16 (a lone surrogate at unit " + std::to_string(at) + ")";
        return UrlRead::Unusable;
    }

    // "name://" with a name other than https or http is another scheme; a
    // text without one is a host, as it always was.
    const size_t marker = text.find(u"://");
    if (marker != std::u16string::npos && marker > 0) {
        bool scheme = true;
        for (size_t i = 0; i < marker && scheme; ++i)
            scheme = isSchemeChar(text[i], i == 0);
        const std::u16string_view given(text.data(), marker);
        if (scheme && given != u"https" && given != u"http") {
            std::string ascii;
            for (char16_t c : given)
                ascii.push_back(static_cast<char>(c));
            problem = "its scheme '" + ascii + "' is neither https nor http";
            return UrlRead::Unusable;
        }
    }
    url = std::move(text);
    return UrlRead::Usable;
}

} // namespace kss
