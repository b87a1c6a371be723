#pragma once
// The fixture of the 300 family's calibration-constant tests: an emulated instrument
// with its cal-config store, the family's RF control and hardware object over it, and
// payloads spelled out field by field.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "api/usb/cUSBController.hpp"
#include "common/backend_factory.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "family300/hw/cControlRegisters300.hpp"
#include "family300/hw/cHW300.hpp"
#include "rfcontrol/RFControl.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace kvx::family300test {

using Bytes = std::vector<std::uint8_t>;

// Little-endian fields in the order a test spells them out.
struct Payload {
    Bytes b;
    Payload& i32(std::int32_t v)
    {
        for (int k = 0; k < 4; ++k)
            b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * k)));
        return *this;
    }
    Payload& f32(float v)
    {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        return i32(static_cast<std::int32_t>(u));
    }
    Payload& f64(double v)
    {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        for (int k = 0; k < 8; ++k)
            b.push_back(static_cast<std::uint8_t>(u >> (8 * k)));
        return *this;
    }
    Payload& f32s(const std::vector<float>& v)
    {
        for (float x : v)
            f32(x);
        return *this;
    }
    Payload& f64s(const std::vector<double>& v)
    {
        for (double x : v)
            f64(x);
        return *this;
    }
    // Overwrites the i32 at a byte offset.
    Payload& at(std::size_t offset, std::int32_t v)
    {
        for (int k = 0; k < 4; ++k)
            b[offset + k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * k));
        return *this;
    }
};

using namespace KVX300_API;

// Block 2 with 12 VGA steps, two rows and three frequencies: header of 9 words, vgaSettings
// at 36, vgaGains at 84, rowKeys at 132, freqs at 140, gainTable at 164; 188 bytes.
inline const std::vector<float> kLfSettings = {-11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 0};
inline const std::vector<float> kLfGains = {-9.5f, -8.5f, -7.5f, -6.5f, -5.5f, -4.5f,
                                            -3.5f, -2.5f, -1.5f, -0.5f, 0.5f,  1.5f};
inline Payload block2()
{
    return Payload {}
        .i32(0)
        .i32(12)
        .i32(2)
        .i32(3)
        .i32(36)
        .i32(84)
        .i32(132)
        .i32(140)
        .i32(164)
        .f32s(kLfSettings)
        .f32s(kLfGains)
        .i32(5)
        .i32(9)
        .f64s({1e5, 1e6, 10e6})
        .f32s({-10.1f, -10.2f, -10.3f, -4.1f, -4.2f, -4.3f});
}

// Block 3: 32 settings -11..20 at 16, gains at 144; 272 bytes.
inline std::vector<float> ifSettings()
{
    std::vector<float> s;
    for (int i = 0; i < 32; ++i)
        s.push_back(static_cast<float>(i - 11));
    return s;
}
inline std::vector<float> ifGains()
{
    std::vector<float> g;
    for (int i = 0; i < 32; ++i)
        g.push_back(3.0f + 0.5f * static_cast<float>(i) + (i % 3 == 0 ? 0.25f : 0.0f));
    return g;
}
inline Payload block3() { return Payload {}.i32(0).i32(32).i32(16).i32(144).f32s(ifSettings()).f32s(ifGains()); }

// Block 4: nine settings, three frequencies: settings at 24, freqs at 60, gainTable at 84;
// 192 bytes. Gain of setting s at column c: 0.5 - s (1 + 0.01 c).
inline const std::vector<float> kAttSettings = {0, 2, 6, 10, 14, 18, 22, 26, 31};
inline const std::vector<double> kAttFreqs = {10e6, 1e9, 3e9};
inline Payload block4()
{
    Payload p;
    p.i32(0).i32(9).i32(3).i32(24).i32(60).i32(84).f32s(kAttSettings).f64s(kAttFreqs);
    for (float s : kAttSettings)
        for (int c = 0; c < 3; ++c)
            p.f32(0.5f - s * (1.0f + 0.01f * static_cast<float>(c)));
    return p;
}

// The RF rows of the hardware's band plan as block 5 keeps them.
inline std::vector<KVX_API::BandPlanEntry> rfRows(cHW300& hw)
{
    std::uint32_t n = 0;
    KVX_API::BandPlanEntry* rows = nullptr;
    hw.GetBandPlan(&n, &rows);
    std::vector<KVX_API::BandPlanEntry> out;
    for (std::uint32_t i = 0; i < n; ++i)
        if (!(out.empty() && rows[i].LFPath))
            out.push_back(rows[i]);
    out.front().StartFreq = 0.0;
    return out;
}

// Block 5 in its 40-byte band-row layout, each table its path's nominal gain plus `above`.
inline Payload block5(std::int32_t version, const std::vector<KVX_API::BandPlanEntry>& rows,
                      const std::vector<double>& f, const GainModel& g, float above = 0.0f)
{
    const auto nB = static_cast<std::int32_t>(rows.size()), nF = static_cast<std::int32_t>(f.size());
    Payload p;
    p.i32(version).i32(40).i32(nB).i32(40 + 40 * nB).i32(nF).i32(40 + 40 * nB + 8 * nF).i32(4).i32(nF).i32(0).i32(0);
    for (const auto& r : rows) {
        p.f64(r.StartFreq).f64(r.StopFreq).i32(r.LFPath).i32(static_cast<std::int32_t>(r.FilterBand));
        p.i32(static_cast<std::int32_t>(r.FirstIFPath)).i32(r.LO1HighSide);
        p.i32(static_cast<std::int32_t>(r.SecondLOSetting)).i32(r.SwapIQ);
    }
    p.f64s(f);
    const double nominal[4] = {g.RFPathGain + g.InputAttenGain, g.RFPathGain, g.RFPathGain + g.MEAmpGain,
                               g.RFPathGain + g.MEAmpGain + g.PreampGain};
    for (double n : nominal)
        for (std::size_t i = 0; i < f.size(); ++i)
            p.f32(static_cast<float>(n) + above);
    return p;
}

// Block 7: F frequencies with the plan's rows of them, R rows of values.
inline Payload block7(cHW300& hw, const std::vector<double>& f, std::int32_t R)
{
    const auto F = static_cast<std::int32_t>(f.size());
    Payload p;
    p.i32(0).i32(R).i32(F).i32(24).i32(24 + 8 * F).i32(24 + 56 * F).f64s(f);
    for (double x : f) {
        KVX_API::BandPlanEntry e {};
        hw.GetBandPlanRow(&e, hw.FindBandIndex(x));
        p.f64(e.StartFreq).f64(e.StopFreq).i32(e.LFPath).i32(static_cast<std::int32_t>(e.FilterBand));
        p.i32(static_cast<std::int32_t>(e.FirstIFPath)).i32(static_cast<std::int32_t>(e.SecondLOSetting));
        p.i32(static_cast<std::int32_t>(e.Lo1RfOuputSelected)).i32(static_cast<std::int32_t>(e.RFPathSelected));
        p.i32(e.LO1HighSide | e.SwapIQ << 8).i32(0);
    }
    for (std::int32_t i = 0; i < R * F; ++i)
        p.f32(0.25f * static_cast<float>(i));
    return p;
}

// Blocks 6 and 8: R rows of C points.
inline Payload ifResp(std::int32_t R, std::int32_t C)
{
    Payload p;
    p.i32(1).i32(R).i32(C).i32(20).i32(20 + 40 * R);
    for (std::int32_t r = 0; r < R; ++r)
        p.f64(1e9 + r).f64(-10e6).f64(20e6 / (C - 1)).f64(1250.0 * r).i32(r % 2).i32(0);
    for (std::int32_t i = 0; i < R * C; ++i)
        p.f32(-0.01f * static_cast<float>(i));
    return p;
}

// Blocks 6 and 8 with every row at one tuning: R rows of C points from first in steps,
// values(row, point).
template <typename F>
Payload responseBlock(std::int32_t rows, std::int32_t points, double cf, double first, double step, std::int32_t side,
                      F values)
{
    Payload p;
    p.i32(1).i32(rows).i32(points).i32(20).i32(20 + 40 * rows);
    for (std::int32_t r = 0; r < rows; ++r)
        p.f64(cf).f64(first).f64(step).f64(0.0).i32(side).i32(0);
    for (std::int32_t r = 0; r < rows; ++r)
        for (std::int32_t k = 0; k < points; ++k)
            p.f32(static_cast<float>(values(r, k)));
    return p;
}

class CalConst300 : public ::testing::Test {
protected:
    void start(std::uint8_t boardRevision = 7, std::uint16_t fpgaVersion = 0x0100)
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        cfg.fpgaVersion300 = fpgaVersion;
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        emu_->instrument().setReg(1, boardRevision);
        ctl_ = std::make_unique<KVX_API::cUSBController>(nullptr, &params_);
        ASSERT_EQ(ctl_->Connect(0), 0);
        rf_ = std::make_unique<KVX_API::RFControl>(nullptr, ctl_.get());
        rf_->UseBackendExports(0, KVX300API_GetBackendExports());
        rf_->InitializeProduct(0);
        hw_.reset();  // the old hardware object leaves the old context
        context_ = std::make_unique<KVX300_API::FamilyContext300>(*rf_);
        hw_ = std::make_unique<cHW300>(*context_, dm_, *rf_);
        ASSERT_EQ(hw_->Initialize(), 0);
    }
    void TearDown() override
    {
        hw_.reset();
        rf_.reset();
        ctl_.reset();
        emu_.reset();
    }

    kvx::emu::EmulatedInstrument& emu() { return emu_->instrument(); }
    // The bytes of a block as the instrument holds them.
    Bytes stored(std::uint16_t id) const
    {
        const auto blk = emu_->instrument().block(id);
        Bytes out;
        if (blk.length == 0xFFFFFFFFu)
            return out;
        for (std::uint32_t page = 0; out.size() < blk.length; ++page) {
            const auto it = blk.pages.find(static_cast<std::uint16_t>(page));
            if (it == blk.pages.end())
                break;
            out.insert(out.end(), it->second.begin(), it->second.end());
        }
        out.resize(blk.length);
        return out;
    }
    std::vector<std::uint32_t> dacWords() const
    {
        const cControlRegisters300 map;
        const auto all = emu_->instrument().spiWords();
        const auto it = all.find(static_cast<std::uint16_t>(1u << map.RefDACChipSelect300.StartBit));
        return it == all.end() ? std::vector<std::uint32_t> {} : it->second;
    }
    // The DAC's word for a code: load-and-update command, 10 data bits at bit 2.
    static std::uint32_t dacWord(std::uint32_t code) { return 0xF000u | code << 2; }

    template <typename C> std::unique_ptr<C> make() { return std::make_unique<C>(hw_.get(), ctl_.get()); }

    kvx::test::ScopedRoot root_;
    kvx::fakes::FakeDataManager dm_;
    KVX_API::StreamingParameters params_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::unique_ptr<KVX_API::cUSBController> ctl_;
    std::unique_ptr<KVX_API::RFControl> rf_;
    std::unique_ptr<KVX300_API::FamilyContext300> context_;
    std::unique_ptr<cHW300> hw_;
};

}  // namespace kvx::family300test
