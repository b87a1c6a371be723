#pragma once
// The 300 family's objects of one connection, each by its own type. The hardware object
// and the calibration controller (with its constant container) enter themselves when
// constructed and leave when destroyed; the RF control is there from the start.
#include "common/family_context.hpp"
#include "common/family_types.hpp"

namespace KVX300_API {

class cHW300;
class cCalibration300;
class CalibrationConstants300;

class FamilyContext300 final : public KVX_API::FamilyContext {
public:
    explicit FamilyContext300(KVX_API::RFControlBase& rfControl) : rf(rfControl) {}

    KVX_API::RFControlBase& rf;
    cHW300* hw = nullptr;
    cCalibration300* calibration = nullptr;  // null until created, and after
    CalibrationConstants300* constants = nullptr;  // the calibration controller's container
};

}  // namespace KVX300_API
