#pragma once
// Payloads of the PRBS-comb tables (factory normalisation, high-band phase) and of the IF
// and RF channel-response tables, written by hand from their layouts, apart from the
// constant classes.
#include <cstdint>
#include <vector>

#include "tests/family500/calfile500_writer.hpp"

namespace kvx::family500test {

// PRBS normalisation or high-band phase: one row record, levels and phases of N lines.
struct PhasePayload {
    std::uint32_t version = 2;
    double measurementFreq = 43e6, firstFreq = 18e6, freqStep = 54713.0, fourth = 0.0;
    std::uint8_t lo1HighSide = 1;
    std::vector<float> levels, phases;  // the same length N

    Bytes bytes() const
    {
        const auto n = static_cast<std::uint32_t>(levels.size());
        Fields f;
        f.u32(version).u32(n).u32(20).u32(60).u32(60 + 4 * n);
        f.f64(measurementFreq).f64(firstFreq).f64(freqStep).f64(fourth);
        f.b.push_back(lo1HighSide);
        f.b.insert(f.b.end(), 7, 0);
        for (float v : levels)
            f.f32(v);
        for (float v : phases)
            f.f32(v);
        return f.b;
    }
};

// One IF channel-response row set-up as the payload holds it (88 bytes).
struct IFRowSetup {
    double span = 40e6;
    std::uint32_t samples = 32768;
    double rfAtten = 10, ifVGA = 12, ifAtten = 13, alignment = 0;
    double centre = 0, first = 0, step = 0, tuningOffset = 0;
    std::uint8_t lo1HighSide = 0;
};

struct IFChanRespPayload {
    std::uint32_t version = 1;
    std::vector<IFRowSetup> rows;
    std::vector<std::vector<float>> response;  // rows x P

    Bytes bytes() const
    {
        const auto r = static_cast<std::uint32_t>(rows.size());
        const auto p = static_cast<std::uint32_t>(response.empty() ? 0 : response[0].size());
        Fields f;
        f.u32(version).u32(r).u32(p).u32(20).u32(20 + 88 * r);
        for (const IFRowSetup& s : rows) {
            f.f64(s.span).u32(s.samples).u32(0);
            f.f64(s.rfAtten).f64(s.ifVGA).f64(s.ifAtten).f64(s.alignment);
            f.f64(s.centre).f64(s.first).f64(s.step).f64(s.tuningOffset);
            f.b.push_back(s.lo1HighSide);
            f.b.insert(f.b.end(), 7, 0);
        }
        for (const auto& row : response)
            for (float v : row)
                f.f32(v);
        return f.b;
    }
};

struct RFChanRespPayload {
    std::uint32_t version = 0;
    std::vector<double> offsets, centres;
    std::vector<std::vector<float>> off, on;  // centres x offsets

    Bytes bytes() const
    {
        const auto n = static_cast<std::uint32_t>(offsets.size());
        const auto c = static_cast<std::uint32_t>(centres.size());
        Fields f;
        f.u32(version).u32(n).u32(c).u32(28).u32(28 + 8 * n).u32(28 + 8 * n + 8 * c).u32(28 + 8 * n + 8 * c + 4 * n * c);
        for (double v : offsets)
            f.f64(v);
        for (double v : centres)
            f.f64(v);
        for (const auto* m : {&off, &on})
            for (const auto& row : *m)
                for (float v : row)
                    f.f32(v);
        return f.b;
    }
};

}  // namespace kvx::family500test
