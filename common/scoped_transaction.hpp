#pragma once
// Holds the hardware lock and an open transaction for its lifetime, so that the writes
// in its scope reach the instrument as one burst even with other threads writing;
// restores the transaction state it found. Works on any RF control, so back-ends, which
// see only RFControlBase, bracket their writes with it too. The RF control's chip bus
// bursts are these same steps.
#include "common/burst_guard.hpp"
#include "common/rfcontrol_base.hpp"

namespace KVX_API {

inline bool burstBegin(RFControlBase& rf)
{
    rf.LockHardware();
    const bool wasOpen = rf.IsTransactionOpen();
    rf.openTransaction();
    return wasOpen;
}

inline void burstEnd(RFControlBase& rf, bool wasOpen)
{
    if (!wasOpen)
        rf.closeTransaction();
    rf.UnlockHardware();
}

using ScopedTransaction = BurstGuard<RFControlBase>;

}  // namespace KVX_API
