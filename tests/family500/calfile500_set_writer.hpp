#pragma once
// A whole set of 500/600 constant files, one per table of the container (and the five
// converter gain CSV files), written by hand from the payload layouts: small tables whose
// gains are constant over frequency, so a lookup answers the same value anywhere.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/family500/calfile500_norm_writer.hpp"
#include "tests/family500/calfile500_rfpath_payloads.hpp"
#include "tests/family500/calfile500_tables_writer.hpp"
#include "tests/family500/calfile500_writer.hpp"

namespace kvx::family500test {

// Flash file names of the container's tables, as the instrument holds them.
namespace calset500 {
inline const std::string kIFVGA = "nj_rfspIFVGACC.bin", kIFAtten = "nj_rfspIFAttenCC.bin",
                         kRefOsc = "nj_refOscCC.bin", kRF1dB = "nj_rfspRF1dBAttenCC.bin",
                         kRF20dB = "nj_rfspRF20dBAttenCC.bin", kRF10dB = "nj_rfspRF10dBAttenCC.bin",
                         kIFChanResp = "nj_ifChanRespCC.bin", kRFChanResp = "nj_rfChanRespCC.bin",
                         kLFPathGain = "nj_lfspGainCC.bin", kGainNorm = "nj_rfspGainNormCC.bin",
                         kPRBSNorm = "nj_prbsNormCalCC.bin", kHighPhase = "nj_prbsHighCalCC.bin",
                         kTGFlatness = "nj_tgFlatnessCC.bin", kLo1Vco = "nj_lo1VcoCC.bin", kTgVco = "nj_tgVcoCC.bin",
                         kVNAOnePort = "nj_vnaOnePortCC.bin", kLo1OutputPower = "nj_lo1OutputPowerCC.njt",
                         kLo1MFCOutputPower = "nj_lo1MFCOutputPowerCC.njt",
                         kLo1VcoFreqOverride = "nj_lo1VcoFreqOverride.bin";
inline const std::vector<std::string> kMfcCsv = {"xr_MFCGainConfig_A.csv", "xr_MFCGainConfig_B.csv",
                                                 "xr_MFCGainConfig_C.csv", "xr_MFCGainConfig_D.csv",
                                                 "xr_MFCGainConfig_E.csv"};
// Headrooms the gain-normalisation file carries (LF, RF).
inline constexpr float kLFHeadroom = 2.5f, kRFHeadroom = 3.5f;
// The reference-oscillator DAC code of the set.
inline constexpr std::uint32_t kRefOscCode = 600;
// The LO1 output-power entry (level, current) of the set, at every frequency.
inline constexpr std::int32_t kLo1Level = 9, kLo1Current = 2;
inline constexpr std::int32_t kLo1MFCLevel = 11, kLo1MFCCurrent = 1;
}  // namespace calset500

// Every file of the set by flash name, framed as a station writes it (the converter
// files are the CSV text itself).
inline std::map<std::string, Bytes> constantFileSet500()
{
    using namespace calset500;
    std::map<std::string, Bytes> out;
    auto frame = [](const Bytes& payload) { return CalFile::withLines(stationLines(), payload).bytes(); };
    auto same = [](std::size_t n, auto v) { return std::vector<decltype(v)>(n, v); };
    const F64s freqs = {1e6, 1e9, 20e9};

    // The 32 IF steps of 1 dB each, levels falling by 1.25 dB a step.
    F32s steps, levels;
    for (int i = 0; i < 32; ++i) {
        steps.push_back(static_cast<float>(i));
        levels.push_back(-1.25f * static_cast<float>(i));
    }
    out[kIFVGA] = frame(ifStepPayload(steps, levels));
    out[kIFAtten] = frame(ifStepPayload(steps, levels));
    out[kRefOsc] = frame(Fields {}.u32(0).u32(kRefOscCode).b);
    out[kRF1dB] = frame(rf1dBPayload(1, {0, 10, 20, 30}, freqs, {-1, -1, -1, -11, -11, -11, -21, -21, -21, -31, -31, -31},
                                     {9, 9, 9, -1, -1, -1, -11, -11, -11, -21, -21, -21}, same(12, 40.0),
                                     same(12, 40.0)));
    out[kRF20dB] = frame(rfTwoRowPayload(0, 2, freqs, {0, 0, 0, -20.5f, -20.5f, -20.5f}, {0, 0, 0, -19.5f, -19.5f, -19.5f},
                                         same(6, 40.0), same(6, 40.0)));
    out[kRF10dB] = frame(rfTwoRowPayload(0, 2, freqs, {0, 0, 0, -10.25f, -10.25f, -10.25f},
                                         {0, 0, 0, -9.75f, -9.75f, -9.75f}, same(6, 40.0), same(6, 40.0)));

    IFChanRespPayload ifp;
    IFRowSetup r0;
    r0.centre = 1e9;
    r0.first = 1e9 - 20e6;
    r0.step = 10e6;
    IFRowSetup r1 = r0;
    ifp.rows = {r0, r1};
    ifp.response = {{-1.0f, 0.5f, 0.0f, -0.25f, -3.0f}, {0.0f, -1.0f, 0.0f, -1.5f, -4.0f}};
    out[kIFChanResp] = frame(ifp.bytes());
    RFChanRespPayload rfp;
    rfp.offsets = {-20e6, 0.0, 20e6};
    rfp.centres = {1e9, 2e9};
    rfp.off = {{-0.5f, 0.0f, 0.25f}, {-1.0f, 0.0f, 1.0f}};
    rfp.on = {{-0.75f, 0.0f, 0.5f}, {-2.0f, 0.0f, 2.0f}};
    out[kRFChanResp] = frame(rfp.bytes());

    LfPayload lf;
    lf.version = 10;
    lf.freqs = {1e5, 1e6, 1e7};
    lf.atten1[0] = {{-1, -1, -1}, {-11, -11, -11}, {-21, -21, -21}, {-31, -31, -31}};
    lf.atten1[1] = {{9, 9, 9}, {-1, -1, -1}, {-11, -11, -11}, {-21, -21, -21}};
    lf.atten20[0] = {{0, 0, 0}, {-20.25f, -20.25f, -20.25f}};
    lf.atten20[1] = {{0, 0, 0}, {-19.75f, -19.75f, -19.75f}};
    lf.atten10[0] = {{0, 0, 0}, {-10.5f, -10.5f, -10.5f}};
    lf.atten10[1] = {{0, 0, 0}, {-9.5f, -9.5f, -9.5f}};
    for (int p = 0; p < 2; ++p) {
        lf.temp1[p] = Rows<double>(4, same(3, 40.0));
        lf.temp20[p] = Rows<double>(2, same(3, 40.0));
        lf.temp10[p] = Rows<double>(2, same(3, 40.0));
    }
    out[kLFPathGain] = frame(lf.bytes());

    // Factory power-meter levels at 10 and 112 MHz; reference and latest alignment apart
    // by 0.5 dB (LF) and 0.25 dB (RF) with the preamplifier off.
    out[kGainNorm] = frame(gainNormPayloadV2({-20.5f, -21.5f, -40.5f, -41.5f}, {-30.0f, -31.0f, -10.0f, -11.0f},
                                             {-30.5f, -31.25f, -10.0f, -11.0f}, {-10.5f, -11.0f, -10.25f, -11.75f},
                                             {kLFHeadroom, kRFHeadroom, 0.0f, 0.0f}));
    PhasePayload prbs;
    prbs.levels = {1.0f, 2.0f};
    prbs.phases = {0.1f, 0.2f};
    out[kPRBSNorm] = frame(prbs.bytes());
    PhasePayload high = prbs;
    high.version = 0;
    out[kHighPhase] = frame(high.bytes());

    TgPayload tg;
    tg.freqs = {1e9, 2e9, 3e9};
    tg.pwr = {1, 2, 3};
    tg.dac1 = {1000, 1100, 1200};
    tg.dac2 = {1500, 1600, 1700};
    tg.atten7 = {700, 770, 840};
    tg.atten8 = {600, 660, 720};
    tg.atten30 = {100, 110, 120};
    out[kTGFlatness] = frame(tg.bytes());

    Fields vco;
    vco.u32(0).u32(3).u32(2).u32(20).u32(36).f64(7e9).f64(9e9);
    for (float v : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f})
        vco.f32(v);
    out[kLo1Vco] = frame(vco.b);
    out[kTgVco] = frame(vco.b);

    VnaPayload vna;
    vna.freqs = {1e9, 2e9, 3e9};
    for (int c = 0; c < 2; ++c)
        for (int s = 0; s < 3; ++s) {
            vna.re[c].push_back({0.1 * s + c, 0.2, 0.3});
            vna.im[c].push_back({-0.1 * s - c, -0.2, -0.3});
            vna.temp[c].push_back({40.0 + s, 41.0, 42.0 + c});
        }
    vna.levels[0] = {-12.0, -22.0, 1, 0, 7.5};
    vna.levels[1] = {-30.0, -40.0, 0, 1, 12.5};
    vna.span = 20e6;
    out[kVNAOnePort] = frame(vna.bytes());

    // LO1 output power, version 1: one entry covering every frequency.
    auto lo1Power = [](std::int32_t level, std::int32_t current) {
        return Fields {}.u32(1).u32(1).u32(20).u32(28).u32(32).f64(100e9).i32(level).i32(current).b;
    };
    out[kLo1OutputPower] = frame(lo1Power(kLo1Level, kLo1Current));
    out[kLo1MFCOutputPower] = frame(lo1Power(kLo1MFCLevel, kLo1MFCCurrent));

    Fields ov;
    ov.u32(0).u32(1).u32(16).u32(272).text("set", 256);
    ov.f64(4100.25).f64(100).f64(25).i32(300).i32(0).i32(0).i32(0);
    out[kLo1VcoFreqOverride] = frame(ov.b);

    const std::size_t columns[5] = {10, 10, 20, 22, 32};
    for (int t = 0; t < 5; ++t) {
        std::vector<MfcLine> lines;
        for (int i = 0; i < 11; ++i) {
            MfcLine l {1.0 + 2.0 * i, {}};
            for (std::size_t k = 1; k <= columns[t]; ++k)
                l.atten.push_back(-0.5 * static_cast<double>(t + 1));
            lines.push_back(l);
        }
        const std::string text = mfcCsv(lines);
        out[kMfcCsv[static_cast<std::size_t>(t)]] = Bytes(text.begin(), text.end());
    }
    return out;
}

}  // namespace kvx::family500test
