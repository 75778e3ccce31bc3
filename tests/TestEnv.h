// Test fixture: every test gets a private temporary directory and points
// every path the system uses (hives, machine secret, runtime folders,
// simulated stations, temporary folder) into it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kss::test {

class TempEnv {
public:
    TempEnv()
    {
        const char* base = std::getenv("KSS_TEST_TMP");
        std::string tmpl = std::string(base ? base : "/tmp") + "/kss-test-XXXXXX";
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
        // As the service's folder is: writable by its owner only, whatever
        // the umask (the service refuses any other).
        std::filesystem::permissions(dir_ + "/run", std::filesystem::perms(0755));
        setenv("KSS_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        // Not made: a process that serves from it makes it, private.
        setenv("KSS_USER_RUNTIME_DIR", (dir_ + "/user-run").c_str(), 1);
        setenv("KSS_STATION_DIR", (dir_ + "/stations").c_str(), 1);
        setenv("TMPDIR", (dir_ + "/tmp/").c_str(), 1);
        // Not made: a test that installs or grants makes them itself.
        setenv("KSS_SYSTEMD_UNIT_DIR", (dir_ + "/systemd-units").c_str(), 1);
        setenv("KSS_POLKIT_RULES_DIR", (dir_ + "/polkit-rules").c_str(), 1);
        // The build under test may live anywhere (a clone in /tmp, say);
        // the tests of the install checks turn this off themselves.
        setenv("KSS_SERVICE_PROGRAM_ANYWHERE", "1", 1);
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
