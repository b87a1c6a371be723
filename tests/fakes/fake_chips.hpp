#pragma once
// Recording stand-ins of the chip drivers a hardware object reaches through the RF
// control. Each records into a call log it is given (usually the recording RF control's,
// so one log shows every hardware write in order) as "<name>.<operation>" with its
// arguments, and answers from that log's script ("<name>.<operation>") or its own state.
#include <cstdint>
#include <string>

#include "common/chip_interfaces.hpp"
#include "common/config_file_base.hpp"
#include "tests/fakes/call_recorder.hpp"

namespace kvx::fakes {

// A synthesizer: GetLOFreq answers the frequency last programmed plus readbackOffset.
class FakeLO : public KVX_API::iLO {
public:
    FakeLO(CallRecorder& rec, std::string name) : rec_(rec), name_(std::move(name)) {}

    double programmed = 0.0;  // frequency of the last SetLOFreq
    double readbackOffset = 0.0;  // what the synthesizer's grid adds to a request

    void Initialize(KVX_API::CalibrationBase* calibration) override;
    void SetLOFreq(double freq, double cf, bool writeAllRegs, double refFreq) override;
    void SetLOFreq(double freq, double cf, bool writeAllRegs) override;
    void SetLOFreq(double freq, bool writeAllRegs) override;
    void SetLOFreq(double freq) override;
    double GetLOFreq() override;
    void SetCPThreeState(bool threeState) override;
    void SetVcoOffsetDisable(bool disable) override;  // what SetSpurAvoidance reaches
    void SetVnaMode(bool vna) override;
    void SetOutputPower(double dBm) override;
    void ReadbackVcoSettings(std::uint32_t* coreBandWord, std::uint32_t* biasWord) override;
    void CacheVcoSettings() override;
    void RemoveVcoCacheEntry(double freq) override;
    bool IsVcoSettingCached(double freq) override;
    std::uint32_t LockWait() override;  // scripted "<name>.LockWait", else 0
    void SetCalibrationConstants(KVX_API::CalibrationBaseConstants* constants) override;
    double GetPFDFreq() override;  // scripted, else 0
    double GetNearestIntegerFreq() override;  // scripted, else 0

    KVX_API::CalibrationBaseConstants* calibrationConstants = nullptr;

private:
    std::string op(const char* name) const { return name_ + "." + name; }
    CallRecorder& rec_;
    std::string name_;
};

class FakeAttenuator : public KVX_API::iAttenuator {
public:
    FakeAttenuator(CallRecorder& rec, std::string name) : rec_(rec), name_(std::move(name)) {}
    void SetAttenuation(double dB, std::uint8_t address) override;
    void SetAttenuation(double dB) override;
    // The last value set (with the address form: for that address).
    double GetAttenuation(std::uint8_t address) override;
    double GetAttenuation() override;

private:
    CallRecorder& rec_;
    std::string name_;
    double last_ = 0.0;
    double lastByAddress_[2] = {};
};

class FakeGain : public KVX_API::iGain {
public:
    FakeGain(CallRecorder& rec, std::string name) : rec_(rec), name_(std::move(name)) {}
    void SetGain(double dB) override;
    double GetGain() override;
    double GetActualGain(double dB) override { return dB; }

private:
    CallRecorder& rec_;
    std::string name_;
    double gain_ = 0.0;
};

class FakeDAC : public KVX_API::iDAC {
public:
    FakeDAC(CallRecorder& rec, std::string name) : rec_(rec), name_(std::move(name)) {}
    void SetDAC(std::uint32_t code, std::uint32_t mode) override;
    void SetDAC(std::uint32_t code) override;
    std::uint32_t GetDAC() override { return code_; }

private:
    CallRecorder& rec_;
    std::string name_;
    std::uint32_t code_ = 0;
};

class FakeCGen : public KVX_API::iCGen {
public:
    FakeCGen(CallRecorder& rec, std::string name) : rec_(rec), name_(std::move(name)) {}
    void SelectExternalReference() override;
    void SelectInternalReference() override;
    bool IsExternalReferenceSelected() override { return external_; }
    // Scripted "<name>.DetectExternalReference", else false.
    bool DetectExternalReference(bool autoDetect, double freq) override;

private:
    CallRecorder& rec_;
    std::string name_;
    bool external_ = false;
};

// The hardware-configuration override record lent to a hardware object: GetOverrides
// answers `overrides`; Update answers scripted "ConfigFile.Update", else false.
class FakeConfigFile : public KVX_API::ConfigFileBase {
public:
    explicit FakeConfigFile(CallRecorder& rec) : rec_(rec) {}
    KVX_API::HwConfigOverrides overrides;

    void GetOverrides(KVX_API::HwConfigOverrides& out) override;
    bool Update() override;
    void Reset(bool active) override;

private:
    CallRecorder& rec_;
};

}  // namespace kvx::fakes
