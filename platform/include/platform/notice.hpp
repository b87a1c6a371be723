#pragma once
// In place of a message box: a notice to the user that is printed and handed to a
// hook (the log installs one), and never blocks.
#include <functional>
#include <string_view>

namespace kvx::platform {

using NoticeHook = std::function<void(std::string_view caption, std::string_view text)>;

void userNotice(std::string_view caption, std::string_view text);
// Replaces the hook; returns the previous one.
NoticeHook setUserNoticeHook(NoticeHook hook);

}  // namespace kvx::platform
