// The environment ctest gives every test program (see kelvary_add_tests):
// tests find their fixtures and the programs they start through it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(TestEnvironment, CtestGivesBothTheSourceAndTheBuildFolder) {
    const char* source = std::getenv("KELVARY_SOURCE_DIR");
    if (source == nullptr) GTEST_SKIP() << "not run by ctest";
    const char* build = std::getenv("KELVARY_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "KELVARY_SOURCE_DIR is set but KELVARY_BUILD_DIR is not";
    EXPECT_TRUE(fs::is_regular_file(fs::path(source) / "CMakeLists.txt")) << source;
    EXPECT_TRUE(fs::is_regular_file(fs::path(build) / "CMakeCache.txt")) << build;
}

}  // namespace
