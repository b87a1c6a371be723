#pragma once
// The instrument's control channel over USB: search, connect and identify an instrument,
// the FX3 command protocol (one request packet, one response packet, correlated by packet
// number and command) and the controller-side services built on it. Every operation that
// talks to the device holds the cross-process mutex CVN_USB_CAPTURE for its whole duration.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/cUSBControlBase.hpp"
#include "common/family_types.hpp"
#include "common/register_transport.hpp"
#include "api/frames/StreamingParameters.hpp"

namespace kvx::usb {
class Device;
class BootloaderEnumerator;
}  // namespace kvx::usb

namespace KVX_API {

struct RegisterPair;
class DataManagerBase;
class Producer;
class GlobalMutex;

// The cross-process mutex of every USB controller operation ("CVN_USB_CAPTURE").
GlobalMutex& UsbCaptureMutex();

// One command packet: 1,536 16-bit words and the number in use.
struct FX3Packet {
    static constexpr int kWords = 1536;
    std::uint16_t words[kWords];
    std::int32_t count = 0;
};

// FX3 command numbers.
enum FX3Command : std::uint16_t {
    cmdUnknown = 0,
    cmdRun = 1,
    cmdStop = 2,
    cmdGetRev = 3,
    cmdRdReg = 4,
    cmdWrReg = 5,
    cmdWrFlash = 6,
    cmdRdFlash = 7,
    cmdAbort = 8,
    cmdErFlash = 9,
    cmdErSect = 10,
    cmdMode = 11,
    cmdRdGPIO = 12,
    cmdWrGPIO = 13,
    cmdCfgFPGA = 14,
    cmdGetTick = 15,
    cmdWrBkHdr = 16,
    cmdRdBkHdr = 17,
    cmdWrBkDta = 18,
    cmdRdBkDta = 19,
    cmdErBkDta = 20,
    cmdWrSPIRg = 21,
    cmdEcho = 22,
    cmdGetPOST = 23,
    cmdWaitLO1 = 24,
    cmdReadAux = 25,
    cmdMFCErFl = 26,
    cmdMFCWrFl = 27,
    cmdMFCRdFl = 28,
    cmdRdPages = 29,
    cmdWrRegOv = 30,
};

// Name text of a command for log lines (padded to ten characters).
const char* FX3CommandName(unsigned command);

struct USBDeviceRecord {
    std::wstring nomenclature;
    std::wstring serialNumber;
    int deviceIndex = 0;
};

struct FX3DeviceRecord {
    std::string product;
    std::string serialNumber;
    int deviceIndex = 0;
};

class cUSBController : public cUSBControlBase, public RegisterTransport {
public:
    static constexpr int kMaxPairs = RegisterTransport::kDefaultMaxPairs;
    static constexpr int kMaxPairsExtended = 765;
    // Most POST codes one response can carry.
    static constexpr int kMaxPostCodes = 1530;

    cUSBController(DataManagerBase* owner, const StreamingParameters* params);
    ~cUSBController() override;
    cUSBController(const cUSBController&) = delete;
    cUSBController& operator=(const cUSBController&) = delete;

    // cUSBControlBase
    std::int32_t CalConfigWrite(std::uint32_t blockId, int length, const std::uint8_t* data) override;
    std::int32_t CalConfigRead(std::uint32_t blockId, std::uint32_t* length, std::uint8_t** data) override;
    int ReadAuxilliaryData(std::uint16_t typeMask, std::uint16_t selector, std::vector<std::uint16_t>& out) override;
    std::int32_t ReadInlineTimestamps(std::vector<std::uint64_t>& out) override;
    // count: 1,024, 2,048, 4,096 or 8,192 samples, read in chunks of at most 500.
    std::int32_t GetCaptureADCData(std::int16_t* samples, int count, std::uint16_t* acquisitionStatus, bool freeRun,
                                   bool reset) override;
    std::wstring GetDeviceNomenclature(bool cached) override;
    std::wstring GetSerialNumber() override;
    std::wstring GetProduct() override;
    void UpdateDeviceNomenclature() override;
    bool GetLog() override;
    RegisterTransport* GetRegisterTransport() override { return this; }

    virtual std::vector<USBDeviceRecord> Search();
    virtual std::vector<FX3DeviceRecord> SearchAvailableFX3Devices();
    // 0 connected, 1 failed, 2 no USB 3 link.
    virtual int Connect(int deviceIndex);
    // True when the device is still open afterwards (a failure).
    virtual bool Disconnect();
    virtual bool ResetDeviceOnConnect(int deviceIndex);
    bool IsConnected() override;
    virtual bool Reboot(int deviceIndex);
    virtual int NumBootLoadersRunning();
    // Stores at most `capacity` codes; `count` is the number the device reported.
    // Raw read of `blocks` frames from the data endpoint: the even byte of every word goes
    // to `out` (blocks x 8,192 entries) and, one decimal a line, to "test.csv" in the
    // engineering folder.
    virtual void GetDebugData(std::uint16_t* out, int blocks);
    virtual bool GetPOST(int* count, std::uint32_t* codes, int capacity = kMaxPostCodes);
    bool GetVersion(std::uint8_t* major, std::uint8_t* minor) override;
    virtual bool Open(int deviceIndex);
    virtual bool Close();
    virtual void SetIQRecordActive(bool active);
    virtual bool xferPacket(FX3Packet& packet, bool waitLock);
    virtual std::int32_t _lCalConfigRead(std::uint32_t blockId, std::uint32_t* length, std::uint8_t** data);

    // Register commands (count must fit one packet: see MaxRegisterPairs for writes).
    bool WriteRegisters(const RegisterPair* pairs, int count) override;
    bool ReadRegisters(RegisterPair* pairs, int count) override;
    bool Set3_3VEn(bool enable) override;

    bool Run();
    bool Stop();
    bool GetRunState();
    bool Echo();
    void setProduct(std::uint16_t productId);

    // Block store and flash mode.
    bool ChangeControllerMode(std::uint32_t mode);
    bool EraseBlockData(std::uint16_t blockId);
    bool WriteBlockDataHeader(std::uint16_t blockId, std::uint16_t crc, std::uint32_t length);
    bool ReadBlockDataHeader(std::uint16_t blockId, std::uint16_t* crc, std::uint32_t* length);
    bool WriteBlockData(std::uint16_t blockId, std::uint16_t page, const std::uint8_t* data256);
    bool ReadBlockData(std::uint16_t blockId, std::uint16_t page, std::uint8_t* data256);
    std::int32_t _lCalConfigWrite(std::uint32_t blockId, int length, const std::uint8_t* data);
    std::int32_t ReadProfilingData(std::vector<float>& out, int n);

    // State read by the register layer and the connection object.
    std::uint32_t ProductFamily() const { return family_; }
    std::uint64_t MaxRegisterPairs() const override { return maxPairs_; }
    bool ExtendedPackets() const { return extendedPackets_; }
    bool OverlappedWrites() const { return overlappedWrites_; }
    bool GetWaitForLockStatus() const override { return waitLockOk_; }
    std::uint16_t GetWaitForLockValue() const override { return waitLockValue_; }
    void SetWaitForLockStatus(bool ok) { waitLockOk_ = ok; }
    std::uint32_t PacketCounter() const { return packetCounter_; }
    void SetPacketCounter(std::uint32_t value) { packetCounter_ = value; }

    kvx::usb::Device* UsbDevice() const { return device_.get(); }
    Producer* GetProducer() const { return producer_.get(); }
    DataManagerBase* Owner() const { return owner_; }

    // Flash-page CRC (generator 0x00D8, MSB first, initial 0) and CRC-16/ARC.
    std::uint16_t FlashPageCrc(const std::uint8_t* page256) const;
    static std::uint16_t Crc16Arc(const std::uint8_t* data, std::size_t length);

protected:
    // Starts a packet {number, length, command, payload..., 0xFFFF}; takes the next number.
    void BuildPacket(FX3Packet& p, std::uint16_t command, std::initializer_list<std::uint16_t> payload = {});
    void FinishPacket(FX3Packet& p);
    bool OpenWithRetry(int deviceIndex);
    bool IdentityAccepted() const;
    void WriteMostRecentInstrument();

    std::unique_ptr<Producer> producer_;
    std::unique_ptr<kvx::usb::Device> device_;
    std::unique_ptr<kvx::usb::BootloaderEnumerator> bootloaders_;
    DataManagerBase* owner_;
    const StreamingParameters* params_;
    std::uint32_t packetCounter_ = 0;
    std::uint32_t family_ = kFamilyNotSet;
    std::uint16_t crcTable_[256] {};
    bool waitLockOk_ = false;
    std::uint16_t waitLockValue_ = 0;
    bool extendedPackets_ = false;
    std::uint64_t maxPairs_ = kMaxPairs;
    bool overlappedWrites_ = false;
};

}  // namespace KVX_API
