#pragma once
// Block 1: the reference oscillator's tuning DAC code, with the board temperature at
// which it was found (payload version 1, boards above revision 6) or without (version 0).
// Loading the block tunes the oscillator at once.
#include <cstdint>

#include "common/calib_constant_interfaces.hpp"
#include "family300/calconst/CalibConstantBase.hpp"

namespace KVX300_API {

class RefOscCalibConstant : public CalibConstantBase, public Numa::iRefOscCalibConstant {
public:
    // Readings of the board thermometer SetDACValue tries before giving up.
    static constexpr int kTemperatureTries = 10;

    RefOscCalibConstant(KVX_API::cHW* hw, KVX_API::cUSBControlBase* usb);
    ~RefOscCalibConstant() override;

    // Nominal contents: nothing measured, payload format from the board revision.
    void Reset();

    KVX_API::Status SetDACValue(std::int32_t code) override;
    KVX_API::Status GetDACValue(std::int32_t* code) override;
    // Board temperature (deg C) of the stored code; 3004 when none is known.
    KVX_API::Status GetCalTemperature(double* degC);

    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

    bool HasCalTemperature() const { return hasCalTemperature != 0; }

private:
    std::uint32_t dacMax() const;
    void writeDac();

    std::int32_t dacCode = 0;
    double calTemperature = 0.0;
    std::uint8_t hasCalTemperature = 0;
    std::uint8_t extendedFormat = 0;
};

}  // namespace KVX300_API
