// Shared by the bench programs: a private environment for every path the
// system writes, and readings of the process's own resources.
#pragma once

#include "config/Err.h"
#include "platform/Clock.h"
#include "platform/Text.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <stdlib.h>

namespace kss::bench {

// Every KSS_* path and TMPDIR point into one temporary directory, removed
// at the end; the log goes there too.
class BenchEnv {
public:
    BenchEnv()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kss-bench-XXXXXX";
        char* made = mkdtemp(tmpl.data());
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        dir_ = made;
        std::filesystem::create_directories(dir_ + "/run");
        std::filesystem::create_directories(dir_ + "/stations");
        std::filesystem::create_directories(dir_ + "/tmp");
        setenv("KSS_MACHINE_DB", (dir_ + "/machine.db").c_str(), 1);
        setenv("KSS_USER_DB", (dir_ + "/user.db").c_str(), 1);
        setenv("KSS_MACHINE_KEY", (dir_ + "/machine.key").c_str(), 1);
        setenv("KSS_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("KSS_STATION_DIR", (dir_ + "/stations").c_str(), 1);
        setenv("TMPDIR", (dir_ + "/tmp/").c_str(), 1);
        // Real time: the figures are about the real pacing.
        setenv("KSS_TIME_SCALE", "1", 1);
        platform::setTimeScale(1);
        Log::setPath(platform::widen(dir_ + "/tmp/KSSController.log"));
    }
    ~BenchEnv()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    BenchEnv(const BenchEnv&) = delete;
    BenchEnv& operator=(const BenchEnv&) = delete;

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

inline double nowSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Resident memory in KiB of this process, or of the one `pid` names, from
// /proc/<pid>/smaps_rollup (Rss), which counts only pages actually touched.
inline long rssKiB(const std::string& pid = "self")
{
    std::ifstream in("/proc/" + pid + "/smaps_rollup");
    std::string word;
    while (in >> word)
        if (word == "Rss:") {
            long kib = 0;
            in >> kib;
            return kib;
        }
    return -1;
}

inline long threadCount()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::strtol(line.c_str() + 8, nullptr, 10);
    return -1;
}

inline long fdCount()
{
    long n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Wait for a condition, checking every `stepMs`; false once `limitS` passed.
inline bool pollUntil(const std::function<bool()>& done, double limitS = 30.0, int stepMs = 2)
{
    const double end = nowSeconds() + limitS;
    while (!done()) {
        if (nowSeconds() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

} // namespace kss::bench
