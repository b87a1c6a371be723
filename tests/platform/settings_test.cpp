#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/notice.hpp"
#include "platform/settings.hpp"
#include "tests/support/test_root.hpp"

namespace fs = std::filesystem;
using namespace kvx::platform;

TEST(Settings, FixedFoldersLiveUnderThePrivateRoot)
{
    kvx::test::ScopedRoot root;
    EXPECT_EQ(settingsRoot(), root.path());
    EXPECT_EQ(engineeringDir(), root.path() / "temp");
    EXPECT_EQ(nightjarDir(), root.path() / "temp" / "_nightjar");
    EXPECT_EQ(allUsersDataDir(), root.path() / "ProgramData");
    struct stat st {};
    ASSERT_EQ(::stat(nightjarDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Settings, MapsWindowsFixedPaths)
{
    kvx::test::ScopedRoot root;
    struct Case {
        const char* in;
        fs::path out;
    } cases[] = {
        {"c:\\temp\\_nightjar\\nj_lo_override.txt", root.path() / "temp/_nightjar/nj_lo_override.txt"},
        {"C:\\TEMP\\KVX_Diagnostics\\limits.txt", root.path() / "temp/KVX_Diagnostics/limits.txt"},
        {"c:\\temp\\..\\..\\etc\\passwd", root.path() / "temp/etc/passwd"},
        {"//ProgramData//Corvane//KVX//NormalizationCache", root.path() / "ProgramData/Corvane/KVX/NormalizationCache"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mapFixedPath(c.in), c.out) << c.in;
}

TEST(Settings, RegistryRoundTripStaysInsideTheRoot)
{
    kvx::test::ScopedRoot root;
    EXPECT_FALSE(registryGet("SOFTWARE\\Corvane\\KVX", "AudioSharedmem").has_value());
    ASSERT_TRUE(registrySet("SOFTWARE\\Corvane\\KVX", "AudioSharedmem", "sharedmem"));
    EXPECT_EQ(registryGet("SOFTWARE\\Corvane\\KVX", "AudioSharedmem").value(), "sharedmem");
    ASSERT_TRUE(registrySet("..\\..", "../x", "v"));
    for (auto& e : fs::recursive_directory_iterator(root.path()))
        EXPECT_EQ(e.path().string().find(".."), std::string::npos) << e.path();
}

TEST(Settings, ObjectNamesArePerRootAndSafe)
{
    std::string a, b;
    {
        kvx::test::ScopedRoot r1;
        a = objectName("Local\\CVN_KVX_LOG_MEM");
    }
    {
        kvx::test::ScopedRoot r2;
        b = objectName("Local\\CVN_KVX_LOG_MEM");
        EXPECT_EQ(objectName("a/b\\c").find('/', 1), std::string::npos);
    }
    EXPECT_NE(a, b);
    EXPECT_EQ(a.front(), '/');
    EXPECT_NE(a.find("CVN_KVX_LOG_MEM"), std::string::npos);
}

TEST(Settings, OpenNoFollowRefusesSymlinks)
{
    kvx::test::ScopedRoot root;
    fs::path target = root.path() / "target";
    fs::path link = root.path() / "link";
    {
        int fd = openNoFollow(target, O_CREAT | O_WRONLY);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    fs::create_symlink(target, link);
    EXPECT_LT(openNoFollow(link, O_RDONLY), 0);
}

TEST(Notice, CallsTheHookAndDoesNotBlock)
{
    std::string seen;
    auto prev = setUserNoticeHook(
        [&](std::string_view c, std::string_view t) { seen = std::string(c) + ":" + std::string(t); });
    userNotice("KVX", "hardware fault");
    setUserNoticeHook(prev);
    EXPECT_EQ(seen, "KVX:hardware fault");
}
