#pragma once
// The frames of a native recording made for a replay: each ADC sample given by a function
// of its index from the recording's start (none: silence), footers numbered from 0 and
// stamped one frame's samples apart from firstStamp.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/frames/DataFrame.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"

namespace kvx::test {

// What a replay reads of a recording's header: where it was tuned and how its samples scale.
struct RecordingSettings {
    double centre = 1e9;
    double referenceLevel = 0.0;
    double digitalIF = 28e6;
    double sampleScale = 4e-6;  // volts a count
};

inline void describeRecording(KVX_API::KVXVersionedHeaderFile& h, const RecordingSettings& s)
{
    h.Set<std::string>("FileID", "File_ID", KVX_API::KVXVersionedHeaderFile::kFileId);
    h.Set("InstrumentSetup", "RF_Center_Frequency", s.centre);
    h.Set("InstrumentSetup", "Reference_Level", s.referenceLevel);
    h.Set("DataFormat", "Center_IF_Frequency", s.digitalIF);
    h.Set("DataFormat", "Ticks_Per_Second", std::uint64_t {112000000});
    h.Set("SignalPath", "Sample_Gain_Scaling_Factor", s.sampleScale);
}

inline void writeRecordedFrames(std::FILE* f, std::uint32_t frames, const std::function<double(double n)>& sampleAt,
                                std::uint64_t firstStamp = 0)
{
    std::vector<std::uint8_t> frame(KVX_API::kFrameBytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        std::fill(frame.begin(), frame.end(), 0);
        for (std::size_t k = 0; sampleAt && k < KVX_API::kFrameSamples; ++k) {
            const double n = static_cast<double>(i) * KVX_API::kFrameSamples + static_cast<double>(k);
            const auto s = static_cast<std::int16_t>(std::lround(sampleAt(n)));
            std::memcpy(frame.data() + 2 * k, &s, 2);
        }
        KVX_API::DataFrameFooter* footer = KVX_API::FooterOf(frame.data());
        footer->frameId = i;
        footer->timeStamp = firstStamp + static_cast<std::uint64_t>(i) * KVX_API::kFrameSamples;
        std::fwrite(frame.data(), 1, frame.size(), f);
    }
}

}  // namespace kvx::test
