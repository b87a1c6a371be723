// Frame statistics exports. The level is process-wide; the statistics belong to the producer
// of the connection object's controller, so reading them needs a connection object (101).
#include <algorithm>
#include <array>
#include <mutex>
#include <string>

#include "api/exports/ExportSupport.hpp"
#include "api/frames/FrameStatistics.hpp"
#include "api/frames/Producer.hpp"
#include "api/usb/cUSBController.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

namespace {

// Runs f with the connection's frame statistics (null without them), holding the object.
template <class F> int withStatistics(F&& f)
{
    // Any missing link (connection object, controller or producer) ends in a null argument, and f
    // still runs. Each caller therefore decides what null means: the reset skips it, the readers
    // answer errorNotConnected.
    return withInstance([&](cDataManager* d) -> int {
        cUSBController* usb = d != nullptr ? d->Controller() : nullptr;
        Producer* producer = usb != nullptr ? usb->GetProducer() : nullptr;
        return f(producer != nullptr ? &producer->Statistics() : nullptr);
    });
}

// Level 0 around the reset keeps the producer from counting into half-cleared statistics.
void resetWithLevel(std::int32_t level)
{
    FrameStatistics::SetLevel(0);
    // The result is ignored on purpose: without a connection there is nothing to clear, yet the
    // new level must still be set, so statistics can be enabled before connecting.
    withStatistics([](FrameStatistics* s) {
        if (s != nullptr)
            s->Reset();
        return 0;
    });
    FrameStatistics::SetLevel(level);
}

std::mutex gTextMutex;
// Static storage, because the client receives a bare pointer that must outlive the call. The next
// FrameStatsGetString call overwrites the text.
std::array<char, 4096> gText {};

}  // namespace

KVX_EXPORT ReturnStatus FrameStatsEnable(int32_t level)
{
    return guarded([&]() -> int {
        // A negative level means reset only. The current level is read before resetWithLevel sets
        // it to 0, so -1 at level 2 clears the counts and returns to 2.
        resetWithLevel(level < 0 ? FrameStatistics::Level() : level);
        return 0;
    });
}

KVX_EXPORT ReturnStatus FrameStatsReset(void)
{
    return guarded([&]() -> int {
        resetWithLevel(FrameStatistics::Level());
        return 0;
    });
}

KVX_EXPORT ReturnStatus FrameStatsGetData(uint32_t header[3], uint32_t counters[7], uint64_t timeStamps[2],
                                          uint64_t times[4])
{
    return guarded([&]() -> int {
        // Checked before the connection, so a null pointer gives errorParameter even without one.
        if (header == nullptr || counters == nullptr || timeStamps == nullptr || times == nullptr)
            return errorParameter;
        return withStatistics([&](FrameStatistics* s) -> int {
            if (s == nullptr)
                return errorNotConnected;
            FrameStatsData data {};
            s->GetData(&data);
            // The counts repeat the array sizes in the signature, which the language treats as
            // plain pointers and does not enforce.
            std::copy_n(data.header, 3, header);
            std::copy_n(data.counts, 7, counters);
            std::copy_n(data.timeStamps, 2, timeStamps);
            std::copy_n(data.times, 4, times);
            return 0;
        });
    });
}

KVX_EXPORT ReturnStatus FrameStatsGetString(const char** text)
{
    return guarded([&]() -> int {
        if (text == nullptr)
            return errorParameter;
        // Collected into a local string first, so the text lock is taken only after withStatistics
        // has returned and the two are never held together.
        std::string report;
        if (const int st = withStatistics([&](FrameStatistics* s) -> int {
                if (s == nullptr)
                    return errorNotConnected;
                report = s->GetString();
                return 0;
            });
            st != 0)
            return st;
        std::lock_guard lock(gTextMutex);
        copyText(gText.data(), gText.size(), report.c_str());
        *text = gText.data();
        return 0;
    });
}
