/*
 * Answers the queries of KVX_API::cHW from public members, so a test arranges a condition by
 * assigning caps, levels, bands, tuning, gains or file. The pointer getters hand out those members
 * themselves, so the board must outlive its users and a later edit is seen through pointers
 * already taken. Frequency lookups scan bands in order, and GetCenterFreqSettings copies fields
 * from the row that FindBandIndex picks.
 */
#pragma once
// A 300-family board without chips for the gain constants: a band plan it looks
// frequencies up in, the gain model of boards other than revisions 1 and 2, and an
// override record it may lend.
#include <vector>

#include "common/chw.hpp"
#include "common/config_file_base.hpp"

namespace kvx::family300test {

class OverrideRecord : public KVX_API::ConfigFileBase {
public:
    KVX_API::HwConfigOverrides overrides;
    void GetOverrides(KVX_API::HwConfigOverrides& out) override { out = overrides; }
    bool Update() override { return false; }
    void Reset(bool) override {}
};

class GainBoard : public KVX_API::cHW {
public:
    explicit GainBoard(KVX_API::DataManagerBase& dm, std::uint32_t revision = 7) : cHW(dm)
    {
        caps.BoardRevision = revision;
        caps.LowerCalDefaults = 1;
        levels = {{-5.3, -15.0, 9.7, -14.6, 12.4, 14.6, 0.0, 5.3, -10.7, 1e8}};
        // The pointer targets this object's own member; a test clears it to model a board without
        // an override record.
        HwConfigFile = &file;
    }
    // Rows: start, stop (Hz), filter band, first IF path, LO1 high side, swap I/Q.
    void plan(std::vector<KVX_API::BandPlanEntry> rows) { bands = std::move(rows); }
    // The second LO setting follows firstIF and the I/Q swap follows highSide, so a row that needs
    // them to differ must be edited after the call.
    static KVX_API::BandPlanEntry row(double start, double stop, std::uint32_t band, std::uint32_t firstIF,
                                      std::uint8_t highSide = 0, std::uint8_t lf = 0)
    {
        KVX_API::BandPlanEntry e {};
        e.StartFreq = start;
        e.StopFreq = stop;
        e.LFPath = lf;
        e.FilterBand = band;
        e.FirstIFPath = firstIF;
        e.SecondLOSetting = firstIF;
        e.Lo1RfOuputSelected = 1;
        e.LO1HighSide = highSide;
        e.SwapIQ = highSide;
        return e;
    }

    KVX_API::RFControlBase* GetRFControl() override { return nullptr; }
    KVX_API::CenterFreqSettings* GetCurrentFreqSettings() override { return &tuning; }
    KVX_API::RefLevelSettings* GetCurrentRefLevelSettings() override { return &gains; }
    KVX_API::LevelConstants GetLevelConstants() override { return levels; }
    KVX_API::HardwareCapabilities* GetHardwareCapabilities() override { return &caps; }
    // Both pointers are written without a null check, and the rows pointer goes stale once plan()
    // replaces the vector.
    void GetBandPlan(std::uint32_t* count, KVX_API::BandPlanEntry** rows) override
    {
        *count = static_cast<std::uint32_t>(bands.size());
        *rows = bands.empty() ? nullptr : bands.data();
    }
    // Rows are half-open and the first match wins: with rows 0 to 1 GHz and 1 to 3 GHz, 1 GHz
    // gives index 1. NaN matches no row.
    std::uint32_t FindBandIndex(double f) override
    {
        for (std::size_t i = 0; i < bands.size(); ++i)
            if (bands[i].StartFreq <= f && f < bands[i].StopFreq)
                return static_cast<std::uint32_t>(i);
        return kNoBand;
    }
    // Outside the plan the status is still 0 and the cleared settings, CenterFreq included, are
    // the answer.
    KVX_API::Status GetCenterFreqSettings(double f, KVX_API::CenterFreqSettings* out) override
    {
        *out = KVX_API::CenterFreqSettings {};
        const std::uint32_t i = FindBandIndex(f);
        if (i == kNoBand)
            return 0;
        out->LFPath = bands[i].LFPath;
        out->FilterBand = bands[i].FilterBand;
        out->FirstIFPath = bands[i].FirstIFPath;
        out->LO1HighSide = bands[i].LO1HighSide;
        out->CenterFreq = f;
        return 0;
    }

    KVX_API::HardwareCapabilities caps {};
    KVX_API::LevelConstants levels {};
    KVX_API::CenterFreqSettings tuning {};
    KVX_API::RefLevelSettings gains {};
    std::vector<KVX_API::BandPlanEntry> bands;
    OverrideRecord file;
};

}  // namespace kvx::family300test
