#include "toolbelt/GlobalMutex.hpp"

#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "platform/named_mutex.hpp"

namespace KVX_API {
namespace {

// Wide names hold code points (UTF-16 units on the original system); the object name
// only needs a faithful byte form.
std::string narrow(const wchar_t* name)
{
    std::string out;
    for (; *name; ++name) {
        auto c = static_cast<std::uint32_t>(*name);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::unique_ptr<kvx::platform::NamedMutex> openMutex(const std::string& name)
{
    try {
        return std::make_unique<kvx::platform::NamedMutex>(name);
    } catch (const std::exception& e) {
        // The cause stays reachable: a caller tells a refused link from other failures.
        std::throw_with_nested(GlobalMutexAllocException(e.what()));
    }
}

}  // namespace

GlobalMutex::GlobalMutex(const wchar_t* name)
{
    if (!name)
        throw GlobalMutexAllocException();
    mutex_ = openMutex(narrow(name));
}

GlobalMutex::GlobalMutex(const char* name)
{
    if (!name)
        throw GlobalMutexAllocException();
    mutex_ = openMutex(name);
}

GlobalMutex::~GlobalMutex() = default;

void GlobalMutex::Lock(const char*) { mutex_->lock(); }

void GlobalMutex::Unlock(const char*)
{
    // A hold of another thread is not ours to release.
    if (!mutex_->unlock())
        throw GlobalMutexNotOwnedException();
}

std::uint32_t GlobalMutex::lockCount() const { return mutex_->depth(); }

ScopedGlobalMutex::ScopedGlobalMutex(GlobalMutex& mutex, const char* who) : mutex_(&mutex)
{
    const char* n = who ? who : "unnamed";
    std::strncpy(name_, n, sizeof name_ - 1);
    name_[sizeof name_ - 1] = '\0';
    mutex_->Lock(name_);
}

ScopedGlobalMutex::~ScopedGlobalMutex()
{
    try {
        mutex_->Unlock(name_);
    } catch (const GlobalMutexNotOwnedException&) {
        // Only reachable when the guard left its thread; nothing of ours to release.
    }
}

}  // namespace KVX_API
