#pragma once
// The steps every RF path constant takes around its own payload: the table is in force
// once a payload was written or read whole, and out of force while a load is under way
// or after it failed.
#include <cstdint>

#include "family500/calconst/CalibConstantBase.hpp"

namespace KVX500_API {

// st, with owner put in force when st is noError.
inline KVX_API::Status EnableOnSuccess(CalibConstantBase& owner, KVX_API::Status st)
{
    if (st == noError)
        owner.SetEnabled(true);
    return st;
}

// Takes owner out of force, reads the payload's version word into loadedVersion and
// answers decode(reader, version), owner in force again when that is noError. 3307 for
// a payload without a version word.
template <typename Decode>
KVX_API::Status DecodeRFPathPayload(CalibConstantBase& owner, std::int32_t& loadedVersion, const std::uint8_t* data,
                                    std::int32_t size, Decode&& decode)
{
    owner.SetEnabled(false);
    const PayloadReader rd(data, size);
    std::int32_t version = 0;
    if (!rd.Word(0, version))
        return errorInvalidCalibConstantFileFormat;
    loadedVersion = version;
    return EnableOnSuccess(owner, decode(rd, version));
}

}  // namespace KVX500_API
