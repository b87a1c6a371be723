/*
 * Chip fakes that log each call defined here before acting on it, so a shared recorder keeps the
 * order across chips. Setters then keep the value they were given where a getter has to return it.
 * Getters answer either from that kept value or from the next scripted answer, with a fixed
 * default when the script has none. The log key and the script key are the same string, so a test
 * scripts an answer under the name it sees in the log.
 */
#include "tests/fakes/fake_chips.hpp"

namespace kvx::fakes {

using KVX_API::HwConfigOverrides;

void FakeLO::Initialize(KVX_API::CalibrationBase* calibration)
{
    rec_.record(op("Initialize"), {formatArg(calibration)});
    // Only the pointer is kept, so the calibration object must outlive its use through this fake.
    m_calibration = calibration;
}

// The four overloads log under one operation name and differ only in the number of arguments
// recorded, so a test can tell which one the driver chose. Each keeps freq alone; cf, writeAllRegs
// and refFreq reach the log but don't change the readback.
void FakeLO::SetLOFreq(double freq, double cf, bool writeAllRegs, double refFreq)
{
    rec_.record(op("SetLOFreq"), {formatArg(freq), formatArg(cf), formatArg(writeAllRegs), formatArg(refFreq)});
    programmed = freq;
}

void FakeLO::SetLOFreq(double freq, double cf, bool writeAllRegs)
{
    rec_.record(op("SetLOFreq"), {formatArg(freq), formatArg(cf), formatArg(writeAllRegs)});
    programmed = freq;
}

void FakeLO::SetLOFreq(double freq, bool writeAllRegs)
{
    rec_.record(op("SetLOFreq"), {formatArg(freq), formatArg(writeAllRegs)});
    programmed = freq;
}

void FakeLO::SetLOFreq(double freq)
{
    rec_.record(op("SetLOFreq"), {formatArg(freq)});
    programmed = freq;
}

double FakeLO::GetLOFreq()
{
    rec_.record(op("GetLOFreq"), {});
    // After SetLOFreq(1000.0) with readbackOffset 0.5 this returns 1000.5, which lets a test check
    // that the caller works with the achieved frequency and not the requested one.
    return programmed + readbackOffset;
}

void FakeLO::SetCPThreeState(bool threeState) { rec_.record(op("SetCPThreeState"), {formatArg(threeState)}); }
void FakeLO::SetVcoOffsetDisable(bool disable) { rec_.record(op("SetVcoOffsetDisable"), {formatArg(disable)}); }
void FakeLO::SetVnaMode(bool vna) { rec_.record(op("SetVnaMode"), {formatArg(vna)}); }
void FakeLO::SetOutputPower(double dBm) { rec_.record(op("SetOutputPower"), {formatArg(dBm)}); }

void FakeLO::ReadbackVcoSettings(std::uint32_t* coreBandWord, std::uint32_t* biasWord)
{
    rec_.record(op("ReadbackVcoSettings"), {formatArg(coreBandWord), formatArg(biasWord)});
    // The indices 0 and 1 are the positions of the two pointers in the recorded argument list, so
    // a script addresses each output word by its argument number.
    rec_.fillOut(op("ReadbackVcoSettings"), 0, coreBandWord);
    rec_.fillOut(op("ReadbackVcoSettings"), 1, biasWord);
}

void FakeLO::CacheVcoSettings() { rec_.record(op("CacheVcoSettings"), {}); }
void FakeLO::RemoveVcoCacheEntry(double freq) { rec_.record(op("RemoveVcoCacheEntry"), {formatArg(freq)}); }

bool FakeLO::IsVcoSettingCached(double freq)
{
    rec_.record(op("IsVcoSettingCached"), {formatArg(freq)});
    // Not tied to CacheVcoSettings or RemoveVcoCacheEntry, which only log: a cache hit has to be
    // scripted.
    return rec_.next<bool>(op("IsVcoSettingCached"), false);
}

std::uint32_t FakeLO::LockWait()
{
    rec_.record(op("LockWait"), {});
    return rec_.next<std::uint32_t>(op("LockWait"), 0);
}

void FakeLO::SetCalibrationConstants(KVX_API::CalibrationBaseConstants* constants)
{
    rec_.record(op("SetCalibrationConstants"), {formatArg(constants)});
    calibrationConstants = constants;
}

double FakeLO::GetPFDFreq()
{
    rec_.record(op("GetPFDFreq"), {});
    return rec_.next<double>(op("GetPFDFreq"), 0.0);
}

double FakeLO::GetNearestIntegerFreq()
{
    rec_.record(op("GetNearestIntegerFreq"), {});
    return rec_.next<double>(op("GetNearestIntegerFreq"), 0.0);
}

void FakeAttenuator::SetAttenuation(double dB, std::uint8_t address)
{
    rec_.record(name_ + ".SetAttenuation", {formatArg(dB), formatArg(address)});
    // The mask keeps the index inside the two-entry array, so addresses 0 and 2 share a slot, as
    // do 1 and 3. The log still shows the address as passed.
    lastByAddress_[address & 1u] = dB;
}

void FakeAttenuator::SetAttenuation(double dB)
{
    rec_.record(name_ + ".SetAttenuation", {formatArg(dB)});
    // Kept apart from the per-address values: setting without an address doesn't change what
    // GetAttenuation(address) returns, and the reverse holds too.
    last_ = dB;
}

double FakeAttenuator::GetAttenuation(std::uint8_t address)
{
    rec_.record(name_ + ".GetAttenuation", {formatArg(address)});
    return lastByAddress_[address & 1u];
}

double FakeAttenuator::GetAttenuation()
{
    rec_.record(name_ + ".GetAttenuation", {});
    return last_;
}

void FakeGain::SetGain(double dB)
{
    rec_.record(name_ + ".SetGain", {formatArg(dB)});
    gain_ = dB;
}

double FakeGain::GetGain()
{
    rec_.record(name_ + ".GetGain", {});
    return gain_;
}

void FakeDAC::SetDAC(std::uint32_t code, std::uint32_t mode)
{
    rec_.record(name_ + ".SetDAC", {formatArg(code), formatArg(mode)});
    // GetDAC returns this code whichever overload set it; mode is visible only in the log.
    code_ = code;
}

void FakeDAC::SetDAC(std::uint32_t code)
{
    rec_.record(name_ + ".SetDAC", {formatArg(code)});
    code_ = code;
}

void FakeCGen::SelectExternalReference()
{
    rec_.record(name_ + ".SelectExternalReference", {});
    external_ = true;
}

void FakeCGen::SelectInternalReference()
{
    rec_.record(name_ + ".SelectInternalReference", {});
    external_ = false;
}

bool FakeCGen::DetectExternalReference(bool autoDetect, double freq)
{
    rec_.record(name_ + ".DetectExternalReference", {formatArg(autoDetect), formatArg(freq)});
    // The answer doesn't touch external_, so detecting a reference never selects it; only the two
    // Select calls do.
    return rec_.next<bool>(name_ + ".DetectExternalReference", false);
}

void FakeConfigFile::GetOverrides(KVX_API::HwConfigOverrides& out)
{
    rec_.record("ConfigFile.GetOverrides", {});
    // Hands out a copy, so the caller's later edits don't reach the test's record.
    out = overrides;
}

bool FakeConfigFile::Update()
{
    rec_.record("ConfigFile.Update", {});
    // Leaves overrides as they are; a test that scripts true changes the record itself.
    return rec_.next<bool>("ConfigFile.Update", false);
}

void FakeConfigFile::Reset(bool active)
{
    rec_.record("ConfigFile.Reset", {formatArg(active)});
    // The active flag as asked; every "set" flag cleared, the values kept unmarked.
    HwConfigOverrides& o = overrides;
    // GetOverrides sees the result at once, since both work on the same record. An attenuation
    // stored earlier stays in its field, but with its flag cleared it no longer counts as set.
    o.Active = active;
    o.NoRead = o.CalcADCPower = o.DumpSettings = o.DumpGainNorm = false;
    o.Atten20dBSet = o.PreampSet = o.MEAmpSet = o.RFAttenSet = o.MFC10dBAttenSet = false;
    o.FilterBandSet = o.IFVGASet = o.LFVGASet = o.TotalPathGainSet = o.RefLevelConfigSet = false;
    o.ApplyGainAlignSet = o.ApplyIFCRAlignSet = o.ApplyChanCorrCalibSet = o.ApplyGainNormSet = false;
}

}  // namespace kvx::fakes
