// The version the program reports and the build the update service compares.

#include "platform/program_version.h"
#include "tavrik_version.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrik {
namespace {

// Checks that the running program reports the version it was built with, written as
// major.minor.patch+build, and that the build number can be read back out of such text.
TEST(ProgramVersion, IsTheVersionOfTheBuildWithItsBuildNumber) {
    const std::string version = platform::programVersion();
    EXPECT_EQ(version, TAVRIK_VERSION_TEXT);
    EXPECT_EQ(version, std::to_string(TAVRIK_VERSION_MAJOR) + "." + std::to_string(TAVRIK_VERSION_MINOR) +
                           "." + std::to_string(TAVRIK_VERSION_PATCH) + "+" + std::to_string(TAVRIK_BUILD));
    EXPECT_EQ(platform::buildOfVersion(version), TAVRIK_BUILD);
}

// The digits after the last plus must fill the rest of the text: "1+2+3" gives 3, but "+5a", a
// sign, a space or a number too large for int gives 0. A missing build thus looks the same as
// build 0.
TEST(ProgramVersion, BuildIsTheWholeNumberAfterThePlus) {
    const struct {
        const char* version;
        int build;
    } cases[] = {
        {"1.0.0+5", 5},  {"2.1.3+120", 120},       {"1.0.0+0", 0},  {"1.0.0", 0}, {"1.0.0+", 0},
        {"1.0.0+5a", 0}, {"1.0.0+-5", 0},          {"1.0.0+ 5", 0}, {"1+2+3", 3}, {"", 0},
        {"+7", 7},       {"1.0.0+99999999999", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::buildOfVersion(c.version), c.build) << '"' << c.version << '"';
}

} // namespace
} // namespace tavrik
