#pragma once
// The GNSS receiver side of a connection. No GNSS handler exists in this build: queries
// answer "off", changes and messages errorNotSupported and the frequency-reference
// correction errorGNSSNotEnabled. Owned by the connection object, which forwards to it.
#include <cstdint>

#include "common/family_types.hpp"

namespace KVX_API {

class GnssControl {
public:
    Status GetEnable(bool* enabled) const;
    Status SetEnable(bool enable);
    Status GetAntennaPower(bool* on) const;
    Status SetAntennaPower(bool on);
    Status SendControlMessage(const char* text, std::uint32_t timeoutUs);
    Status RetrieveDataMessage(char* buffer, std::int32_t size, std::uint32_t timeoutUs);
    Status ResetIO(bool reset);
    Status GetFreqRefCorrectionStatus(std::uint32_t* state, std::uint32_t* value) const;
};

}  // namespace KVX_API
