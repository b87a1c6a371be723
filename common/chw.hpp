/*
 * Lets the rest of the program drive an instrument family through virtual calls without knowing
 * its class. The base stores just the connection reference and the override-file pointer; tuned
 * state, tables and settings belong to the derived class. Five accessors are pure because no
 * neutral answer would do for them, and a family must supply these even if it overrides nothing
 * else. An object is constructed first, then given its override file, and only after that can its
 * planning code consult the file.
 */
#pragma once
// The family hardware interface: tuning, reference level, tracking generator, VNA
// tables, band plan and delays of one instrument family. Each back-end derives one
// class from it; the base answers every operation a family leaves out (9901, false,
// 0.0 or nothing), so a family implements only what its hardware has.
#include <cstdint>

#include "common/family_types.hpp"
#include "common/hw_records.hpp"

namespace KVX_API {

// Abstract, so it is used through a pointer or reference to a family's object.
class cHW {
public:
    // Takes a reference, so a connection must exist before the family object and has to outlive
    // it. The keyword explicit stops a connection from turning silently into a hardware object.
    explicit cHW(DataManagerBase& dataManager);
    // A copy would be a second object acting on the same connection and the same borrowed override
    // file, with its own idea of the tuned state.
    cHW(const cHW&) = delete;
    cHW& operator=(const cHW&) = delete;

    // Virtual, so deleting through a cHW pointer also runs the family's destructor.
    virtual ~cHW();
    virtual Status Initialize();
    virtual Status InitializeCalibrationData();
    virtual void SetCalibrationConstants(CalibrationBaseConstants* constants);
    virtual void GetHardwareLimits(HardwareLimits* limits);
    virtual Status SetCenterFreq(double cf, bool donotSwapIQ, double digitalIF);
    virtual Status SetLO1Freq(double lo1);
    virtual Status SetLO1FreqEx(double lo1, double cf, bool writeAllRegisters);
    // Two results come back: the status says whether the check could be made, the flag what it
    // found. Overrides should accept a null flag pointer as the base does. The timeout is named in
    // microseconds, so 1000 is one millisecond.
    virtual Status CheckLo1LockStatus(bool* locked, std::uint32_t timeoutUsec);
    virtual Status CheckLo2LockStatus(bool* locked, std::uint32_t timeoutUsec);
    virtual Status CheckLo1ClockLockStatus(bool* locked, std::uint32_t timeoutUsec);
    virtual Status SetReferenceLevel(double refLevel);
    virtual Status GetCenterFreq(double* cf);
    virtual Status GetTunedCenterFreq(double* cf);
    virtual double GetFrequencyUnit();
    virtual double GetCenterFreqOffset();
    virtual double ReloadReferenceFreqOverride();
    virtual void SetReferenceFreqOverride(double ref);
    virtual double GetDigitalIFFreq();
    virtual double GetLFPathUpperFreq();
    virtual bool IsLFPathSelected();
    // The rows are untyped because their layout belongs to the family; the caller must know which
    // row type to cast to.
    virtual void GetFrequencyTable(std::uint32_t* count, void** rows);
    virtual void GetBandPlan(std::uint32_t* count, BandPlanEntry** rows);
    // The count is in rows, not bytes. With RefLevelTableEntry rows of 80 bytes, a count of 3
    // covers 240 bytes; a different layout would be misread without any diagnostic, as the pointer
    // carries no type.
    virtual void SetFrequencyTable(const void* rows, std::uint32_t count);
    virtual void SetBandPlan(const BandPlanEntry* rows, std::uint32_t count);
    // Fills a record the caller provides for the frequency it asks about, whereas
    // GetCurrentFreqSettings hands out a pointer to a record.
    virtual Status GetCenterFreqSettings(double cf, CenterFreqSettings* out);
    virtual void SetPathSelectMode(std::uint32_t mode);
    virtual std::uint32_t GetPathSelectMode();
    virtual void SetFrameDescriptor(std::uint16_t id);
    virtual bool IsPrimaryRFPath();
    virtual void SetEnableVnaMode(bool enable);
    virtual bool GetEnableVnaMode();
    virtual Status InitVNAFreqTable();
    virtual bool IsMFCFilterBand(std::uint32_t band);
    virtual void SetLockCheckEnable(bool enable);
    virtual bool GetLockCheckEnable();
    virtual bool GetPreampEnable();
    virtual void SetPreampEnable(bool enable);
    virtual bool GetNarrowFilterSelect();
    virtual void SetNarrowFilterSelect(bool narrow);
    virtual float GetRFAttenuatorStepSize();
    virtual double GetRFAttenuator();
    virtual double GetRFAttenuatorSetting();
    virtual void SetRFAttenuatorSetting(double atten);
    virtual bool GetAutoAttenuationMode();
    virtual void SetAutoAttenuationMode(bool on);
    virtual std::uint32_t GetSignalPathOptimizationMode();
    virtual void SetSignalPathOptimizationMode(std::uint32_t mode);
    virtual Status SetTgEnable(bool enable);
    virtual bool GetTgEnable();
    // May return null, as the base does, so a caller tests the result before using it.
    virtual TgState* GetTgState();
    virtual Status SetTgOutputLevelInternal(double level);
    virtual Status SetTgOutputLevel(double level);
    virtual Status GetTgOutputLevel(double* level);
    virtual Status SetTgFreq(double freq);
    virtual Status GetTgFreq(double* freq);
    virtual double GetVNAFreqResolution();
    virtual void SetVNAFreqResolution(double resolution);
    virtual Status CheckTgLockStatus(bool* locked, std::uint32_t timeoutUsec);
    virtual Status GetTgOutputAttenuation(double* atten);
    virtual Status SetTgOutputAttenuation(double atten);
    virtual Status GetTgBridgeEnable(bool* enabled);
    virtual Status SetTgBridgeEnable(bool enable);
    virtual Status SetTgBridgeSelect(TgBridgePath path);
    virtual Status GetTgBridgeSelect(TgBridgePath* path);
    virtual void SetTgFlatnessCorrection(bool enable);
    virtual bool GetTgFlatnessCorrection();
    virtual RFControlBase* GetRFControl() = 0;
    // The pointer is not const, so a caller can write through it and should treat the record as
    // the family's own.
    virtual CenterFreqSettings* GetCurrentFreqSettings() = 0;
    // Compare the result with kNoBand before using it as an index; 0 is an ordinary row.
    virtual std::uint32_t FindBandIndex(double freq);
    virtual void GetBandEdges(double freq, double* low, double* high);
    virtual RefLevelSettings* GetCurrentRefLevelSettings() = 0;
    // Returned by value, unlike the neighbouring accessors: the caller gets its own copy, and
    // writing to it does not change the family's constants.
    virtual LevelConstants GetLevelConstants() = 0;
    virtual HardwareCapabilities* GetHardwareCapabilities() = 0;
    virtual bool IsHighBandInstalled();
    virtual bool IsTgInstalled();
    virtual bool IsMFCInstalled();
    virtual bool IsMFC18GHzModule();
    virtual bool IsGNSSInstalled();
    virtual double GetSignalPathDelay(const CenterFreqSettings* settings);
    virtual double GetTriggerPathDelay(const CenterFreqSettings* settings);
    virtual double GetAcquisitionDelay(const CenterFreqSettings* settings);
    virtual double GetIQAlignmentDelay(const CenterFreqSettings* settings);
    virtual void SelectAlternateBandPlan();
    virtual void SelectDefaultBandPlan();
    virtual Status GetVNAFreqBandRange(Numa::MatReal64* bands, Numa::VecReal64* freqs);
    virtual Status GetVNAFreqBandRangeDefault(Numa::MatReal64* bands);
    virtual std::uint32_t FindVNABandIndex(double freq);
    virtual void SetForceUpdate(bool force);
    virtual Status TuneVNA(double freq, std::uint32_t configuration);
    virtual Status SetVNAConfiguration(std::uint32_t configuration);
    virtual Status GetVNASourceLevels(std::uint32_t powerId, VNASourceLevelInfo* info);
    // The result says whether the adjusted step was produced; read the output only when it is
    // true.
    virtual bool AdjustVNAFreqStep(double step, double* adjusted);
    virtual Status BuildVNAFreqList(std::uint32_t count, const double* freqs, Numa::VecReal64* list);
    virtual Status BuildVNAFreqGrid(double first, double last, Numa::VecReal64* list);
    // The base answers -1.0 where there is no grid, so a caller checks for a negative result
    // before tuning to it.
    virtual double RoundToVNAFreqGrid(double freq);

    // Row index answered when no band or VNA band holds a frequency.
    static constexpr std::uint32_t kNoBand = 0xFFFFFFFFu;

    // The connection object, set at construction and never changed.
    DataManagerBase& DataManager;
    // Override file of the connection; stored by the connection object right after
    // construction, owned by it, may stay null.
    ConfigFileBase* HwConfigFile;
};

}  // namespace KVX_API
