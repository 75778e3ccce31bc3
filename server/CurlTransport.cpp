// The server link's HTTPS transport on libcurl. Every post gets a fresh
// easy handle, a fresh connection and a multi handle of its own to drive it,
// so an idle link holds no descriptor. What is worth keeping between posts
// is kept for the whole process instead of for each link: the parsed trust
// anchors (the system bundle and KSS_CA_FILE's extra CA), and a share handle
// through which fresh connections find names already resolved. The link's own clock keeps the time-outs (name
// resolution unlimited, connect 60 s, 30 s without a byte sent or received),
// and the wait between socket events is short enough to see shutdown and
// closeHandles at once.
#include "server/CurlTransport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "config/Err.h"
#include "config/Reg.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Host.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/WinError.h"

#ifndef KSS_DEFAULT_SERVER
#define KSS_DEFAULT_SERVER "https://sync.kavex.example"
#endif

namespace kss {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "KavexSS/1.0";
constexpr char16_t kServerNumber[] = u"01";   // the one server the link talks to
constexpr uint64_t kConnectTimeoutMs = 60'000;
constexpr uint64_t kSendReceiveTimeoutMs = 30'000;
// The longest wait between two looks at the link's exit flag.
constexpr auto kExitCheck = std::chrono::milliseconds(50);
// libcurl's own connect limit would count name resolution too; ours does not.
constexpr long kNoConnectLimitMs = 0x7FFFFFFF;
constexpr char kDefaultCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";   // when libcurl names none

void initCurl()
{
    // Once per process, before the first handle; thread-safe as a static.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view trim(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The host goes into a URL as it stands; text that would change the URL's
// meaning is no server name.
bool isHostName(std::string_view host)
{
    if (host.empty())
        return false;
    for (char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || std::strchr("/?#@[]\\%", c))
            return false;
    }
    return true;
}

// Compression, read from the product key itself: the table's default of 0
// must not apply, since a missing value means on.
bool compressionOn()
{
    platform::RegKey key;
    if (platform::regOpenKey(platform::Hive::LocalMachine, nullptr, kProductKeyPath, false, key) != 0)
        return true;
    uint32_t type = 0, value = 0, size = sizeof value;
    if (platform::regQueryValue(key, kRegValues[RV_COMPRESSION].name, &type, &value, &size) != 0 ||
        type != platform::REG_DWORD || size != sizeof value)
        return true;
    return value != 0;
}

// What the callbacks of one post share with its loop (link thread only).
struct Transfer {
    HTTPSClient& link;
    uint32_t bodyLength;                 // bytes handed to libcurl
    uint32_t received = 0;               // reply bytes in the link's receive buffer
    uint64_t oversize = 0;               // the size that broke the limit; 0 while within it
    bool deflated = false;               // the final response's Content-Encoding is "deflate"
    bool encodingSeen = false;           // its first Content-Encoding header has been read
    bool connecting = false;             // the name is resolved and a socket is connecting
    bool connected = false;              // connection (and TLS) up, the request goes out
    Clock::time_point connectStart{};
    Clock::time_point lastActivity{};    // the last byte sent or received
    curl_off_t sent = 0;
    curl_off_t got = 0;
};

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    t.lastActivity = Clock::now();
    // Each status line starts a response; only the last one's headers count.
    if (line.starts_with("HTTP/")) {
        t.deflated = false;
        t.encodingSeen = false;
        return n;
    }
    constexpr std::string_view name = "Content-Encoding:";
    if (!t.encodingSeen && line.size() >= name.size() && equalsNoCase(line.substr(0, name.size()), name)) {
        t.encodingSeen = true;
        // The value is compared exactly: "Deflate" is not ours.
        t.deflated = trim(line.substr(name.size())) == "deflate";
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    t.lastActivity = Clock::now();
    if (n > HTTPSClient::MAX_REPLY_BYTES - t.received) {
        t.oversize = static_cast<uint64_t>(t.received) + n;
        return 0;   // ends the transfer
    }
    std::memcpy(t.link.receiveBuffer() + t.received, data, n);
    t.received += static_cast<uint32_t>(n);
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t got, curl_off_t, curl_off_t sent)
{
    auto& t = *static_cast<Transfer*>(user);
    if (sent != t.sent || got != t.got) {
        t.sent = sent;
        t.got = got;
        t.lastActivity = Clock::now();
    }
    return 0;
}

// Called for each socket before it connects: resolution is over.
int onSocket(void* user, curl_socket_t, curlsocktype)
{
    auto& t = *static_cast<Transfer*>(user);
    if (!t.connecting) {
        t.connecting = true;
        t.connectStart = Clock::now();
    }
    return CURL_SOCKOPT_OK;
}

// Called once the connection (TLS included) is up, before the request.
int onConnected(void* user, char*, char*, int, int)
{
    auto& t = *static_cast<Transfer*>(user);
    t.connected = true;
    t.lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// ---------------------------------------------------------------- trust anchors

// Which version of a file the anchors were read from: a file replaced or
// rewritten (an update of the system's certificates) is read again.
struct FileStamp {
    bool exists = false;
    uintmax_t size = 0;
    std::filesystem::file_time_type written{};
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::string& path)
{
    FileStamp stamp;
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec))
        return stamp;
    stamp.size = std::filesystem::file_size(path, ec);
    if (ec)
        return stamp;
    stamp.written = std::filesystem::last_write_time(path, ec);
    stamp.exists = !ec;
    return stamp;
}

// The system bundle libcurl was built to use.
const std::string& systemBundlePath()
{
    static const std::string path = [] {
        initCurl();
        std::string found = kDefaultCaBundle;
        if (CURL* easy = curl_easy_init()) {
            const char* named = nullptr;
            if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &named) == CURLE_OK && named && *named)
                found = named;
            curl_easy_cleanup(easy);
        }
        return found;
    }();
    return path;
}

std::atomic<uint64_t> gAnchorParses{0};   // for trustAnchorParses()

// The certificates every secure post trusts, parsed once. The store is
// filled in the constructor and only read afterwards, from any thread.
class TrustAnchors {
public:
    TrustAnchors(std::string systemPath, FileStamp system, std::string extraPath, FileStamp extra)
        : systemPath_(std::move(systemPath)), extraPath_(std::move(extraPath)), system_(system), extra_(extra),
          store_(X509_STORE_new())
    {
    }
    ~TrustAnchors() { X509_STORE_free(store_); }
    TrustAnchors(const TrustAnchors&) = delete;
    TrustAnchors& operator=(const TrustAnchors&) = delete;

    // Parse the files; false (with what went wrong) when the extra CA file
    // gives no certificate. Without the system bundle the extra CA is all
    // that is trusted, and without either nothing is.
    bool load(std::string& problem)
    {
        if (!store_) {
            problem = "out of memory";
            return false;
        }
        gAnchorParses.fetch_add(1);
        if (system_.exists)
            X509_STORE_load_file(store_, systemPath_.c_str());
        const int fromSystem = count();
        if (!extraPath_.empty() && (!X509_STORE_load_file(store_, extraPath_.c_str()) || count() == fromSystem)) {
            ERR_clear_error();
            problem = "it holds no certificate";
            return false;
        }
        ERR_clear_error();
        // Work out each certificate's extensions now, so that the threads
        // sharing them later only read.
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
            if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
                X509_check_purpose(cert, -1, 0);
        return true;
    }

    bool sameFiles(const std::string& systemPath, const FileStamp& system, const std::string& extraPath,
                   const FileStamp& extra) const
    {
        return systemPath == systemPath_ && system == system_ && extraPath == extraPath_ && extra == extra_;
    }

    // A store of one connection's own holding the same certificates (each
    // counted once more, not copied): libcurl sets its verification flags on
    // the store it finds, which must not be one that other threads verify with.
    X509_STORE* connectionStore() const
    {
        X509_STORE* store = X509_STORE_new();
        if (!store)
            return nullptr;
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            const X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
            bool added = true;
            if (X509* cert = X509_OBJECT_get0_X509(object))
                added = X509_STORE_add_cert(store, cert) == 1;
            else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object))
                added = X509_STORE_add_crl(store, crl) == 1;
            if (!added) {
                X509_STORE_free(store);
                return nullptr;
            }
        }
        return store;
    }

private:
    int count() const { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store_)); }

    const std::string systemPath_;
    const std::string extraPath_;
    const FileStamp system_;
    const FileStamp extra_;
    X509_STORE* const store_;
};

// The anchors for a secure post: the ones parsed before while their files
// are unchanged, else parsed now (once, whichever link asks first). Throws
// Err when KSS_CA_FILE names a file that gives no certificate.
std::shared_ptr<const TrustAnchors> trustAnchors(int32_t stationId)
{
    static std::mutex mutex;
    static std::shared_ptr<const TrustAnchors> current;   // under mutex

    const char* named = std::getenv("KSS_CA_FILE");
    const std::string extraPath = named ? named : "";
    const FileStamp extra = stampOf(extraPath);
    if (!extraPath.empty() && !extra.exists)
        throw Err(platform::ERROR_FILE_NOT_FOUND, stationId)
            << "HTTPSClient::post: unable to read the CA file '" << extraPath << "' named by KSS_CA_FILE";
    const std::string& systemPath = systemBundlePath();
    const FileStamp system = stampOf(systemPath);

    std::lock_guard g(mutex);
    if (current && current->sameFiles(systemPath, system, extraPath, extra))
        return current;
    auto anchors = std::make_shared<TrustAnchors>(systemPath, system, extraPath, extra);
    std::string problem;
    if (!anchors->load(problem))
        throw Err(platform::ERROR_INVALID_DATA, stationId)
            << "HTTPSClient::post: unable to use the CA file '" << extraPath << "' named by KSS_CA_FILE: " << problem;
    current = std::move(anchors);
    return current;
}

// libcurl's last look at a connection's TLS context before it connects:
// the context gets the connection's own store of the shared anchors.
CURLcode onSslContext(CURL*, void* context, void* user)
{
    X509_STORE* store = static_cast<const TrustAnchors*>(user)->connectionStore();
    if (!store)
        return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(context), store);   // the context owns it now
    return CURLE_OK;
}

// ---------------------------------------------------------------- process-wide handles

// One share handle for every link: the resolved names of the one server
// all stations talk to. libcurl takes its locks through
// these callbacks.
class SharedConnectionData {
public:
    SharedConnectionData()
    {
        initCurl();
        share_ = curl_share_init();
        if (!share_)
            return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        // TLS sessions are not shared: OpenSSL reads a resumed session's
        // certificate chain while another connection's end frees it (a data
        // race ThreadSanitizer showed with 256 stations registering at once).
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    CURLSH* handle() const { return share_; }

private:
    static std::mutex& mutexFor(void* user, curl_lock_data data)
    {
        auto* self = static_cast<SharedConnectionData*>(user);
        const auto i = static_cast<size_t>(data);
        return self->mutexes_[i < std::size(self->mutexes_) ? i : 0];
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) { mutexFor(user, data).lock(); }
    static void unlock(CURL*, curl_lock_data data, void* user) { mutexFor(user, data).unlock(); }

    CURLSH* share_ = nullptr;                  // written once in the constructor
    std::mutex mutexes_[CURL_LOCK_DATA_LAST];  // one for each kind of shared data
};

// Lives as long as the process: links on any thread may use it until the end.
CURLSH* sharedConnectionData()
{
    static SharedConnectionData* const shared = new SharedConnectionData;
    return shared->handle();
}

// The request headers, made once and only read by libcurl afterwards.
struct RequestHeaders {
    curl_slist* deflated = nullptr;   // body compressed, compressed reply welcome
    curl_slist* plain = nullptr;
};

const RequestHeaders& requestHeaders()
{
    static const RequestHeaders* const headers = [] {
        auto* h = new RequestHeaders;
        // libcurl would add "Expect: 100-continue" and "Accept: */*"; the
        // request carries only what the server is told.
        for (const char* line :
             {"Content-Type: application/octet-stream", "Accept-Encoding: deflate", "Expect:", "Accept:"})
            h->deflated = curl_slist_append(h->deflated, line);
        for (const char* line : {"Content-Type: application/x-www-form-urlencoded", "Expect:", "Accept:"})
            h->plain = curl_slist_append(h->plain, line);
        return h;
    }();
    return *headers;
}

} // namespace

ServerEndpoint parseServerEndpoint(std::u16string_view text)
{
    constexpr std::u16string_view https = u"https://";
    constexpr std::u16string_view http = u"http://";
    ServerEndpoint server;
    if (text.starts_with(https)) {
        server.secure = true;
        text.remove_prefix(https.size());
    } else if (text.starts_with(http)) {
        text.remove_prefix(http.size());
    }
    uint16_t port = 0;
    if (const size_t colon = text.find(u':'); colon != std::u16string_view::npos) {
        // Kept to 16 bits as it is read: the same as truncating the whole number.
        for (size_t i = colon + 1; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
            port = static_cast<uint16_t>(port * 10u + static_cast<uint16_t>(text[i] - u'0'));
        text = text.substr(0, colon);
    }
    server.host.assign(text);
    server.port = port != 0 ? port : (server.secure ? 443 : 80);
    return server;
}

std::u16string defaultServerText()
{
    std::string_view url = KSS_DEFAULT_SERVER;
    if (const size_t scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    return u"https://" + platform::fromUtf8(url);
}

// ---------------------------------------------------------------- BodyCodec

BodyCodec::BodyCodec() = default;

BodyCodec::~BodyCodec()
{
    if (deflater_)
        deflateEnd(deflater_.get());
    if (inflater_)
        inflateEnd(inflater_.get());
}

uint32_t BodyCodec::deflateBody(char* body, uint32_t length)
{
    if (!scratch_)
        scratch_ = std::make_unique_for_overwrite<char[]>(DEFLATE_SCRATCH_BYTES);
    if (!deflater_) {
        auto stream = std::make_unique<z_stream>();
        if (deflateInit(stream.get(), Z_DEFAULT_COMPRESSION) != Z_OK)
            return 0;
        deflater_ = std::move(stream);
    } else if (deflateReset(deflater_.get()) != Z_OK) {
        return 0;
    }
    z_stream& s = *deflater_;
    s.next_in = reinterpret_cast<Bytef*>(body);
    s.avail_in = length;
    s.next_out = reinterpret_cast<Bytef*>(scratch_.get());
    s.avail_out = DEFLATE_SCRATCH_BYTES;
    while (s.avail_in != 0) {
        if (deflate(&s, Z_NO_FLUSH) != Z_OK || (s.avail_out == 0 && s.avail_in != 0))
            return 0;
    }
    if (deflate(&s, Z_FINISH) != Z_STREAM_END)
        return 0;   // also when the rest did not fit
    const uint32_t packed = DEFLATE_SCRATCH_BYTES - s.avail_out;
    std::memcpy(body, scratch_.get(), packed);
    return packed;
}

int64_t BodyCodec::inflateResponse(const char* data, size_t length, char* window)
{
    if (length > UINT32_MAX)
        return Z_DATA_ERROR;
    if (!inflater_) {
        auto stream = std::make_unique<z_stream>();
        if (inflateInit(stream.get()) != Z_OK)
            return Z_MEM_ERROR;
        inflater_ = std::move(stream);
    } else if (inflateReset(inflater_.get()) != Z_OK) {
        return Z_STREAM_ERROR;
    }
    z_stream& s = *inflater_;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    s.avail_in = static_cast<uInt>(length);
    int64_t total = 0;
    for (;;) {
        // zlib keeps its own history, so the window may be overwritten.
        s.next_out = reinterpret_cast<Bytef*>(window);
        s.avail_out = INFLATE_WINDOW_BYTES;
        const int rc = inflate(&s, Z_NO_FLUSH);
        total += INFLATE_WINDOW_BYTES - s.avail_out;
        if (rc == Z_STREAM_END)
            return total;
        if (rc == Z_OK && s.avail_out == 0)
            continue;
        if (rc == Z_OK || rc == Z_BUF_ERROR)
            return 0;   // the input ended before the stream
        return rc < 0 ? rc : Z_DATA_ERROR;   // Z_NEED_DICT: no dictionary is known
    }
}

int64_t inflateResponse(const char* data, size_t length, char* window)
{
    BodyCodec codec;
    return codec.inflateResponse(data, length, window);
}

// ---------------------------------------------------------------- CurlTransport

struct CurlTransport::Impl {
    CURLcode run(HTTPSClient& link, Transfer& t, CURLM* multi, CURL* easy, const std::string& target);

    // Link thread only.
    char errorText[CURL_ERROR_SIZE] = {};
    std::string url;                  // keeps its capacity from post to post

    std::mutex postLock;              // orders closeHandles against the start and end of a post
    CURLM* multi = nullptr;           // under postLock: the multi handle of the post under way
    bool inPost = false;              // under postLock
    std::atomic<bool> cancelled{false};   // set under postLock; read by the post's loop
};

// Drives one transfer to its end and answers libcurl's result; an end for a
// reason of the link's own (exit, closeHandles, a time-out) is thrown.
CURLcode CurlTransport::Impl::run(HTTPSClient& link, Transfer& t, CURLM* multi, CURL* easy, const std::string& target)
{
    const int32_t id = link.stationId();
    const auto connectLimit = platform::scaledDelay(kConnectTimeoutMs);
    const auto idleLimit = platform::scaledDelay(kSendReceiveTimeoutMs);
    bool scrubbed = false;
    for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
            throw Err(platform::ERROR_WINHTTP_INTERNAL_ERROR, id) << "HTTPSClient::post: " << curl_multi_strerror(mc);
        // The whole body is out: the pass key has no more business in memory.
        if (!scrubbed && t.sent >= t.bodyLength) {
            link.scrubPassKey();
            scrubbed = true;
        }
        if (running == 0)
            break;
        if (cancelled.load())
            throw Err(platform::ERROR_WINHTTP_OPERATION_CANCELLED, id) << "HTTPSClient::post: request to " << target
                                                                       << " closed";
        if (link.exiting())
            throw Err(id) << "HTTPSClient::post: aborting response due to exit";

        const auto now = Clock::now();
        auto deadline = Clock::time_point::max();
        if (t.connected)
            deadline = t.lastActivity + idleLimit;
        else if (t.connecting)
            deadline = t.connectStart + connectLimit;
        if (now >= deadline)
            throw Err(platform::ERROR_WINHTTP_TIMEOUT, id)
                << "HTTPSClient::post: " << (t.connected ? "no data sent or received from " : "connecting to ")
                << target;
        const auto wait = std::min<Clock::duration>(deadline - now, kExitCheck);
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(waitMs, 1)), nullptr);
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy)
            return m->data.result;
    }
    throw Err(platform::ERROR_WINHTTP_INTERNAL_ERROR, id) << "HTTPSClient::post: request to " << target
                                                          << " ended without a result";
}

CurlTransport::CurlTransport() : impl_(std::make_unique<Impl>())
{
    initCurl();
}

CurlTransport::~CurlTransport() = default;

bool CurlTransport::post(HTTPSClient& link, const char16_t* path, uint32_t& errorCode)
{
    Impl& d = *impl_;
    const int32_t id = link.stationId();
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // Outlives the handle: libcurl reports progress while the handle is removed.
    Transfer t{link, 0};
    {
        std::lock_guard g(d.postLock);
        d.inPost = true;
        d.cancelled = false;
    }
    // However the post ends, its handles go with it: an idle link keeps no
    // descriptor (a multi handle holds a socket pair for its wake-up).
    struct Ending {
        Impl& d;
        CURLM*& multi;
        CURL*& easy;
        ~Ending()
        {
            if (easy) {
                curl_multi_remove_handle(multi, easy);
                curl_easy_cleanup(easy);
            }
            {
                std::lock_guard g(d.postLock);
                d.inPost = false;
                d.multi = nullptr;
            }
            if (multi)
                curl_multi_cleanup(multi);
        }
    } ending{d, multi, easy};
    // Scratch of this post only: the compression streams, and the window
    // a compressed reply is inflated into.
    BodyCodec codec;
    std::unique_ptr<char[]> window;

    try {
        std::u16string text;
        std::string problem;
        switch (Reg::readServerUrl(kServerNumber, text, problem)) {
        case Reg::UrlRead::Absent: text = defaultServerText(); break;
        case Reg::UrlRead::Usable: break;
        case Reg::UrlRead::Unusable:
            throw Err(platform::ERROR_WINHTTP_INVALID_URL, id)
                << "HTTPSClient::post: the server URL in the configuration (Servers\\01\\URL) cannot be used: "
                << problem << "; nothing is posted until it is corrected";
        }
        const ServerEndpoint server = parseServerEndpoint(text);
        const bool compress = compressionOn();

        const std::string host = platform::toUtf8(server.host);
        if (!isHostName(host))
            throw Err(platform::ERROR_WINHTTP_INVALID_URL, id) << "HTTPSClient::post: '" << host
                                                               << "' is not a server name";
        const RequestHeaders& headers = requestHeaders();
        if (!headers.deflated || !headers.plain || !(multi = curl_multi_init()) || !(easy = curl_easy_init()))
            throw Err(platform::ERROR_WINHTTP_OUT_OF_HANDLES, id)
                << "HTTPSClient::post: unable to make a request handle";
        {
            std::lock_guard g(d.postLock);
            d.multi = multi;
        }
        d.url.assign(server.secure ? "https://" : "http://")
            .append(host)
            .append(":")
            .append(std::to_string(server.port))
            .append(platform::toUtf8(path ? path : u""));

        char* body = link.requestBuffer();
        uint32_t length = link.requestLength();
        if (Log::messages())
            Log::write(id, "POST >> " + platform::narrow(server.host) + " ------------------------------\n" +
                               std::string(body, length));
        if (compress) {
            const uint32_t packed = codec.deflateBody(body, length);
            if (packed == 0)
                throw Err(id) << "HTTPSClient::post: unable to compress a request body of " << length << " bytes";
            length = packed;
            link.setRequestLength(packed);
        }
        // Held until the post ends: the connection's TLS context takes its
        // certificates from them.
        const std::shared_ptr<const TrustAnchors> anchors = server.secure ? trustAnchors(id) : nullptr;

        t.bodyLength = length;
        d.errorText[0] = 0;
        CURLcode rc = CURLE_OK;
        auto set = [&](CURLoption option, auto value) {
            if (rc == CURLE_OK)
                rc = curl_easy_setopt(easy, option, value);
        };
        set(CURLOPT_URL, d.url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_USERAGENT, kUserAgent);
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, static_cast<const char*>(body));
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
        set(CURLOPT_HTTPHEADER, compress ? headers.deflated : headers.plain);
        set(CURLOPT_NOSIGNAL, 1L);
        // Leaving a name lookup in progress must not wait for it.
        set(CURLOPT_QUICK_EXIT, 1L);
        // A fresh connection per post, as a fresh session would have.
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
        if (CURLSH* share = sharedConnectionData())
            set(CURLOPT_SHARE, share);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (anchors) {
            // The anchors come from the shared store alone: libcurl is to
            // read no bundle or folder of its own, and to keep no cache.
            set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
            set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
            set(CURLOPT_SSL_CTX_FUNCTION, onSslContext);
            set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<TrustAnchors*>(anchors.get())));
        }
        set(CURLOPT_CONNECTTIMEOUT_MS, kNoConnectLimitMs);
        set(CURLOPT_ERRORBUFFER, d.errorText);
        set(CURLOPT_HEADERFUNCTION, onHeader);
        set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
        set(CURLOPT_WRITEFUNCTION, onBody);
        set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, onProgress);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
        set(CURLOPT_SOCKOPTFUNCTION, onSocket);
        set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&t));
        set(CURLOPT_PREREQFUNCTION, onConnected);
        set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
        if (rc != CURLE_OK)
            throw Err(platform::ERROR_WINHTTP_INTERNAL_ERROR, id) << "HTTPSClient::post: " << curl_easy_strerror(rc);
        if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK)
            throw Err(platform::ERROR_WINHTTP_INTERNAL_ERROR, id) << "HTTPSClient::post: " << curl_multi_strerror(mc);

        const CURLcode result = d.run(link, t, multi, easy, d.url);
        link.scrubPassKey();

        if (t.oversize != 0)
            throw Err(id) << "Response size of " << t.oversize << " exceeds maximum size of "
                          << HTTPSClient::MAX_REPLY_BYTES;   // the buffer keeps one byte for the NUL
        if (result != CURLE_OK) {
            long osErrno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            const char* curlText = d.errorText[0] ? d.errorText : curl_easy_strerror(result);
            // libcurl words running out of descriptors as a failed name
            // lookup or connection; the log names the real cause. The number
            // stays libcurl's, so the link retries as for a server it could
            // not reach.
            if (osErrno == EMFILE || osErrno == ENFILE || platform::outOfDescriptors())
                throw Err(platform::winErrorFromCurl(result, static_cast<int>(osErrno)), id)
                    << "HTTPSClient::post: " << platform::descriptorShortageText() << " (" << curlText << ")";
            throw Err(platform::winErrorFromCurl(result, static_cast<int>(osErrno)), id)
                << "HTTPSClient::post: " << curlText;
        }
        if (link.exiting())
            throw Err(id) << "HTTPSClient::post: aborting response due to exit";

        uint32_t received = t.received;
        if (compress && t.deflated) {
            window = std::make_unique_for_overwrite<char[]>(INFLATE_WINDOW_BYTES);
            const int64_t total = codec.inflateResponse(link.receiveBuffer(), received, window.get());
            const bool fits = total > 0 && total <= INFLATE_WINDOW_BYTES;
            if (fits)
                std::memcpy(link.receiveBuffer(), window.get(), static_cast<size_t>(total));
            // The reply may carry a new pass key: no copy of it is left behind.
            if (total > 0)
                platform::secureZero(window.get(), static_cast<size_t>(std::min<int64_t>(total, INFLATE_WINDOW_BYTES)));
            if (total <= 0)
                throw Err(id) << "Error decompressing deflated response of " << received << " bytes";
            if (!fits)
                throw Err(id) << "Deflation buffer of size " << INFLATE_WINDOW_BYTES << " is too small, " << total
                              << " bytes required";
            received = static_cast<uint32_t>(total);
        }
        link.setReceivedLength(received);
        if (Log::messages())
            Log::write(id, std::string("RECV ----------------------------------------------\n") + link.receiveBuffer() +
                               "\n===================================================");
        return true;
    } catch (Err& e) {
        link.scrubPassKey();
        errorCode = e.code();
        e.finish();
        return false;
    }
}

void CurlTransport::closeHandles()
{
    Impl& d = *impl_;
    std::lock_guard g(d.postLock);
    if (!d.inPost)
        return;
    d.cancelled = true;
    if (d.multi)
        curl_multi_wakeup(d.multi);
}

std::unique_ptr<ServerTransport> makeHttpsTransport()
{
    return std::make_unique<CurlTransport>();
}

uint64_t trustAnchorParses()
{
    return gAnchorParses.load();
}

} // namespace kss
