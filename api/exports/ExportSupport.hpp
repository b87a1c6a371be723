#pragma once
// Shared plumbing of the C exports: the connection object, the check every instrument
// export starts with, and the guard that turns any escaping exception into a status.
//
// Lifetime of the connection object. Applications call exports from several threads and
// may disconnect from one while others read or wait, so no export may touch the object
// unless it holds it:
// - every export that uses the object does so inside `withConnection` (or `withInstance`
//   where no connection is needed), which holds the object for the call; new export
//   families (IQSTREAM_, GLW_, AUDIO_, ...) use these too, never `dm()` on their own;
// - a hold is never waited for: while a disconnect or connect is replacing the object,
//   new calls answer 101 at once (so a callback that calls an export from a thread the
//   disconnect joins cannot deadlock it);
// - exports that delete or replace the object (disconnect, connect, replay open,
//   simulation) run inside `replacingConnection`: it first ends the waits of the current
//   object (they answer 303), then waits until every held call has returned, and only
//   then runs. Any wait an export holds the object through must end promptly once the
//   object's disconnecting flag is set (`cDataManager::WakeWaitsForDisconnect`).
#include <cstring>
#include <new>
#include <stdexcept>

#include "api/connection/cDataManager.hpp"
#include "kvx_api.h"
#include "consumers/measurement/MeasurementManager.hpp"

#define KVX_EXPORT extern "C" __attribute__((visibility("default")))
// A second exported name for the same function (must be in the defining file).
#define KVX_SECOND_NAME(type, name, target, params)                                                                    \
    extern "C" __attribute__((visibility("default"), alias(#target))) type name params

namespace KVX_API::exports {

inline cDataManager* dm() { return cDataManager::Instance(); }

// The connection's measurement manager; a connection always has one.
inline MeasurementManager& measurements(cDataManager& d)
{
    MeasurementManager* m = d.GetMeasurementManager();
    if (m == nullptr)
        throw std::logic_error("no measurement manager");
    return *m;
}

// The hold on the connection object (ExportSupport.cpp).
class ConnectionHold {
public:
    // False (no hold) while the object is being replaced.
    static bool Enter() noexcept;
    static void Leave() noexcept;
    // Serialises replacements; wakes the current object's waits when it is to go, then
    // waits for every held call to return. The calling thread may then delete or replace
    // the object.
    static void BeginReplace(bool endsObject) noexcept;
    static void EndReplace() noexcept;
    // True on the thread that runs a replacement (exports it calls itself run unheld).
    static bool ReplacingHere() noexcept;
};

class HeldConnection {
public:
    HeldConnection() noexcept
        : held_(ConnectionHold::ReplacingHere() ? false : ConnectionHold::Enter()),
          ok_(held_ || ConnectionHold::ReplacingHere())
    {}
    ~HeldConnection()
    {
        if (held_)
            ConnectionHold::Leave();
    }
    HeldConnection(const HeldConnection&) = delete;
    HeldConnection& operator=(const HeldConnection&) = delete;
    // The object as seen under the hold; null while it is being replaced.
    cDataManager* get() const noexcept { return ok_ ? dm() : nullptr; }

private:
    bool held_;
    bool ok_;
};

// 0 when the settings root (where a connection keeps its files and named objects) is
// there or can be made; else 3203, with a log line naming the folder and why.
int settingsRootStatus() noexcept;
// The status of an exception that reached an export, whose text goes to the log: 3203
// when the settings root cannot be made (the likely cause), 3207 for a link in place of a
// folder below it, else 3004.
int exceptionStatus(const std::exception& e) noexcept;

template <class F> ReturnStatus guarded(F&& f) noexcept
{
    try {
        return static_cast<ReturnStatus>(f());
    } catch (const std::bad_alloc&) {
        return errorBufferAllocFailed;
    } catch (const std::exception& e) {
        return static_cast<ReturnStatus>(exceptionStatus(e));
    } catch (...) {
        return errorFailed;
    }
}

// Runs f on the connection object after the connection check, holding the object; 101
// without one or while it is being replaced.
template <class F> ReturnStatus withConnection(F&& f) noexcept
{
    return guarded([&]() -> int {
        HeldConnection hold;
        cDataManager* d = hold.get();
        if (d == nullptr)
            return errorNotConnected;
        if (const int st = cDataManager::CheckConnection(); st != 0)
            return st;
        return f(*d);
    });
}

// Runs f(cDataManager* or null) holding the object, for calls that work without a
// connection too; returns what f returns (exceptions are the caller's to handle).
template <class F> auto withInstance(F&& f)
{
    HeldConnection hold;
    return f(hold.get());
}

// Runs f, which may delete or replace the connection object, once no other export holds
// it; with endsObject the current object's waits end first (it must not outlive f).
template <class F> ReturnStatus replacingConnection(bool endsObject, F&& f) noexcept
{
    ConnectionHold::BeginReplace(endsObject);
    const ReturnStatus st = guarded(f);
    ConnectionHold::EndReplace();
    return st;
}

// Ends a connection object that did not come up, inside replacingConnection: its
// instrument closed, the object deleted (its threads and named objects with it) and the
// reference emptied, so that every later call answers 101.
void dropConnection(cDataManager* d) noexcept;

// Runs `bringUp` (a connect or a replay open of the new object d): a status other than 0,
// or an exception, drops d first.
template <class F> int whileComing(cDataManager* d, F&& bringUp)
{
    int st = 0;
    try {
        st = bringUp();
    } catch (...) {
        dropConnection(d);
        throw;
    }
    if (st != 0)
        dropConnection(d);
    return st;
}

// Copies text into a caller buffer of `size` bytes, cut and terminated inside it.
inline void copyText(char* out, std::size_t size, const char* text)
{
    if (size == 0)
        return;
    std::size_t n = std::strlen(text);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace KVX_API::exports
