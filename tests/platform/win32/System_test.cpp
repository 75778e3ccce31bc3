// The rest of the Win32 layer against the system: error texts from
// FormatMessage (the layer's own where the system has none), the instance
// mutex, the log file, the event log's file, paths and host facts.
#include "platform/EventLog.h"
#include "platform/Host.h"
#include "platform/InstanceLock.h"
#include "platform/LogFile.h"
#include "platform/Paths.h"
#include "platform/WinError.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

using namespace platform;

namespace {

TEST(Win32ErrorText, EveryNumberHasOneLineOfTextFromTheSystemOrTheLayer)
{
    // Every code in this list must give text, and it must be one line, with no carriage return or
    // line feed anywhere.
    const uint32_t codes[] = {2, 5, 87, 122, 183, 258, 535, 997, 1060, 1073, 5023, 0x80090005u};
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        auto text = systemErrorText(code);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->find('\n'), std::string::npos);
        EXPECT_EQ(text->find('\r'), std::string::npos);
    }
    // These codes get text only from httpErrorText; systemErrorText must answer nothing for them.
    for (uint32_t code : {12002u, 12007u, 12029u, 12175u}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(httpErrorText(code).has_value());
        EXPECT_FALSE(systemErrorText(code).has_value());
    }
    // Asking for a text leaves the error being reported as it was.
    SetLastError(ERROR_ACCESS_DENIED);
    // The results are dropped on purpose: only the effect of the lookups on the thread's last
    // error is checked.
    systemErrorText(ERROR_FILE_NOT_FOUND);
    httpErrorText(12002);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(Win32InstanceLock, ASecondHolderIsRefusedUntilTheFirstLetsGo)
{
    kss::test::TempEnv env;
    InstanceLock first, second;
    // The failure text is streamed out only when the acquire fails, to show the reason.
    ASSERT_TRUE(first.acquire("Global\\KSSControllerMutex")) << first.failure();
    // heldByAnother reports true while the lock is held, even when the holder is this same
    // process.
    EXPECT_TRUE(InstanceLock::heldByAnother("Global\\KSSControllerMutex"));
    EXPECT_FALSE(second.acquire("Global\\KSSControllerMutex"));
    // A refused acquire leaves ERROR_ALREADY_EXISTS as the last error and records its own failure
    // text.
    EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(second.failure().empty());
    first.release();
    EXPECT_FALSE(InstanceLock::heldByAnother("Global\\KSSControllerMutex"));
    EXPECT_TRUE(second.acquire("Global\\KSSControllerMutex")) << second.failure();
    // The test's private name, not the machine's.
    EXPECT_EQ(second.path().rfind("Local\\kss_", 0), 0u) << second.path();
}

TEST(Win32InstanceLock, TestsInOtherFoldersDoNotMeet)
{
    // Both locks outlive the first TempEnv, so a still holds its lock while b asks; b succeeds
    // only because each TempEnv maps the same name to a different private one.
    InstanceLock a, b;
    {
        kss::test::TempEnv one;
        ASSERT_TRUE(a.acquire("Global\\KSSControllerMutex"));
    }
    kss::test::TempEnv two;
    EXPECT_TRUE(b.acquire("Global\\KSSControllerMutex")) << b.failure();
}

TEST(Win32LogFile, AppendsStartsAgainAtTheLimitAndRefusesAFolder)
{
    kss::test::TempEnv env;
    const std::string path = env.path("tmp/KSSController.log");
    ASSERT_TRUE(appendToLogFile(path, "one\n"));
    ASSERT_TRUE(appendToLogFile(path, "two\n"));
    EXPECT_EQ(kss::test::readFile(path), "one\ntwo\n");

    // The file already holds "one\ntwo\n", 8 bytes, so with an 8-byte limit appending "three\n"
    // moves the old file to ".1" and starts a new one.
    kss::test::setEnv("KSS_LOG_LIMIT_BYTES", "8");
    ASSERT_TRUE(appendToLogFile(path, "three\n"));
    EXPECT_EQ(kss::test::readFile(path), "three\n");
    EXPECT_EQ(kss::test::readFile(path + ".1"), "one\ntwo\n");
    kss::test::setEnv("KSS_LOG_LIMIT_BYTES", "");

    std::string why;
    // A folder's path is refused, and the reason is returned through why.
    EXPECT_FALSE(appendToLogFile(env.path("tmp"), "x\n", &why));
    EXPECT_FALSE(why.empty());
}

TEST(Win32LogFile, NewPrivateFileNeverWritesThroughWhatIsThere)
{
    kss::test::TempEnv env;
    const std::string path = env.path("secret");
    ASSERT_TRUE(writeNewPrivateFile(path, "abc"));
    EXPECT_EQ(kss::test::readFile(path), "abc");
    std::string why;
    // A second write to the same path is refused with ERROR_FILE_EXISTS, and the first contents
    // stay as they were.
    EXPECT_FALSE(writeNewPrivateFile(path, "other", &why));
    EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_FILE_EXISTS));
    EXPECT_EQ(kss::test::readFile(path), "abc");
}

TEST(Win32EventLog, TheTestFileTakesTheEntryElseTheSystemLog)
{
    kss::test::TempEnv env;
    const std::string file = env.path("events.log");
    kss::test::setEnv("KSS_EVENT_LOG", file);
    // With KSS_EVENT_LOG set, the entry lands in that file as "source: message" plus a line feed.
    ASSERT_TRUE(reportErrorEvent("KSSService", "The station cannot be opened."));
    EXPECT_EQ(kss::test::readFile(file), "KSSService: The station cannot be opened.\n");
    kss::test::setEnv("KSS_EVENT_LOG", "");
    // With the variable empty, the entry goes to the system's event log, where only success is
    // checked.
    EXPECT_TRUE(reportErrorEvent("KSSServiceTest", "an entry of the tests"));
}

TEST(Win32Paths, OverridesHoldWindowsPathsAndDefaultsAreWindowsPlaces)
{
    {
        kss::test::TempEnv env;
        // Inside TempEnv the station and runtime folders are its sub-folders, and the temp folder
        // ends in a separator.
        EXPECT_EQ(stationDir(), env.path("stations"));
        EXPECT_EQ(runtimeDir(), env.path("run"));
        const std::string temp = tempDir();
        EXPECT_TRUE(temp.back() == '/' || temp.back() == '\\') << temp;
        ASSERT_TRUE(makeDirectories(env.path("a/b/c")));
        EXPECT_TRUE(std::filesystem::is_directory(env.path("a/b/c")));
    }
    // The TempEnv scope has ended; emptying every override here shows the defaults.
    for (const char* name : {"KSS_MACHINE_DB", "KSS_USER_DB", "KSS_RUNTIME_DIR", "KSS_STATION_DIR", "TMPDIR"})
        kss::test::setEnv(name, "");
    EXPECT_EQ(machineDbPath(), "HKEY_LOCAL_MACHINE");
    EXPECT_EQ(userDbPath(), "HKEY_CURRENT_USER");
    // Without an override there is no station folder, so the answer is empty.
    EXPECT_EQ(stationDir(), "");
    EXPECT_NE(runtimeDir().find("\\Kavex\\KSSController"), std::string::npos) << runtimeDir();
    EXPECT_NE(tempDir().find('\\'), std::string::npos) << tempDir();
}

TEST(Win32Host, NamesTheComputerAndTheProgram)
{
    std::u16string name;
    ASSERT_TRUE(hostName(name));
    EXPECT_FALSE(name.empty());
    const std::string exe = executablePath();
    EXPECT_NE(exe.find("kss_platform_tests"), std::string::npos) << exe;
    // Under Wine the host's adapters show through; whichever the answer, it
    // is given without failing.
    std::u16string address;
    if (isNetworkAlive()) {
        // hostIPv4 either succeeds or leaves the address empty; both count as an answer.
        EXPECT_TRUE(hostIPv4(address) || address.empty());
    }
}

} // namespace
