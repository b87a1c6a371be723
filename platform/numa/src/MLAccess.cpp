/*
 * Writes vectors and command lines as text files in the engineering folder, but only while a
 * predicate allows it. Both put and Execute ask IsEnabled first and return 0 with nothing written
 * when it says no; otherwise they go through writeFile and tell the log sink only after the write
 * has succeeded. The default constructor copies the shared predicate and sink under a mutex, so
 * later changes to the defaults do not reach objects that already exist.
 */
#include "numa/MLAccess.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/settings.hpp"
#include "platform/file_io.hpp"

namespace Numa {

namespace {

std::mutex g_defaultsMutex;
MLAccess::EnablePredicate g_defaultEnable;
MLAccess::LogSink g_defaultLog;

// Whole-buffer write to a file under the engineering folder, never through a symlink.
bool writeFile(const std::string& fileName, const std::string& text, bool append)
{
    const auto dir = kvx::platform::engineeringDir();
    kvx::platform::ensurePrivateDir(dir);
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    const int fd = kvx::platform::openRegularFile(dir / fileName, flags, 0600);
    if (fd < 0)
        return false;
    bool ok = kvx::platform::writeFully(fd, text.data(), text.size());
    // Close can report a write error that was held back until then, so its failure also counts as
    // a failed write.
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

// 17 significant digits bring any finite double back exactly when read: 0.1 is written as
// 0.10000000000000001.
void appendValue(std::string& s, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    s += buf;
}

}  // namespace

void MLAccess::SetDefaultEnable(EnablePredicate p)
{
    std::lock_guard<std::mutex> l(g_defaultsMutex);
    g_defaultEnable = std::move(p);
}
void MLAccess::SetDefaultLogSink(LogSink s)
{
    std::lock_guard<std::mutex> l(g_defaultsMutex);
    g_defaultLog = std::move(s);
}

MLAccess::MLAccess()
{
    std::lock_guard<std::mutex> l(g_defaultsMutex);
    enabled_ = g_defaultEnable;
    log_ = g_defaultLog;
}

MLAccess::MLAccess(EnablePredicate enabled, LogSink log) : enabled_(std::move(enabled)), log_(std::move(log)) {}

// An empty predicate means off. The predicate is asked anew on each call, so its answer may change
// during the object's life.
bool MLAccess::IsEnabled() const { return enabled_ && enabled_(); }

// The name becomes a file name in put, so dots and slashes must not pass. The casts matter because
// isalpha and isalnum are undefined for negative char values.
bool MLAccess::IsValidName(std::string_view name) noexcept
{
    if (name.empty() || name.size() > 63 || !std::isalpha(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

template <typename T> int MLAccess::put(std::string_view name, const Vec<T>& v)
{
    if (!IsEnabled())
        return 0;
    // Checked after IsEnabled, so a bad name goes unreported while access is off.
    if (!IsValidName(name))
        return NUMA_ERR_ARGUMENT;
    std::string text;
    text.reserve(v.GetSize() * 24);
    for (const auto& e : v) {
        if constexpr (IsComplexV<T>) {
            appendValue(text, e.real());
            text += '\t';
            appendValue(text, e.imag());
        } else {
            appendValue(text, e);
        }
        text += '\n';
    }
    if (!writeFile(std::string(name) + ".txt", text, false))
        return NUMA_ERR_IO;
    if (log_)
        log_("MLAccess::PutVector(" + std::string(name) + ", " + std::to_string(v.GetSize()) + ")");
    return 0;
}

int MLAccess::PutVector(std::string_view name, const VecReal32& v) { return put(name, v); }
int MLAccess::PutVector(std::string_view name, const VecReal64& v) { return put(name, v); }
int MLAccess::PutVector(std::string_view name, const VecCplx32& v) { return put(name, v); }
int MLAccess::PutVector(std::string_view name, const VecCplx64& v) { return put(name, v); }

int MLAccess::Execute(std::string_view commandLine)
{
    if (!IsEnabled())
        return 0;
    // One command a line: line breaks inside a command would forge further lines.
    std::string line;
    for (char c : commandLine)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    if (!writeFile("MLAccess_commands.m", line + "\n", true))
        return NUMA_ERR_IO;
    if (log_)
        log_("MLAccess::Execute(" + line + ")");
    return 0;
}

}  // namespace Numa
