/*
 * Checks, stores and evaluates up to three frequency and magnitude tables. SetTables validates all
 * inputs, builds padded copies in MHz without the lock, moves them in under m_ and then tells the
 * calibration to drop its channel corrections. GetCorrections takes the same lock, interpolates
 * each valid table at the requested grid and adds up the results; GetCorrection goes through it
 * with a grid of one point. Frequencies come in as Hz and are scaled by 1e-6 on both paths, so
 * tables and grids have to stay in the same unit.
 */
#include "consumers/correction/ExternalCorrection.hpp"

#include <cmath>
#include <cstdio>
#include <new>
#include <utility>

#include "common/calibration_base.hpp"
#include "common/data_manager_base.hpp"
#include "numa/MLAccess.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace KVX_API {

namespace {

bool tableUsable(const ExternalCorrectionTable& t) { return t.enable != 0 && t.count > 0; }

// A disabled or empty table passes before its pointers are looked at, so they may be null.
bool tableSound(const ExternalCorrectionTable& t)
{
    if (!tableUsable(t))
        return true;
    if (t.frequencies == nullptr || t.magnitudes == nullptr)
        return false;
    for (std::int32_t i = 0; i < t.count; ++i) {
        if (!std::isfinite(t.frequencies[i]) || !std::isfinite(t.magnitudes[i]) || t.frequencies[i] < 0.0)
            return false;
        // Equal neighbours are refused too: 100, 100 fails just as 200, 100 does.
        if (i > 0 && !(t.frequencies[i] > t.frequencies[i - 1]))
            return false;
    }
    return true;
}

}  // namespace

ExternalCorrection::ExternalCorrection(DataManagerBase* dataManager, double maxFrequency)
    : dataManager_(dataManager), highEdgeFrequency_(maxFrequency)
{}

Status ExternalCorrection::SetTables(const ExternalCorrectionTable* t1, const ExternalCorrectionTable* t2,
                                     const ExternalCorrectionTable* t3)
{
    const ExternalCorrectionTable* in[kTableCount] = {t1, t2, t3};
    for (const auto* t : in)
        if (t == nullptr || !tableSound(*t))
            return errorParameter;

    std::array<Table, kTableCount> built;
    try {
        for (int i = 0; i < kTableCount; ++i) {
            const ExternalCorrectionTable& t = *in[i];
            Table& out = built[static_cast<std::size_t>(i)];
            if (!tableUsable(t))
                continue;
            const std::size_t n = static_cast<std::size_t>(t.count);
            const double last = t.frequencies[n - 1];
            // The high edge must lie above the last point to keep the order ascending. With a
            // maximum of 6.2e9 Hz, a last point at 6e9 gets its edge at 6200 MHz; a last point at
            // 6.2e9 gets it 1 MHz further up, at 6201.
            const double high = highEdgeFrequency_ > last ? highEdgeFrequency_ : last + 1e6;
            out.frequencies.Resize(n + kEdgePoints);
            out.magnitudes.Resize(n + kEdgePoints);
            // The low edge lies at -1 MHz, below any accepted point because negative frequencies
            // are refused. The n table points then take indices 1 to n, and the high edge takes n
            // + 1.
            out.frequencies[0] = lowEdgeFrequency_ * 1e-6;
            out.magnitudes[0] = t.magnitudes[0];
            for (std::size_t k = 0; k < n; ++k) {
                out.frequencies[k + 1] = t.frequencies[k] * 1e-6;
                out.magnitudes[k + 1] = t.magnitudes[k];
            }
            out.frequencies[n + 1] = high * 1e-6;
            out.magnitudes[n + 1] = t.magnitudes[n - 1];
            out.valid = true;
        }
    } catch (const std::bad_alloc&) {
        return errorBufferAllocFailed;
    }
    {
        // The lock covers only the moves. An allocation failure above has therefore changed
        // nothing, and a query sees either the old set of tables or the new one.
        std::lock_guard lock(m_);
        for (int i = 0; i < kTableCount; ++i) {
            auto& dst = tables_[static_cast<std::size_t>(i)];
            auto& src = built[static_cast<std::size_t>(i)];
            if (src.valid) {
                dst.frequencies = std::move(src.frequencies);
                dst.magnitudes = std::move(src.magnitudes);
            }
            // A disabled table keeps its old points, unused.
            dst.valid = src.valid;
        }
    }
    // m_ is released by now. It is not recursive, so a call from the calibration back into
    // GetCorrections would deadlock if this ran under the lock.
    if (dataManager_ != nullptr) {
        if (CalibrationBase* cal = dataManager_->GetCalibration())
            cal->InvalidateChannelCorrections();
    }
    return noError;
}

Status ExternalCorrection::GetCorrection(double* dB, double frequency)
{
    if (dB == nullptr)
        return errorParameter;
    Numa::VecReal64 grid(1, frequency);
    Numa::VecReal64 out;
    const Status s = GetCorrections(out, grid);
    if (s == noError)
        *dB = out[0];
    return s;
}

// dB must not be the same vector as frequencies, since it is zeroed before the grid is read. With
// no valid table the answer stays 0 dB everywhere.
Status ExternalCorrection::GetCorrections(Numa::VecReal64& dB, const Numa::VecReal64& frequencies)
{
    const std::size_t n = frequencies.size();
    dB.Resize(n);
    for (std::size_t i = 0; i < n; ++i)
        dB[i] = 0.0;
    if (n == 0)
        return noError;
    Numa::VecReal64 g(n);
    for (std::size_t i = 0; i < n; ++i)
        g[i] = frequencies[i] * 1e-6;
    const bool plot = GLOGGER().isSetCurrentOptionMask(OPT_VNA_MATLAB);

    // Held to the end, because tf and tm may point into tables_ and the interpolator is shared
    // between calls.
    std::lock_guard lock(m_);
    Numa::VecReal64 interp;
    Numa::VecReal64 mirroredF;
    Numa::VecReal64 mirroredM;
    for (int ti = 0; ti < kTableCount; ++ti) {
        const Table& t = tables_[static_cast<std::size_t>(ti)];
        if (!t.valid)
            continue;
        const Numa::VecReal64* tf = &t.frequencies;
        const Numa::VecReal64* tm = &t.magnitudes;
        // Only the first grid point is tested, so a grid that reaches below 0 has to start there.
        // The negated comparison also sends a NaN this way.
        if (!(g[0] >= 0.0)) {
            // A grid about 0 (baseband IQ offsets): the table mirrored about 0, without
            // its low edge point, and with a point at 0 MHz used once.
            const std::size_t m = t.frequencies.size() - 1;  // points after the low edge
            // Stored points -1, 0, 100, 200, 6200 give m = 4 and firstMirrored = 2, so 3 mirrored
            // points and 7 in total: -6200, -200, -100, 0, 100, 200, 6200. Mirroring the 0 as well
            // would put the same frequency in twice.
            const std::size_t firstMirrored = t.frequencies[1] == 0.0 ? 2 : 1;
            const std::size_t mirrored = m + 1 - firstMirrored;
            mirroredF.Resize(mirrored + m);
            mirroredM.Resize(mirrored + m);
            std::size_t k = 0;
            // Runs from the highest point down so that the negated frequencies ascend.
            // firstMirrored is at least 1, which ends the loop before the unsigned j could wrap.
            for (std::size_t j = t.frequencies.size() - 1; j >= firstMirrored; --j, ++k) {
                mirroredF[k] = -t.frequencies[j];
                mirroredM[k] = t.magnitudes[j];
            }
            for (std::size_t j = 1; j < t.frequencies.size(); ++j, ++k) {
                mirroredF[k] = t.frequencies[j];
                mirroredM[k] = t.magnitudes[j];
            }
            tf = &mirroredF;
            tm = &mirroredM;
        }
        if (interpolator_.Interpolate(interp, *tf, *tm, g) != 0)
            continue;  // tables are checked on entry; nothing else can be refused here
        if (plot) {
            Numa::MLAccess ml([] { return true; });
            ml.PutVector("outFreq", g);
            ml.PutVector("interpMag", interp);
            ml.PutVector("tableFreq", *tf);
            ml.PutVector("tableMag", *tm);
            char cmd[64];
            std::snprintf(cmd, sizeof cmd, "figure(1), subplot(3,1,%d)", ti + 1);
            ml.Execute(cmd);
            ml.Execute("plot(tableFreq, tableMag, outFreq, interpMag); grid on;");
            ml.Execute("xlabel('Freq (MHz)'); ylabel('Mag (dB)');");
            ml.Execute("title('External Correction ');");
        }
        for (std::size_t i = 0; i < n; ++i)
            dB[i] += interp[i];
    }
    return noError;
}

}  // namespace KVX_API
