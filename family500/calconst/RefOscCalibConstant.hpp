#pragma once
// The factory setting of the DAC that tunes the internal reference oscillator. Every value
// that comes into force (a load, a new setting) is written to the DAC at once, so loading
// the table at connection tunes the oscillator to its factory setting.
#include <cstdint>

#include "common/calib_constant_interfaces.hpp"
#include "family500/calconst/CalibConstantBase.hpp"

namespace KVX500_API {

class RefOscCalibConstant : public CalibConstantBase, public Numa::iRefOscCalibConstant {
public:
    static constexpr const char* kDebugPath = "c:\\temp\\_nightjar\\nj_refOscCC.bin";

    RefOscCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~RefOscCalibConstant() override;

    // A new code, measured now: recorded with the header and written to the DAC. 302 for a
    // code outside 0 .. the board's DAC maximum (the DAC would mask it), DAC untouched.
    KVX_API::Status SetDACValue(std::int32_t code) override;
    // The stored code while the table is in force, else the board's default code.
    KVX_API::Status GetDACValue(std::int32_t* code) override;
    // The same two under the table's own names.
    KVX_API::Status SetCalibData(std::uint32_t dacCode);
    KVX_API::Status GetCalibData(std::uint32_t* dacCode);

    bool IsEnabled() override { return CalibConstantBase::IsEnabled(); }
    KVX_API::Status SetEnabled(bool value) override { return CalibConstantBase::SetEnabled(value); }
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    std::uint32_t dacMax();
    void writeDac();

    std::uint32_t dacCode = 0;
};

}  // namespace KVX500_API
