#pragma once
// A writer killed part-way: a child forked from the test writes over and over and is
// killed (SIGKILL) once it has written at least once, at a moment that differs from
// trial to trial. What it leaves behind is the test's to check. The child does nothing
// but the writes: the test program runs no other thread while it forks.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace kvx::test {

// Runs `write` (true when it wrote) in a child until killed; the kill comes `trial`-dependent
// microseconds (0 to some 20 ms) after the child's first completed write. False when the
// child did not get to write or was not ended by the kill.
inline bool killWhileWriting(const std::function<bool()>& write, int trial)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    if (pid == 0) {
        ::close(ready[0]);
        ::fcntl(ready[1], F_SETFL, O_NONBLOCK);
        for (;;) {
            if (!write())
                ::_exit(3);
            const char c = 'w';
            (void)!::write(ready[1], &c, 1);  // a full pipe is fine: one byte was enough
        }
    }
    ::close(ready[1]);
    char c = 0;
    ssize_t got = 0;
    do
        got = ::read(ready[0], &c, 1);
    while (got < 0 && errno == EINTR);
    // Spread over the writes' length; the moment decides nothing the test checks.
    if (got == 1)
        std::this_thread::sleep_for(std::chrono::microseconds((trial * 7919) % 20000));
    ::kill(pid, SIGKILL);
    ::close(ready[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return got == 1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Names in `folder` that a replacement's temporary bears ("." + name + "." ... ".tmp").
inline int temporariesIn(const std::filesystem::path& folder)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        n += name.size() > 5 && name[0] == '.' && name.ends_with(".tmp");
    }
    return n;
}

}  // namespace kvx::test
