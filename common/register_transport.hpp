#pragma once
// The controller operations the RF control needs to reach the instrument's registers.
// The USB controller implements it; the RF control never sees the concrete controller.
#include <cstdint>

#include "common/register_pair.hpp"

namespace KVX_API {

class RegisterTransport {
public:
    RegisterTransport() = default;
    RegisterTransport(const RegisterTransport&) = delete;
    RegisterTransport& operator=(const RegisterTransport&) = delete;
    // Pairs one write packet carries unless the controller negotiated more.
    static constexpr int kDefaultMaxPairs = 253;

    virtual ~RegisterTransport();

    // One exchange each; `count` fits one packet (MaxRegisterPairs for writes).
    virtual bool WriteRegisters(const RegisterPair* pairs, int count) = 0;
    virtual bool ReadRegisters(RegisterPair* pairs, int count) = 0;
    // Most pairs one write packet carries; 0 when not yet known.
    virtual std::uint64_t MaxRegisterPairs() const = 0;
    virtual bool IsConnected() = 0;
    virtual bool GetVersion(std::uint8_t* major, std::uint8_t* minor) = 0;
    // The controller's answer to the last hardware wait for lock.
    virtual bool GetWaitForLockStatus() const = 0;
    virtual std::uint16_t GetWaitForLockValue() const = 0;
    // The 3.3 V rail is switched by the controller itself.
    virtual bool Set3_3VEn(bool enable) = 0;
};

}  // namespace KVX_API
