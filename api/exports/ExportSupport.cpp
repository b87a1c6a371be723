// The hold that keeps the connection object alive for the exports using it.
#include "api/exports/ExportSupport.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API::exports {

namespace {

struct HoldState {
    std::mutex replaceMutex;  // one replacement at a time
    std::mutex mutex;  // guards the fields below
    std::condition_variable idle;
    long holders = 0;
    bool replacing = false;
};

HoldState& state()
{
    static HoldState s;
    return s;
}

thread_local int tReplacing = 0;

}  // namespace

bool ConnectionHold::Enter() noexcept
{
    HoldState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.replacing)
        return false;
    ++s.holders;
    return true;
}

void ConnectionHold::Leave() noexcept
{
    HoldState& s = state();
    std::lock_guard lock(s.mutex);
    if (--s.holders == 0)
        s.idle.notify_all();
}

void ConnectionHold::BeginReplace(bool endsObject) noexcept
{
    HoldState& s = state();
    if (tReplacing++ > 0)
        return;  // a replacement calling another (connect disconnecting the old object)
    s.replaceMutex.lock();
    {
        std::lock_guard lock(s.mutex);
        s.replacing = true;
    }
    // No new hold can start; the object stays until this thread deletes it.
    if (cDataManager* d = dm(); d != nullptr && endsObject)
        d->WakeWaitsForDisconnect();
    std::unique_lock lock(s.mutex);
    s.idle.wait(lock, [&] { return s.holders == 0; });
}

void ConnectionHold::EndReplace() noexcept
{
    if (--tReplacing > 0)
        return;
    HoldState& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.replacing = false;
    }
    s.replaceMutex.unlock();
}

bool ConnectionHold::ReplacingHere() noexcept { return tReplacing > 0; }

int settingsRootStatus() noexcept
{
    try {
        kvx::platform::settingsRoot();
        return 0;
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "The settings folder is not usable: %s", e.what());
        return errorSystemAppDataDirectory;
    }
}

int exceptionStatus(const std::exception& e) noexcept
{
    KVX_LOG(LOG_ERROR, "Export failed: %s", e.what());
    try {
        kvx::platform::settingsRoot();
        return errorFailed;
    } catch (...) {
        return errorSystemAppDataDirectory;
    }
}

}  // namespace KVX_API::exports
