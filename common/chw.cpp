/*
 * Gives the answers a family inherits when it leaves an operation out. Operations that return a
 * Status report errorNotSupported, the others give a fixed value or do nothing, and setters drop
 * their argument, so a getter here does not reflect an earlier set. No body touches the connection
 * object or the override file, and no call depends on another having run first. Apart from the LO
 * lock checks, output pointers are left unwritten, so a caller has to test the status or preset
 * its variables before reading them.
 */
#include "common/chw.hpp"

namespace KVX_API {

// The override-file pointer is still null while a derived constructor runs, so work that needs the
// file has to wait until construction is over.
cHW::cHW(DataManagerBase& dataManager) : DataManager(dataManager), HwConfigFile(nullptr) {}

// Releases nothing: the base holds a reference and a borrowed pointer, and neither object ends
// with it.
cHW::~cHW() = default;

// An override that calls this version and passes its status on would report failure, so a family
// has to return its own result.
Status cHW::Initialize() { return errorNotSupported; }
Status cHW::InitializeCalibrationData() { return errorNotSupported; }
void cHW::SetCalibrationConstants(CalibrationBaseConstants*) {}
// There is no status to test here, so a caller that wants defined limits fills the record before
// the call.
void cHW::GetHardwareLimits(HardwareLimits*) {}
Status cHW::SetCenterFreq(double, bool, double) { return errorNotSupported; }
Status cHW::SetLO1Freq(double) { return errorNotSupported; }
Status cHW::SetLO1FreqEx(double, double, bool) { return errorNotSupported; }

// Without lock detection the LO checks report locked, so callers waiting for lock
// are not held up on a family that has none; the status still says not supported.
Status cHW::CheckLo1LockStatus(bool* locked, std::uint32_t)
{
    // A null pointer is accepted for a caller that wants the status alone. The timeout is ignored,
    // so the answer comes at once.
    if (locked != nullptr)
        *locked = true;
    return errorNotSupported;
}
Status cHW::CheckLo2LockStatus(bool* locked, std::uint32_t)
{
    if (locked != nullptr)
        *locked = true;
    return errorNotSupported;
}
Status cHW::CheckLo1ClockLockStatus(bool* locked, std::uint32_t)
{
    if (locked != nullptr)
        *locked = true;
    return errorNotSupported;
}

Status cHW::SetReferenceLevel(double) { return errorNotSupported; }
Status cHW::GetCenterFreq(double*) { return errorNotSupported; }
Status cHW::GetTunedCenterFreq(double*) { return errorNotSupported; }
double cHW::GetFrequencyUnit() { return 0.0; }
double cHW::GetCenterFreqOffset() { return 0.0; }
double cHW::ReloadReferenceFreqOverride() { return 0.0; }
void cHW::SetReferenceFreqOverride(double) {}
double cHW::GetDigitalIFFreq() { return 0.0; }
double cHW::GetLFPathUpperFreq() { return 0.0; }
bool cHW::IsLFPathSelected() { return false; }
// Neither output is written; a caller presets the count to 0 and the row pointer to null in order
// to see an empty table.
void cHW::GetFrequencyTable(std::uint32_t*, void**) {}
void cHW::GetBandPlan(std::uint32_t*, BandPlanEntry**) {}
void cHW::SetFrequencyTable(const void*, std::uint32_t) {}
void cHW::SetBandPlan(const BandPlanEntry*, std::uint32_t) {}
Status cHW::GetCenterFreqSettings(double, CenterFreqSettings*) { return errorNotSupported; }
void cHW::SetPathSelectMode(std::uint32_t) {}
// The one mode getter here that answers something other than 0; the value stays 3 whatever
// SetPathSelectMode was given.
std::uint32_t cHW::GetPathSelectMode() { return 3; }
void cHW::SetFrameDescriptor(std::uint16_t) {}
bool cHW::IsPrimaryRFPath() { return false; }
void cHW::SetEnableVnaMode(bool) {}
bool cHW::GetEnableVnaMode() { return false; }
Status cHW::InitVNAFreqTable() { return errorNotSupported; }
bool cHW::IsMFCFilterBand(std::uint32_t) { return false; }
void cHW::SetLockCheckEnable(bool) {}
// Stays true even after SetLockCheckEnable(false), because the base setter stores nothing.
bool cHW::GetLockCheckEnable() { return true; }
bool cHW::GetPreampEnable() { return false; }
void cHW::SetPreampEnable(bool) {}
bool cHW::GetNarrowFilterSelect() { return false; }
void cHW::SetNarrowFilterSelect(bool) {}
// The step is not zero, so dividing an attenuation by it stays defined: 7.4 / 1.0 rounds to 7
// steps.
float cHW::GetRFAttenuatorStepSize() { return 1.0f; }
double cHW::GetRFAttenuator() { return 0.0; }
double cHW::GetRFAttenuatorSetting() { return 0.0; }
void cHW::SetRFAttenuatorSetting(double) {}
bool cHW::GetAutoAttenuationMode() { return false; }
void cHW::SetAutoAttenuationMode(bool) {}
std::uint32_t cHW::GetSignalPathOptimizationMode() { return 0; }
void cHW::SetSignalPathOptimizationMode(std::uint32_t) {}
Status cHW::SetTgEnable(bool) { return errorNotSupported; }
bool cHW::GetTgEnable() { return false; }
// Null means there is no generator state, so callers test the pointer before using it.
TgState* cHW::GetTgState() { return nullptr; }
Status cHW::SetTgOutputLevelInternal(double) { return errorNotSupported; }
Status cHW::SetTgOutputLevel(double) { return errorNotSupported; }
Status cHW::GetTgOutputLevel(double*) { return errorNotSupported; }
Status cHW::SetTgFreq(double) { return errorNotSupported; }
Status cHW::GetTgFreq(double*) { return errorNotSupported; }
double cHW::GetVNAFreqResolution() { return 0.0; }
void cHW::SetVNAFreqResolution(double) {}
// Unlike the LO checks this leaves the flag alone; a caller that looked at the flag without the
// status would read its own initial value.
Status cHW::CheckTgLockStatus(bool*, std::uint32_t) { return errorNotSupported; }
Status cHW::GetTgOutputAttenuation(double*) { return errorNotSupported; }
Status cHW::SetTgOutputAttenuation(double) { return errorNotSupported; }
Status cHW::GetTgBridgeEnable(bool*) { return errorNotSupported; }
Status cHW::SetTgBridgeEnable(bool) { return errorNotSupported; }
Status cHW::SetTgBridgeSelect(TgBridgePath) { return errorNotSupported; }
Status cHW::GetTgBridgeSelect(TgBridgePath*) { return errorNotSupported; }
void cHW::SetTgFlatnessCorrection(bool) {}
bool cHW::GetTgFlatnessCorrection() { return false; }
// Row 0 is a valid index, so the miss is reported as the largest 32-bit number and has to be
// compared before indexing a table.
std::uint32_t cHW::FindBandIndex(double) { return kNoBand; }
void cHW::GetBandEdges(double, double*, double*) {}
bool cHW::IsHighBandInstalled() { return false; }
bool cHW::IsTgInstalled() { return false; }
bool cHW::IsMFCInstalled() { return false; }
bool cHW::IsMFC18GHzModule() { return false; }
bool cHW::IsGNSSInstalled() { return false; }
// The settings are not read, so null is accepted, and a zero delay leaves a sum of delays
// unchanged.
double cHW::GetSignalPathDelay(const CenterFreqSettings*) { return 0.0; }
double cHW::GetTriggerPathDelay(const CenterFreqSettings*) { return 0.0; }
double cHW::GetAcquisitionDelay(const CenterFreqSettings*) { return 0.0; }
double cHW::GetIQAlignmentDelay(const CenterFreqSettings*) { return 0.0; }
void cHW::SelectAlternateBandPlan() {}
void cHW::SelectDefaultBandPlan() {}
Status cHW::GetVNAFreqBandRange(Numa::MatReal64*, Numa::VecReal64*) { return errorNotSupported; }
Status cHW::GetVNAFreqBandRangeDefault(Numa::MatReal64*) { return errorNotSupported; }
std::uint32_t cHW::FindVNABandIndex(double) { return kNoBand; }
void cHW::SetForceUpdate(bool) {}
Status cHW::TuneVNA(double, std::uint32_t) { return errorNotSupported; }
Status cHW::SetVNAConfiguration(std::uint32_t) { return errorNotSupported; }
Status cHW::GetVNASourceLevels(std::uint32_t, VNASourceLevelInfo*) { return errorNotSupported; }
// On false the adjusted step is unwritten, so the caller carries on with the step it passed in.
bool cHW::AdjustVNAFreqStep(double, double*) { return false; }
Status cHW::BuildVNAFreqList(std::uint32_t, const double*, Numa::VecReal64*) { return errorNotSupported; }
Status cHW::BuildVNAFreqGrid(double, double, Numa::VecReal64*) { return errorNotSupported; }
// A negative result cannot be taken for a frequency, which 0.0 could.
double cHW::RoundToVNAFreqGrid(double) { return -1.0; }

}  // namespace KVX_API
