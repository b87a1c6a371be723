// The hold that keeps the connection object alive for the exports using it.
#include "api/exports/ExportSupport.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "api/usb/cUSBController.hpp"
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

// Whether e, or an exception it was raised for, refused a link at a folder below the root.
bool linkRefused(const std::exception& e) noexcept
{
    if (const auto* f = dynamic_cast<const kvx::platform::FolderError*>(&e))
        return f->code() == std::errc::too_many_symbolic_link_levels;
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        return linkRefused(cause);
    } catch (...) {
    }
    return false;
}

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

void dropConnection(cDataManager* d) noexcept
{
    try {
        if (cUSBController* usb = d->Controller(); usb != nullptr && usb->IsConnected())
            usb->Disconnect();
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "Closing the instrument of a failed connect: %s", e.what());
    }
    cDataManager::SetInstance(nullptr);
    delete d;
}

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
    } catch (...) {
        return errorSystemAppDataDirectory;
    }
    // A link in place of a folder below the root: refused, as the calibration cache refuses one.
    return linkRefused(e) ? errorCreateCachePath : errorFailed;
}

}  // namespace KVX_API::exports
