// The HTTPS transport of the server link on libcurl: the server endpoint
// from the configuration, a fresh connection for every post (trusting the
// anchors parsed once for the whole process), the body deflated on the way
// out and the reply inflated on the way in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/HTTPSClient.h"

struct z_stream_s;

namespace kss {

// Where a configured server text points.
struct ServerEndpoint {
    std::u16string host;   // the text between scheme and ":", unchanged
    uint16_t port = 0;
    bool secure = false;   // the text began with "https://"
};

// Scheme ("https://" exactly: secure; "http://": not; anything else is
// host text, not secure), then the port after the first ":" (decimal up to
// the first non-digit, truncated to 16 bits; none or 0 gives 443 or 80).
ServerEndpoint parseServerEndpoint(std::u16string_view text);
// The server of a station without a configured URL: "https://" and the
// host (with any port) of the build's default server.
std::u16string defaultServerText();

// Sizes of the compression scratch buffers.
inline constexpr uint32_t DEFLATE_SCRATCH_BYTES = HTTPSClient::REQUEST_BUFFER_BYTES;   // 81,920
inline constexpr uint32_t INFLATE_WINDOW_BYTES = HTTPSClient::MAX_REPLY_BYTES;         // 163,839

// Request and reply compression in zlib format with one stream each, made
// when first needed and reset for every further body (the same bytes as a
// fresh stream). A post makes its own and lets it go at its end: an idle
// link holds no compression state. One thread at a time.
class BodyCodec {
public:
    BodyCodec();
    ~BodyCodec();
    BodyCodec(const BodyCodec&) = delete;
    BodyCodec& operator=(const BodyCodec&) = delete;

    // Compress body[0, length) in place at level 6 (zlib's defaults). The
    // body's buffer must hold DEFLATE_SCRATCH_BYTES. Answers the compressed
    // length, or 0 when zlib fails or the result does not fit.
    uint32_t deflateBody(char* body, uint32_t length);
    // Inflate a whole zlib stream into `window` (INFLATE_WINDOW_BYTES).
    // Output past the window's end wraps over its start so the total is still
    // counted; the caller checks it against the window. Answers the total
    // output length, or 0 or less when the stream needs a dictionary, is
    // corrupt, or ends early.
    int64_t inflateResponse(const char* data, size_t length, char* window);

private:
    std::unique_ptr<z_stream_s> deflater_;   // null until the first body
    std::unique_ptr<z_stream_s> inflater_;   // null until the first reply
    std::unique_ptr<char[]> scratch_;        // DEFLATE_SCRATCH_BYTES
};

// One reply with a stream of its own (for checks and fuzzing).
int64_t inflateResponse(const char* data, size_t length, char* window);

// The link's HTTPS transport. post runs on the link thread; closeHandles
// may come from any thread. Between posts it holds no handle, buffer or
// descriptor.
class CurlTransport final : public ServerTransport {
public:
    CurlTransport();
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    bool post(HTTPSClient& link, const char16_t* path, uint32_t& errorCode) override;
    void closeHandles() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<ServerTransport> makeHttpsTransport();

// How many times this process has parsed the trust anchors (the system
// bundle and KSS_CA_FILE's CA): once, and again only when a file changes,
// however many links post.
uint64_t trustAnchorParses();

} // namespace kss
