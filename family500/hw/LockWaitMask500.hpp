#pragma once
// The lock-status bits the instrument waits on after a tuning: the unlock fields of the
// register map for the chosen synthesizers. Tuning and the lock self tests arm the same
// wait with it.
#include <cstdint>

namespace KVX_API {
class cControlRegisters;
}

namespace KVX500_API {

enum LockWaitSource : unsigned {
    kLockWaitLO1 = 1u << 0,
    kLockWaitLO2 = 1u << 1,
    kLockWaitTG = 1u << 2,
    kLockWaitLO1Clock = 1u << 3,
};

// Mask of the unlock fields of sources (an or of LockWaitSource); a board without a
// register map gets the status register's usual bits.
std::uint16_t LockWaitMask500(const KVX_API::cControlRegisters* regs, unsigned sources);

}  // namespace KVX500_API
