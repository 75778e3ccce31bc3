// The local sync server as a child process for end-to-end tests: a
// self-signed certificate for 127.0.0.1 made with the openssl command, the
// server started on a free port over HTTPS, and a small control client on
// libcurl that trusts only that certificate. The child is always ended.
#pragma once

#include <curl/curl.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kss::test {

// One control request to a sync server at `url` that trusts only `cert`
// (JSON body, or GET without one); answers the HTTP status, 0 when the
// request failed, and fills `body`.
inline long syncServerControl(const std::string& url, const std::string& cert, const std::string& path,
                              const std::string& json, std::string& body)
{
    body.clear();
    CURL* h = curl_easy_init();
    if (!h)
        return 0;
    const std::string address = url + path;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, cert.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_write_callback collect = [](char* data, size_t size, size_t count, void* user) -> size_t {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    };
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (!json.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, json.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
    }
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK)
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return status;
}

// Reads a starting sync server's output until "listening on <url>" ends a
// line and answers the url; empty when the child closed its output first.
// A generous limit, as a cold Python start under a sanitizer load is slow.
inline std::string readSyncServerListeningLine(int fd)
{
    const std::string mark = "listening on ";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return {};
        text.append(buf, static_cast<size_t>(n));
        const size_t at = text.find(mark);
        const size_t eol = at == std::string::npos ? at : text.find('\n', at);
        if (eol != std::string::npos)
            return text.substr(at + mark.size(), eol - at - mark.size());
    }
    return {};
}

class SyncServerProcess {
public:
    // Makes the certificate in `dir` and starts the server (with `extraArgs`
    // after the usual ones); throws with the reason when either fails.
    SyncServerProcess(const std::string& script, const std::string& dir,
                      const std::vector<std::string>& extraArgs = {})
        : dir_(dir)
    {
        cert_ = dir + "/c.pem";
        const std::string key = dir + "/k.pem";
        const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1"
                                 " -addext subjectAltName=IP:127.0.0.1 -days 1 -keyout '" +
                                 key + "' -out '" + cert_ + "' >'" + dir + "/openssl.out' 2>&1";
        if (std::system(make.c_str()) != 0)
            throw std::runtime_error("openssl could not make the test certificate");

        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        const std::string log = dir + "/server.log";
        std::vector<std::string> args{"python3", script, "--port", "0", "--cert", cert_, "--key", key, "--log", log};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // No bytecode cache next to the script: the test writes only in its own folder.
        setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
        const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            pid_ = -1;
            throw std::runtime_error("python3 could not be started");
        }
        // Kept open until the end: a server that writes again must not meet a closed pipe.
        out_ = out[0];
        url_ = readListeningLine(out_);
        if (url_.empty()) {
            stop();
            throw std::runtime_error("the sync server did not print its listening line; log: " + log);
        }
    }
    ~SyncServerProcess() { stop(); }
    SyncServerProcess(const SyncServerProcess&) = delete;
    SyncServerProcess& operator=(const SyncServerProcess&) = delete;

    // "https://127.0.0.1:<port>"
    const std::string& url() const { return url_; }
    const std::string& certFile() const { return cert_; }

    // One control request; answers the HTTP status (0 when the request
    // failed) and fills `body`.
    long control(const std::string& path, const std::string& json, std::string& body) const
    {
        return syncServerControl(url_, cert_, path, json, body);
    }
    std::string state() const
    {
        std::string body;
        control("/control/state", "", body);
        return body;
    }

private:
    static std::string readListeningLine(int fd) { return readSyncServerListeningLine(fd); }

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            poll(nullptr, 0, 10);
        }
        pid_ = -1;
        if (out_ >= 0)
            close(out_);
        out_ = -1;
    }

    std::string dir_;
    std::string cert_;
    std::string url_;
    pid_t pid_ = -1;
    int out_ = -1;   // read end of the child's output
};

} // namespace kss::test
