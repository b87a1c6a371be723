#pragma once
// Holds the hardware lock and an open transaction for its lifetime, so that the writes
// in its scope reach the instrument as one burst even with other threads writing;
// restores the transaction state it found. Works on any RF control, so back-ends, which
// see only RFControlBase, bracket their writes with it too.
#include "common/rfcontrol_base.hpp"

namespace KVX_API {

class ScopedTransaction {
public:
    explicit ScopedTransaction(RFControlBase& rf) : rf_(rf)
    {
        rf_.LockHardware();
        wasOpen_ = rf_.IsTransactionOpen();
        rf_.openTransaction();
    }
    ~ScopedTransaction()
    {
        if (!wasOpen_)
            rf_.closeTransaction();
        rf_.UnlockHardware();
    }
    ScopedTransaction(const ScopedTransaction&) = delete;
    ScopedTransaction& operator=(const ScopedTransaction&) = delete;

private:
    RFControlBase& rf_;
    bool wasOpen_ = false;
};

}  // namespace KVX_API
