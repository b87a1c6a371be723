#pragma once
// The 500/600 family's objects of one connection, each by its own type. The hardware
// object and the calibration object enter themselves when constructed and leave when
// destroyed (the calibration object is made after connect, and again on each connect);
// the RF control is there from the start.
#include "common/family_context.hpp"
#include "common/family_types.hpp"

namespace KVX500_API {

class cHW500;
class cCalibration500;

class FamilyContext500 final : public KVX_API::FamilyContext {
public:
    explicit FamilyContext500(KVX_API::RFControlBase& rfControl) : rf(rfControl) {}

    KVX_API::RFControlBase& rf;
    cHW500* hw = nullptr;
    cCalibration500* calibration = nullptr;  // null until created, and after
};

}  // namespace KVX500_API
