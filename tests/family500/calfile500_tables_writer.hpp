#pragma once
// Payloads of the LF path gain, tracking-generator flatness and VNA one-port tables and
// the converter's amplitude CSV files, written by hand from their layouts, apart from the
// constant classes.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/family500/calfile500_writer.hpp"

namespace kvx::family500test {

template <typename T> using Rows = std::vector<std::vector<T>>;

// LF path gain. [0] preamplifier off, [1] on; a table's row count is its number of rows.
struct LfPayload {
    std::uint32_t version = 1;
    std::vector<double> freqs;
    Rows<float> atten1[2], atten20[2], atten10[2];
    Rows<double> temp1[2], temp20[2], temp10[2];
    // Written in place of the real counts when set (a header that lies).
    std::uint32_t r1Override = 0xFFFFFFFF;

    Bytes bytes() const
    {
        const bool mfc = version >= 10;
        const auto n = static_cast<std::uint32_t>(freqs.size());
        const auto r1 = static_cast<std::uint32_t>(atten1[0].size());
        const auto r20 = static_cast<std::uint32_t>(atten20[0].size());
        const auto r10 = static_cast<std::uint32_t>(atten10[0].size());
        // Block sizes in the order the blocks follow the header.
        const std::uint32_t head = mfc ? 76 : 56;
        const std::uint32_t a1 = 4 * r1 * n, a20 = 4 * r20 * n, t1 = 8 * r1 * n, t20 = 8 * r20 * n;
        const std::uint32_t a10 = 4 * r10 * n, t10 = 8 * r10 * n;
        const std::uint32_t oA1off = head, oA1on = oA1off + a1, oA20off = oA1on + a1, oA20on = oA20off + a20;
        const std::uint32_t oT1off = oA20on + a20, oT1on = oT1off + t1, oT20off = oT1on + t1, oT20on = oT20off + t20;
        const std::uint32_t oA10off = oT20on + t20, oA10on = oA10off + a10, oT10off = oA10on + a10,
                            oT10on = oT10off + t10;
        const std::uint32_t oFreqs = mfc ? oT10on + t10 : oT20on + t20;
        Fields f;
        f.u32(version).u32(2).u32(n).u32(r1Override != 0xFFFFFFFF ? r1Override : r1).u32(r20);
        f.u32(oA1off).u32(oA1on).u32(oA20off).u32(oA20on).u32(oT1off).u32(oT1on).u32(oT20off).u32(oT20on).u32(oFreqs);
        if (mfc)
            f.u32(r10).u32(oA10off).u32(oA10on).u32(oT10off).u32(oT10on);
        auto put32 = [&f](const Rows<float>& m) {
            for (const auto& row : m)
                for (float v : row)
                    f.f32(v);
        };
        auto put64 = [&f](const Rows<double>& m) {
            for (const auto& row : m)
                for (double v : row)
                    f.f64(v);
        };
        put32(atten1[0]);
        put32(atten1[1]);
        put32(atten20[0]);
        put32(atten20[1]);
        put64(temp1[0]);
        put64(temp1[1]);
        put64(temp20[0]);
        put64(temp20[1]);
        if (mfc) {
            put32(atten10[0]);
            put32(atten10[1]);
            put64(temp10[0]);
            put64(temp10[1]);
        }
        for (double v : freqs)
            f.f64(v);
        return f.b;
    }
};

// Tracking-generator flatness, format version 0 unless a test says otherwise.
struct TgPayload {
    std::uint32_t version = 0;
    std::vector<double> freqs;
    std::vector<std::int32_t> pwr, dac1, dac2, atten7, atten8, atten30;
    float refPower = 0.0f;

    Bytes bytes() const
    {
        const auto n = static_cast<std::uint32_t>(freqs.size());
        Fields f;
        f.u32(version).u32(n).u32(40);
        for (std::uint32_t k = 0; k < 6; ++k)
            f.u32(40 + 8 * n + 4 * k * n);
        f.f32(refPower);
        for (double v : freqs)
            f.f64(v);
        for (const auto* col : {&pwr, &dac1, &dac2, &atten7, &atten8, &atten30})
            for (std::int32_t v : *col)
                f.i32(v);
        return f.b;
    }
};

struct VnaLevels {
    double rxRefLevel = 0.0, srcPwrLevel = 0.0;
    std::uint8_t pa = 0, autoRf = 0;
    double rfAtten = 0.0;
};

// VNA one-port: version 1 (both configurations) or 0 (configuration 0, its own header).
struct VnaPayload {
    std::uint32_t version = 1;
    std::vector<double> freqs;
    // [config]: re, im, temp, each row by row.
    Rows<double> re[2], im[2], temp[2];
    VnaLevels levels[2];
    double span = 0.0;
    double calKit[14] = {};
    // Content of the padding bytes (the class writes zeros; readers ignore them).
    std::uint8_t pad = 0;
    // Version 1: the configurations with measured data as the class marks them in the first
    // padding word (unset: plain padding, which reads as both).
    std::optional<std::uint8_t> validMask;

    void putLevels(Fields& f, const VnaLevels& l) const
    {
        f.f64(l.rxRefLevel).f64(l.srcPwrLevel);
        f.b.push_back(l.pa);
        f.b.push_back(l.autoRf);
        f.b.insert(f.b.end(), 6, pad);
        f.f64(l.rfAtten);
    }
    Bytes bytes() const
    {
        const auto n = static_cast<std::uint32_t>(freqs.size());
        const auto r = static_cast<std::uint32_t>(re[0].size());
        const std::uint32_t head = version == 0 ? 184 : 232;
        const std::uint32_t block = 8 * r * n;
        const std::uint32_t first = head + 8 * n;
        Fields f;
        f.u32(version).u32(n).u32(r).u32(head).u32(first).u32(first + block).u32(first + 2 * block);
        if (version != 0 && validMask)
            f.u32(0x444C5600u | *validMask);
        else
            f.b.insert(f.b.end(), 4, pad);
        putLevels(f, levels[0]);
        if (version != 0) {
            f.u32(first + 3 * block).u32(first + 4 * block).u32(first + 5 * block);
            f.b.insert(f.b.end(), 4, pad);
            putLevels(f, levels[1]);
        }
        f.f64(span);
        for (double v : calKit)
            f.f64(v);
        for (double v : freqs)
            f.f64(v);
        const int configs = version == 0 ? 1 : 2;
        for (int c = 0; c < configs; ++c)
            for (const auto* m : {&re[c], &im[c], &temp[c]})
                for (const auto& row : *m)
                    for (double v : row)
                        f.f64(v);
        return f.b;
    }
};

// One data line of a converter gain CSV file: frequency (GHz) and attenuation columns.
struct MfcLine {
    double ghz;
    std::vector<double> atten;
};

// A converter gain CSV file as the factory conversion writes it.
inline std::string mfcCsv(const std::vector<MfcLine>& lines, const std::vector<std::string>& comments = {})
{
    std::string out = "FREQ(GHz),BASELINE";
    const std::size_t cols = lines.empty() ? 0 : lines[0].atten.size();
    char buf[64];
    for (std::size_t k = 1; k <= cols; ++k) {
        std::snprintf(buf, sizeof buf, ", ATTEN_%zu", k);
        out += buf;
    }
    out += "\n";
    for (const auto& c : comments)
        out += "# " + c + "\n";
    for (const auto& l : lines) {
        std::snprintf(buf, sizeof buf, "%8.3f, 0", l.ghz);
        out += buf;
        for (double v : l.atten) {
            std::snprintf(buf, sizeof buf, ",%8.3f", v);
            out += buf;
        }
        out += "\n";
    }
    return out;
}

}  // namespace kvx::family500test
