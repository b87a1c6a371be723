#pragma once
// What a family back-end's objects of one connection share: made by the back-end's
// constructor table before the hardware, calibration, product and self-test objects and
// handed to each of their constructors, deleted after them. A family derives its own
// context, through which its objects reach their siblings by their own types; the
// instrument API holds it only through this base.

namespace KVX_API {

class FamilyContext {
public:
    FamilyContext() = default;
    virtual ~FamilyContext();
    FamilyContext(const FamilyContext&) = delete;
    FamilyContext& operator=(const FamilyContext&) = delete;
};

}  // namespace KVX_API
