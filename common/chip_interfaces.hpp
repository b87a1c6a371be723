#pragma once
// The chip-driver interfaces. The RF control owns one driver per programmed chip and
// hands it out by role; everyone else calls drivers only through these interfaces.
// Every operation has a harmless default (nothing, false, 0 or null), so a driver
// overrides only what its chip supports and callers may call anything on any driver.
#include <cstdint>

#include "common/chip_field.hpp"
#include "common/family_types.hpp"

namespace KVX_API {

// One record of a synthesizer's static register-field table. The record's position in
// its table is the field index used by SetField and by the LO override file.
struct FieldDescriptor {
    char name[20];
    std::uint8_t reg;
    std::uint8_t start;
    std::uint8_t width;

    constexpr ChipField Field() const { return {start, width}; }
};

// Synthesizers, PLLs and an external generator standing in for one.
class iLO {
public:
    iLO() = default;
    iLO(const iLO&) = delete;
    iLO& operator=(const iLO&) = delete;
    virtual ~iLO();

    virtual void Initialize(CalibrationBase* calibration);
    virtual void SetLOFreq(double freq, double cf, bool writeAllRegs, double refFreq);
    virtual void SetLOFreq(double freq, double cf, bool writeAllRegs);
    // Kept free so that the slots after it stay where the drivers expect them.
    virtual void ReservedSlot();
    virtual void SetLOFreq(double freq, bool writeAllRegs);
    virtual void SetLOFreq(double freq);
    virtual void SetLOFreqWithPfd(std::int32_t pfdId);
    virtual void SetToLowFreq();
    virtual void SetToHighFreq();
    virtual double GetLOFreq();
    virtual double GetReferenceFreq();
    virtual void SetReferenceFreq(double hz);
    virtual void SetCPThreeState(bool threeState);
    virtual void SetVcoOffsetDisable(bool disable);
    virtual bool GetVcoOffsetDisable();
    // Spur avoidance of a PLL is its VCO offset: on disables the offset.
    void SetSpurAvoidance(bool on) { SetVcoOffsetDisable(on); }
    virtual void SetOutputDisable(bool off);
    virtual void SetVnaMode(bool vna);
    virtual bool GetVnaMode();
    virtual void SetOutputPower(double dBm);
    virtual double GetOutputPower();
    virtual std::uint32_t GetReferenceFreqList(double* out, std::uint32_t max);
    virtual std::uint32_t GetPfdTable(std::uint16_t* ids, double* fPfds, std::uint32_t maxCount);
    virtual void ReadbackVcoSettings(std::uint32_t* coreBandWord, std::uint32_t* biasWord);
    virtual void CacheVcoSettings();
    virtual void GetVcoSettings(std::uint8_t* core, std::uint8_t* band, std::uint8_t* bias);
    virtual void RemoveVcoCacheEntry(double freq);
    virtual bool IsVcoSettingCached(double freq);
    virtual void ClearVcoTable();
    virtual std::uint32_t LockWait();
    // The register file of a frequency (the second LOs).
    virtual void LoadRegisterOverrideFile(double freq);
    virtual bool PowerDown();
    virtual void PowerUp();
    virtual void SetCalibrationConstants(CalibrationBaseConstants* constants);
    virtual double GetPFDFreq();
    virtual double GetNearestIntegerFreq();
    virtual void WriteLO2Register(std::uint32_t data, std::uint32_t reg);
    virtual void WriteLatch(std::uint32_t word);
    virtual std::uint32_t ReadLO2Register(std::uint32_t reg);
    virtual std::uint32_t GetLastLatch();
    virtual void WriteAllRegisters(bool writeAll, bool bulk);
    virtual void WriteRegister(std::uint8_t reg);
    virtual void BulkWriteRegister(std::uint8_t reg);
    virtual void BulkWriteFlush();
    virtual void SetRegister(std::uint8_t reg, std::uint32_t value);
    virtual std::uint32_t ReadRegister(std::uint8_t reg);
    virtual bool ReadRegisters(std::uint32_t* registers, std::uint32_t* values, std::int32_t count);
    virtual void SetField(std::uint8_t fieldIndex, std::uint32_t value);
    virtual std::uint32_t GetField(std::uint8_t reg, std::uint8_t width, std::uint8_t start);

protected:
    CalibrationBase* m_calibration = nullptr;
    double m_referenceFreq = 0.0;
};

class iADC {
public:
    iADC() = default;
    iADC(const iADC&) = delete;
    iADC& operator=(const iADC&) = delete;
    virtual ~iADC();

    virtual void Initialize();
    virtual bool WriteRegister(std::uint8_t reg, std::uint8_t value);
    virtual std::uint32_t ReadRegister(std::uint8_t reg);
    virtual double ReadChannel(std::uint32_t channel);
    virtual bool SetTestPattern(std::uint8_t pattern);
    virtual void ApplyDefaultConfig();
};

class iDAC {
public:
    iDAC() = default;
    iDAC(const iDAC&) = delete;
    iDAC& operator=(const iDAC&) = delete;
    virtual ~iDAC();

    virtual void Initialize();
    virtual void SetDAC(std::uint32_t code, std::uint32_t mode);
    virtual void SetDAC(std::uint32_t code);
    virtual std::uint32_t GetDAC();
};

class iAttenuator {
public:
    iAttenuator() = default;
    iAttenuator(const iAttenuator&) = delete;
    iAttenuator& operator=(const iAttenuator&) = delete;
    virtual ~iAttenuator();

    virtual void Initialize();
    virtual void SetAttenuation(double dB, std::uint8_t address);
    virtual void SetAttenuation(double dB);
    virtual double GetAttenuation(std::uint8_t address);
    virtual double GetAttenuation();
};

class iGain {
public:
    iGain() = default;
    iGain(const iGain&) = delete;
    iGain& operator=(const iGain&) = delete;
    virtual ~iGain();

    virtual void Initialize();
    virtual void SetGain(double dB);
    virtual double GetGain();
    // The gain the chip would realise for a request.
    virtual double GetActualGain(double dB);
    virtual bool GetHighGainMode();
    virtual bool GetHighGainModeFor(double dB);
};

// The reference clock generator.
class iCGen {
public:
    iCGen() = default;
    iCGen(const iCGen&) = delete;
    iCGen& operator=(const iCGen&) = delete;
    virtual ~iCGen();

    virtual void Initialize();
    virtual bool DetectExternalReference(bool autoDetect, double freq);
    virtual void SelectExternalReference();
    virtual double GetExternalRefFrequency();
    virtual void SelectInternalReference();
    virtual bool WriteLatch(std::uint32_t word);
    virtual std::uint32_t ReadbackLatch(std::uint8_t subaddress);
    virtual bool IsExternalReferenceSelected();
};

// The GNSS receiver.
class iGPS {
public:
    iGPS() = default;
    iGPS(const iGPS&) = delete;
    iGPS& operator=(const iGPS&) = delete;
    virtual ~iGPS();

    virtual void Initialize();
    virtual bool GetEnable();
    virtual void SetEnable(bool enable);
    virtual bool GetAntennaPower();
    virtual void SetAntennaPower(bool on);
    virtual bool SendControlMessage(const char* text, std::uint32_t timeoutUs);
    // Fills `buffer` and returns it; the default leaves it untouched and returns null.
    virtual char* RetrieveDataMessage(char* buffer, std::int32_t size, std::uint32_t timeoutUs);
    virtual void ResetIO(bool reset);
    virtual bool SetSatSystem(std::uint32_t mode);
    virtual bool GetSatSystem(std::uint32_t* mode);
    virtual bool SetEnableOutputNavMessages(std::uint32_t mask);
    virtual bool GetEnableOutputNavMessages(std::uint32_t* mask);
    virtual bool SetEnableAllNavMessagesInDataStream(bool enable);
    virtual bool GetEnableAllNavMessagesInDataStream(bool* enabled);
    virtual bool QueryRxFirmwareVersion();
    virtual bool SetSyncPPSNMEA(bool sync);
};

class iTempSense {
public:
    iTempSense() = default;
    iTempSense(const iTempSense&) = delete;
    iTempSense& operator=(const iTempSense&) = delete;
    virtual ~iTempSense();

    virtual void Initialize();
    // Degrees Celsius.
    virtual double GetTemperature();
    virtual bool GetTemperature(std::uint32_t channel, double* out);
};

class iVoltSense {
public:
    iVoltSense() = default;
    iVoltSense(const iVoltSense&) = delete;
    iVoltSense& operator=(const iVoltSense&) = delete;
    virtual ~iVoltSense();

    // Volts.
    virtual double ReadVoltage(std::uint32_t channel);
};

}  // namespace KVX_API
