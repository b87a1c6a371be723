// Replay of a recorded IF data file through the C interface: open, run, read an IQ
// record, stop, disconnect. The first three input bytes choose the start and stop
// percentages and looping; the rest is the file. A manual clock keeps times fixed.
#include <chrono>
#include <cstring>
#include <string>

#include "api/frames/DataFrame.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "tests/fuzz/fuzz_target.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"

namespace {
namespace replay {

using namespace KVX_API;
using kvx::fuzz::Bytes;

int run(const std::uint8_t* data, std::size_t size)
{
    // Room for the three option bytes and four frames' worth of file, header included.
    if (size > 3 + 4 * kFrameBytes)
        return 0;
    kvx::fuzz::Input in(data, size);
    const int start = in.u8() % 100;
    // Start is 0 to 99 and the remainder is at most 99 - start, so stop is at least start + 1 and
    // at most 100. The range is never empty or reversed.
    const int stop = start + 1 + in.u8() % (100 - start);
    const bool loop = in.u8() & 1;
    const Bytes file = in.rest();

    kvx::platform::ManualClock clock;
    clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year {2024} / 5 / 1)));
    // The manual clock is in place before the file is opened and stays until run returns, so it
    // also covers the disconnect.
    kvx::platform::ScopedClock useClock(clock);
    const auto path = kvx::fuzz::scratchRoot() / "replay.q7f";
    kvx::fuzz::writeFile(path, file);

    if (PLAYBACK_OpenDiskFile(path.wstring().c_str(), start, stop, 0.0, loop, false) == 0) {
        bool complete = false;
        PLAYBACK_GetReplayComplete(&complete);
        double cf = 0;
        CONFIG_GetCenterFreq(&cf);
        IQBLK_SetIQRecordLength(1000);
        if (DEVICE_Run() == 0) {
            bool ready = false;
            IQBLK_WaitForIQDataReady(200, &ready);
            if (ready) {
                // Room for 1000 I/Q pairs at two floats each, matching the record length set
                // above.
                static float iq[2000];
                int got = 0;
                // The count is judged only when the call returns 0; a failed read may leave
                // anything in it.
                KVX_FUZZ_CHECK(IQBLK_GetIQData(iq, &got, 1000) != 0 || (got >= 0 && got <= 1000));
            }
            DEVICE_Stop();
        }
    }
    // Reached whether or not the open or the run succeeded, so one input's session is not carried
    // into the next.
    DEVICE_Disconnect();
    return 0;
}

// A header as the IF stream writer leaves it, then frames of a ramp with running footers.
Bytes recording(std::size_t frames, double sampleRate)
{
    KVXVersionedHeaderFile h(nullptr);
    h.Set<std::string>("FileID", "File_ID", KVXVersionedHeaderFile::kFileId);
    h.Set("InstrumentSetup", "RF_Center_Frequency", 1e9);
    h.Set("InstrumentSetup", "Reference_Level", -10.0);
    h.Set("DataFormat", "Center_IF_Frequency", 28e6);
    h.Set("DataFormat", "Sample_Rate", sampleRate);
    h.Set("DataFormat", "Ticks_Per_Second", 112000000ull);
    h.Set("DataFormat", "Wall_Time", WallTime {2024, 5, 1, 12, 0, 0, 0});
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    h.Write(f);
    // The stream must be closed before buf and len are used: open_memstream settles them only on a
    // flush or close. The buffer is then ours to free.
    std::fclose(f);
    Bytes out(buf, buf + len);
    std::free(buf);
    for (std::size_t n = 0; n < frames; ++n) {
        Bytes frame(kFrameBytes, 0);
        for (std::size_t i = 0; i < kFrameSamples; ++i) {
            // The ramp climbs by 37 and wraps at 14 bits: sample 442 is 16354, and sample 443 is
            // 16391 - 16384 = 7.
            const auto v = static_cast<std::int16_t>((i * 37) & 0x3FFF);
            std::memcpy(&frame[2 * i], &v, 2);
        }
        DataFrameFooter foot {};
        foot.frameId = static_cast<std::uint32_t>(n);
        // Time stamps count samples, so each frame starts where the one before ended. The seeds'
        // rate of 112e6 equals the header's ticks per second, which makes one tick per sample.
        foot.timeStamp = n * kFrameSamples;
        std::memcpy(&frame[kFooterOffset], &foot, sizeof foot);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

std::vector<Bytes> seeds()
{
    std::vector<Bytes> out;
    // The option bytes 0, 99, 0 give 0 to 100 percent without looping; 10, 80, 1 give start 10,
    // stop 10 + 1 + 80 % 90 = 91, looping.
    for (const auto& [frames, opts] :
         {std::pair {std::size_t {2}, Bytes {0, 99, 0}}, {std::size_t {3}, Bytes {10, 80, 1}}}) {
        Bytes b = opts;
        const Bytes rec = recording(frames, 112e6);
        b.insert(b.end(), rec.begin(), rec.end());
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace replay
}  // namespace

KVX_FUZZ_TARGET(replay, replay::run, replay::seeds);
