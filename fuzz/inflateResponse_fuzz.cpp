// inflateResponse on any reply bytes: the answer is a count or a failure,
// the window is never written past its end, and a stream reused from reply
// to reply (as the link keeps it) answers as a fresh one does.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/CurlTransport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kss::BodyCodec reused;
    static const std::unique_ptr<char[]> window(new char[kss::INFLATE_WINDOW_BYTES]);
    // The link never holds more than this many reply bytes.
    if (size > kss::HTTPSClient::MAX_REPLY_BYTES)
        return 0;
    const char* reply = reinterpret_cast<const char*>(data);
    const int64_t total = reused.inflateResponse(reply, size, window.get());
    if (total != kss::inflateResponse(reply, size, window.get()))
        __builtin_trap();
    return 0;
}
