#pragma once
// The controller of simulation and replay: built like the real one (device object and
// Producer included) but answering the device-facing operations itself, so the stack
// above runs without an instrument. Register reads in simulation carry no meaning.
#include <atomic>

#include "api/usb/cUSBController.hpp"

namespace KVX_API {

class cSimUSBController : public cUSBController {
public:
    cSimUSBController(DataManagerBase* owner, const StreamingParameters* params);
    ~cSimUSBController() override;

    int ReadAuxilliaryData(std::uint16_t typeMask, std::uint16_t selector, std::vector<std::uint16_t>& out) override;
    int Connect(int deviceIndex) override;
    bool Disconnect() override;
    bool IsConnected() override;
    bool Reboot(int deviceIndex) override;
    int NumBootLoadersRunning() override;
    bool GetPOST(int* count, std::uint32_t* codes, int capacity = kMaxPostCodes) override;
    bool GetVersion(std::uint8_t* major, std::uint8_t* minor) override;
    bool xferPacket(FX3Packet& packet, bool waitLock) override;
    std::int32_t _lCalConfigRead(std::uint32_t blockId, std::uint32_t* length, std::uint8_t** data) override;
    // No debug stream exists in simulation.
    void GetDebugData(std::uint16_t* out, int blocks) override;

private:
};

}  // namespace KVX_API
