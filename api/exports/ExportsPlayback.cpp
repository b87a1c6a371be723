// Replay of a recorded data file in place of an instrument.
#include <cmath>
#include <string>

#include "api/exports/ExportSupport.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

KVX_EXPORT ReturnStatus PLAYBACK_OpenDiskFile(const wchar_t* fileName, int startPercentage, int stopPercentage,
                                              double skipTimeBetweenFullAcquisitions, bool loopAtEndOfFile,
                                              bool emulateRealTime)
{
    const bool range = startPercentage >= 0 && startPercentage <= 99 && startPercentage < stopPercentage &&
        stopPercentage >= 1 && stopPercentage <= 100;
    // The skip time becomes a frame count: it must be a finite, non-negative time.
    const bool skip = std::isfinite(skipTimeBetweenFullAcquisitions) && skipTimeBetweenFullAcquisitions >= 0.0;
    if (!range || !skip)
        return errorStreamingInvalidParameters;
    if (fileName == nullptr)
        return errorParameter;
    if (const int st = settingsRootStatus(); st != 0)
        return static_cast<ReturnStatus>(st);
    return replacingConnection(true, [&]() -> int {
        StreamingParameters p;
        p.sourceKind = StreamingParameters::kReplayFile;
        p.replayFile = fileName;
        p.startPercent = startPercentage;
        p.endPercent = stopPercentage;
        p.skipTimeSeconds = skipTimeBetweenFullAcquisitions;
        p.loop = loopAtEndOfFile;
        p.realTime = emulateRealTime;
        // The old object is destroyed without the disconnect sequence.
        if (cDataManager* old = dm()) {
            cDataManager::SetInstance(nullptr);
            delete old;
        }
        auto* d = new cDataManager(&p);
        cDataManager::SetInstance(d);
        // A file that cannot be replayed leaves no replay answering calls.
        return whileComing(d, [&] { return d->OpenReplay(); });
    });
}

KVX_EXPORT ReturnStatus PLAYBACK_GetReplayComplete(bool* complete)
{
    return withConnection([&](cDataManager& d) -> int {
        if (complete == nullptr)
            return errorParameter;
        *complete = d.ReplayComplete();
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, PLAYBACK_HasReplayCompleted, PLAYBACK_GetReplayComplete, (bool* complete));

KVX_EXPORT ReturnStatus PLAYBACK_RegisterPositionCallback(PLAYBACK_PositionCallback callback)
{
    return withConnection([&](cDataManager& d) -> int {
        d.SetReplayPositionCallback(callback);
        return 0;
    });
}

KVX_EXPORT ReturnStatus PLAYBACK_RegisterCompletedCallback(PLAYBACK_CompletedCallback callback)
{
    return withConnection([&](cDataManager& d) -> int {
        d.SetReplayCompletedCallback(callback);
        // A replay that ended before the registration (a file without frames ends at its
        // open) is reported at once: a client waiting for the end is not left waiting.
        if (callback != nullptr && d.ReplayComplete())
            callback();
        return 0;
    });
}
