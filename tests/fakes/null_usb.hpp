#pragma once
// Controller channel for code that only holds it by reference and asks the instrument's
// identity: a 500/600 instrument that answers its names and does nothing else.
#include "common/cUSBControlBase.hpp"

#include <string>

namespace kvx::fakes {

class NullUSB500 : public KVX_API::cUSBControlBase {
public:
    std::wstring GetDeviceNomenclature(bool) override { return L"KVX518A"; }
    std::wstring GetSerialNumber() override { return L"B0C0500"; }
    std::wstring GetProduct() override { return L""; }
    void UpdateDeviceNomenclature() override {}
};

}  // namespace kvx::fakes
