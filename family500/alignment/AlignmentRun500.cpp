// The alignment run and the warm-up mode. The run forces the signal path into the state
// the measurements need, runs every step (the first failure is the answer), puts the
// state back on every path and writes the normalisation cache only after a clean run.
#include <atomic>
#include <cstdint>

#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/rfcontrol_base.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/Log.hpp"
#include "toolbelt/LogBits.hpp"

namespace KVX500_API {

namespace {

using KVX_API::Status;

// Bit numbers for clearMappedLogBit and setMappedLogBit. The options are tested by mask but
// changed by bit number, so each constant here must belong to the same option as the mask it is
// paired with below.
constexpr std::uint32_t kAlignRun500MappedForceMfcIfSw2 = 108;
constexpr std::uint32_t kAlignRun500MappedForceLo1MfcEn = 109;
constexpr std::uint32_t kAlignRun500InternalReference = 0;

// Process-wide, as the connection reads it from any thread.
std::atomic<bool> alignRun500Warmup {false};

// The two force options: cleared for the run when set, set again on every exit.
class AlignRun500ForceOptions {
public:
    // Both options are read before either is cleared, and the two flags remember which were set.
    // An option that was off at the start is therefore left alone on exit as well.
    AlignRun500ForceOptions()
        : lo1MfcEn_(KVX_API::GLOGGER().isSetCurrentOptionMask(KVX_API::OPT_FORCE_LO1_MFC_EN)),
          mfcIfSw2_(KVX_API::GLOGGER().isSetCurrentOptionMask(KVX_API::OPT_FORCE_MFC_IF_SW2))
    {
        if (lo1MfcEn_)
            KVX_API::GLOGGER().clearMappedLogBit(kAlignRun500MappedForceLo1MfcEn);
        if (mfcIfSw2_)
            KVX_API::GLOGGER().clearMappedLogBit(kAlignRun500MappedForceMfcIfSw2);
    }
    ~AlignRun500ForceOptions()
    {
        if (lo1MfcEn_)
            KVX_API::GLOGGER().setMappedLogBit(kAlignRun500MappedForceLo1MfcEn);
        if (mfcIfSw2_)
            KVX_API::GLOGGER().setMappedLogBit(kAlignRun500MappedForceMfcIfSw2);
    }
    AlignRun500ForceOptions(const AlignRun500ForceOptions&) = delete;
    AlignRun500ForceOptions& operator=(const AlignRun500ForceOptions&) = delete;

private:
    bool lo1MfcEn_;
    bool mfcIfSw2_;
};

// The MFC switch selections, switched off for the run and put back last.
class AlignRun500MfcSwitches {
public:
    // The constructor only reads the selections; force() changes them. This lets RunAlignment read
    // them before the force options are cleared and still have them written back last. If force()
    // did not run, the destructor writes the same values again.
    explicit AlignRun500MfcSwitches(KVX_API::RFControlBase& rf)
        : rf_(rf), ifSw2_(rf.GetMFCIFSW2SelectMFC()), lo1Path_(rf.GetLO1OutMFCPathSelect())
    {
    }
    void force()
    {
        rf_.SetMFCIFSW2SelectMFC(false);
        rf_.SetLO1OutMFCPathSelect(false);
    }
    ~AlignRun500MfcSwitches()
    {
        rf_.SetMFCIFSW2SelectMFC(ifSw2_);
        rf_.SetLO1OutMFCPathSelect(lo1Path_);
    }
    AlignRun500MfcSwitches(const AlignRun500MfcSwitches&) = delete;
    AlignRun500MfcSwitches& operator=(const AlignRun500MfcSwitches&) = delete;

private:
    KVX_API::RFControlBase& rf_;
    bool ifSw2_;
    bool lo1Path_;
};

// The tuning and level the connection goes back to, and the IF filter selection.
class AlignRun500Tuning {
public:
    // Takes centre and level before the steps can move them. The filter selection is not read here
    // but in forceWideFilter().
    AlignRun500Tuning(KVX_API::DataManagerBase& dm, KVX_API::cHW& hw) : dm_(dm), hw_(hw)
    {
        (void)dm_.GetCenterFreq(&centre_);
        (void)dm_.GetReferenceLevel(&refLevel_);
    }
    void forceWideFilter()
    {
        // The selection must be read before it is overwritten. filterRead_ then tells the
        // destructor that narrow_ holds a reading and not just its default.
        narrow_ = hw_.GetNarrowFilterSelect();
        filterRead_ = true;
        hw_.SetNarrowFilterSelect(false);
    }
    ~AlignRun500Tuning()
    {
        dm_.ResetCachedValues(centre_, refLevel_);
        if (filterRead_)
            hw_.SetNarrowFilterSelect(narrow_);
    }
    AlignRun500Tuning(const AlignRun500Tuning&) = delete;
    AlignRun500Tuning& operator=(const AlignRun500Tuning&) = delete;

private:
    KVX_API::DataManagerBase& dm_;
    KVX_API::cHW& hw_;
    double centre_ = 0.0;
    double refLevel_ = 0.0;
    bool narrow_ = false;
    bool filterRead_ = false;
};

}  // namespace

// A failing step does not end the run. If the second step fails with one code and the fifth with
// another, all six are still run, the second step's code is returned and the cache is not saved.
Status cCalibration500::RunAlignment()
{
    KVX_LOG(KVX_API::LOG_ALL_BUT_ERROR, "cCalibration500::RunAlignment()");
    // Either option means the internal LO1 is not to be used, so the run reports success before it
    // reads or forces anything, and the cache stays as it was.
    if (KVX_API::GLOGGER().isSetCurrentOptionMask(KVX_API::OPT_USE_EXTERNAL_LO1) ||
        KVX_API::GLOGGER().isSetCurrentOptionMask(KVX_API::OPT_DISABLE_INTERNAL_LO1))
        return noError;

    Status status = noError;
    const auto keep = [&status](Status st) {
        if (status == noError)
            status = st;
    };
    // Destroyed in reverse order: tuning and filter, then the options, then the switches.
    AlignRun500MfcSwitches switches(rfControl);
    {
        // The options are cleared before the switches are forced. Leaving this inner block sets
        // them again while the switches are still forced, because the switches object lives in the
        // outer scope.
        AlignRun500ForceOptions options;
        switches.force();
        AlignRun500Tuning tuning(dataManager, m_hw);
        tuning.forceWideFilter();

        std::uint32_t source = kAlignRun500InternalReference;
        const Status readStatus = dataManager.GetFrequencyReferenceSource(&source);
        // A failed read gives false, so the reference is then neither switched nor restored:
        // source holds no reading to go back to.
        const bool external = readStatus == noError && source != kAlignRun500InternalReference;
        if (readStatus != noError) {
            KVX_LOG(KVX_API::LOG_ERROR, "   cCalibration500::RunAlignment() Error retrieving freq ref status %s (%d)",
                    dataManager.GetErrorString(readStatus), static_cast<int>(readStatus));
            keep(readStatus);
        } else if (external) {
            KVX_LOG(KVX_API::LOG_ALL_BUT_ERROR, "   cCalibration500::RunAlignment() Switching to internal refererence");
            // A failed switch is recorded, but external stays true, so the steps still run and the
            // restore further down is still tried.
            if (const Status st = dataManager.SetFrequencyReferenceSource(kAlignRun500InternalReference);
                st != noError) {
                KVX_LOG(KVX_API::LOG_ERROR, "   cCalibration500::RunAlignment() Error setting internal reference %s (%d)",
                        dataManager.GetErrorString(st), static_cast<int>(st));
                keep(st);
            }
        }

        struct Step {
            const char* name;
            Status (cCalibration500::*run)();
        };
        // Member function pointers, called on this object in the order listed. A new step needs
        // only a row here, as long as it takes no arguments and returns a Status.
        static constexpr Step kSteps[] = {
            {"MeasureADCHeadroom", &cCalibration500::MeasureADCHeadroom},
            {"CalRFSPIFVgaNorm_Normalize", &cCalibration500::CalRFSPIFVgaNorm_Normalize},
            {"CalRFSPIFAttenNorm_Normalize", &cCalibration500::CalRFSPIFAttenNorm_Normalize},
            {"CalRFSPGainNorm500_Normalize", &cCalibration500::CalRFSPGainNorm500_Normalize},
            {"CalPRBSNorm500_Normalize", &cCalibration500::CalPRBSNorm500_Normalize},
            {"NormHDR_PRBS500_Run", &cCalibration500::NormHDR_PRBS500_Run},
        };
        for (const Step& step : kSteps) {
            KVX_LOG(KVX_API::LOG_ALL_BUT_ERROR, "   cCalibration500::RunAlignment() %s", step.name);
            const Status st = (this->*step.run)();
            if (st != noError) {
                KVX_LOG(KVX_API::LOG_ERROR, "   cCalibration500::RunAlignment() %s returned error %s (%d)", step.name,
                        dataManager.GetErrorString(st), static_cast<int>(st));
                keep(st);
            }
        }

        // Reached whatever the steps returned, since the loop above has no early exit. An early
        // return added there would leave the connection on the internal reference.
        if (external) {
            KVX_LOG(KVX_API::LOG_ALL_BUT_ERROR, "   cCalibration500::RunAlignment() Restoring frequency reference after alignment (%d)",
                            static_cast<int>(source));
            if (const Status st = dataManager.SetFrequencyReferenceSource(source); st != noError) {
                KVX_LOG(KVX_API::LOG_ERROR, "   cCalibration500::RunAlignment() Error restoring external reference %s (%d)",
                        dataManager.GetErrorString(st), static_cast<int>(st));
                // The caller gets this specific code, while the code of the failed call goes only
                // to the log. An earlier failure still wins, as keep() ignores later ones.
                keep(errorLockExtRefAfterAlignment);
            }
        }

        const double temperature = boardTemperature();
        KVX_LOG(KVX_API::LOG_ALL_BUT_ERROR, "   cCalibration500::RunAlignment() System temperature: %1.1f degC", temperature);

        // The reference errors went through keep() too, so a failed restore blocks the save just
        // as a failed step does. The save happens inside the block, while the path is still
        // forced.
        if (status == noError) {
            if (const Status st = m_normCache.Save(CacheHolders(), dataManager, temperature); st != noError) {
                KVX_LOG(KVX_API::LOG_ERROR, "   cCalibration500::RunAlignment() - Error persisting alignment data, %s (%d)",
                        dataManager.GetErrorString(st), static_cast<int>(st));
                status = st;
            }
        }
    }
    // Tuning, filter and options are back by now; the switches follow when the function returns.
    KVX_LOG(KVX_API::LOG_ALL_BUT_ERROR, "cCalibration500::RunAlignment() finished, status: %s (%d)", dataManager.GetErrorString(status),
                    static_cast<int>(status));
    return status;
}

// The flag follows the request: the results of the sweep calls are not consulted, and the answer
// is noError either way.
Status cCalibration500::SetCalWarmup(bool on)
{
    if (on) {
        (void)dataManager.SetTgSweepParams(kWarmupStartHz, kWarmupStopHz, kWarmupPoints, kWarmupDwellUs);
        (void)dataManager.TgSweepRun();
        // Stored after the sweep calls, so a thread that reads true finds them already made.
        alignRun500Warmup.store(true);
    } else {
        (void)dataManager.TgSweepStop();
        alignRun500Warmup.store(false);
    }
    return noError;
}

Status cCalibration500::GetCalWarmup(bool* on)
{
    if (on == nullptr)
        return errorParameter;
    *on = alignRun500Warmup.load();
    return noError;
}

}  // namespace KVX500_API
