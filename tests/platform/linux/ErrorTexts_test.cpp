// The layer's own wording of error texts, which Linux logs as Windows words
// them (on Windows the system words them, in its language).
#include "platform/WinError.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

TEST(ErrorTexts, WordedAsWindowsWordsThem)
{
    EXPECT_EQ(systemErrorText(WAIT_TIMEOUT), "The wait operation timed out.");
    EXPECT_EQ(systemErrorText(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.");
    EXPECT_EQ(httpErrorText(ERROR_WINHTTP_CANNOT_CONNECT), "A connection with the server could not be established");
}

} // namespace
