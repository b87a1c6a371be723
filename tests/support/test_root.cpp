/*
 * Makes a uniquely named folder and points KVX_ROOT at it; unless disowned, the destructor unlinks
 * the root's shared memory, puts the earlier KVX_ROOT back and deletes the folder, so nested roots
 * must end in reverse order.
 */
#include "tests/support/test_root.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/settings.hpp"

namespace kvx::test {

ScopedRoot::ScopedRoot()
{
    const char* base = std::getenv("KVX_ROOT_BASE");
    if (!base || !*base)
        base = std::getenv("TMPDIR");
    if (!base || !*base)
        base = "/tmp";
    std::filesystem::create_directories(base);
    std::string tmpl = std::string(base) + "/kvx-root-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated copy.
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = buf.data();
    if (const char* prev = std::getenv("KVX_ROOT")) {
        previous_ = prev;
        // Kept apart from the string: a KVX_ROOT that was set but empty comes back empty, not
        // unset.
        hadPrevious_ = true;
    }
    ::setenv("KVX_ROOT", path_.c_str(), 1);
}

ScopedRoot::~ScopedRoot()
{
    if (disowned_)
        return;
    // Shared memory of this root lives outside the folder; remove what carries its tag.
    std::string prefix = kvx::platform::objectName("");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
        // Directory entries lack the leading slash of shared memory names: "abc" becomes "/abc".
        std::string n(1, '/');
        n += e.path().filename().string();
        if (n.rfind(prefix, 0) == 0)
            ::shm_unlink(n.c_str());
    }
    if (hadPrevious_)
        ::setenv("KVX_ROOT", previous_.c_str(), 1);
    else
        ::unsetenv("KVX_ROOT");
    std::filesystem::remove_all(path_, ec);
}

}  // namespace kvx::test
