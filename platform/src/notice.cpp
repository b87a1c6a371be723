/*
 * Prints each notice to stderr, then hands it to an optional hook that can be swapped at run time.
 */
#include "platform/notice.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace kvx::platform {
namespace {
std::mutex g_mutex;
NoticeHook g_hook;
}  // namespace

void userNotice(std::string_view caption, std::string_view text)
{
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(caption.size()), caption.data(),
                 static_cast<int>(text.size()), text.data());
    NoticeHook hook;
    {
        // The hook is copied and called after the lock is released, so it may itself call
        // setUserNoticeHook without deadlock.
        std::lock_guard l(g_mutex);
        hook = g_hook;
    }
    if (hook)
        hook(caption, text);
}

NoticeHook setUserNoticeHook(NoticeHook hook)
{
    std::lock_guard l(g_mutex);
    std::swap(hook, g_hook);
    return hook;
}

}  // namespace kvx::platform
