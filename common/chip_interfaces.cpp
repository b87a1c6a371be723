// Defaults of the chip-driver interfaces: setters and actions do nothing, queries answer
// false, 0, 0.0 or null.
#include "common/chip_interfaces.hpp"

namespace KVX_API {

iLO::~iLO() = default;
// Keeps the pointer itself, not a copy of the calibration, so the object must stay alive for as
// long as a driver reads m_calibration. An override that still needs the member set has to call
// this or assign it itself.
void iLO::Initialize(CalibrationBase* calibration) { m_calibration = calibration; }
// The SetLOFreq overloads do not forward to one another: a driver that overrides one form leaves
// calls through the others without effect.
void iLO::SetLOFreq(double, double, bool, double) {}
void iLO::SetLOFreq(double, double, bool) {}
void iLO::ReservedSlot() {}
void iLO::SetLOFreq(double, bool) {}
void iLO::SetLOFreq(double) {}
void iLO::SetLOFreqWithPfd(std::int32_t) {}
void iLO::SetToLowFreq() {}
void iLO::SetToHighFreq() {}
double iLO::GetLOFreq() { return 0.0; }
// Answers a stored member, unlike the fixed values of the other queries. The default setter below
// does not change it, so a driver that accepts a new reference frequency has to update
// m_referenceFreq in its own override.
double iLO::GetReferenceFreq() { return m_referenceFreq; }
void iLO::SetReferenceFreq(double) {}
void iLO::SetCPThreeState(bool) {}
void iLO::SetVcoOffsetDisable(bool) {}
bool iLO::GetVcoOffsetDisable() { return false; }
void iLO::SetOutputDisable(bool) {}
void iLO::SetVnaMode(bool) {}
bool iLO::GetVnaMode() { return false; }
void iLO::SetOutputPower(double) {}
double iLO::GetOutputPower() { return 0.0; }
// The count of 0 says that no entry was written; the caller's array is left untouched, as are both
// arrays of GetPfdTable.
std::uint32_t iLO::GetReferenceFreqList(double*, std::uint32_t) { return 0; }
std::uint32_t iLO::GetPfdTable(std::uint16_t*, double*, std::uint32_t) { return 0; }
// The outputs are not written and the void return gives no sign of it, so callers should
// initialise their variables first. The same holds for GetVcoSettings.
void iLO::ReadbackVcoSettings(std::uint32_t*, std::uint32_t*) {}
void iLO::CacheVcoSettings() {}
void iLO::GetVcoSettings(std::uint8_t*, std::uint8_t*, std::uint8_t*) {}
void iLO::RemoveVcoCacheEntry(double) {}
// Agrees with CacheVcoSettings, which stores nothing by default: no frequency is ever reported as
// cached.
bool iLO::IsVcoSettingCached(double) { return false; }
void iLO::ClearVcoTable() {}
// Returns at once, without waiting or looking at a lock signal.
std::uint32_t iLO::LockWait() { return 0; }
void iLO::LoadRegisterOverrideFile(double) {}
bool iLO::PowerDown() { return false; }
void iLO::PowerUp() {}
void iLO::SetCalibrationConstants(CalibrationBaseConstants*) {}
double iLO::GetPFDFreq() { return 0.0; }
double iLO::GetNearestIntegerFreq() { return 0.0; }
void iLO::WriteLO2Register(std::uint32_t, std::uint32_t) {}
void iLO::WriteLatch(std::uint32_t) {}
std::uint32_t iLO::ReadLO2Register(std::uint32_t) { return 0; }
std::uint32_t iLO::GetLastLatch() { return 0; }
void iLO::WriteAllRegisters(bool, bool) {}
void iLO::WriteRegister(std::uint8_t) {}
void iLO::BulkWriteRegister(std::uint8_t) {}
void iLO::BulkWriteFlush() {}
void iLO::SetRegister(std::uint8_t, std::uint32_t) {}
std::uint32_t iLO::ReadRegister(std::uint8_t) { return 0; }
// false means that neither array was touched, so the values must not be used.
bool iLO::ReadRegisters(std::uint32_t*, std::uint32_t*, std::int32_t) { return false; }
void iLO::SetField(std::uint8_t, std::uint32_t) {}
std::uint32_t iLO::GetField(std::uint8_t, std::uint8_t, std::uint8_t) { return 0; }

iADC::~iADC() = default;
void iADC::Initialize() {}
bool iADC::WriteRegister(std::uint8_t, std::uint8_t) { return false; }
std::uint32_t iADC::ReadRegister(std::uint8_t) { return 0; }
// 0.0 cannot be told apart from a real reading of zero, and there is no status beside it.
double iADC::ReadChannel(std::uint32_t) { return 0.0; }
bool iADC::SetTestPattern(std::uint8_t) { return false; }
void iADC::ApplyDefaultConfig() {}

iDAC::~iDAC() = default;
void iDAC::Initialize() {}
void iDAC::SetDAC(std::uint32_t, std::uint32_t) {}
void iDAC::SetDAC(std::uint32_t) {}
std::uint32_t iDAC::GetDAC() { return 0; }

iAttenuator::~iAttenuator() = default;
void iAttenuator::Initialize() {}
// The two forms are independent here; a driver that offers both has to override both, and likewise
// the two getters.
void iAttenuator::SetAttenuation(double, std::uint8_t) {}
void iAttenuator::SetAttenuation(double) {}
double iAttenuator::GetAttenuation(std::uint8_t) { return 0.0; }
double iAttenuator::GetAttenuation() { return 0.0; }

iGain::~iGain() = default;
void iGain::Initialize() {}
void iGain::SetGain(double) {}
double iGain::GetGain() { return 0.0; }
// The requested gain is not echoed back: GetActualGain(10.0) answers 0.0 here.
double iGain::GetActualGain(double) { return 0.0; }
bool iGain::GetHighGainMode() { return false; }
bool iGain::GetHighGainModeFor(double) { return false; }

iCGen::~iCGen() = default;
void iCGen::Initialize() {}
bool iCGen::DetectExternalReference(bool, double) { return false; }
void iCGen::SelectExternalReference() {}
double iCGen::GetExternalRefFrequency() { return 0.0; }
void iCGen::SelectInternalReference() {}
bool iCGen::WriteLatch(std::uint32_t) { return false; }
std::uint32_t iCGen::ReadbackLatch(std::uint8_t) { return 0; }
// Stays false even after SelectExternalReference, since the default selection records nothing.
bool iCGen::IsExternalReferenceSelected() { return false; }

iGPS::~iGPS() = default;
void iGPS::Initialize() {}
bool iGPS::GetEnable() { return false; }
void iGPS::SetEnable(bool) {}
bool iGPS::GetAntennaPower() { return false; }
void iGPS::SetAntennaPower(bool) {}
bool iGPS::SendControlMessage(const char*, std::uint32_t) { return false; }
// Answers null rather than the caller's buffer, which is neither filled nor terminated; test the
// result before reading any text.
char* iGPS::RetrieveDataMessage(char*, std::int32_t, std::uint32_t) { return nullptr; }
void iGPS::ResetIO(bool) {}
bool iGPS::SetSatSystem(std::uint32_t) { return false; }
// The pointer is not dereferenced and its target keeps its old value, so only the false result
// tells that there is no answer. The other getters with an output pointer in this class behave the
// same way.
bool iGPS::GetSatSystem(std::uint32_t*) { return false; }
bool iGPS::SetEnableOutputNavMessages(std::uint32_t) { return false; }
bool iGPS::GetEnableOutputNavMessages(std::uint32_t*) { return false; }
bool iGPS::SetEnableAllNavMessagesInDataStream(bool) { return false; }
bool iGPS::GetEnableAllNavMessagesInDataStream(bool*) { return false; }
bool iGPS::QueryRxFirmwareVersion() { return false; }
bool iGPS::SetSyncPPSNMEA(bool) { return false; }

iTempSense::~iTempSense() = default;
void iTempSense::Initialize() {}
// 0.0 is also a possible temperature, so this form cannot signal a missing sensor. The overload
// below can: it answers false and leaves the output unwritten.
double iTempSense::GetTemperature() { return 0.0; }
bool iTempSense::GetTemperature(std::uint32_t, double*) { return false; }

iVoltSense::~iVoltSense() = default;
// Answers 0.0 for every index, with no range check and no error.
double iVoltSense::ReadVoltage(std::uint32_t) { return 0.0; }

}  // namespace KVX_API
