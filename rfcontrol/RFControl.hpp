/*
 * Turns named switches, chip words and scratch-pad values into address and value pairs, and
 * decides when they leave. RFControlBase gives the wide interface with the named switches; ChipBus
 * gives the chip drivers their view, and its methods forward to the same code, so both sides share
 * one queue, one lock and one set of cached settings. A write is either queued or sent at once,
 * depending on whether a transaction is open, and a single-register read closes an open
 * transaction first so that it sees those writes. Scratch-pad values can wait in a second queue
 * until they are committed. Field access needs the register map and does nothing without it.
 */
#pragma once
// The one hardware-control object of a connection. Every register, bit-field, SPI word,
// scratch-pad word and hardware pause of the instrument goes through it and ends in
// WriteRegisters / ReadRegisters exchanges with the FX3 controller. It owns the
// family's product objects (made through the back-end's exported constructors) and
// every chip driver, chosen by family and board revision.
//
// Writes inside an open transaction are queued and leave as one packet when it closes
// (split only at the controller's packet limit); the instrument executes each packet in
// order, pauses and synchronisation marks included. All register traffic holds one
// recursive lock per object; callers that need a burst to stay together hold the lock
// across it (ScopedTransaction does both).
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "rfcontrol/BackendTables.hpp"
#include "common/backend_factory.hpp"
#include "rfcontrol/BandMaps.hpp"
#include "rfcontrol/boards/ChipSet.hpp"
#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scratch_cells.hpp"
#include "common/scoped_transaction.hpp"

namespace KVX_API {

// These types appear here only as pointers, so the headers that define them are needed only where
// their members are used.
class RegisterTransport;
class DataManagerBase;
class cDefinitions;

// The object cannot be copied, because its mutex and atomic flags cannot be. The register map,
// m_controlRegisters, is inherited and not declared here; it can be null, so code that uses it
// tests it first.
class RFControl : public RFControlBase, public ChipBus {
public:
    // Register written to pass time on firmware without the pause command (50 us a write).
    static constexpr std::uint32_t kPauseDummyRegister = 0;
    // Longest pause one packet may carry; longer pauses end a packet per chunk.
    static constexpr std::uint32_t kMaxPauseChunkUs = 5000;
    // Most words one SPI block header can announce.
    static constexpr std::size_t kMaxSpiBlockWords = 255;
    // Most ids one control-line read may name.
    static constexpr std::uint32_t kMaxControlLines = 253;

    // Sends nothing. A null usbControl is accepted and gives an object without hardware: writes
    // are logged and dropped, and reads answer 0 or false.
    RFControl(DataManagerBase* dataManager, cUSBControlBase* usbControl);
    ~RFControl() override;

    // Constructor table of a family's back-end. By default the tables exported by the
    // linked back-end libraries are used; a caller may name others (a family not linked
    // into this build, or a test's own register map).
    void UseBackendExports(std::uint32_t family, const BackendExports* exports);

    // The lock around every register access; recursive per thread.
    std::recursive_mutex& HardwareLock() { return lock_; }

    using ScopedTransaction = KVX_API::ScopedTransaction;
    // Each call needs its own UnlockHardware on the same thread, since a recursive mutex counts
    // how often it was taken. Until the last one, register calls on other threads that take the
    // lock wait.
    void LockHardware() override { lock_.lock(); }
    void UnlockHardware() override { lock_.unlock(); }

    // --- product set-up, capabilities, power-up ------------------------------------
    void InitializeProduct(std::uint32_t family) override;
    // The pause and synchronisation methods depend on this answer: only family 1 gets the
    // scratch-pad commands for them.
    std::uint32_t GetProductFamily() override;
    void Shutdown() override;
    // Power-up sequence after connect: driver initialisation and trigger defaults in one burst.
    void InitializeHardware();

    std::uint8_t GetPCBRevision() override;
    std::uint32_t GetFX3Version() override;
    bool QueryExtendedBoard() override;
    bool IsMFCPresent() override;
    bool IsMFC18GHzModule() override;
    std::int32_t GetLOType() override;
    std::uint32_t GetProjectCode() override;
    std::uint32_t QueryPCBRevision() override;
    bool QueryHighBandInstalled() override;
    bool QueryTGInstalled() override;
    std::uint32_t GetFWMajorRev() override;
    std::uint32_t GetFWMinorRev() override;
    std::uint64_t GetFPGASerial() override;
    std::uint32_t QueryFX3Version() override;
    bool IsPCBRevision3OrLater() override;
    bool IsAutoStepSupported() override;
    // Looks like a plain getter but sends the writes queued so far.
    std::uint8_t GetWaitForLockStatus() override;
    std::uint16_t GetWaitForLockValue() override;
    bool ProbeMFC18GHzModulePresent() override;
    // True when the firmware takes blocks of raw SPI words (read at product set-up).
    bool IsSPIBlockSupported() const { return spiBlocks_; }

    // --- register access --------------------------------------------------------------
    void openTransaction() override;
    // The transaction is closed afterwards even if sending failed. The queued writes are then gone
    // and no result is returned, so a caller that must know reads the registers back.
    void closeTransaction() override;
    // Drops only what is still queued and leaves the transaction open. Writes that a read, a long
    // pause or a full packet has already pushed out cannot be taken back.
    void discardTransaction() override;
    // Sends what an open transaction holds and leaves it open: a command that acts on the
    // instrument's state (a run start) goes after the writes its caller queued.
    void flushTransaction();
    // Answers 0 both for a register that holds 0 and for a failed read; readRegisters tells the
    // two apart. Inside a transaction each call ends the current packet, so several values are
    // cheaper to fetch in one readRegisters call.
    std::uint32_t readRegister(std::uint32_t address) override;
    // The caller fills in the addresses and finds the values in the same pairs. They are not cut
    // to 16 bits as in readRegister, so mask them where that matters. A null list or a count below
    // 1 is refused before anything is sent.
    bool readRegisters(RegisterPair* pairs, std::int32_t count, bool keepTransaction) override;
    // Returns nothing, so a failed send is not visible to the caller. In an open transaction the
    // value reaches the instrument only when the packet leaves.
    void writeRegister(std::uint32_t address, std::uint32_t value) override;
    // The field comes back shifted down to bit 0. It is a full register read, with the same effect
    // on an open transaction.
    std::uint32_t readRegisterField(std::uint32_t reg, const RegisterField& field) override;
    // Bits of the value beyond the field's width are dropped, not refused: 9 written to a
    // three-bit field arrives as 1.
    void writeRegisterField(std::uint32_t reg, const RegisterField& field, std::uint32_t value) override;
    // False means that there is no register map. True means that the three register writes were
    // queued or handed on, not that the chip took the word.
    bool spiWriteRegister(std::uint32_t chipSelectMask, std::uint32_t word);
    // Needs a write packet and then a read exchange, and it sends the writes of a surrounding
    // transaction as well. The answer is 0 without a register map or after a failed read.
    std::uint32_t readbackSPIShadowRegister(std::uint32_t chipSelectMask, std::uint32_t subaddress);
    // Both chip arguments must name the same chip: a block is addressed by chipId, and words sent
    // singly by chipSelectMask. The words keep their order on either path.
    void spiWriteRegisterQueue(std::uint8_t chipId, std::uint16_t chipSelectMask,
                               const std::vector<std::uint32_t>& words) override;
    // Stores the value for GetSPITimeout and causes no traffic.
    void SetSPITimeout(std::uint16_t timeout) override;
    std::uint16_t GetSPITimeout() const { return spiTimeout_; }
    void SetFrameDescriptor(std::uint16_t id) override;
    // Takes a latch write and four separate reads, and answers 0 without a register map.
    std::uint64_t GetFPGaTimeStamp() override;
    std::uint32_t GetFrameID() override;
    // True means that the frame id moved within about 100 ms. Failed reads give 0 twice and so
    // answer false.
    bool CheckIfBusyGPIF() override;
    // An ordinary register write underneath, so inside a transaction it keeps its place among the
    // other writes.
    void WriteScratchPadU16(std::uint32_t word, std::uint16_t value) override;
    std::uint16_t ReadScratchPadU16(std::uint32_t word) override;
    void WriteScratchPadDouble(std::uint32_t word, double value) override;
    // Does not send queued writes first. To read back a double written inside a transaction, close
    // the transaction before calling this.
    double ReadScratchPadDouble(std::uint16_t word) override;
    // Nothing is sent or added to the transaction here; the value waits in a queue of its own for
    // the commit.
    void WriteScratchPadU16Queue(std::uint32_t word, std::uint16_t value) override;
    // Adds four pairs, or three for cells 0, 4 and 26.
    void WriteScratchPadDoubleQueue(std::uint32_t word, double value) override;
    // Writes the waiting values in the order they were queued, then empties the queue. Without an
    // open transaction each pair is its own exchange, so open one first if they have to travel
    // together.
    void CommitScratchPadQueue() override;
    void ClearScratchPadQueue() override;
    void WriteTestRegister(std::uint16_t value) override;
    std::uint32_t ReadTestRegister() override;
    // The time passes in the instrument, in the order of the packet. Inside a caller's transaction
    // a short pause is only queued, so the call returns before the time is over. Where dummy
    // writes stand in for the command, the time is rounded up to steps of 50 us: 120 us takes
    // three writes, or 150 us.
    void PauseMicroseconds(std::uint32_t microseconds) override;
    void ResetSyncScratchPad() override;
    // Unlike PauseMicroseconds this blocks the calling thread, and it holds the hardware lock for
    // the whole wait. An open transaction is sent first and a new one is open on return.
    void SynchronizedSleep(std::uint32_t milliseconds) override;
    // Can be null, so test the result before use.
    cControlRegisters* GetControlRegisters() override;
    DataManagerBase* GetDataManager() override { return dataManager_; }
    bool IsHardwareReadbackEnabled() override;
    bool GetFX3Log() override;

    // Transaction and shadow state, for diagnostics.
    bool IsTransactionOpen() override;
    std::size_t QueuedRegisterCount();
    // Counts register pairs and not values: one queued double adds three or four.
    std::size_t QueuedScratchPadCount();
    // Returns a copy taken under the lock, so the caller can walk it while other threads go on
    // writing.
    std::map<std::uint32_t, std::uint32_t> ShadowMap();

    // --- switches, enables and status -----------------------------------------------------
    void SetExtRefSelect(bool value) override;
    bool GetExtRefSelect() override;
    bool TGLocked() override;
    bool LO2Locked() override;
    bool LO1Locked(bool checkTg, bool checkLO1Clock) override;
    // The form that the drivers' locked() uses for LockSignal::LO1.
    bool LO1Locked() override;
    bool LO1VcoLocked() override;
    bool RefClkLocked() override;
    bool RefClkLockedSticky() override;
    bool LO1ClockLocked() override;
    bool LO1ClockLockedSticky() override;
    void SetTGLockEn(bool value) override;
    bool GetTGLockEn() override;
    void SetLO2LockEn(bool value) override;
    bool GetLO2LockEn() override;
    void SetLO1LockEn(bool value) override;
    bool GetLO1LockEn() override;
    void SetLO1ClockLockEn(bool value) override;
    bool GetLO1ClockLockEn() override;
    void SetRefClkLockEn(bool value) override;
    bool GetRefClkLockEn() override;
    void SetLO1ClockEnable(bool value) override;
    bool GetReferenceCountOverflow() override;
    bool GetReferenceCountDone() override;
    void SetReferenceCountStart(bool value) override;
    bool GetReferenceCountStart() override;
    void SetReferenceCountEnable(bool value) override;
    bool GetReferenceCountEnable() override;
    void Set28VoltOutputEnable(bool value) override;
    bool Get28VoltOutputEnable() override;
    void Set28VoltPowerEnable(bool value) override;
    bool Get28VoltPowerEnable() override;
    std::int32_t ReadControlLine(std::uint32_t id, std::uint32_t* state) override;
    std::int32_t ReadControlLines(const std::uint32_t* ids, std::uint32_t* states, std::uint32_t count) override;
    std::int32_t WriteControlLine(std::uint32_t id, std::uint32_t state) override;
    std::int32_t WriteControlLines(const std::uint32_t* ids, const std::uint32_t* states, std::uint32_t count) override;
    void SetLFAmpEnable(bool value) override;
    bool GetLFAmpEnable() override;
    void SetHBAmpEnable(bool value) override;
    bool GetHBAmpEnable() override;
    void SetMEAmpEnable(bool value) override;
    bool GetMEAmpEnable() override;
    void SetPreampEnable(bool value) override;
    bool GetPreampEnable() override;
    void SetInputEnable(bool value) override;
    bool GetInputEnable() override;
    void SetPreampSelect(bool value) override;
    bool GetPreampSelect() override;
    void SetNrmSourceSelect(bool value) override;
    bool GetNrmSourceSelect() override;
    void SetNrmSourceEnable(bool value) override;
    bool GetNrmSourceEnable() override;
    void Set20dBAttenSelect(bool value) override;
    bool Get20dBAttenSelect() override;
    void Set20dBAttenEnable(bool value) override;
    bool Get20dBAttenEnable() override;
    void Set5VEn(bool value) override;
    bool Get5VEn() override;
    void Set3_3VEn(bool value) override;
    bool Get3_3VEn() override;
    void SetLFPathPowerUp(bool value) override;
    bool GetLFPathPowerUp() override;
    void SetLFPathEnable(bool value) override;
    bool GetLFPathEnable() override;
    void SetFreqBandSelect(FilterBandType band) override;
    std::uint32_t GetFreqBandSelect() override;
    void SetDisableRefToLO1(bool value) override;
    bool GetDisableRefToLO1() override;
    void SetFirstMixerEnable(bool value) override;
    bool GetFirstMixerEnable() override;
    void SetFirstIFSelect(FirstIFPathType path) override;
    bool GetFirstIFSelect() override;
    void SetLO1OutEnable(bool value) override;
    bool GetLO1OutEnable() override;
    void SetLO1Power(bool value) override;
    bool GetLO1Power() override;
    void SetIFPowerMode(bool value) override;
    bool GetIFPowerMode() override;
    void SetIFPathEnable(bool value) override;
    bool GetIFPathEnable() override;
    void SetLO2Enable(bool value) override;
    bool GetLO2Enable() override;
    void SetSecondMixerEnable(bool value) override;
    bool GetSecondMixerEnable() override;
    void SetIFPathSelect(bool value) override;
    bool GetIFPathSelect() override;
    void SetHighIFEnable(bool value) override;
    bool GetHighIFEnable() override;
    void SetLowIFEnable(bool value) override;
    bool GetLowIFEnable() override;
    void SetLO1SynthEnable(bool value) override;
    bool GetLO1SynthEnable() override;
    bool GetLO2LowFreqPowerEnable() override;
    void SetLO2LowFreqPowerEnable(bool value) override;
    bool GetIFAmp3Enable() override;
    void SetIFAmp3Enable(bool value) override;
    bool GetLO2HighFreqPowerEnable() override;
    void SetLO2HighFreqPowerEnable(bool value) override;
    void SetIFAmpEnable(bool value) override;
    bool GetIFAmpEnable() override;
    void SetIFAmpLowPowerMode(bool value) override;
    bool GetIFAmpLowPowerMode() override;
    bool GetNarrowIFFilterInputSelectNarrow() override;
    void SetNarrowIFFilterInputSelectNarrow(bool value) override;
    bool GetNarrowIFFilterOutputSelectWide() override;
    void SetNarrowIFFilterOutputSelectWide(bool value) override;
    bool GetMFCIFSW2SelectMFC() override;
    void SetMFCIFSW2SelectMFC(bool value) override;
    bool GetTGBandHighbandSelect() override;
    void SetTGBandHighbandSelect(bool value) override;
    bool GetTGMBHBSourceHighbandSelect() override;
    void SetTGMBHBSourceHighbandSelect(bool value) override;
    std::uint32_t GetTGBridgeSelect() override;
    void SetTGBridgeSelect(std::uint32_t path) override;
    bool GetTGBridgeEnable() override;
    void SetTGBridgeEnable(bool value) override;
    bool GetNarrowTGLoopBWFilterEnable() override;
    void SetNarrowTGLoopBWFilterEnable(bool value) override;
    bool GetTGCrossover() override;
    void SetTGCrossover(bool value) override;
    // The form behind trackingGeneratorEnabled(), which is what the chip drivers see.
    bool GetTGEnableSetting() override;
    bool GetTGEnable() override;
    void SetTGEnable(bool value) override;
    // Has to come before GetTGVcoReadback. Hold the hardware lock across the pair, as
    // vcoReadback() does, so that no other thread's readback falls between them.
    void StartTGVcoReadback() override;
    std::uint32_t GetTGVcoReadback() override;
    void SetTGVNASelect(bool value) override;
    bool GetTGVNASelect() override;
    bool GetLO1ClockBypass() override;
    void SetLO1ClockBypass(bool value) override;
    bool GetIF2LowSelect() override;
    void SetIF2LowSelect(bool value) override;
    bool GetFilterSelect2_4() override;
    void SetFilterSelect2_4(bool value) override;
    bool GetFilter2_4OutSelect4() override;
    void SetFilter2_4OutSelect4(bool value) override;
    bool GetFilter2_4InSelect2() override;
    void SetFilter2_4InSelect2(bool value) override;
    bool GetFilter1_3OutSelect1() override;
    void SetFilter1_3OutSelect1(bool value) override;
    bool GetFilter1_3InSelect3() override;
    void SetFilter1_3InSelect3(bool value) override;
    bool GetLO2RFHighbandSelect() override;
    void SetLO2RFHighbandSelect(bool value) override;
    std::uint32_t GetLO1RfOutput() override;
    void SetLO1RfOutput(std::uint32_t value) override;
    bool GetLO1RFLowbandSelect() override;
    void SetLO1RFLowbandSelect(bool value) override;
    bool GetRFLowPathSelect() override;
    void SetRFLowPathSelect(bool value) override;
    bool GetMEAmpSelect() override;
    void SetMEAmpSelect(bool value) override;
    bool GetBridgeSwitchSelect() override;
    void SetBridgeSwitchSelect(bool value) override;
    bool GetInputSwitchSelect() override;
    void SetInputSwitchSelect(bool value) override;
    // Pairs with GetLO1VcoReadback under the same rule as the TG readback.
    void StartLO1VcoReadback() override;
    std::uint32_t GetLO1VcoReadback() override;
    bool GetPRBSOutputDisable() override;
    void SetPRBSOutputDisable(bool value) override;
    bool GetPRBSHiResEnable() override;
    void SetPRBSHiResEnable(bool value) override;
    bool GetPRBSEnable() override;
    void SetPRBSEnable(bool value) override;
    bool GetNorm125MHzSelect() override;
    void SetNorm125MHzSelect(bool value) override;
    bool GetNorm10MHzEnable() override;
    void SetNorm10MHzEnable(bool value) override;
    bool GetInternalReferenceOut() override;
    void SetInternalReferenceOut(bool value) override;
    bool GetNormPRBSReset() override;
    void SetNormPRBSReset(bool value) override;
    std::uint32_t GetDigitalPathDelaySamples() override;
    bool GetSelGps1PpsMode() override;
    void SetSelGps1PpsMode(bool value) override;
    std::uint32_t GetTriggerMode() override;
    void SetTriggerMode(std::uint32_t mode) override;
    void SetIFPowerComputation(bool value) override;
    bool GetIFPowerComputation() override;
    void SetTriggerTransition(std::uint32_t transition) override;
    std::uint32_t GetTriggerTransition() override;
    void SetTriggerSource(std::uint32_t source) override;
    std::uint32_t GetTriggerSource() override;
    void Set1PPsEnable(bool value) override;
    bool Get1PPsEnable() override;
    void SetDataInv(bool value) override;
    bool GetDataInv() override;
    void SetLO2RFLowbandSelect(bool value) override;
    bool GetLO2RFLowbandSelect() override;
    void SetLO1Clock2Disable(bool value) override;
    bool GetLO1Clock2Disable() override;
    void SetLO1ClockInHighFreqPathSelect(bool value) override;
    bool GetLO1ClockInHighFreqPathSelect() override;
    void SetLO1OutFilteredPathSelect(bool value) override;
    bool GetLO1OutFilteredPathSelect() override;
    double ReadTemp() override;
    // --- microwave frequency converter (MFC) board -------------------------------------------
    // Without a converter every operation is silent and every getter answers its default.
    std::int32_t GetMFCBoardRevision() override;
    double GetMFCFPGAVersion() override;
    void SetMFCPowerSuppliesEnable(bool value) override;
    bool GetMFCPowerSuppliesEnable() override;
    void SetMFC10dBEnable(bool enable, bool force) override;
    bool GetMFC10dBEnable() override;
    void SetMFC10dBEnable2(bool value) override;
    bool GetMFC10dBEnable2() override;
    void SetMFC10dBEnable3(bool value) override;
    bool GetMFC10dBEnable3() override;
    void SetMFCHighBandSelect(bool value) override;
    bool GetMFCHighBandSelect() override;
    void SetMFC20dBSwitchEnable(bool value) override;
    bool GetMFC20dBSwitchEnable() override;
    void SetMFCPreampSwitchEnable(bool value) override;
    bool GetMFCPreampSwitchEnable() override;
    void SetMFC20dBThruPreampSwitchOut(std::uint32_t position) override;
    std::uint32_t GetMFC20dBThruPreampSwitchOut() override;
    void SetMFC20dBThruPreampPath(std::uint32_t path) override;
    std::uint32_t GetMFC20dBThruPreampPath() override;
    void SetMFCMEAmpEnable(bool value) override;
    bool GetMFCMEAmpEnable() override;
    void SetMFCLOAmpEnable(bool value) override;
    bool GetMFCLOAmpEnable() override;
    void SetMFCPreampEnable(bool value) override;
    bool GetMFCPreampEnable() override;
    void SetMFCRFAttenuatorLevel(double dB) override;
    double GetMFCRFAttenuatorLevel() override;
    void SetMfcPreselectorPath(std::uint32_t path) override;
    std::uint32_t GetMfcPreselectorPath() override;
    void SetMFCMidEngineAmpFilterBandSelect(std::uint32_t band) override;
    std::uint32_t GetMFCMidEngineAmpFilterBandSelect() override;
    void SetMfcLO1BandPath(std::uint32_t inputPath, std::int32_t x2Path) override;
    void SetMfcLO1InputBandPath(std::uint32_t path) override;
    void BuildMfcLO1InputBandPathRegValue(std::int32_t path, std::uint32_t* value) override;
    std::uint32_t GetMfcLO1InputBandPath() override;
    void SetMfcLO1X2BandPath(std::uint32_t path) override;
    void BuildMfcLO1X2BandPathRegValues(std::int32_t path, std::uint32_t* first, std::uint32_t* second) override;
    std::uint32_t GetMfcLO1X2BandPath() override;
    void SetMFCLOControlDAC(std::uint16_t code) override;
    void SetMFCPathSelect(bool value) override;
    bool GetMFCPathSelect() override;
    // Board revision 8 and later, with or without a converter.
    void SetLO1OutMFCPathSelect(bool value) override;
    bool GetLO1OutMFCPathSelect() override;

    // --- band selection (500/600 family) ---------------------------------------------------------
    // Filter switches from the band map; with a converter, its band registers, change-only.
    void SetFreqBandSelect(std::int32_t band) override;
    // Forgets only that the converter path is engaged; the register values stay cached.
    void ResetFreqBandCache() override;
    bool GetFreqBandSwitchInfo(std::int32_t band, std::uint32_t* bandIndex, std::uint8_t* second) override;
    // The converter band state last applied (for diagnostics).
    MfcBandRecord GetMfcBandState();

    // Change-only trigger settings (a repeated value costs no traffic).
    void SetIFPowerTriggerLevelHigh(std::uint32_t level);
    void SetIFPowerTriggerLevelLow(std::uint32_t level);
    void SetTriggerDelay(std::uint32_t delay);

    // --- chip drivers -------------------------------------------------------------------
    iADC* GetADC() override { return chips_.adc.get(); }
    // The names count the monitor converters from 1 and the array from 0, so GetMonitorADC5 is
    // index 4. Like the other driver accessors, this lends a plain pointer: chips_ keeps
    // ownership, the caller must not delete it, and it is null while no such driver exists.
    iADC* GetMonitorADC1() override { return chips_.monitorAdc[0].get(); }
    iADC* GetMonitorADC2() override { return chips_.monitorAdc[1].get(); }
    iADC* GetMonitorADC3() override { return chips_.monitorAdc[2].get(); }
    iADC* GetMonitorADC4() override { return chips_.monitorAdc[3].get(); }
    iADC* GetMonitorADC5() override { return chips_.monitorAdc[4].get(); }
    iTempSense* GetTempSensor() override { return chips_.tempSensor.get(); }
    iTempSense* GetMFCTempSensor() override { return chips_.mfcTempSensor.get(); }
    iDAC* GetRefOscDAC() override { return chips_.refOscDac.get(); }
    iDAC* GetAuxDAC() override { return chips_.auxDac.get(); }
    iDAC* GetDualDAC() override { return chips_.dualDac.get(); }
    iLO* GetLO1() override { return chips_.lo1.get(); }
    iLO* GetLO1ClockSynth() override { return chips_.lo1ClockSynth.get(); }
    iLO* GetPLL() override { return chips_.pll.get(); }
    iLO* GetLO2() override { return chips_.lo2.get(); }
    iLO* GetTGLO() override { return chips_.tgLo.get(); }
    iGain* GetIFGain() override { return chips_.ifGain.get(); }
    iGain* GetLFGain() override { return chips_.lfGain.get(); }
    iAttenuator* GetIFAttenuator() override { return chips_.ifAttenuator.get(); }
    iAttenuator* GetRFAttenuator() override { return chips_.rfAttenuator.get(); }
    iAttenuator* GetRFAttenuator2() override { return chips_.rfAttenuator2.get(); }
    iAttenuator* GetRF1dBAttenuator() override { return chips_.rf1dBAttenuator.get(); }
    iVoltSense* GetVoltageMonitor() override { return chips_.voltageMonitor.get(); }
    iCGen* GetCGen() override { return chips_.cgen.get(); }
    iLO* GetExternalSigGen() override { return chips_.externalSigGen.get(); }
    // The GNSS receiver has no accessor on the interface; the connection object's GNSS
    // handler reaches it here.
    iGPS* GetGPS() { return chips_.gps.get(); }
    // Null until a product object has been made; the caller gets no ownership.
    RFControlProduct* GetProduct() { return product_; }
    cDefinitions* GetDefinitions() { return definitions_; }

    // --- the chip drivers' bus ---------------------------------------------------------------
    void spiWord(std::uint32_t chipSelectMask, std::uint32_t word) override { spiWriteRegister(chipSelectMask, word); }
    // Drivers do not have to know whether blocks are possible: the method behind this falls back
    // to single words on its own.
    void spiBlock(std::uint8_t chipId, std::uint16_t chipSelectMask, const std::vector<std::uint32_t>& words) override
    {
        spiWriteRegisterQueue(chipId, chipSelectMask, words);
    }
    // Not a cheap lookup: it starts an SPI transfer and waits for the chip's answer over USB.
    std::uint32_t spiShadow(std::uint32_t chipSelectMask, std::uint32_t subaddress) override
    {
        return readbackSPIShadowRegister(chipSelectMask, subaddress);
    }
    // Reading a field inside a burst sends the burst's writes so far, which splits it into more
    // than one packet.
    std::uint32_t readField(std::uint32_t reg, const RegisterField& field) override
    {
        return readRegisterField(reg, field);
    }
    void writeField(std::uint32_t reg, const RegisterField& field, std::uint32_t value) override
    {
        writeRegisterField(reg, field, value);
    }
    bool locked(LockSignal signal) override;
    // Serves eight board switches by name, so a driver need not know the wide interface. A new
    // BoardSwitch value needs a case in the implementation, or it is silently ignored.
    void setSwitch(BoardSwitch which, bool on) override;
    // Starts the readback and fetches it in one call under the lock, so drivers cannot get the
    // order wrong.
    std::uint32_t vcoReadback(VcoReadback which) override;
    void pauseMicroseconds(std::uint32_t microseconds) override { PauseMicroseconds(microseconds); }
    // The mark is an ordinary write, so inside a burst it is reached only after the writes queued
    // before it.
    void syncMark() override { ResetSyncScratchPad(); }
    void synchronizedSleep(std::uint32_t milliseconds) override { SynchronizedSleep(milliseconds); }
    // Goes into the current transaction or straight out, whereas queueScratch holds the value back
    // until commitScratch.
    void writeScratch(std::uint32_t cell, std::uint16_t value) override { WriteScratchPadU16(cell, value); }
    std::uint16_t readScratch(std::uint32_t cell) override { return ReadScratchPadU16(cell); }
    void queueScratch(std::uint32_t cell, std::uint16_t value) override { WriteScratchPadU16Queue(cell, value); }
    void queueScratchDouble(std::uint32_t cell, double value) override { WriteScratchPadDoubleQueue(cell, value); }
    void writeScratchDouble(std::uint32_t cell, double value) override { WriteScratchPadDouble(cell, value); }
    double readScratchDouble(std::uint32_t cell) override
    {
        // The method behind this takes a 16-bit cell number, so a larger one would lose its upper
        // bits in the cast.
        return ReadScratchPadDouble(static_cast<std::uint16_t>(cell));
    }
    // Inside a burst this only moves the waiting pairs into the transaction's queue; they are sent
    // when that closes.
    void commitScratch() override { CommitScratchPadQueue(); }
    void clearScratch() override { ClearScratchPadQueue(); }
    // A driver must be ready for null here, just as the field helpers are.
    const cControlRegisters* registerMap() override { return m_controlRegisters; }
    std::uint32_t productFamily() override { return GetProductFamily(); }
    // Answered from the stored member without the lock or any traffic, so a driver can ask on each
    // tuning step. The value is 0 until it has been set.
    std::uint8_t boardRevision() override { return boardRevision_; }
    bool converterBoardPresent() override { return mfcPresent_; }
    bool trackingGeneratorEnabled() override { return GetTGEnableSetting(); }
    bool hardwareReadback() override { return hardwareReadback_; }
    bool converter18GHz() override { return IsMFC18GHzModule(); }
    std::int32_t converterRevision() override { return GetMFCBoardRevision(); }
    void selectExternalReference(bool external) override { SetExtRefSelect(external); }
    void setInternalReferenceOut(bool on) override { SetInternalReferenceOut(on); }
    void setReferenceCountEnable(bool on) override { SetReferenceCountEnable(on); }
    void setReferenceCountStart(bool on) override { SetReferenceCountStart(on); }
    bool referenceCountDone() override { return GetReferenceCountDone(); }
    bool referenceCountOverflow() override { return GetReferenceCountOverflow(); }
    void setConverterAttenuation(double dB) override { SetMFCRFAttenuatorLevel(dB); }
    double converterAttenuation() override { return GetMFCRFAttenuatorLevel(); }

protected:
    // A driver's burst is a ScopedTransaction on this RF control.
    // A ScopedTransaction's steps on the members themselves: a driver's burst is on the
    // tuning's hot path.
    bool beginBurst() override
    {
        // The lock stays held when this returns and is released by endBurst, so both must run on
        // the same thread and each begin needs exactly one end.
        lock_.lock();
        // Handed to the caller and given back to endBurst, which is how a nested burst knows that
        // the transaction belongs to someone else.
        const bool wasOpen = transactionOpen_;
        openTransaction();
        return wasOpen;
    }
    void endBurst(bool wasOpen) override
    {
        // Only the burst that opened the transaction closes it. An inner burst leaves its writes
        // in the queue, and they go out with the outer one.
        if (!wasOpen)
            closeTransaction();
        // Comes after the close, so the packet is sent while the lock is still held and no other
        // thread's traffic gets in front of it.
        lock_.unlock();
    }

    // Field setters and getters by register-map member; silent without a register map.
    using RegMember = std::uint32_t cControlRegisters::*;
    using FieldMember = RegisterField cControlRegisters::*;
    // The register and field are given as pointers to members of cControlRegisters. One helper
    // thus serves any register, and the addresses come from whichever map is loaded.
    void setField(const char* name, RegMember reg, FieldMember field, std::uint32_t value);
    std::uint32_t getField(const char* name, RegMember reg, FieldMember field);
    // A field wider than one bit counts as on when any of its bits is set.
    bool getFlag(const char* name, RegMember reg, FieldMember field) { return getField(name, reg, field) != 0; }
    std::uint32_t fieldValueQuiet(RegMember reg, FieldMember field);

    // This and the three helpers after it take no lock themselves; hold lock_ before calling them.
    std::size_t maxPairs() const;
    bool sendPairs(const RegisterPair* pairs, std::size_t count);
    // On false the pairs may hold the words of the request, so the caller has to overwrite the
    // values before handing them on.
    bool readPairs(RegisterPair* pairs, std::size_t count);
    // For use with a transaction open. It may send the full queue and start a new one before it
    // adds the pair.
    void appendQueued(std::uint32_t address, std::uint32_t value);
    // Appends to the list it is given without clearing it, which lets several doubles collect in
    // the scratch-pad queue.
    void scratchDoubleWords(std::uint32_t word, double value, std::vector<RegisterPair>& out) const;
    void deleteProductAndDrivers();
    void runCapabilityCache(std::uint32_t family);
    void runMfcProbe();
    void createDrivers(std::uint32_t family);
    // True when a converter is fitted and the register map is known.
    bool mfcReady() const { return mfcPresent_ && m_controlRegisters != nullptr; }
    // The supply register of the fitted module kind.
    std::uint32_t mfcSupplyRegister() const;
    // Control-line register 5 value and preselector code of a path; false for an invalid path.
    bool mfcPreselectorValues(std::uint32_t path, std::uint32_t& reg5, std::uint32_t& code) const;
    void applyMfcBandRecord(std::int32_t band);
    bool writableControlLine(std::uint32_t id) const;

    DataManagerBase* dataManager_;
    cUSBControlBase* usbControl_;
    // Comes from usbControl_ at construction and is null when there is no controller, so test it
    // before use.
    RegisterTransport* usb_;
    // Holds 1000 until SetSPITimeout is called.
    std::uint16_t spiTimeout_ = 1000;
    // Filled only while transactionOpen_ is set and emptied by each close. Not each pair is a
    // register write: after an SPI block header the pairs carry raw words, so their order must not
    // be changed, nor pairs be merged.
    std::vector<RegisterPair> queue_;
    // Independent of transactions: opening, closing or discarding one leaves it alone. A commit or
    // a clear empties it.
    std::vector<RegisterPair> scratchQueue_;
    // A plain flag and not a depth, so a method that closes a transaction on the way has to
    // remember the old state and restore it.
    bool transactionOpen_ = false;
    std::uint8_t boardRevision_ = 0;
    std::uint32_t fx3Version_ = 0;
    bool mfcPresent_ = false;
    bool mfc18GHz_ = false;
    // Stays -1 until a value is set, which keeps an unset type apart from type 0.
    std::int32_t loType_ = -1;
    std::int32_t mfcBoardRevision_ = -1;
    std::atomic<bool> enable3V3_ {false};  // shadows answered without the lock
    // Keyed by the address as written. Field writes use the alias addresses, so they appear under
    // those, holding bit masks and not the register's resulting content.
    std::map<std::uint32_t, std::uint32_t> shadow_;
    cDefinitions* definitions_ = nullptr;
    bool hardwareReadback_ = false;
    bool autoStep_ = false;
    // Atomic so that it can be read while another thread holds the hardware lock for a long wait.
    std::atomic<bool> tgEnable_ {false};
    RFControlProduct* product_ = nullptr;

    // Owns the drivers behind the accessors above, so a pointer from one of those must not outlive
    // the driver kept here.
    ChipSet chips_;

    // Recursive because locked methods call each other: readRegister, for example, calls
    // closeTransaction, which locks again. A plain mutex would block the thread on itself.
    std::recursive_mutex lock_;

    // Change-only caches: a value and whether it was ever written.
    template <class T> struct Cached {
        T value {};
        // Keeps a first setting of 0 from being taken for a repeat: value starts as 0 as well, and
        // without this flag that first write would be skipped.
        bool valid = false;
    };
    // One cache per setting, so a change to one trigger value does not cause the others to be sent
    // again.
    Cached<std::uint32_t> ifPowerTriggerHigh_;
    Cached<std::uint32_t> ifPowerTriggerLow_;
    Cached<std::uint32_t> triggerDelay_;
    Cached<bool> ifPowerComputation_;
    // While this is false, SPI lists go out word by word, which needs three register writes for
    // each word.
    bool spiBlocks_ = false;
    // Last converter band record applied; its Engaged field says the converter path is on.
    MfcBandRecord mfcBand_ {};

    // Per object, so a table named for one connection does not affect another.
    BackendTables backends_;
};

}  // namespace KVX_API
