#pragma once
// Payloads of the RF path tables written by hand, field by field, apart from the constant
// classes: the gain normalisation, the IF attenuator and IF VGA steps, and the RF 1 dB,
// 10 dB and 20 dB attenuators. Matrices are given row by row.
#include <cstdint>
#include <vector>

#include "tests/family500/calfile500_writer.hpp"

namespace kvx::family500test {

using F32s = std::vector<float>;
using F64s = std::vector<double>;

inline Fields& putF32s(Fields& f, const F32s& v)
{
    for (float x : v)
        f.f32(x);
    return f;
}
inline Fields& putF64s(Fields& f, const F64s& v)
{
    for (double x : v)
        f.f64(x);
    return f;
}

// Gain normalisation, version 2: five 2 x 2 matrices (pmExtCw, adcIntCwRef, adcIntCw,
// intCwLevel, headroom) at 28, 44, 60, 76 and 92; 108 bytes.
inline Bytes gainNormPayloadV2(const F32s& pm, const F32s& ref, const F32s& cur, const F32s& level,
                               const F32s& room)
{
    Fields f;
    f.u32(2).u32(2).u32(28).u32(44).u32(60).u32(76).u32(92);
    for (const F32s* m : {&pm, &ref, &cur, &level, &room})
        putF32s(f, *m);
    return f.b;
}

// Gain normalisation, version 1: three matrices, with the offsets given (the blocks follow
// the five header words in the order pm, ref, cur unless a test moves them).
inline Bytes gainNormPayloadV1(const F32s& pm, const F32s& ref, const F32s& cur, std::uint32_t offPm = 20,
                               std::uint32_t offRef = 36, std::uint32_t offCur = 52)
{
    Fields f;
    f.u32(1).u32(2).u32(offPm).u32(offRef).u32(offCur);
    putF32s(f, pm);
    putF32s(f, ref);
    putF32s(f, cur);
    return f.b;
}

// IF attenuator or IF VGA steps: version, N, settings at 16, levels at 16 + 4N.
inline Bytes ifStepPayload(const F32s& settings, const F32s& levels, std::uint32_t version = 0)
{
    Fields f;
    const auto n = static_cast<std::uint32_t>(settings.size());
    f.u32(version).u32(n).u32(16).u32(16 + 4 * n);
    putF32s(f, settings);
    putF32s(f, levels);
    return f.b;
}

// RF 1 dB attenuator: R settings, N frequencies; the header lists preamp-off first, the
// blocks lie preamp-on first: settings at 36, freqs at 36 + 4R, preamp-on gains at
// 36 + 4R + 8N, preamp-off gains 4RN later, then the preamp-on and preamp-off
// temperatures (8RN each).
inline Bytes rf1dBPayload(std::int32_t version, const F32s& settings, const F64s& freqs, const F32s& gainOff,
                          const F32s& gainOn, const F64s& tempOff, const F64s& tempOn)
{
    const auto r = static_cast<std::int32_t>(settings.size()), n = static_cast<std::int32_t>(freqs.size());
    const std::int32_t grid = 36 + 4 * r, on = grid + 8 * n;
    Fields f;
    f.i32(version).i32(r).i32(n).i32(36).i32(grid).i32(on + 4 * r * n).i32(on).i32(on + 16 * r * n).i32(on + 8 * r * n);
    putF32s(f, settings);
    putF64s(f, freqs);
    putF32s(f, gainOn);
    putF32s(f, gainOff);
    putF64s(f, tempOn);
    putF64s(f, tempOff);
    return f.b;
}

// RF 10 dB and 20 dB attenuators: R rows, N frequencies; freqs at 32, then the preamp-off
// and preamp-on gains (4RN each) and temperatures (8RN each), in header order.
inline Bytes rfTwoRowPayload(std::int32_t version, std::int32_t rows, const F64s& freqs, const F32s& gainOff,
                             const F32s& gainOn, const F64s& tempOff, const F64s& tempOn)
{
    const auto n = static_cast<std::int32_t>(freqs.size());
    const std::int32_t g = 32 + 8 * n, rn = rows * n;
    Fields f;
    f.i32(version).i32(rows).i32(n).i32(32).i32(g).i32(g + 4 * rn).i32(g + 8 * rn).i32(g + 16 * rn);
    putF64s(f, freqs);
    putF32s(f, gainOff);
    putF32s(f, gainOn);
    putF64s(f, tempOff);
    putF64s(f, tempOn);
    return f.b;
}

}  // namespace kvx::family500test
