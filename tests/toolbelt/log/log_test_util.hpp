#pragma once
// Helpers for the shared-log tests: a raw view of the log block (to check bytes and
// to stage ring states) and text helpers.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/settings.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace logtest {

// A second, independent mapping of the live log block.
class RawBlock {
public:
    RawBlock()
    {
        std::string name = kvx::platform::objectName(KVX_API::GlobalLogger::kMemoryName);
        int fd = ::shm_open(name.c_str(), O_RDWR, 0);
        if (fd < 0)
            throw std::runtime_error("log block missing: " + name);
        void* p = ::mmap(nullptr, KVX_API::GlobalLogger::kMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED)
            throw std::runtime_error("map log block");
        p_ = static_cast<unsigned char*>(p);
    }
    ~RawBlock() { ::munmap(p_, KVX_API::GlobalLogger::kMemorySize); }
    RawBlock(const RawBlock&) = delete;
    RawBlock& operator=(const RawBlock&) = delete;

    template <class T> T get(std::size_t off) const
    {
        T v;
        std::memcpy(&v, p_ + off, sizeof v);
        return v;
    }
    template <class T> void put(std::size_t off, T v) { std::memcpy(p_ + off, &v, sizeof v); }
    std::string text(std::size_t off, std::size_t max) const
    {
        const char* s = reinterpret_cast<const char*>(p_ + off);
        return std::string(s, strnlen(s, max));
    }
    unsigned char* bytes() const { return p_; }

    std::int32_t writePos() const { return get<std::int32_t>(40); }
    std::uint8_t wrapped() const { return get<std::uint8_t>(48); }

private:
    unsigned char* p_;
};

// Whole log text, oldest first.
inline std::string allText(KVX_API::GlobalLogger& log)
{
    std::unique_ptr<char[]> buf(new char[KVX_API::GlobalLogger::kMemorySize]);
    log.dumpLogData(buf.get(), static_cast<int>(KVX_API::GlobalLogger::kMemorySize));
    return std::string(buf.get());
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        out.push_back(l);
    return out;
}

// The newest line (lines are at most 4095 characters).
inline std::string lastLine(KVX_API::GlobalLogger& log)
{
    char buf[3 * KVX_API::GlobalLogger::kLineBufferSize];
    log.dumpLogData(buf, static_cast<int>(sizeof buf));
    auto l = lines(buf);
    return l.empty() ? std::string() : l.back();
}

// The message part of a line: after "]{pid}" and the optional delta field.
inline std::string messageOf(const std::string& line)
{
    auto p = line.find("]{");
    if (p == std::string::npos)
        return {};
    p = line.find('}', p);
    if (p == std::string::npos)
        return {};
    std::string rest = line.substr(p + 1);
    if (!rest.empty() && rest[0] == '[') {
        auto e = rest.find(']');
        if (e != std::string::npos)
            rest = rest.substr(e + 1);
    }
    return rest;
}

// Checks "[YYYY-Mon-DD hh:mm:ss.uuuuuu]{pid}" and an optional delta field (at most 15
// characters; wider than 11 only for large negative deltas); hands out pid and message.
inline bool parseLine(const std::string& l, std::string& pid, std::string& message)
{
    const std::string shape = "[dddd-Xxx-dd dd:dd:dd.dddddd]{";
    if (l.size() < shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        char s = shape[i], c = l[i];
        bool ok = s == 'd' ? (c >= '0' && c <= '9')
            : s == 'X'     ? (c >= 'A' && c <= 'Z')
            : s == 'x'     ? (c >= 'a' && c <= 'z')
                           : c == s;
        if (!ok)
            return false;
    }
    std::size_t end = l.find('}', shape.size());
    if (end == std::string::npos || end == shape.size())
        return false;
    pid = l.substr(shape.size(), end - shape.size());
    if (pid.find_first_not_of("0123456789") != std::string::npos)
        return false;
    message = l.substr(end + 1);
    if (!message.empty() && message[0] == '[') {
        std::size_t close = message.find(']');
        if (close == std::string::npos || close > 14)
            return false;
        message = message.substr(close + 1);
    }
    return true;
}

// Runs `body` in a forked child; the child's exit status is body's result.
inline pid_t forkChild(const std::function<int()>& body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
            rc = 99;
        }
        ::_exit(rc);
    }
    return pid;
}

inline int waitExit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace logtest
