#pragma once
// Holders of the IF and HDR normalisation corrections. The interfaces carry only a
// virtual destructor; the channel corrections keep pointers to them.
//
// Families keep several holders together; keep such a group in a container of the
// family's own type (std::vector<Derived>, std::unique_ptr<Derived[]>), never as an
// array deleted through a base pointer, which would destroy the wrong objects.

namespace KVX_API {

class IFNormCorrectionBase {
public:
    IFNormCorrectionBase() = default;
    virtual ~IFNormCorrectionBase();

protected:
    IFNormCorrectionBase(const IFNormCorrectionBase&) = default;
    IFNormCorrectionBase& operator=(const IFNormCorrectionBase&) = default;
};

class HDRNormCorrectionBase {
public:
    HDRNormCorrectionBase() = default;
    virtual ~HDRNormCorrectionBase();

protected:
    HDRNormCorrectionBase(const HDRNormCorrectionBase&) = default;
    HDRNormCorrectionBase& operator=(const HDRNormCorrectionBase&) = default;
};

}  // namespace KVX_API
