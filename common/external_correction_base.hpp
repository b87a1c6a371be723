#pragma once
// The client's external response tables (cables, antennas, amplifiers between the
// instrument and the signal), as the channel corrections of every family query them:
// the sum of the enabled tables in dB at a frequency or on a grid.
#include <cstdint>

#include "common/family_types.hpp"

namespace KVX_API {

// One client table: count points, frequencies in Hz (ascending), magnitudes in dB.
struct ExternalCorrectionTable {
    std::uint8_t enable;
    std::int32_t count;
    const double* frequencies;
    const double* magnitudes;
};

class ExternalCorrectionBase {
public:
    virtual ~ExternalCorrectionBase() = default;
    virtual Status SetTables(const ExternalCorrectionTable* t1, const ExternalCorrectionTable* t2,
                             const ExternalCorrectionTable* t3) = 0;
    virtual Status GetCorrection(double* dB, double frequency) = 0;
    virtual Status GetCorrections(Numa::VecReal64& dB, const Numa::VecReal64& frequencies) = 0;
};

}  // namespace KVX_API
