// The HTTPS transport: endpoint rules, the zlib codec and its limits, and
// real posts over loopback, against a small responder of the test's own (for
// exact headers and sizes) and against kss-sync-server over HTTP and HTTPS
// (for its misbehaviours, time-outs, shutdown and closed handles).
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/Err.h"
#include "config/Reg.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "platform/WinError.h"
#include "server/CurlTransport.h"
#include "server/HTTPSClient.h"
#include "tests/TestEnv.h"

namespace kss {
namespace {

using namespace std::chrono_literals;
using test::TempEnv;

constexpr const char16_t* kPostPath = u"/ss/ss_post.php";
constexpr uint32_t kLimit = HTTPSClient::MAX_REPLY_BYTES;   // 163,839

// Checks `done` every 2 ms until it holds or `limit` passes. After the deadline it asks `done`
// once more, so a condition that came true during the last sleep still counts as success.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Reference compressor for the codec tests. compressBound gives zlib's worst-case output size, so
// compress2 cannot run out of room. An EXPECT failure is recorded, but the (possibly wrong) bytes
// are still returned.
std::string zlibCompress(const std::string& data, int level = Z_DEFAULT_COMPRESSION)
{
    // `size` goes in as the capacity and comes back from compress2 as the number of bytes written,
    // which is what the resize below relies on.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                        static_cast<uLong>(data.size()), level),
              Z_OK);
    out.resize(size);
    return out;
}

// Inflates through the codec's own inflateResponse into a window of INFLATE_WINDOW_BYTES. The
// result is empty whenever the reported length is zero, negative or larger than the window, so an
// empty result means either failure or an empty body.
std::string zlibInflate(const std::string& data)
{
    std::vector<char> window(INFLATE_WINDOW_BYTES);
    const int64_t n = inflateResponse(data.data(), data.size(), window.data());
    // inflateResponse can report a length past the window (see InflateCountsPastTheWindow), and
    // such a result cannot be copied out of it, so it is treated like a failure here.
    return n > 0 && n <= INFLATE_WINDOW_BYTES ? std::string(window.data(), static_cast<size_t>(n)) : std::string();
}

// Deterministic pseudo-random bytes: the fixed seed makes every run send the same data. Each char
// keeps only the low byte of a 32-bit draw, so the result barely compresses.
std::string noise(size_t length, uint32_t seed = 7)
{
    std::mt19937 gen(seed);
    std::string s(length, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

// ---------------------------------------------------------------- endpoint

struct EndpointRow {
    // Endpoint text as it would be configured.
    const char16_t* text;
    // Host the parser is expected to extract.
    const char16_t* host;
    // Expected port after defaults and wrapping.
    uint16_t port;
    // Whether the parser should treat the endpoint as https.
    bool secure;
};

class CurlTransportEndpoint : public ::testing::TestWithParam<EndpointRow> {};

TEST_P(CurlTransportEndpoint, SchemeHostAndPort)
{
    const EndpointRow& row = GetParam();
    // The host is compared as narrow text below; port and secure are compared directly.
    const ServerEndpoint server = parseServerEndpoint(row.text);
    EXPECT_EQ(platform::narrow(server.host), platform::narrow(row.host));
    EXPECT_EQ(server.port, row.port);
    EXPECT_EQ(server.secure, row.secure);
}

// Per these rows: a missing port means 80, or 443 for https, and so does port 0. The port wraps
// modulo 65536 (70000 gives 4464). A path after the port is dropped, and digits are read up to the
// first non-digit ("12ab" gives 12). An unrecognised or capitalised scheme leaves the text before
// the colon as the host, with port 80.
INSTANTIATE_TEST_SUITE_P(
    Rows, CurlTransportEndpoint,
    ::testing::Values(EndpointRow{u"http://host:8080", u"host", 8080, false},
                      EndpointRow{u"https://host", u"host", 443, true},
                      EndpointRow{u"host", u"host", 80, false},
                      EndpointRow{u"https://host:0", u"host", 443, true},
                      EndpointRow{u"http://host:70000", u"host", 4464, false},   // 70000 mod 65536
                      EndpointRow{u"https://host:8443/ignored", u"host", 8443, true},
                      EndpointRow{u"host:12ab", u"host", 12, false},
                      EndpointRow{u"HTTPS://host", u"HTTPS", 80, false},   // the scheme is case-sensitive
                      EndpointRow{u"ftp://host", u"ftp", 80, false},
                      EndpointRow{u"https://", u"", 443, true}));

// The endpoint compiled into the build must be https with a bare, non-empty host and no path.
TEST(CurlTransportEndpointDefault, IsSecureHostOfTheBuildsServer)
{
    const std::u16string text = defaultServerText();
    const ServerEndpoint server = parseServerEndpoint(text);
    EXPECT_TRUE(server.secure);
    EXPECT_FALSE(server.host.empty());
    EXPECT_EQ(server.host.find(u'/'), std::u16string::npos);
}

// ---------------------------------------------------------------- codec

TEST(CurlTransportCodec, DeflateGivesZlibDefaultsAndRoundTrips)
{
    // A realistic post body of 100 station records. It is highly repetitive, so it deflates well.
    std::string batch = "pass_key=ABCDEF&kssp=[";
    for (int i = 0; i < 100; ++i)
        batch += (i ? "," : "") + std::string(R"({"address":1, "seq":)") + std::to_string(i) +
                 R"(, "type":6, "data":"90ff0102"})";
    batch += "]";
    // Covers a minimal form, the repetitive batch, 80,000 identical bytes, 40,000 incompressible
    // bytes, and the empty body. Even the empty body deflates to a non-empty zlib header and
    // trailer, hence ASSERT_GT below.
    const std::vector<std::string> bodies = {"kssp=[]", batch, std::string(80'000, 'a'), noise(40'000), ""};

    BodyCodec reused;   // one stream for all bodies, as a link keeps it
    // Every output must equal a fresh stream's bytes, so this loop also shows that the reused
    // stream is reset between bodies.
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.size());
        // deflateBody works in place: the plain body is copied into a scratch buffer of
        // DEFLATE_SCRATCH_BYTES, and the packed result overwrites it. It returns the packed
        // length, with 0 meaning failure.
        std::vector<char> buffer(DEFLATE_SCRATCH_BYTES);
        std::memcpy(buffer.data(), body.data(), body.size());
        const uint32_t packed = reused.deflateBody(buffer.data(), static_cast<uint32_t>(body.size()));
        ASSERT_GT(packed, 0u);
        const std::string sent(buffer.data(), packed);
        EXPECT_EQ(sent, zlibCompress(body));   // same bytes as a fresh level-6 stream
        // Round trip through the codec's own inflater.
        EXPECT_EQ(zlibInflate(sent), body);
    }
}

TEST(CurlTransportCodec, DeflateFailsWhenTheResultDoesNotFit)
{
    // Noise does not compress: the stored blocks outgrow the 81,920-byte scratch.
    const std::string body = noise(DEFLATE_SCRATCH_BYTES - 1);
    // The body is one byte short of the scratch size, but the zlib header, trailer and
    // stored-block headers push the output past it.
    std::vector<char> buffer(body.begin(), body.end());
    buffer.resize(DEFLATE_SCRATCH_BYTES);
    BodyCodec codec;
    // 0 is the failure result of deflateBody.
    EXPECT_EQ(codec.deflateBody(buffer.data(), static_cast<uint32_t>(body.size())), 0u);
    // The stream is still good for the next body.
    std::memcpy(buffer.data(), "kssp=[]", 7);
    const uint32_t packed = codec.deflateBody(buffer.data(), 7);
    EXPECT_EQ(zlibInflate(std::string(buffer.data(), packed)), "kssp=[]");
}

// inflateResponse returns the full inflated length even when it exceeds what the window holds.
// Only bodies within kLimit are compared byte for byte.
TEST(CurlTransportCodec, InflateCountsPastTheWindow)
{
    BodyCodec codec;
    std::vector<char> window(INFLATE_WINDOW_BYTES);
    // One byte, exactly the reply limit, one byte over it, and a million bytes, all of which must
    // be counted exactly.
    for (size_t plain : {size_t{1}, size_t{kLimit}, size_t{kLimit} + 1, size_t{1'000'000}}) {
        SCOPED_TRACE(plain);
        // The last byte differs from the rest, so a copy that drops or duplicates the final byte
        // fails the comparison.
        const std::string body = std::string(plain - 1, 'x') + "!";
        const std::string packed = zlibCompress(body);
        EXPECT_EQ(codec.inflateResponse(packed.data(), packed.size(), window.data()), static_cast<int64_t>(plain));
        if (plain <= kLimit) {
            EXPECT_EQ(std::string(window.data(), plain), body);
        }
    }
}

TEST(CurlTransportCodec, BrokenStreamsGiveNoLength)
{
    // A valid 18-byte JSON reply; its length is what the final check expects back.
    const std::string good = zlibCompress("{\"reg_state\":\"ok\"}");
    std::string badCheck = good;
    // The last stream byte is the low byte of the big-endian Adler-32 trailer.
    badCheck.back() = static_cast<char>(badCheck.back() ^ 0x01);   // Adler-32 off by a bit
    std::string badHeader = good;
    badHeader[0] = 0x79;   // not a multiple of 31 with the next byte

    // A stream made with a preset dictionary.
    z_stream s{};
    // A preset dictionary sets the header's FDICT flag, so an inflater given no dictionary stops
    // with Z_NEED_DICT instead of producing data.
    ASSERT_EQ(deflateInit(&s, Z_DEFAULT_COMPRESSION), Z_OK);
    ASSERT_EQ(deflateSetDictionary(&s, reinterpret_cast<const Bytef*>("reg_state"), 9), Z_OK);
    // 256 bytes is ample for nine bytes of input, so a single deflate call with Z_FINISH must
    // reach Z_STREAM_END.
    std::string dict(256, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>("reg_state"));
    s.avail_in = 9;
    s.next_out = reinterpret_cast<Bytef*>(dict.data());
    s.avail_out = static_cast<uInt>(dict.size());
    ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    // total_out is the number of bytes actually written.
    dict.resize(s.total_out);
    deflateEnd(&s);

    // Each row must give no positive length. Cutting 5 bytes loses the Adler-32 trailer and more;
    // two bytes are only the header; the dictionary stream cannot be decoded without its
    // dictionary.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"empty", ""},
        {"not zlib", "this is no zlib stream"},
        {"bad header", badHeader},
        {"bad check", badCheck},
        {"truncated", good.substr(0, good.size() - 5)},
        {"header only", good.substr(0, 2)},
        {"needs dictionary", dict},
    };
    // One codec serves every row, so a failed stream must not spoil the calls after it.
    BodyCodec codec;
    std::vector<char> window(INFLATE_WINDOW_BYTES);
    for (const auto& [name, data] : rows) {
        SCOPED_TRACE(name);
        // Zero and negative results are both accepted as "no length".
        EXPECT_LE(codec.inflateResponse(data.data(), data.size(), window.data()), 0);
    }
    // A failed stream leaves the codec good for the next reply.
    EXPECT_EQ(codec.inflateResponse(good.data(), good.size(), window.data()), 18);
}

// ---------------------------------------------------------------- test servers

// A one-connection-at-a-time HTTP responder on 127.0.0.1 that records each
// request and answers every one with the same bytes.
class MiniServer {
public:
    // `head` runs through the blank line that ends the headers; `body` is exactly Content-Length
    // bytes.
    struct Request {
        std::string head;
        std::string body;
    };

    // Binds port 0 on loopback so the kernel picks a free port, which getsockname reads back. It
    // throws if any step fails, and starts the serving thread only after port_ is known.
    explicit MiniServer(std::string response) : response_(std::move(response))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("MiniServer: cannot listen on 127.0.0.1");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~MiniServer() { stop(); }

    // Stop listening: the port refuses connections afterwards.
    void stop()
    {
        // exchange makes stop run once: the destructor after an explicit stop returns at once. The
        // thread is joined before the socket is closed, so serve never polls a closed descriptor.
        if (stopping_.exchange(true))
            return;
        // serve notices stopping_ within one 20 ms poll period, so the join does not wait long.
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, so callers can read while the serving thread appends.
    std::vector<Request> requests()
    {
        std::lock_guard g(mutex_);
        return requests_;
    }

private:
    // Polls in 20 ms steps so stopping_ is checked regularly. Each connection is handled to the
    // end before the next accept, so requests are recorded in arrival order.
    void serve()
    {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // A time-out or poll error just loops back to check stopping_ again.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            // A 5-second receive time-out means a client that stalls mid-request makes recv fail,
            // instead of blocking the server loop indefinitely.
            timeval tv{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            handle(c);
            ::close(c);
        }
    }
    // Reads until the headers and Content-Length body bytes have arrived, records the request,
    // then sends the canned response. If the peer closes or times out early, nothing is recorded
    // or sent.
    void handle(int c)
    {
        std::string data;
        char buf[65536];
        size_t headEnd = std::string::npos;
        size_t want = 0;
        for (;;) {
            // The header end is searched for only until found, then moved past the CRLFCRLF. The
            // head is lowered so the header name matches in any case, and the leading CRLF matches
            // it only at a line start. 17 is the length of "\r\ncontent-length:", and stoul skips
            // the space after it. Example: a head ending at offset 120 with length 7 waits for 127
            // bytes.
            if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
                headEnd += 4;
                const size_t at = lower(data.substr(0, headEnd)).find("\r\ncontent-length:");
                want = at == std::string::npos ? 0 : std::stoul(data.substr(at + 17));
            }
            // Checked before reading, so a request that is already complete does not wait on
            // another recv.
            if (headEnd != std::string::npos && data.size() >= headEnd + want)
                break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // 0 is an orderly close; negative includes the receive time-out.
            if (n <= 0)
                return;
            data.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard g(mutex_);
            // Only `want` body bytes are kept; anything sent after them is ignored.
            requests_.push_back({data.substr(0, headEnd), data.substr(headEnd, want)});
        }
        // send may write part of the buffer, so it loops. MSG_NOSIGNAL turns a closed peer into an
        // error instead of SIGPIPE.
        for (size_t sent = 0; sent < response_.size();) {
            const ssize_t n = ::send(c, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }
    // The cast to unsigned char keeps bytes above 127 valid arguments to std::tolower.
    static std::string lower(std::string s)
    {
        for (char& ch : s)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }

    std::string response_;           // written once
    // Listening socket; -1 until the constructor opens it.
    int fd_ = -1;
    uint16_t port_ = 0;
    // Shared by stop and the serving thread.
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<Request> requests_;  // under mutex_
    std::thread thread_;
};

// A complete HTTP/1.1 response with an exact Content-Length and Connection: close. The encoding is
// written verbatim, so a test can send "Deflate" in capitals.
std::string httpResponse(int status, const std::string& body, const char* encoding = nullptr)
{
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n";
    if (encoding)
        r += std::string("Content-Encoding: ") + encoding + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return r;
}

std::filesystem::path sourceRoot()
{
    // Comes from the build through the KSS_SOURCE_ROOT macro.
    return KSS_SOURCE_ROOT;
}

bool run(const std::string& command)
{
    // Runs through the shell; true only on exit status 0.
    return std::system(command.c_str()) == 0;
}

// A self-signed certificate for 127.0.0.1 in `dir`: cert.pem and key.pem.
void makeCertificate(const std::string& dir)
{
    ASSERT_TRUE(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                    " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                    " -keyout '" + dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1"))
        << "openssl could not make a test certificate";
}

// libcurl write callback. Returning size*count tells libcurl that every byte was taken; any other
// value aborts the transfer.
size_t collect(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// kss-sync-server as a child process on 127.0.0.1.
class SyncServer {
public:
    // Starts the Python server with port 0 and its log in the temporary folder, adding cert and
    // key when secure. The child's stdout goes into a pipe, and the constructor waits up to 20 s
    // for the "listening on" line that carries the URL.
    SyncServer(const TempEnv& env, bool secure) : secure_(secure)
    {
        const std::string script = (sourceRoot() / "tools/sync-server/kss-sync-server").string();
        if (!std::filesystem::exists(script))
            throw std::runtime_error("kss-sync-server not found at " + script);
        // execv runs /usr/bin/env with "env" as argv[0], and env finds python3 on PATH.
        std::vector<std::string> args = {"env", "python3", script, "--port", "0", "--log", env.path("sync-server.log")};
        if (secure) {
            cert_ = env.path("cert.pem");
            args.insert(args.end(), {"--cert", cert_, "--key", env.path("key.pem")});
        }
        // The pointers refer into `args`, which the forked child still holds in its copy of memory
        // when it calls execv.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        // Both ends close on exec. dup2 gives the child's fd 1 no close-on-exec flag, so only
        // stdout stays open in the server.
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        // Taken before fork so the child can tell whether this process already exited before the
        // death signal was set up.
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The server goes when this test does, even when it dies.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent was gone before prctl took effect, no SIGTERM would ever come, so the
            // child quits instead of lingering.
            if (::getppid() != parent)
                ::_exit(1);
            ::dup2(out[1], 1);
            ::execv("/usr/bin/env", argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent's write end is already closed, so read sees end-of-file if the child exits
        // without a line.
        if (pid_ < 0) {
            ::close(out[0]);
            throw std::runtime_error("fork failed");
        }
        // The first line names the address; the server serves from then on.
        std::string line;
        // Waits up to 20 s in 100 ms polls for a full first line.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char c[256];
            const ssize_t n = ::read(out[0], c, sizeof c);
            // End-of-file or error: the child exited or closed its stdout.
            if (n <= 0)
                break;
            line.append(c, static_cast<size_t>(n));
        }
        ::close(out[0]);
        const std::string tag = "listening on ";
        const size_t at = line.find(tag);
        // The child is stopped before throwing: a constructor that throws gets no destructor call.
        if (at == std::string::npos) {
            stop();
            throw std::runtime_error("kss-sync-server did not start: " + line);
        }
        url_ = line.substr(at + tag.size(), line.find('\n', at) - at - tag.size());
    }
    ~SyncServer() { stop(); }

    const std::string& url() const { return url_; }
    // POST or GET a control path; answers the reply body.
    std::string control(const std::string& path, const std::string* json = nullptr)
    {
        std::string reply;
        // A new easy handle for each control call, released before returning.
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, (url_ + path).c_str());
        // Keeps libcurl from using signals, which matters with several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
        // Trusts the test's own self-signed certificate for the control calls.
        if (secure_)
            curl_easy_setopt(h, CURLOPT_CAINFO, cert_.c_str());
        // Setting a body makes the request a POST; otherwise it is a GET.
        if (json)
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, json->c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
        const CURLcode rc = curl_easy_perform(h);
        curl_easy_cleanup(h);
        // A failed call is recorded, and the reply, possibly empty, is still returned.
        EXPECT_EQ(rc, CURLE_OK) << path;
        return reply;
    }
    // Queues one misbehaviour (count 1) for the next request. Example: misbehave("delay", 20000)
    // sends {"mode":"delay","ms":20000,"count":1}.
    void misbehave(const std::string& mode, int ms = 500)
    {
        const std::string json =
            R"({"mode":")" + mode + R"(","ms":)" + std::to_string(ms) + R"(,"count":1})";
        EXPECT_NE(control("/control/misbehave", &json).find("\"ok\":true"), std::string::npos);
    }
    // Tests poll this until the server reports "misbehaved":1, which is how they know a background
    // post has reached it.
    bool misbehaving() { return control("/control/state").find("\"misbehaved\":1") != std::string::npos; }

private:
    // SIGTERM first, then up to 10 s of non-blocking waits before SIGKILL and a blocking wait.
    // Setting pid_ to -1 makes later calls do nothing.
    void stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!pollUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    // Selects whether control calls trust cert_.
    bool secure_;
    // Set only when secure.
    std::string cert_;
    std::string url_;   // scheme://127.0.0.1:port
    pid_t pid_ = -1;
};

// ---------------------------------------------------------------- link fixture

class NullController final : public ControllerLink {
public:
    // Every controller callback is a no-op, and setLocation always reports false.
    void setRegState(uint32_t, uint32_t) override {}
    void setPlugState(uint32_t, uint32_t) override {}
    bool setLocation(const char*) override { return false; }
    void sendStationStore() override {}
    void showText(const char*) override {}
    void signalServerMessages() override {}
};

// The result of one post as the tests check it.
struct Outcome {
    // The return value of HTTPSClient::post.
    bool replied = false;
    // Starts at all ones rather than 0, so checks for code 0 pass only when post wrote it.
    uint32_t code = 0xFFFFFFFF;
    // Filled only when the post replied.
    std::string reply;
};

// Each test gets a temporary environment, a Reg for id 3, and an HTTPSClient with id 3 over a real
// HTTPS transport.
class CurlTransportLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Logging to a file in the temporary folder lets log() read it back.
        ASSERT_TRUE(Log::setPath(platform::widen(env.path("kss.log"))));
        Log::setLevel(0);
        // The link is built only after the log path is set.
        link = std::make_unique<HTTPSClient>(3, controller, reg, makeHttpsTransport());
    }
    void TearDown() override
    {
        // The link goes first, while the log path and settings it ran with are still in place.
        link.reset();
        // The variable is process-wide, so it must not carry over into later tests.
        unsetenv("KSS_CA_FILE");
        // Undoes setTimeScale from the time-out test.
        platform::setTimeScale(1);
        Log::setLevel(0);
        Log::setPath(u"");
    }

    // Stores the URL as text under the "01" server entry that the link reads.
    void setUrl(const std::string& url)
    {
        const std::u16string text = platform::fromUtf8(url);
        ASSERT_TRUE(Reg::setValue(RV_URL, u"01", text.c_str(), 0));
    }
    // nullopt removes the value.
    void setCompression(std::optional<uint32_t> value)
    {
        // The setting is written as a 4-byte number. For nullopt the value is deleted, and the
        // result is not asserted because the value may not exist.
        if (value)
            ASSERT_TRUE(Reg::setValue(RV_COMPRESSION, nullptr, &*value, sizeof *value));
        else
            Reg::setValue(RV_COMPRESSION, nullptr, nullptr, 0);
    }
    // Posts to kPostPath. The reply is copied by receivedLength, not up to a NUL, so binary
    // replies survive intact.
    Outcome post(const char* form = "kssp=[]")
    {
        Outcome o;
        o.replied = link->post(kPostPath, form, o.code);
        if (o.replied)
            o.reply.assign(link->receiveBuffer(), link->receivedLength());
        return o;
    }
    // A post on a thread of its own, for tests that act while it is out.
    void postInBackground()
    {
        // backgroundDone is set only after `background` is written, so a reader that sees it true
        // also sees the result.
        poster = std::thread([this] {
            background = post();
            backgroundDone = true;
        });
    }
    // Waits up to pollUntil's 20 s default, then joins; the result tells whether the post ended
    // within that time.
    bool backgroundEnds()
    {
        const bool ended = pollUntil([&] { return backgroundDone.load(); });
        poster.join();
        return ended;
    }
    std::string log() { return test::readFile(env.path("kss.log")); }
    // Makes the link trust the self-signed certificate made in the temporary folder.
    void useCa() { setenv("KSS_CA_FILE", env.path("cert.pem").c_str(), 1); }

    TempEnv env;
    // Same id as the link's.
    Reg reg{3};
    NullController controller;
    // Destroyed before `controller` and `reg`, which it refers to, since members are destroyed in
    // reverse order.
    std::unique_ptr<HTTPSClient> link;
    std::thread poster;
    Outcome background;
    std::atomic<bool> backgroundDone{false};
};

// ---------------------------------------------------------------- requests

TEST_F(CurlTransportLink, RequestHeadersFollowTheCompressionSetting)
{
    // A missing or any nonzero setting deflates the body and sends octet-stream; 0 sends the form
    // as it is.
    struct Row {
        std::optional<uint32_t> compression;
        const char* contentType;
        bool deflated;
    };
    const Row rows[] = {
        {std::nullopt, "Content-Type: application/octet-stream\r\n", true},   // missing means on
        {0u, "Content-Type: application/x-www-form-urlencoded\r\n", false},
        {7u, "Content-Type: application/octet-stream\r\n", true},
    };
    const std::string form = R"(kssp=[{"address":1, "seq":7, "type":6, "data":"90ff"}])";
    // The body goes out whole although the pass key is wiped once it is sent.
    reg.makeTemporaryPassKey();
    // The key is read back the same way the link reads it, to build the exact body expected on the
    // wire.
    char key[HTTPSClient::PASS_KEY_BUFFER_BYTES];
    uint32_t keyError = 0;
    ASSERT_TRUE(reg.getPassKey(key, sizeof key, keyError));
    const std::string body = "pass_key=" + std::string(key) + "&" + form;
    // A fresh server for each row, so each captures exactly one request.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.compression ? std::to_string(*row.compression) : "missing");
        MiniServer server(httpResponse(200, R"({"reg_state":"ok"})"));
        setUrl("http://127.0.0.1:" + std::to_string(server.port()));
        setCompression(row.compression);

        const Outcome o = post(form.c_str());
        ASSERT_TRUE(o.replied) << log();
        EXPECT_EQ(o.reply, R"({"reg_state":"ok"})");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string& head = requests[0].head;
        // rfind at position 0 checks that the head starts with this request line.
        EXPECT_EQ(head.rfind("POST /ss/ss_post.php HTTP/1.1\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("\r\nUser-Agent: KavexSS/1.0\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find(std::string("\r\n") + row.contentType), std::string::npos) << head;
        EXPECT_EQ(head.find("\r\nAccept-Encoding: deflate\r\n") != std::string::npos, row.deflated) << head;
        // libcurl's default Expect and Accept headers must not be sent.
        EXPECT_EQ(head.find("\r\nExpect:"), std::string::npos) << head;
        EXPECT_EQ(head.find("\r\nAccept:"), std::string::npos) << head;
        // Every row must carry the whole body, pass key included, although the key is wiped after
        // the first send.
        EXPECT_EQ(row.deflated ? zlibInflate(requests[0].body) : requests[0].body, body);
    }
}

TEST_F(CurlTransportLink, MessageTraceLogsBodyAndReply)
{
    MiniServer server(httpResponse(200, "{\"reg_state\":\"ok\"}"));
    setUrl("http://127.0.0.1:" + std::to_string(server.port()));
    Log::setLevel(Log::LEVEL_MESSAGES);
    ASSERT_TRUE(post("kssp=[]").replied);
    const std::string text = log();
    // The trace shows the form as given to post, without the pass_key prefix, under a banner
    // naming the host.
    EXPECT_NE(text.find("POST >> 127.0.0.1 ------------------------------\nkssp=[]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("RECV ----------------------------------------------\n{\"reg_state\":\"ok\"}\n"
                        "===================================================\n"),
              std::string::npos)
        << text;
}

// ---------------------------------------------------------------- replies

TEST_F(CurlTransportLink, RepliesAreReadInflatedAndHeldToTheLimits)
{
    // kLimit bytes in all; `exact + "!"` is one byte over, 163,840.
    const std::string exact = std::string(kLimit - 1, 'x') + "}";
    const std::string packedHello = zlibCompress("hello");
    struct Row {
        const char* name;
        bool compress;
        std::string response;
        bool replied;
        std::string reply;       // when replied
        std::string logged;      // when not
    };
    // Rows cover: a capitalised "Deflate" is not treated as deflate; with compression off a
    // deflate reply is passed through packed; error statuses still count as replies; the limit
    // applies to both raw and inflated sizes.
    const Row rows[] = {
        {"deflated", true, httpResponse(200, packedHello, "deflate"), true, "hello", ""},
        {"encoding in capitals is plain", true, httpResponse(200, "plain", "Deflate"), true, "plain", ""},
        {"no encoding", true, httpResponse(200, "plain"), true, "plain", ""},
        {"not inflated when off", false, httpResponse(200, packedHello, "deflate"), true, packedHello, ""},
        {"404 is a reply", true, httpResponse(404, "nope"), true, "nope", ""},
        {"500 is a reply", true, httpResponse(500, "{}"), true, "{}", ""},
        {"exactly the limit", true, httpResponse(200, exact), true, exact, ""},
        {"one byte over", true, httpResponse(200, exact + "!"), false, "",
         "Response size of 163840 exceeds maximum size of 163839"},
        {"inflates to the limit", true, httpResponse(200, zlibCompress(exact), "deflate"), true, exact, ""},
        {"inflates past the limit", true, httpResponse(200, zlibCompress(exact + "!"), "deflate"), false, "",
         "Deflation buffer of size 163839 is too small, 163840 bytes required"},
        {"broken deflate", true, httpResponse(200, "garbage", "deflate"), false, "",
         "Error decompressing deflated response of 7 bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MiniServer server(row.response);
        setUrl("http://127.0.0.1:" + std::to_string(server.port()));
        // Each row sets compression explicitly to 1 or 0.
        setCompression(row.compress ? 1u : 0u);
        const Outcome o = post();
        ASSERT_EQ(o.replied, row.replied) << log();
        if (row.replied) {
            EXPECT_EQ(o.reply, row.reply);
            // The receive buffer is NUL-terminated just past the reply.
            EXPECT_EQ(link->receiveBuffer()[link->receivedLength()], '\0');
        } else {
            // These failures are decided after a reply arrived, so they carry code 0 rather than a
            // transport error.
            EXPECT_EQ(o.code, 0u);
            EXPECT_NE(log().find(row.logged), std::string::npos) << log();
        }
    }
    // The size message names the size that broke the limit.
    EXPECT_NE(log().find("Response size of 163840 exceeds"), std::string::npos) << log();
}

// ---------------------------------------------------------------- failures

TEST_F(CurlTransportLink, FailuresWithoutAServerCarryTheirNumbers)
{
    // Binding a MiniServer and destroying it yields a port that refuses connections.
    std::optional<MiniServer> closed(std::in_place, "");
    const uint16_t port = closed->port();
    closed.reset();   // nothing listens there now
    struct Row {
        std::string url;
        uint32_t code;
    };
    // A space in the host, a user part, and an empty URL are all refused as invalid before any
    // connection.
    const Row rows[] = {
        {"http://127.0.0.1:" + std::to_string(port), platform::ERROR_WINHTTP_CANNOT_CONNECT},
        {"http://bad host:80", platform::ERROR_WINHTTP_INVALID_URL},
        {"http://user@host", platform::ERROR_WINHTTP_INVALID_URL},
        {"", platform::ERROR_WINHTTP_INVALID_URL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        setUrl(row.url);
        const Outcome o = post();
        EXPECT_FALSE(o.replied);
        EXPECT_EQ(o.code, row.code) << log();
    }
}

// A URL value that is there but cannot be used posts nothing, to that
// server or to the default one, and says why in one line; one that can be
// used is posted to.
TEST_F(CurlTransportLink, ServerUrlIsReadStrictly)
{
    MiniServer server(httpResponse(200, "{}"));
    const std::u16string here = u"http://127.0.0.1:" + platform::widen(std::to_string(server.port()));
    // Raw UTF-16 bytes including the terminating NUL, as a text value is stored. Example: u"ab"
    // gives 6 bytes.
    auto text = [](const std::u16string& t) {
        return std::string(reinterpret_cast<const char*>(t.c_str()), (t.size() + 1) * sizeof(char16_t));
    };
    struct Row {
        const char* name;
        uint32_t type;
        std::string bytes;
        const char* problem;   // null: usable, posted to the server
    };
    // A high surrogate with no low surrogate after it.
    std::u16string lone = here + u"/";
    lone.push_back(char16_t(0xD800));
    std::u16string inner = here;
    // Puts a NUL inside "http" itself.
    inner.insert(inner.begin() + 4, u'\0');
    const uint32_t number = 0x0100007F;
    // The 300-unit path pushes the value past 512 bytes; 9 bytes is not a whole number of 2-byte
    // units.
    const Row rows[] = {
        {"plain", platform::REG_SZ, text(here), nullptr},
        {"with a path", platform::REG_SZ, text(here + u"/a://b"), nullptr},
        {"longer than its buffer", platform::REG_SZ, text(here + u"/" + std::u16string(300, u'a')),
         "bytes long, more than 512"},
        {"another scheme", platform::REG_SZ, text(u"ftp://127.0.0.1:" + platform::widen(std::to_string(server.port()))),
         "its scheme 'ftp' is neither https nor http"},
        {"scheme in capitals", platform::REG_SZ, text(u"HTTP://127.0.0.1"), "its scheme 'HTTP' is neither https nor http"},
        {"a number", platform::REG_DWORD, std::string(reinterpret_cast<const char*>(&number), sizeof number),
         "it is stored as type 4, not as text"},
        {"binary", platform::REG_BINARY, text(here), "it is stored as type 3, not as text"},
        {"odd length", platform::REG_SZ, text(here).substr(0, 9), "not whole UTF-16 units"},
        {"broken UTF-16", platform::REG_SZ, text(lone), "not valid UTF-16 (a lone surrogate at unit"},
        {"NUL inside", platform::REG_SZ, text(inner), "it has a NUL character inside"},
    };
    // Opens the same key setUrl writes, so values of any type and raw bytes can be stored
    // directly.
    platform::RegKey root, key;
    Reg::openContext(root, key, RV_URL, u"01");
    // Counts usable rows; the server's request count must rise only for those.
    size_t posted = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(platform::regSetValue(key, u"URL", row.type, row.bytes.data(), static_cast<uint32_t>(row.bytes.size())),
                  0u);
        const Outcome o = post();
        if (!row.problem) {
            EXPECT_TRUE(o.replied) << log();
            EXPECT_EQ(server.requests().size(), ++posted);
            continue;
        }
        EXPECT_FALSE(o.replied);
        EXPECT_EQ(o.code, platform::ERROR_WINHTTP_INVALID_URL) << log();
        EXPECT_EQ(server.requests().size(), posted);
        const std::string text = log();
        EXPECT_NE(text.find("the server URL in the configuration (Servers\\01\\URL) cannot be used: "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(row.problem), std::string::npos) << text;
        // Even values with a NUL must not put NUL bytes into the log.
        EXPECT_EQ(text.find('\0'), std::string::npos) << "NUL bytes in the log";
    }
}

TEST_F(CurlTransportLink, UnresolvableHostIsNameNotResolved)
{
    // .invalid never resolves and never leaves the machine.
    setUrl("http://nonexistent.invalid:80");
    // Posted in the background so the test can give up if the resolver never answers.
    postInBackground();
    // If no answer comes within 15 s, shutdown ends the post so the thread can be joined before
    // skipping.
    if (!pollUntil([&] { return backgroundDone.load(); }, 15s)) {
        link->shutdown();   // name resolution has no limit of its own
        poster.join();
        GTEST_SKIP() << "the resolver gave no answer for nonexistent.invalid within 15 s";
    }
    poster.join();
    EXPECT_FALSE(background.replied);
    EXPECT_EQ(background.code, platform::ERROR_WINHTTP_NAME_NOT_RESOLVED) << log();
}

// libcurl words running out of descriptors as a failed lookup or
// connection; the log names the real cause and the limit.
TEST_F(CurlTransportLink, RunningOutOfDescriptorsIsNamed)
{
    // A port with nothing listening, made the same way as in the failure test.
    std::optional<MiniServer> closed(std::in_place, "");
    const uint16_t port = closed->port();
    closed.reset();
    setUrl("http://127.0.0.1:" + std::to_string(port));
    // A first post opens what the thread keeps (its configuration connection).
    EXPECT_EQ(post().code, platform::ERROR_WINHTTP_CANNOT_CONNECT);
    EXPECT_EQ(log().find("too many open files"), std::string::npos) << log();

    // The log file cannot be opened either then: its echo shows the line.
    Log::setEcho(true);
    // Echoed log lines go to stdout, which is captured here.
    testing::internal::CaptureStdout();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor number. With the soft limit set to that number, every
    // new descriptor fails. Example: with 0 to 9 open, dup gives 10 and the limit becomes 10.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const Outcome o = post();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const std::string echoed = testing::internal::GetCapturedStdout();
    Log::setEcho(false);

    EXPECT_FALSE(o.replied);
    // The echoed line must name the limit in force during the post.
    EXPECT_NE(echoed.find("HTTPSClient::post: too many open files: the process may hold " + std::to_string(lowestFree) +
                          " descriptors ("),
              std::string::npos)
        << echoed;
}

// ---------------------------------------------------------------- kss-sync-server

class CurlTransportSync : public CurlTransportLink, public ::testing::WithParamInterface<bool> {
protected:
    // The base SetUp makes the log and link first; for HTTPS the certificate must exist before the
    // server starts, and the CA file is set for the link.
    void SetUp() override
    {
        CurlTransportLink::SetUp();
        if (secure()) {
            ASSERT_NO_FATAL_FAILURE(makeCertificate(env.dir()));
        }
        server.emplace(env, secure());
        setUrl(server->url());
        if (secure())
            useCa();
    }
    // The link is torn down before the server it talks to is stopped.
    void TearDown() override
    {
        CurlTransportLink::TearDown();
        server.reset();
    }
    // true runs a case over HTTPS, false over HTTP.
    bool secure() const { return GetParam(); }

    // Optional so it can be built in SetUp after the certificate exists.
    std::optional<SyncServer> server;
};

TEST_P(CurlTransportSync, PlainAndDeflatedRoundTrips)
{
    // The same exchange must work with compression off and on.
    for (uint32_t compression : {0u, 1u}) {
        SCOPED_TRACE(compression);
        setCompression(compression);
        // A station without a registered pass key is told so.
        const Outcome o = post(R"(kssp=[{"address":1, "seq":8, "ack":1, "type":0, "data":""}])");
        ASSERT_TRUE(o.replied) << log();
        EXPECT_EQ(o.reply, R"({"reg_state":"unregistered"})");
    }
    // Both posts reached the server.
    EXPECT_NE(server->control("/control/state").find("\"post\":2"), std::string::npos);
}

TEST_P(CurlTransportSync, MisbehavingServer)
{
    struct Row {
        const char* mode;
        bool replied;
        uint32_t code;
        const char* text;   // in the reply, or in the log
    };
    // `text` is looked for in the reply when one came, else in the log. "drop" is the one row that
    // ends with a transport error code.
    const Row rows[] = {
        {"status404", true, 0, "404 Not Found"},
        {"status500", true, 0, "internal server error"},
        {"notjson", true, 0, "this is not JSON"},
        {"oversize", false, 0, "Response size of "},
        {"baddeflate", false, 0, "Error decompressing deflated response of 22 bytes"},
        {"drop", false, platform::ERROR_WINHTTP_CONNECTION_ERROR, "HTTPSClient::post: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        // Each misbehaviour applies to one request only.
        server->misbehave(row.mode);
        const Outcome o = post();
        ASSERT_EQ(o.replied, row.replied) << log();
        if (row.replied) {
            EXPECT_NE(o.reply.find(row.text), std::string::npos) << o.reply;
        } else {
            EXPECT_EQ(o.code, row.code) << log();
            EXPECT_NE(log().find(row.text), std::string::npos) << log();
        }
        // The next post is served normally.
        EXPECT_TRUE(post().replied) << log();
    }
}

TEST_P(CurlTransportSync, NoReplyWithinTheReceiveTimeOutIsTimeout)
{
    platform::setTimeScale(100);   // 30 s without a byte becomes 0.3 s
    // The 20 s delay is far beyond the scaled 0.3 s time-out.
    server->misbehave("delay", 20000);
    const Outcome o = post();
    EXPECT_FALSE(o.replied);
    EXPECT_EQ(o.code, platform::ERROR_WINHTTP_TIMEOUT) << log();
}

TEST_P(CurlTransportSync, ShutdownEndsAPostInProgress)
{
    server->misbehave("delay", 60000);
    postInBackground();
    // Waits until the server holds the post, so shutdown hits a post in progress.
    ASSERT_TRUE(pollUntil([&] { return server->misbehaving(); }));
    link->shutdown();
    // Well before the reply (60 s) or the receive time-out (30 s).
    ASSERT_TRUE(backgroundEnds());
    EXPECT_FALSE(background.replied);
    EXPECT_EQ(background.code, 0u);
    EXPECT_NE(log().find("HTTPSClient::post: aborting response due to exit"), std::string::npos) << log();
}

TEST_P(CurlTransportSync, HardResetEndsAPostInProgress)
{
    server->misbehave("delay", 60000);
    postInBackground();
    ASSERT_TRUE(pollUntil([&] { return server->misbehaving(); }));
    // Unlike shutdown, this gives the cancelled code, and the link stays usable.
    link->resetSyncState(true);   // closes the handles from this thread
    ASSERT_TRUE(backgroundEnds());
    EXPECT_FALSE(background.replied);
    EXPECT_EQ(background.code, platform::ERROR_WINHTTP_OPERATION_CANCELLED) << log();
    // The link goes on: the next post goes through.
    EXPECT_TRUE(post().replied) << log();
}

// Names the cases "http" and "https".
INSTANTIATE_TEST_SUITE_P(Scheme, CurlTransportSync, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// With no CA file the post fails verification, with one it succeeds, and an unreadable one fails
// with its own code.
TEST_F(CurlTransportLink, UntrustedCertificateFailsVerification)
{
    ASSERT_NO_FATAL_FAILURE(makeCertificate(env.dir()));
    SyncServer server(env, true);
    setUrl(server.url());
    // Without KSS_CA_FILE the system store alone decides.
    const Outcome o = post();
    EXPECT_FALSE(o.replied);
    EXPECT_EQ(o.code, platform::ERROR_WINHTTP_SECURE_FAILURE) << log();
    // With it, the same server is trusted.
    useCa();
    EXPECT_TRUE(post().replied) << log();
    // A CA file that cannot be read is a failed post, not a silent fallback.
    setenv("KSS_CA_FILE", env.path("missing.pem").c_str(), 1);
    const Outcome missing = post();
    EXPECT_FALSE(missing.replied);
    EXPECT_EQ(missing.code, platform::ERROR_FILE_NOT_FOUND) << log();
}

// ---------------------------------------------------------------- what links share, what an idle one holds

long openDescriptors()
{
    // The directory stream opened for the listing may itself be counted, so counts are only
    // compared with each other.
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST_P(CurlTransportSync, AnIdleTransportHoldsNoDescriptor)
{
    // Taken after the fixture's link and server exist.
    const long before = openDescriptors();
    {
        // Making a transport opens nothing.
        const std::unique_ptr<ServerTransport> transport = makeHttpsTransport();
        EXPECT_EQ(openDescriptors(), before);
    }
    // A post's handles, socket and wake-up pair go with it.
    ASSERT_TRUE(post().replied) << log();
    // After a post, the count is back to where it started.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(CurlTransportLink, LinksShareOneParseOfTheTrustAnchors)
{
    ASSERT_NO_FATAL_FAILURE(makeCertificate(env.dir()));
    std::optional<SyncServer> server(std::in_place, env, true);
    setUrl(server->url());
    useCa();
    std::vector<std::unique_ptr<HTTPSClient>> links;
    // Three more links share the fixture's Reg and controller.
    for (int32_t id = 4; id <= 6; ++id)
        links.push_back(std::make_unique<HTTPSClient>(id, controller, reg, makeHttpsTransport()));
    const auto postOnEach = [&] {
        for (auto& l : links) {
            uint32_t code = 0;
            EXPECT_TRUE(l->post(kPostPath, "kssp=[]", code)) << log();
        }
    };

    // A process-wide counter; six posts over three links must parse the bundle only once.
    const uint64_t before = trustAnchorParses();
    postOnEach();
    postOnEach();
    EXPECT_EQ(trustAnchorParses() - before, 1u);
    // Trusted where it is: no combined copy of the bundle in the temporary folder.
    for (const auto& e : std::filesystem::directory_iterator(env.path("tmp")))
        EXPECT_EQ(e.path().filename().string().find("kss-ca-"), std::string::npos) << e.path();

    // A new certificate in the same file: read again, once, and trusted.
    server.reset();
    // A new certificate overwrites the same cert.pem, and the restarted server uses it.
    ASSERT_NO_FATAL_FAILURE(makeCertificate(env.dir()));
    server.emplace(env, true);
    setUrl(server->url());
    postOnEach();
    // The changed file is read exactly once more, and all three links trust the new certificate.
    EXPECT_EQ(trustAnchorParses() - before, 2u);
}

TEST_F(CurlTransportLink, CaFileWithoutACertificateFailsThePost)
{
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is used.
    std::ofstream(env.path("not-a-ca.pem")) << "no certificate in here\n";
    setenv("KSS_CA_FILE", env.path("not-a-ca.pem").c_str(), 1);
    setUrl("https://127.0.0.1:9");   // never reached
    const Outcome o = post();
    EXPECT_FALSE(o.replied);
    // The CA file is checked before any connection, so this code comes back instead of a connect
    // error.
    EXPECT_EQ(o.code, platform::ERROR_INVALID_DATA);
    EXPECT_NE(log().find("unable to use the CA file '" + env.path("not-a-ca.pem") +
                         "' named by KSS_CA_FILE: it holds no certificate"),
              std::string::npos)
        << log();
}

} // namespace
} // namespace kss
