// Posts per second and median post latency of HTTPSClient::post over HTTPS
// with compression, a fresh connection per post, against kss-sync-server on
// 127.0.0.1; beside it a reference client doing libcurl's best for fresh
// connections (a long-lived multi handle caching the parsed CA store, a
// share handle for TLS sessions) and the naive one (a lone easy handle per
// post, which parses the CA bundle every time). The trust store is the
// system bundle plus the test CA, as the transport has it under KSS_CA_FILE.
// Also: one zlib stream reset per body against one made per body.
//
// Needs python3 and openssl. Run from anywhere:
//   build-release/bench/post_bench
// KSS_SYNC_SERVER names another server program to run instead.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <zlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/Err.h"
#include "config/Reg.h"
#include "platform/Text.h"
#include "server/CurlTransport.h"
#include "server/HTTPSClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// The path HTTPSClient posts to; ReferenceClient uses the same path as a narrow literal appended
// to the URL.
constexpr const char16_t* kPostPath = u"/ss/ss_post.php";

// A file that cannot be opened gives an empty string. Without the system bundle, the reference
// store then holds only the test CA.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A batch of ten key messages, as the link posts them.
std::string batchBody(int entries)
{
    // batchBody(2) gives kssp=[ followed by two entries with seq 0 and 1, then ]; each entry's
    // data is "11" followed by 40 'a'.
    std::string body = "kssp=[";
    for (int i = 0; i < entries; ++i)
        body += (i ? "," : "") + std::string(R"({"address":1, "seq":)") + std::to_string(i) +
                R"(, "type":6, "data":"11)" + std::string(40, 'a') + R"("})";
    return body + "]";
}

// Private paths, a test certificate, and kss-sync-server over HTTPS.
class Setup {
public:
    Setup()
    {
        // mkdtemp replaces the X's in place, so tmpl then names the directory it made.
        char tmpl[] = "/tmp/kss-post-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/tmp");
        // Points the databases, key, runtime and station directories at the private directory,
        // overwriting any values already set.
        setenv("KSS_MACHINE_DB", (dir_ + "/machine.db").c_str(), 1);
        setenv("KSS_USER_DB", (dir_ + "/user.db").c_str(), 1);
        setenv("KSS_MACHINE_KEY", (dir_ + "/machine.key").c_str(), 1);
        setenv("KSS_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("KSS_STATION_DIR", dir_.c_str(), 1);
        setenv("TMPDIR", (dir_ + "/tmp/").c_str(), 1);

        const std::string cert = dir_ + "/cert.pem";
        const std::string key = dir_ + "/key.pem";
        const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                 " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                 key + "' -out '" + cert + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0)
            throw std::runtime_error("openssl could not make a certificate");
        // The transport's trust store gets the test certificate, so it accepts the local server.
        setenv("KSS_CA_FILE", cert.c_str(), 1);
        // The reference client's trust store: the same two parts in one file.
        bundle_ = dir_ + "/bundle.pem";
        // The temporary stream is flushed and closed at the end of this statement, so the bundle
        // is complete before any client reads it.
        std::ofstream(bundle_, std::ios::binary) << readAll("/etc/ssl/certs/ca-certificates.crt") << "\n"
                                                 << readAll(cert);
        // Must come before the URL is stored, since url_ is read from the server's output.
        start(cert, key);
        const std::u16string url = platform::fromUtf8(url_);
        // Stores the server's URL through Reg; a failure ends setup with an exception.
        if (!kss::Reg::setValue(kss::RV_URL, u"01", url.c_str(), 0))
            throw std::runtime_error("cannot configure the server URL");
    }
    ~Setup()
    {
        // pid_ stays -1 if no child was made. The child is reaped after SIGTERM, and remove_all
        // takes an error_code so the destructor cannot throw.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    const std::string& url() const { return url_; }
    const std::string& bundle() const { return bundle_; }

private:
    void start(const std::string& cert, const std::string& key)
    {
        // An empty KSS_SYNC_SERVER counts as unset.
        const char* other = std::getenv("KSS_SYNC_SERVER");
        const std::string script =
            other && *other
                ? std::string(other)
                : (std::filesystem::path(KSS_SOURCE_ROOT) / "tools/sync-server/kss-sync-server")
                      .string();
        // Run through /usr/bin/env so python3 is found on PATH. Port 0 leaves the choice to the
        // server, and its address is read back from its first output line.
        std::vector<std::string> args = {"env", "python3", script, "--port", "0", "--cert", cert, "--key", key,
                                         "--log", dir_ + "/sync-server.log"};
        // argv points into the strings of args, which stay alive in this scope through fork and
        // execv.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        // With O_CLOEXEC the read end does not survive exec; the copy dup2 puts on descriptor 1
        // lacks the flag, so the server keeps it as stdout.
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // The child gets SIGTERM if the parent dies. The getppid check covers a parent that
            // died before prctl took effect.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(1);
            dup2(out[1], 1);
            // Exit status 127 if execv fails.
            execv("/usr/bin/env", argv.data());
            _exit(127);
        }
        // The parent closes its write end, so read sees end-of-file once the child closes stdout
        // or exits.
        close(out[1]);
        std::string line;
        // Reads until the first newline, waiting up to 20 s per poll. A time-out, error or
        // end-of-file stops early, and the tag check below then throws.
        while (line.find('\n') == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0)
                break;
            char c[256];
            const ssize_t n = read(out[0], c, sizeof c);
            if (n <= 0)
                break;
            line.append(c, static_cast<size_t>(n));
        }
        close(out[0]);
        const std::string tag = "listening on ";
        const size_t at = line.find(tag);
        if (at == std::string::npos)
            throw std::runtime_error("kss-sync-server did not start");
        url_ = line.substr(at + tag.size(), line.find('\n', at) - at - tag.size());
    }

    std::string dir_;
    std::string bundle_;
    std::string url_;   // https://127.0.0.1:port
    pid_t pid_ = -1;
};

Setup& setup()
{
    // Built on first use by whichever benchmark runs first, shared by all of them, and destroyed
    // at exit, which stops the server.
    static Setup s;
    return s;
}

void reportLatency(benchmark::State& state, std::vector<double>& ms)
{
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    // For even counts the upper middle is used. p90 is element size*9/10, so 50 samples give
    // element 45. Items processed yields posts per second of real time.
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.SetItemsProcessed(static_cast<int64_t>(ms.size()));
}

// A controller whose callbacks all do nothing, so a post's time is spent in the link and the
// transport.
class NullController final : public kss::ControllerLink {
public:
    void setRegState(uint32_t, uint32_t) override {}
    void setPlugState(uint32_t, uint32_t) override {}
    bool setLocation(const char*) override { return false; }
    void sendStationStore() override {}
    void showText(const char*) override {}
    void signalServerMessages() override {}
};

void BM_HTTPSClientPost(benchmark::State& state)
{
    setup();
    NullController controller;
    kss::Reg reg(1);
    kss::HTTPSClient link(1, controller, reg, kss::makeHttpsTransport());
    const std::string body = batchBody(10);
    uint32_t code = 0;
    if (!link.post(kPostPath, body.c_str(), code)) {   // the first post parses the CA bundle
        state.SkipWithError("post failed");
        return;
    }
    // One latency per iteration, in milliseconds.
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool replied = link.post(kPostPath, body.c_str(), code);
        // The time is recorded before replied is checked; after a failure the benchmark returns
        // without reportLatency.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!replied) {
            state.SkipWithError("post failed");
            return;
        }
    }
    reportLatency(state, ms);
}

// libcurl's best for a fresh connection per request; does the transport's
// wire work (deflate out, the same headers) and no more.
class ReferenceClient {
public:
    // With cached set, the multi handle and the shared TLS sessions last as long as the client.
    // Otherwise both stay null, and post uses curl_easy_perform.
    ReferenceClient(const std::string& url, const std::string& bundle, bool cached) : url_(url), bundle_(bundle)
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (cached) {
            multi_ = curl_multi_init();
            share_ = curl_share_init();
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        // "Expect:" with no value removes libcurl's default Expect header from the POST.
        for (const char* h : {"Content-Type: application/octet-stream", "Accept-Encoding: deflate", "Expect:"})
            headers_ = curl_slist_append(headers_, h);
        // One deflate stream for the client's life, reset at the start of each post.
        deflateInit(&zs_, Z_DEFAULT_COMPRESSION);
        // Compressed output goes to out_. A body whose compressed form does not fit never reaches
        // Z_STREAM_END, and post returns false.
        out_.resize(kss::DEFLATE_SCRATCH_BYTES);
        reply_.reserve(kss::HTTPSClient::RECEIVE_BUFFER_BYTES);
    }
    ~ReferenceClient()
    {
        deflateEnd(&zs_);
        curl_slist_free_all(headers_);
        if (multi_)
            curl_multi_cleanup(multi_);
        if (share_)
            curl_share_cleanup(share_);
    }

    bool post(const std::string& body)
    {
        // The reset keeps the allocated stream state and sets total_out back to zero, so total_out
        // then gives this body's compressed length.
        deflateReset(&zs_);
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        zs_.avail_in = static_cast<uInt>(body.size());
        zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
        zs_.avail_out = static_cast<uInt>(out_.size());
        if (deflate(&zs_, Z_FINISH) != Z_STREAM_END)
            return false;
        reply_.clear();
        // A new easy handle per post. FRESH_CONNECT and FORBID_REUSE force a new connection each
        // time, so in cached mode only the CA store and the TLS sessions carry over.
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, (url_ + "/ss/ss_post.php").c_str());
        curl_easy_setopt(h, CURLOPT_USERAGENT, "KavexSS/1.0");
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, out_.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(zs_.total_out));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_CAINFO, bundle_.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        // Keeps the parsed CA store for 86400 s. libcurl holds that cache in the multi handle,
        // which only cached mode has.
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 86400L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply_);
        CURLcode result = CURLE_FAILED_INIT;
        if (multi_) {
            curl_easy_setopt(h, CURLOPT_SHARE, share_);
            curl_multi_add_handle(multi_, h);
            // Drives the transfer until nothing runs, waiting up to 1 s on its sockets between
            // passes.
            for (int running = 1; running;) {
                curl_multi_perform(multi_, &running);
                if (running)
                    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
            }
            int left = 0;
            // The done message carries the transfer's result; with none, result stays
            // CURLE_FAILED_INIT.
            while (CURLMsg* m = curl_multi_info_read(multi_, &left))
                if (m->msg == CURLMSG_DONE)
                    result = m->data.result;
            curl_multi_remove_handle(multi_, h);
        } else {
            result = curl_easy_perform(h);
        }
        curl_easy_cleanup(h);
        // Success needs a non-empty reply as well; the HTTP status is not checked.
        return result == CURLE_OK && !reply_.empty();
    }

private:
    // Takes every byte and reports them all taken; returning a smaller count would abort the
    // transfer.
    static size_t collect(char* data, size_t size, size_t count, void* user)
    {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }

    std::string url_;
    std::string bundle_;
    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    curl_slist* headers_ = nullptr;
    z_stream zs_{};
    std::string out_;
    std::string reply_;
};

void referencePosts(benchmark::State& state, bool cached)
{
    Setup& s = setup();
    ReferenceClient client(s.url(), s.bundle(), cached);
    const std::string body = batchBody(10);
    // A warm-up post outside the timing. In cached mode it fills the CA cache and the TLS session.
    if (!client.post(body)) {
        state.SkipWithError("post failed");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool replied = client.post(body);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!replied) {
            state.SkipWithError("post failed");
            return;
        }
    }
    reportLatency(state, ms);
}

void BM_ReferencePost(benchmark::State& state) { referencePosts(state, true); }

// Both clients in turns, so load from elsewhere on the machine falls on both
// alike: the medians and their ratio.
void BM_TransportVsReference(benchmark::State& state)
{
    Setup& s = setup();
    NullController controller;
    kss::Reg reg(1);
    kss::HTTPSClient link(1, controller, reg, kss::makeHttpsTransport());
    ReferenceClient client(s.url(), s.bundle(), true);
    const std::string body = batchBody(10);
    uint32_t code = 0;
    if (!link.post(kPostPath, body.c_str(), code) || !client.post(body)) {
        state.SkipWithError("post failed");
        return;
    }
    std::vector<double> ours, reference;
    bool oursFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            // Turn 0 is the transport's when oursFirst is set, otherwise turn 1. oursFirst flips
            // each iteration, so the order alternates.
            const bool mine = (turn == 0) == oursFirst;
            const auto start = Clock::now();
            const bool replied = mine ? link.post(kPostPath, body.c_str(), code) : client.post(body);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            (mine ? ours : reference).push_back(ms);
            if (!replied) {
                state.SkipWithError("post failed");
                return;
            }
        }
        oursFirst = !oursFirst;
    }
    std::sort(ours.begin(), ours.end());
    std::sort(reference.begin(), reference.end());
    // Upper-middle medians; a ratio above 1 means the transport took longer than the reference.
    const double a = ours[ours.size() / 2], b = reference[reference.size() / 2];
    state.counters["post_median_ms"] = a;
    state.counters["reference_median_ms"] = b;
    state.counters["ratio"] = a / b;
}
void BM_NaiveFreshHandlePost(benchmark::State& state) { referencePosts(state, false); }

// A batch (of state.range(0) entries) through one stream reset per body, as
// the link does ...
void BM_DeflateReset(benchmark::State& state)
{
    const std::string body = batchBody(static_cast<int>(state.range(0)));
    std::vector<char> buffer(kss::DEFLATE_SCRATCH_BYTES);
    kss::BodyCodec codec;
    for (auto _ : state) {
        // The body is copied in again each pass, so every pass compresses the same input even if
        // deflateBody changes the buffer.
        std::copy(body.begin(), body.end(), buffer.begin());
        benchmark::DoNotOptimize(codec.deflateBody(buffer.data(), static_cast<uint32_t>(body.size())));
    }
    state.SetItemsProcessed(state.iterations());
}

// ... and through a stream made and ended for every body.
void BM_DeflateInitPerBody(benchmark::State& state)
{
    const std::string body = batchBody(static_cast<int>(state.range(0)));
    std::vector<char> buffer(kss::DEFLATE_SCRATCH_BYTES);
    for (auto _ : state) {
        std::copy(body.begin(), body.end(), buffer.begin());
        // The codec is made inside the loop, so its setup and teardown fall within the timing.
        kss::BodyCodec codec;
        benchmark::DoNotOptimize(codec.deflateBody(buffer.data(), static_cast<uint32_t>(body.size())));
    }
    state.SetItemsProcessed(state.iterations());
}

// Real time, because the time spent waiting on the network must count. MinTime is in seconds.
BENCHMARK(BM_HTTPSClientPost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ReferencePost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_TransportVsReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
// A fixed 100 iterations instead of a minimum time.
BENCHMARK(BM_NaiveFreshHandlePost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
// Runs each deflate benchmark with a body of 1 entry and with a body of 100 entries.
BENCHMARK(BM_DeflateReset)->Unit(benchmark::kMicrosecond)->Arg(1)->Arg(100);
BENCHMARK(BM_DeflateInitPerBody)->Unit(benchmark::kMicrosecond)->Arg(1)->Arg(100);

} // namespace

BENCHMARK_MAIN();
