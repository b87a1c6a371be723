#pragma once
// Vocabulary shared by the instrument API and the family back-ends: the status type,
// the codes the base defaults answer, and the classes the interfaces only name.
#include <cstdint>

#include "kvx_status.h"
#include "common/numa_fwd.hpp"

namespace KVX_API {

// A status result: signed 32 bits, 0 = success. Plain int rather than the C enum so
// that families can pass codes from any layer through unchanged. The codes are the
// names of kvx_status.h (errorNotSupported answers what a family does not implement).
using Status = std::int32_t;

// Product families, as the instrument reports them and the back-end tables carry them.
enum FamilyId : std::uint32_t {
    kFamily300 = 0,
    kFamily500 = 1,  // the 500/600 family
    kFamilyNotSet = 3,
};
inline constexpr std::uint32_t kFamilyCount = 2;  // families with a back-end

// Objects of the instrument API that the interfaces hand around by pointer or reference.
class DataManagerBase;
class RFControlBase;
class cUSBControlBase;
class ConfigFileBase;
class IQConsumer;
class IQConsumerInterface;
class SweptConsumer;
class MeasurementManager;
class VNAMeas;
class KVXVersionInfo;
class ExternalCorrectionBase;

// Family interfaces (this library).
class cHW;
class CalibrationBase;
class DiagnosticsBase;
class RFControlProduct;
class DataManagerProduct;
class cDefinitions;
class cControlRegisters;
class CalibrationBaseConstants;
class ChannelCorrectionBase;
class ChannelCorrectionFilterBase;
class IFNormCorrectionBase;
class HDRNormCorrectionBase;

// Chip-driver interfaces handed out by the RF control.
class iLO;
class iADC;
class iDAC;
class iAttenuator;
class iGain;
class iCGen;
class iTempSense;
class iVoltSense;
class iGPS;

// Records of the acquisition side named by the connection object's operations.
struct IQAcqInfo;
struct VNAHwConfig;
struct VNACalKitData;
// A swept IQ configuration as callers hand it to the connection object: kind 0 is the
// old controller form (lists not taken); otherwise pointCount centre frequencies (Hz) and
// as many per-point values handed unchanged to the swept controller.
struct SweptIQConfig {
    std::uint32_t kind = 0;
    std::uint32_t pointCount = 0;
    double* centerFrequencies = nullptr;
    double* secondValues = nullptr;
};
struct SweptAcquisitionConfig;
struct MeasurementConfigBase;
struct VersionTriple;
struct ExternalCorrectionTable;

// The factory calibration settings of a VNA level are the measurement settings record.
using VnaFactoryCalInfo = VNAHwConfig;

}  // namespace KVX_API
