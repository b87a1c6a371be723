/*
 * Answers device operations with fixed values so that no instrument is needed, while packet-based
 * methods inherited from the base still build their requests and hand them to the xferPacket here.
 * Connect and Disconnect act only on the producer, and IsConnected stays true after either.
 */
#include "api/usb/cSimUSBController.hpp"

#include "kvx_status.h"
#include "api/frames/Producer.hpp"

namespace KVX_API {

cSimUSBController::cSimUSBController(DataManagerBase* owner, const StreamingParameters* params)
    : cUSBController(owner, params)
{}

cSimUSBController::~cSimUSBController() = default;

int cSimUSBController::ReadAuxilliaryData(std::uint16_t, std::uint16_t, std::vector<std::uint16_t>& out)
{
    // A response header whose type mask (word 6) is 0: no blocks.
    out = {0, 0, 0, 0, 0, 0, 0x0000, 0x00FF, 0x00FF};
    return 0;
}

int cSimUSBController::Connect(int)
{
    producer_->SetDisconnected(false, 0);
    return 0;
}

bool cSimUSBController::Disconnect()
{
    producer_->Disconnect();
    // False means "not open any more", which is the base class's result for a successful
    // disconnect.
    return false;
}

bool cSimUSBController::IsConnected() { return true; }
bool cSimUSBController::Reboot(int) { return true; }
int cSimUSBController::NumBootLoadersRunning() { return 1; }

bool cSimUSBController::GetPOST(int* count, std::uint32_t*, int)
{
    if (count)
        *count = 0;
    return true;
}

bool cSimUSBController::GetVersion(std::uint8_t* major, std::uint8_t* minor)
{
    if (major)
        *major = 1;
    if (minor)
        *minor = 1;
    return true;
}


// Reports success and leaves the request in the packet, so a caller that parses a reply sees its
// own words.
bool cSimUSBController::xferPacket(FX3Packet&, bool) { return true; }

std::int32_t cSimUSBController::_lCalConfigRead(std::uint32_t, std::uint32_t* length, std::uint8_t** data)
{
    if (length)
        *length = 0;
    if (data)
        *data = nullptr;
    // This error makes the inherited GetDeviceNomenclature fall back to its placeholder model.
    return errorIncompatibleFirmware;
}

void cSimUSBController::GetDebugData(std::uint16_t*, int) {}

}  // namespace KVX_API
