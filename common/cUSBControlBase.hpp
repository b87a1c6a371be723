#pragma once
// The instrument's control channel as the family back-ends see it. The controller
// (cUSBController) implements it; operations a stand-in does not support answer 9901.
#include <cstdint>
#include <string>
#include <vector>

namespace KVX_API {

class RegisterTransport;

class cUSBControlBase {
public:
    virtual ~cUSBControlBase() = default;

    // Cal-config block store (block 0: product information).
    virtual std::int32_t CalConfigWrite(std::uint32_t blockId, int length, const std::uint8_t* data);
    // `data` is allocated with new[] here and released by the caller with delete[].
    virtual std::int32_t CalConfigRead(std::uint32_t blockId, std::uint32_t* length, std::uint8_t** data);
    virtual int ReadAuxilliaryData(std::uint16_t typeMask, std::uint16_t selector, std::vector<std::uint16_t>& out);
    virtual std::int32_t ReadInlineTimestamps(std::vector<std::uint64_t>& out);
    virtual std::int32_t GetCaptureADCData(std::int16_t* samples, int count, std::uint16_t* acquisitionStatus,
                                           bool freeRun, bool reset);
    // Model name of the instrument ("KVXxxx" when it cannot be read).
    virtual std::wstring GetDeviceNomenclature(bool cached) = 0;
    virtual std::wstring GetSerialNumber() = 0;
    virtual std::wstring GetProduct() = 0;
    virtual void UpdateDeviceNomenclature() = 0;
    // Reads the controller's own log into a file of the engineering folder.
    virtual bool GetLog();
    // The register commands, where this control channel has them (null otherwise).
    virtual RegisterTransport* GetRegisterTransport() { return nullptr; }

protected:
    std::wstring nomenclature_;
};

}  // namespace KVX_API
