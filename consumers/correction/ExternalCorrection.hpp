#pragma once
// Response of external equipment (cables, antennas, amplifiers) between the instrument and
// the signal: up to three tables of frequency and magnitude, answered as their sum in dB
// at any frequency or grid, each table held flat beyond its ends.
#include <array>
#include <cstdint>
#include <mutex>

#include "common/external_correction_base.hpp"
#include "common/family_types.hpp"
#include "numa/Interpolation.hpp"
#include "numa/Vec.hpp"

namespace KVX_API {

class ExternalCorrection : public ExternalCorrectionBase {
public:
    // maxFrequency: the hardware's highest frequency (Hz), where the high edge point lies.
    ExternalCorrection(DataManagerBase* dataManager, double maxFrequency);

    // Replaces the three tables at once. 302 (nothing changed) for a null table pointer
    // or an enabled table whose points are missing, not finite, negative or not strictly
    // ascending. Disabled or empty tables contribute nothing.
    Status SetTables(const ExternalCorrectionTable* t1, const ExternalCorrectionTable* t2,
                     const ExternalCorrectionTable* t3) override;
    Status GetCorrection(double* dB, double frequency) override;
    Status GetCorrections(Numa::VecReal64& dB, const Numa::VecReal64& frequencies) override;

    static constexpr int kTableCount = 3;
    static constexpr int kEdgePoints = 2;

private:
    struct Table {
        Numa::VecReal64 frequencies;  // MHz, with the two edge points
        Numa::VecReal64 magnitudes;  // dB
        bool valid = false;
    };

    DataManagerBase* dataManager_;
    double lowEdgeFrequency_ = -1e6;
    double highEdgeFrequency_;
    std::mutex m_;  // guards tables_ and interpolator_: queries run on other threads
    std::array<Table, kTableCount> tables_;
    Numa::CubicHermiteInterpolation interpolator_;
};

}  // namespace KVX_API
