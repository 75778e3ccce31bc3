// GoogleTest with a QApplication on Qt's offscreen platform, so widgets,
// tray icons and posted events work without a display.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
#ifdef KSS_TSAN_SUPPRESSIONS
    // For the programs the tests start (KSSController and its Qt), added to
    // whatever options the run set (the test script sets halt_on_error).
    {
        std::string options = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
        if (options.find("suppressions=") == std::string::npos) {
            if (!options.empty())
                options += ':';
            options += "suppressions=" KSS_TSAN_SUPPRESSIONS;
            setenv("TSAN_OPTIONS", options.c_str(), 1);
        }
    }
#endif
    // Qt makes a runtime directory when none is set; it goes into a private
    // one, never /tmp/runtime-<user>. Each test sets its own as well.
    std::string runtime;
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        std::string tmpl = std::string(std::getenv("KSS_TEST_TMP") ? std::getenv("KSS_TEST_TMP") : "/tmp") +
                           "/kss-xdg-XXXXXX";
        if (mkdtemp(tmpl.data())) {
            runtime = tmpl;
            setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const int result = RUN_ALL_TESTS();
    if (!runtime.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }
    return result;
}
