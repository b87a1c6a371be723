/*
 * Checks where the platform layer puts its folders, registry values and object names, and that it
 * refuses a folder that is a link or open to others. The folder tests work below a temporary root
 * and compare results with its path. FallbackRoot instead takes the variables away, so that
 * settingsRoot has to choose and vet a folder below TMPDIR. A refusal arrives as a FolderError,
 * after which the tests look at the disk to see that nothing was written through. A last test
 * covers the user notice hook.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/named_mutex.hpp"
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
    // nightjarDir makes the folder as well as naming it, so it can be examined at once; group and
    // others must have no access.
    ASSERT_EQ(::stat(nightjarDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Settings, MapsWindowsFixedPaths)
{
    kvx::test::ScopedRoot root;
    // The drive goes, either slash separates, doubled slashes count as one, and TEMP is found as
    // temp while the case of deeper names stays. Parts that are two dots are dropped, not
    // resolved: c:\temp\..\..\etc\passwd becomes temp/etc/passwd below the root.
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
    // Such a key and name are accepted, so the write succeeds, but no path it makes may contain
    // two dots. The scan below walks everything under the root to see that.
    ASSERT_TRUE(registrySet("..\\..", "../x", "v"));
    for (auto& e : fs::recursive_directory_iterator(root.path()))
        EXPECT_EQ(e.path().string().find(".."), std::string::npos) << e.path();
}

TEST(Settings, ObjectNamesArePerRootAndSafe)
{
    std::string a, b;
    {
        // The same name is asked for under two roots in turn; the results must differ, so that
        // programs with different roots do not share objects.
        kvx::test::ScopedRoot r1;
        a = objectName("Local\\CVN_KVX_LOG_MEM");
    }
    {
        kvx::test::ScopedRoot r2;
        b = objectName("Local\\CVN_KVX_LOG_MEM");
        // The search starts at 1 because the leading slash belongs to the name; separators inside
        // the given name must not survive as further slashes.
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
        // The target is a real file that can be opened, so the refusal below can only come from
        // the link.
        int fd = openNoFollow(target, O_CREAT | O_WRONLY);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    fs::create_symlink(target, link);
    EXPECT_LT(openNoFollow(link, O_RDONLY), 0);
}

// A link in place of any folder the libraries make below the root (in group mode a folder
// shared with the group) would move what they write there out of the root: it is refused.
TEST(Settings, ALinkAtAFolderBelowTheRootIsRefusedAndNothingIsWrittenThrough)
{
    kvx::test::ScopedRoot root;
    const fs::path elsewhere = root.path() / "elsewhere";
    // The link may take the place of the last folder made, as for temp/_nightjar, or of one above
    // it, as for registry/SOFTWARE, so a check of the final folder alone would not pass.
    struct Case {
        const char* link;  // below the root
        const char* made;  // the folder the call makes, below the root
        std::function<void()> call;
    } cases[] = {
        {"ProgramData", "ProgramData/Corvane/KVX", [] { ensurePrivateDir(allUsersDataDir() / "Corvane" / "KVX"); }},
        {"temp", "temp", [] { engineeringDir(); }},
        {"temp", "temp/_nightjar", [] { nightjarDir(); }},
        {"temp/_nightjar", "temp/_nightjar", [] { nightjarDir(); }},
        {"temp/KVX_Diagnostics", "temp/KVX_Diagnostics/POST",
         [] { ensurePrivateDir(engineeringDir() / "KVX_Diagnostics" / "POST"); }},
        {"objects", "objects", [] { NamedMutex m("planted"); }},
        {"registry/SOFTWARE", "registry/SOFTWARE/Corvane/KVX", [] { registrySet("SOFTWARE\\Corvane\\KVX", "v", "x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.made);
        const fs::path at = root.path() / c.link;
        // Earlier cases leave real folders at the same places, so the spot is cleared and its
        // parent made again before the link is planted.
        fs::remove_all(at);
        fs::create_directories(at.parent_path());
        fs::create_directories(elsewhere);
        fs::create_directory_symlink(elsewhere, at);
        try {
            c.call();
            ADD_FAILURE() << "the link was followed";
        } catch (const FolderError& e) {
            // The code is ELOOP, which open also gives for a link under O_NOFOLLOW, and the folder
            // named is the link itself, not the deeper one asked for.
            EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
            EXPECT_EQ(e.folder(), at);
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // This removes the link and not its target, which the next case uses again.
        fs::remove(at);
        // A real folder there is made and used.
        EXPECT_NO_THROW(c.call());
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root.path() / c.made)));
    }
    // Folders a caller names outside the root are the caller's: a link there is followed.
    fs::create_directory_symlink(elsewhere, root.path().parent_path() / (root.path().filename().string() + "-link"));
    // The link stands beside the root and carries the root's own name, so that runs with different
    // roots do not collide.
    const fs::path outside = root.path().parent_path() / (root.path().filename().string() + "-link") / "made";
    EXPECT_NO_THROW(ensurePrivateDir(outside));
    EXPECT_TRUE(fs::is_directory(elsewhere / "made"));
    // Not being below the root, the link is removed here by the test itself.
    fs::remove(outside.parent_path());
}

// No KVX_ROOT, XDG_STATE_HOME or HOME: the root falls back to the temporary folder, here
// TMPDIR pointing into the test's own scratch folder.
class FallbackRoot : public ::testing::Test {
protected:
    // Saves the variables before changing them. The members are built before SetUp and destroyed
    // after TearDown, so scratch_ finds the same environment when it goes as when it was made.
    void SetUp() override
    {
        for (std::size_t i = 0; i < std::size(kVars); ++i)
            if (const char* v = std::getenv(kVars[i]))
                saved_[i] = v;
        ::unsetenv("KVX_ROOT");
        ::unsetenv("XDG_STATE_HOME");
        ::unsetenv("HOME");
        // Only the temporary folder is made here; the fallback folder inside it is left for
        // settingsRoot to make or for a test to plant.
        fs::create_directory(tmp_);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
    }
    // An empty entry means the variable was not set, and it is unset again rather than set to an
    // empty text.
    void TearDown() override
    {
        for (std::size_t i = 0; i < std::size(kVars); ++i)
            if (saved_[i])
                ::setenv(kVars[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(kVars[i]);
    }

    // The index of a name here is also the index of its saved value in saved_.
    static constexpr const char* kVars[] = {"KVX_ROOT", "XDG_STATE_HOME", "HOME", "TMPDIR"};
    // The order of these members matters: tmp_ is built from scratch_, and fallback_ from tmp_.
    kvx::test::ScopedRoot scratch_;
    fs::path tmp_ = scratch_.path() / "tmp";
    // The name ends in the user id, so user 1000 gets kvx-1000.
    fs::path fallback_ = tmp_ / ("kvx-" + std::to_string(::getuid()));
    std::optional<std::string> saved_[std::size(kVars)];
};

TEST_F(FallbackRoot, FreshFolderIsMadePrivateAndUsed)
{
    EXPECT_EQ(settingsRoot(), fallback_);
    struct stat st {};
    // lstat does not follow a link, so a link here would show as one. The mask 07777 takes in the
    // setuid, setgid and sticky bits too.
    ASSERT_EQ(::lstat(fallback_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_TRUE(registrySet("SOFTWARE\\Corvane\\KVX", "v", "x"));
    EXPECT_TRUE(fs::exists(fallback_ / "registry"));
}

TEST_F(FallbackRoot, TheUsersOwnFolderIsMadePrivateWhateverItsModeLetOthersRead)
{
    // None of these modes lets group or others write, which separates them from the refused ones
    // below. 0500 lacks the owner's own write bit, and 02755 and 01711 carry a setgid or sticky
    // bit; all must end as 0700.
    for (const unsigned mode : {0700u, 0711u, 0755u, 0750u, 0705u, 0500u, 02755u, 01711u}) {
        SCOPED_TRACE(mode);
        fs::remove_all(fallback_);
        ASSERT_EQ(::mkdir(fallback_.c_str(), 0700), 0);
        // The mode given to mkdir is cut by the umask, so the exact one is set afterwards.
        ASSERT_EQ(::chmod(fallback_.c_str(), mode), 0);
        EXPECT_EQ(settingsRoot(), fallback_);
        struct stat st {};
        ASSERT_EQ(::lstat(fallback_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(registrySet("SOFTWARE\\Corvane\\KVX", "v", "x"));
    }
    fs::remove_all(fallback_);
}

TEST_F(FallbackRoot, PlantedNamesAreRefusedAndNothingIsWrittenIntoThem)
{
    const fs::path elsewhere = scratch_.path() / "elsewhere";
    struct Case {
        const char* name;
        const char* why;
        bool needsRoot;  // only root can give a folder away
        // Puts the unwanted entry at the fallback's place; the second path serves only the case
        // that needs a target for its link.
        void (*plant)(const fs::path& at, const fs::path& elsewhere);
    } cases[] = {
        {"world-writable folder", "writable by other users (mode 0777)", false,
         [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             fs::permissions(at, fs::perms::all);
         }},
        {"group-writable folder", "writable by other users (mode 0770)", false,
         [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             fs::permissions(at, fs::perms::owner_all | fs::perms::group_all);
         }},
        {"symlink to a private folder", "a symlink", false,
         [](const fs::path& at, const fs::path& target) { fs::create_directory_symlink(target, at); }},
        {"folder of another user", "owned by user 65534", true,
         [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             fs::permissions(at, fs::perms::owner_all);
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        fs::remove_all(fallback_);
        fs::remove_all(elsewhere);
        fs::create_directory(elsewhere);
        // The link's target is itself private, so that the link alone is the reason for the
        // refusal.
        fs::permissions(elsewhere, fs::perms::owner_all);
        c.plant(fallback_, elsewhere);
        try {
            settingsRoot();
            ADD_FAILURE() << "the planted root was used";
        } catch (const FolderError& e) {
            // A refused root gives EPERM whatever the reason, unlike the ELOOP for a link below
            // the root; the reason is found only in the text.
            EXPECT_EQ(e.code().value(), EPERM);
            EXPECT_EQ(e.folder(), fallback_);
            EXPECT_NE(std::string(e.what()).find(fallback_.string()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
        // The refusal must hold for later calls by other routes too, with no quiet move to another
        // folder.
        EXPECT_THROW(registrySet("SOFTWARE\\Corvane\\KVX", "v", "x"), FolderError);
        EXPECT_THROW(engineeringDir(), FolderError);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        // is_empty follows links, so for the link case it would only look at elsewhere again.
        if (!fs::is_symlink(fallback_)) {
            EXPECT_TRUE(fs::is_empty(fallback_));
        }
    }
    fs::remove_all(fallback_);  // the scratch folder's removal must be able to enter it
}

TEST(Notice, CallsTheHookAndDoesNotBlock)
{
    std::string seen;
    // The hook writes to a local by reference, so the previous hook is put back before the test
    // ends. The text is compared without waiting, so the hook has to have run when userNotice
    // returns.
    auto prev = setUserNoticeHook(
        [&](std::string_view c, std::string_view t) { seen = std::string(c) + ":" + std::string(t); });
    userNotice("KVX", "hardware fault");
    setUserNoticeHook(prev);
    EXPECT_EQ(seen, "KVX:hardware fault");
}
