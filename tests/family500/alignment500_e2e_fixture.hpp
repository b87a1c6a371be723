#pragma once
// The alignment on the emulated instrument with its front-end model: the whole constant set
// from the test tree (with a factory PRBS table of the comb's 915 lines, all 0 dB and 0 rad)
// in its system flash, the PRBS source through a known IF response, the connection's wall
// clock set by the test, and a reader of the normalisation cache written from its layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <mutex>
#include <vector>

#include "family500/alignment/cCalibration500.hpp"
#include "numa/FFT.hpp"
#include "platform/clock.hpp"
#include "tests/family500/calfile500_set_writer.hpp"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {

// The wall clock as the test sets it, moved on by every sleep; the steady clock runs on in
// real time, and can be moved on past the temperature sensor's reading interval so a new
// reading is taken. A sleep passes at once: both clocks move on by it instead.
class AlignmentWallClock500 : public kvx::platform::Clock {
public:
    std::chrono::system_clock::time_point systemNow() const override
    {
        std::lock_guard l(m_);
        return now_;
    }
    std::chrono::steady_clock::time_point steadyNow() const override
    {
        std::lock_guard l(m_);
        return std::chrono::steady_clock::now() + ahead_;
    }
    void sleepFor(std::chrono::nanoseconds d) const override
    {
        std::lock_guard l(m_);
        now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        ahead_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }
    void set(std::chrono::system_clock::time_point t)
    {
        std::lock_guard l(m_);
        now_ = t;
    }
    void skip(std::chrono::seconds s)
    {
        std::lock_guard l(m_);
        ahead_ += s;
    }

private:
    mutable std::mutex m_;
    mutable std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
    mutable std::chrono::steady_clock::duration ahead_ {};
};

// The cache file section by section: a header of 384 bytes (the section sizes at 256), the
// IF VGA and IF attenuator steps (count, f32 each), the RF gain pair (count 2, two f64
// frequencies, preamp-off and preamp-on f32 pairs), the PRBS normalisation (count, then
// frequencies, level and phase differences and the detrended phase, f64 each) and the HDR
// normalisation (count, then frequencies, level and phase differences, f64 each). The
// hardware header at 128 holds the serial number (16 bytes), the nomenclature (54), the
// temperature, the time in 100 ns ticks since 1970 and the warm byte.
struct NormCacheFile500 {
    std::uint32_t magic = 0, version = 0;
    double temperature = 0.0;
    std::uint64_t ticks = 0;
    std::uint8_t warm = 0;
    std::vector<std::uint32_t> sizes;
    std::vector<float> vga, atten;
    std::uint32_t gainCount = 0;
    std::vector<double> prbsFreqs, prbsLevels, prbsPhases, prbsResidual;
    std::vector<double> hdrFreqs, hdrLevels, hdrPhases;
    std::size_t bytes = 0;

    // False when the file is missing or ends early.
    static bool read(const std::filesystem::path& path, NormCacheFile500& out)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return false;
        const std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out.bytes = b.size();
        std::size_t at = 0;
        bool ok = true;
        auto take = [&](auto& v) {
            if (at + sizeof v > b.size()) {
                ok = false;
                return;
            }
            std::memcpy(&v, b.data() + at, sizeof v);
            at += sizeof v;
        };
        auto takeMany = [&](auto& vec, std::size_t n) {
            vec.resize(n);
            for (auto& v : vec)
                take(v);
        };
        take(out.magic);
        take(out.version);
        at = 128 + 16 + 54;
        take(out.temperature);
        take(out.ticks);
        take(out.warm);
        at = 256;
        takeMany(out.sizes, 5);
        at = 384;
        std::int32_t n = 0;
        take(n);
        takeMany(out.vga, static_cast<std::size_t>(std::max(n, 0)));
        take(n);
        takeMany(out.atten, static_cast<std::size_t>(std::max(n, 0)));
        take(out.gainCount);
        at += 16 + 8 + 8;
        take(n);
        for (auto* v : {&out.prbsFreqs, &out.prbsLevels, &out.prbsPhases, &out.prbsResidual})
            takeMany(*v, static_cast<std::size_t>(std::max(n, 0)));
        take(n);
        for (auto* v : {&out.hdrFreqs, &out.hdrLevels, &out.hdrPhases})
            takeMany(*v, static_cast<std::size_t>(std::max(n, 0)));
        return ok && at == b.size();
    }
};

class Alignment500OnInstrument : public Emulated500 {
protected:
    static constexpr std::size_t kPRBSLines = 915, kHDRLines = 587;
    // The IF response the PRBS passes: an FIR at the ADC rate whose level falls across the
    // comb, so a comb read backwards shows.
    static std::vector<double> ifTaps() { return {1.0, 0.35, -0.12, 0.05, 0.02}; }

    Alignment500OnInstrument() { signalModel_ = true; }
    void SetUp() override
    {
        Emulated500::SetUp();
        // Transforms of each length are planned once, quickly.
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
        frontEnd().setIFResponse(ifTaps());
    }

    // Connects, puts the constant set into the system flash and connects again, so the
    // connection holds the set.
    void connectWithConstants()
    {
        connect();
        std::map<std::string, Bytes> files = constantFileSet500();
        PhasePayload prbs;
        const double spacing = 112e6 / 2047.0;
        prbs.firstFreq = -457.0 * spacing;
        prbs.freqStep = spacing;
        prbs.levels.assign(kPRBSLines, 0.0f);
        prbs.phases.assign(kPRBSLines, 0.0f);
        files[calset500::kPRBSNorm] = CalFile::withLines(stationLines(), prbs.bytes()).bytes();
        for (const auto& [name, bytes] : files)
            ASSERT_EQ(putFlashFile(name, bytes), noError) << name;
        reconnect();
        ASSERT_TRUE(cal().Constants().GetPRBSNorm()->IsValid());
        ASSERT_TRUE(cal().GetIFNormCorrection(0).IsNormDataSet());
    }
    KVX500_API::cCalibration500& cal()
    {
        return dynamic_cast<KVX500_API::cCalibration500&>(*dataManager().GetCalibration());
    }
    std::filesystem::path cachePath() { return cal().GetNormalizationCache().Path(); }
};

}  // namespace kvx::family500test
