#pragma once
// Phase of the minimum-phase system with a given log-magnitude response, by the real
// cepstrum: c = IDFT(log|H|); fold c onto the causal half; phase = Im(DFT(folded)).
#include "numa/Vec.hpp"

namespace Numa {

class MinimumPhase {
public:
    // logMag: natural-log magnitude (nepers) at N equally spaced frequencies round the
    // whole circle (N >= 2; the mirrored, even sequence of a real system). phase gets N
    // values in radians; the first N/2 + 1 belong to 0 .. fs/2.
    void Apply(VecReal64& phase, const VecReal64& logMag);
    // The same for a circle of 2 * half points given by its first half + 1 (0 .. fs/2,
    // half >= 1), mirrored round fs/2: phase gets the half + 1 values there. phase may be
    // halfLogMag.
    void ApplyMirrored(VecReal64& phase, const VecReal64& halfLogMag);
};

}  // namespace Numa
