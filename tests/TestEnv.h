// Test fixture: every test gets a private temporary directory and points
// every path the system uses (hives, machine secret, runtime folders,
// simulated stations, temporary folder) into it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kss::test {

// Sets an environment variable for this process and the programs it starts.
// (The C runtime of Windows has no setenv.)
inline void setEnv(const char* name, const std::string& value)
{
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// A new folder of this user's alone under KSS_TEST_TMP, else the system's
// temporary folder (/tmp on Linux).
inline std::string makeTempDir()
{
    const char* env = std::getenv("KSS_TEST_TMP");
#ifdef _WIN32
    const std::string base = env ? std::string(env) : std::filesystem::temp_directory_path().string();
#else
    const std::string base = env ? std::string(env) : std::string("/tmp");
#endif
    std::random_device seed;
    std::mt19937_64 random(seed());
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "kss-test-";
        for (int i = 0; i < 8; ++i)
            name += kChars[random() % (sizeof kChars - 1)];
        const std::filesystem::path dir = std::filesystem::path(base) / name;
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) {
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
            return dir.string();
        }
    }
    throw std::runtime_error("no temporary folder could be made under " + base);
}

class TempEnv {
public:
    TempEnv()
    {
        dir_ = makeTempDir();
        std::filesystem::create_directories(dir_ + "/run");
        std::filesystem::create_directories(dir_ + "/stations");
        std::filesystem::create_directories(dir_ + "/tmp");
        setEnv("KSS_MACHINE_DB", dir_ + "/machine.db");
        setEnv("KSS_USER_DB", dir_ + "/user.db");
        setEnv("KSS_MACHINE_KEY", dir_ + "/machine.key");
        // As the service's folder is: writable by its owner only, whatever
        // the umask (the service refuses any other).
        std::filesystem::permissions(dir_ + "/run", std::filesystem::perms(0755));
        setEnv("KSS_RUNTIME_DIR", dir_ + "/run");
        // Not made: a process that serves from it makes it, private.
        setEnv("KSS_USER_RUNTIME_DIR", dir_ + "/user-run");
        setEnv("KSS_STATION_DIR", dir_ + "/stations");
        setEnv("TMPDIR", dir_ + "/tmp/");
        // Not made: a test that installs or grants makes them itself.
        setEnv("KSS_SYSTEMD_UNIT_DIR", dir_ + "/systemd-units");
        setEnv("KSS_POLKIT_RULES_DIR", dir_ + "/polkit-rules");
        // The build under test may live anywhere (a clone in /tmp, say);
        // the tests of the install checks turn this off themselves.
        setEnv("KSS_SERVICE_PROGRAM_ANYWHERE", "1");
    }
    ~TempEnv()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace kss::test
