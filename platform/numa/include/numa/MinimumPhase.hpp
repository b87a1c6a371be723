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
};

}  // namespace Numa
