#pragma once
// The GNSS receiver side of a connection: the connection object's GNSS operations reach
// the receiver driver that the RF control owns, the C interface's GNSS functions run
// their installed and enabled checks here, and the navigation messages and 1PPS time
// stamps come from the auxiliary-data monitor. Without a receiver driver or hardware
// object (300 family, simulation, replay) every operation answers "not installed" (106)
// and touches nothing. The GNSS handler (lock state, 1PPS history, time alignment and the
// disciplining of the reference oscillator) is made here at connect for every family;
// without one its operations answer errorGNSSNotEnabled. Owned by the connection object,
// which forwards to it.
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/family_types.hpp"
#include "consumers/gnss/GNSSHandler.hpp"

namespace KVX_API {

class RFControl;
class cHW;
class iGPS;
class AuxMonitor;
class cDataManager;

class GnssControl {
public:
    // Longest navigation-message text handed out, and its buffer with the terminator.
    static constexpr std::size_t kNavMessageMax = 1024;

    // The connection object's slots, read at each call (they change with connects).
    GnssControl(RFControl* const& rf, cHW* const& hw, const std::unique_ptr<AuxMonitor>& monitor)
        : rf_(rf), hw_(hw), monitor_(monitor)
    {}
    ~GnssControl();
    GnssControl(const GnssControl&) = delete;
    GnssControl& operator=(const GnssControl&) = delete;

    // --- the GNSS handler -------------------------------------------------------------------
    // A new handler over the connection replaces the old one (stopped first).
    void CreateHandler(cDataManager& dm);
    void DestroyHandler();
    void StartHandler();
    void StopHandler();
    // Null before the first connect of an instrument (and in simulation and replay).
    GNSSHandler* Handler() const { return handler_.get(); }

    // --- the connection object's operations -----------------------------------------------
    Status GetEnable(bool* enabled);
    // Switching on also selects GPS with GLONASS (satellite-system mode 1).
    Status SetEnable(bool enable);
    Status GetAntennaPower(bool* on);
    Status SetAntennaPower(bool on);
    // 3001 when the send runs out of time.
    Status SendControlMessage(const char* text, std::uint32_t timeoutUs);
    Status RetrieveDataMessage(char* buffer, std::int32_t size, std::uint32_t timeoutUs);
    Status ResetIO(bool reset);
    Status GetFreqRefCorrectionStatus(std::uint32_t* state, std::uint32_t* value) const;

    // --- checks of the C interface --------------------------------------------------------------
    // 106 without a receiver.
    Status InstalledCheck() const;
    // 106 without a receiver, 107 while it is switched off.
    Status EnabledCheck();
    bool Installed() const { return InstalledCheck() == 0; }

    // --- the C interface's operations (after the connection check) -------------------------
    // Resets the receiver's serial path and discards the queued navigation messages.
    Status ClearNavMessageData();
    // The newest navigation message: text valid until the next call; length 0 and an
    // empty text when none waits.
    Status GetNavMessageData(std::int32_t* length, const char** text);
    Status Get1PPSTimestamp(bool* valid, std::uint64_t* timestamp);
    // Receiver commands without the installed or enabled check: 106 without a receiver,
    // 3004 when the driver refuses.
    Status SetSatSystem(std::uint32_t mode);
    Status GetSatSystem(std::uint32_t* mode);
    Status SetEnableOutputNavMessages(std::uint32_t mask);
    Status GetEnableOutputNavMessages(std::uint32_t* mask);
    Status SetEnableAllNavMessagesInDataStream(bool enable);
    Status GetEnableAllNavMessagesInDataStream(bool* enabled);
    Status QueryRxFirmwareVersion();
    Status SetSyncPPSNMEA(bool sync);

private:
    iGPS* Driver() const;

    RFControl* const& rf_;
    cHW* const& hw_;
    const std::unique_ptr<AuxMonitor>& monitor_;
    // The text handed out by GetNavMessageData; filled under the lock, one terminator
    // more than the longest message.
    std::mutex navMutex_;
    char nav_[kNavMessageMax + 1] = {};
    std::unique_ptr<GnssHandlerHost> link_;
    std::unique_ptr<GNSSHandler> handler_;
};

}  // namespace KVX_API
