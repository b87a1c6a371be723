/*
 * Builds a back-end table for the connection tests by copying the 500/600 family's own exports and
 * swapping in a hardware class and a calibration class that answer from one script at file scope.
 * A test fills the script, connects through the fixture and calls the API. The hardware object
 * then answers from the script or from values that earlier setters stored, and several of its
 * methods also append a line to the shared event record. Bridge and tuning words go on to the RF
 * control object given at construction. The script is read at call time, so a change made after
 * connecting still takes effect.
 */
#include "tests/api/connection/tg_backend.hpp"

#include <cmath>
#include <mutex>

#include "common/chw.hpp"
#include "common/rfcontrol_base.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "numa/Mat.hpp"

namespace kvx::tgtest {

namespace {

using namespace KVX_API;
using kvx::conntest::record;

// Held while the whole script is replaced and while a queued lock answer is taken. Other access
// goes without it, which is why a test settles the script before a sweep thread runs.
std::mutex gScriptMutex;
TgScript gScript;

// Takes the front answer off a lock queue. An empty queue answers true, so {false, false} fails
// two checks and lets each later one pass; a script lists just the failures it wants.
bool next(std::deque<bool>& answers)
{
    std::lock_guard lock(gScriptMutex);
    if (answers.empty())
        return true;
    const bool v = answers.front();
    answers.pop_front();
    return v;
}

class TgHW : public cHW {
public:
    // The capabilities give 6.2 GHz while GetHardwareLimits below gives 6.5 GHz as the highest
    // centre frequency, so a result shows which of the two a caller used.
    TgHW(DataManagerBase& dm, RFControlBase& rf) : cHW(dm), rf_(rf) { caps_.MaxFreq = 6.2e9; }
    RFControlBase* GetRFControl() override { return &rf_; }
    CenterFreqSettings* GetCurrentFreqSettings() override
    {
        // Refreshed on each call, so a script changed after the last tuning shows without tuning
        // again.
        freq_.DigitalIFFreq = gScript.digitalIF;
        return &freq_;
    }
    RefLevelSettings* GetCurrentRefLevelSettings() override { return &ref_; }
    LevelConstants GetLevelConstants() override
    {
        return {{-5.3, -15.0, 9.7, -14.6, 12.4, 14.6, -10.0, 5.3, -10.7, 1e8}};
    }
    HardwareCapabilities* GetHardwareCapabilities() override { return &caps_; }
    void SetFrameDescriptor(std::uint16_t id) override { rf_.SetFrameDescriptor(id); }
    Status Initialize() override { return 0; }
    Status SetReferenceLevel(double) override { return 0; }
    Status SetCenterFreq(double cf, bool, double) override
    {
        // The cast drops any fraction of a hertz, so 1.05e9 is recorded as "SetCenterFreq
        // 1050000000"; tests parse the number back out of this text.
        record("SetCenterFreq " + std::to_string(static_cast<long long>(cf)));
        freq_.CenterFreq = cf;
        freq_.DigitalIFFreq = gScript.digitalIF;
        // In VNA mode the generator follows the receiver.
        if (vnaMode_)
            tg_.ReqFreq = cf;
        return 0;
    }
    // Ignores the timeout and answers at once. Each call uses up one scripted answer, so the
    // number of false entries is the number of failed checks.
    Status CheckLo1LockStatus(bool* locked, std::uint32_t) override
    {
        *locked = next(gScript.lo1Lock);
        return 0;
    }

    bool IsTgInstalled() override { return gScript.installed; }
    bool GetTgEnable() override { return enabled_; }
    Status SetTgEnable(bool enable) override
    {
        // Recorded even if the state stays the same, so the event count shows whether the caller
        // filtered out a call that changes nothing.
        record(std::string("SetTgEnable ") + (enable ? "1" : "0"));
        enabled_ = enable;
        return 0;
    }
    TgState* GetTgState() override
    {
        tg_.MixedWithLO1 = gScript.mixedWithLO1;
        tg_.HighBand = gScript.highBand;
        // Derived from the request on each call: 1 GHz requested with a scripted offset of 250 Hz
        // gives 1000000250 Hz.
        tg_.ActualFreq = tg_.ReqFreq + gScript.toneOffsetHz;
        return &tg_;
    }
    // The word queued at index 100 is the running count of tunings on this object, so the first
    // tuning after construction queues 1 and a test can recognise it on the wire.
    Status SetTgFreq(double f) override
    {
        record("SetTgFreq " + std::to_string(static_cast<long long>(f)));
        tg_.ReqFreq = f;
        // The generator's synthesizer words travel in the same transaction.
        rf_.WriteScratchPadU16Queue(100, static_cast<std::uint16_t>(++tunings_));
        return 0;
    }
    Status GetTgFreq(double* f) override
    {
        *f = tg_.ReqFreq + gScript.toneOffsetHz;
        return 0;
    }
    Status CheckTgLockStatus(bool* locked, std::uint32_t timeoutUs) override
    {
        record("CheckTgLockStatus " + std::to_string(timeoutUs));
        *locked = next(gScript.tgLock);
        return 0;
    }
    // Stores into the same level as SetTgOutputLevel, but leaves an event, so a test can tell
    // which of the two was called.
    Status SetTgOutputLevelInternal(double level) override
    {
        record("SetTgOutputLevelInternal");
        level_ = level;
        return 0;
    }
    Status SetTgOutputLevel(double level) override
    {
        level_ = level;
        return 0;
    }
    Status GetTgOutputLevel(double* level) override
    {
        *level = level_;
        return 0;
    }
    Status GetTgOutputAttenuation(double* atten) override
    {
        *atten = atten_;
        return gScript.attenuationStatus;
    }
    // The value is kept even when the scripted status is an error, and the getter hands it out
    // together with that same status.
    Status SetTgOutputAttenuation(double atten) override
    {
        atten_ = atten;
        return gScript.attenuationStatus;
    }
    Status GetTgBridgeEnable(bool* on) override
    {
        *on = bridgeOn_;
        return 0;
    }
    Status SetTgBridgeEnable(bool on) override
    {
        bridgeOn_ = on;
        return 0;
    }
    Status SetTgBridgeSelect(TgBridgePath path) override
    {
        // The path is not stored in this object: it goes through the RF control object, and
        // GetTgBridgeSelect reads it back from there.
        rf_.SetTGBridgeSelect(static_cast<std::uint32_t>(path));
        return 0;
    }
    Status GetTgBridgeSelect(TgBridgePath* path) override
    {
        *path = static_cast<TgBridgePath>(rf_.GetTGBridgeSelect());
        return 0;
    }
    void SetTgFlatnessCorrection(bool on) override { flatness_ = on; }
    bool GetTgFlatnessCorrection() override { return flatness_; }
    void SetEnableVnaMode(bool on) override { vnaMode_ = on; }
    bool GetEnableVnaMode() override { return vnaMode_; }
    double GetVNAFreqResolution() override { return 500.0; }
    void GetHardwareLimits(HardwareLimits* limits) override
    {
        // The base class goes first so that it cannot overwrite the three limits set after it.
        cHW::GetHardwareLimits(limits);
        limits->MaxCenterFreq = 6.5e9;
        limits->VNAMinFreq = 1e7;
        limits->VNAMaxFreq = gScript.vnaMaxFreq;
    }
    // Rounds to the nearest multiple of the 500 Hz that GetVNAFreqResolution reports: 1000000260
    // becomes 1000000500.
    double RoundToVNAFreqGrid(double freq) override { return std::round(freq / 500.0) * 500.0; }
    Status GetVNASourceLevels(std::uint32_t powerId, VNASourceLevelInfo* info) override
    {
        if (info == nullptr || powerId > 1)
            return errorParameter;
        *info = powerId == 0 ? VNASourceLevelInfo {-20.0, -10.0, 1, -10.0, 0}
                             : VNASourceLevelInfo {-44.0, -30.0, 0, 0.0, 0};
        return 0;
    }
    Status BuildVNAFreqList(std::uint32_t count, const double* freqs, Numa::VecReal64* list) override
    {
        if (freqs == nullptr || list == nullptr)
            return errorParameter;
        list->Resize(count);
        // The list keeps the requested length, so requests within one grid step become duplicates:
        // 1000000100 and 1000000200 both give 1000000000.
        for (std::uint32_t i = 0; i < count; ++i)
            (*list)[i] = RoundToVNAFreqGrid(freqs[i]);
        return 0;
    }
    Status GetVNAFreqBandRange(Numa::MatReal64* bands, Numa::VecReal64*) override
    {
        // One row per band, low end then high end. The two rows share the scripted edge, and the
        // second output argument is left untouched.
        bands->Resize(2, 2);
        (*bands)(0, 0) = 1e7;
        (*bands)(0, 1) = gScript.vnaBandEdge;
        (*bands)(1, 0) = gScript.vnaBandEdge;
        (*bands)(1, 1) = gScript.vnaMaxFreq;
        return 0;
    }
    bool AdjustVNAFreqStep(double, double* adjusted) override
    {
        *adjusted = gScript.vnaStepHz;
        return gScript.vnaStepHz > 0.0;
    }
    Status TuneVNA(double freq, std::uint32_t configuration) override
    {
        record("TuneVNA " + std::to_string(static_cast<long long>(freq)) + " " + std::to_string(configuration));
        // Leaves two events in order, TuneVNA and then SetVNAConfiguration. The frequency is only
        // recorded.
        return SetVNAConfiguration(configuration);
    }
    Status SetVNAConfiguration(std::uint32_t path) override
    {
        record("SetVNAConfiguration " + std::to_string(path));
        rf_.SetTGBridgeSelect(path);
        return 0;
    }

private:
    RFControlBase& rf_;
    CenterFreqSettings freq_ {};
    RefLevelSettings ref_ {};
    HardwareCapabilities caps_ {};
    TgState tg_ {};
    bool enabled_ = false;
    bool bridgeOn_ = false;
    bool flatness_ = false;
    bool vnaMode_ = false;
    double level_ = 0.0;
    double atten_ = 0.0;
    std::uint16_t tunings_ = 0;
};

cHW* constructTgHW(void* s, FamilyContext&, DataManagerBase& dm, RFControlBase& rf)
{
    return ConstructInPlace<TgHW>(s, dm, rf);
}

// The family's calibration object answering the VNA factory calibration from the script.
class TgCalibration : public KVX500_API::cCalibration500 {
public:
    using cCalibration500::cCalibration500;
    // A level past the script's two entries is reported as not valid with status 0, whereas
    // GetVnaFactoryCalData refuses it with an error.
    Status IsVnaFactoryCalValid(std::uint8_t* valid, std::uint32_t level) override
    {
        if (valid == nullptr)
            return errorParameter;
        *valid = level < gScript.factoryVna.size() && gScript.factoryVna[level].valid ? 1 : 0;
        return 0;
    }
    Status GetVnaFactoryCalData(std::uint32_t level, Numa::VecReal64& freqs, Numa::MatReal64& re, Numa::MatReal64& im,
                                Numa::MatReal64& info) override
    {
        if (level >= gScript.factoryVna.size() || !gScript.factoryVna[level].valid)
            return errorCalConfigInvalid;
        const FactoryVnaCal& c = gScript.factoryVna[level];
        const std::size_t n = c.freqs.size();
        freqs.Resize(n);
        // Standards are rows and frequencies are columns. The script's open, short and load
        // vectors must be at least as long as its frequency list.
        re.Resize(3, n);
        im.Resize(3, n);
        for (std::size_t k = 0; k < n; ++k) {
            freqs[k] = c.freqs[k];
            const std::complex<double> rows[3] = {c.open[k], c.shortStd[k], c.load[k]};
            for (std::size_t r = 0; r < 3; ++r) {
                re(r, k) = rows[r].real();
                im(r, k) = rows[r].imag();
            }
        }
        info.Resize(1, 1);
        info(0, 0) = c.temperature;
        return 0;
    }
    // The kit does not depend on the level: entry 0 answers for both, so a kit scripted in entry 1
    // has no effect.
    Status GetVnaCalKitInfo(KVX_API::VNACalKitData* kit) override
    {
        *kit = gScript.factoryVna[0].kit;
        return 0;
    }
    Status GetVnaFactoryCalInfo(VnaFactoryCalInfo* info, std::uint32_t level) override
    {
        if (level >= gScript.factoryVna.size())
            return errorParameter;
        *info = gScript.factoryVna[level].settings;
        return 0;
    }
};

// The table is the family's own with two classes replaced: its context is the family's.
CalibrationBase* constructTgCalibration(void* s, FamilyContext& context, DataManagerBase& dm, RFControlBase& rf,
                                        cHW& hw, cUSBControlBase& usb, IQConsumerInterface& iq)
{
    return ConstructInPlace<TgCalibration>(s, static_cast<KVX500_API::FamilyContext500&>(context), dm, rf, hw, usb, iq);
}

}  // namespace

void setScript(const TgScript& s)
{
    std::lock_guard lock(gScriptMutex);
    gScript = s;
}

TgScript& script() { return gScript; }

const BackendExports& tgExports()
{
    // Built once on first use and kept for the life of the program, so the pointer handed to the
    // connection object stays valid.
    static const BackendExports e = [] {
        BackendExports t = *KVX500API_GetBackendExports();
        // Layout and constructor are replaced as a pair: the layout describes the storage in which
        // the constructor builds the object, so both have to name the same class.
        t.hwLayout = LayoutOf<TgHW>();
        t.constructHW = &constructTgHW;
        t.calibrationLayout = LayoutOf<TgCalibration>();
        t.constructCalibration = &constructTgCalibration;
        return t;
    }();
    return e;
}

KVX_API::cDataManager& TgFixture::connectTg(kvx::emu::InstrumentConfig cfg)
{
    // The family is forced to 1 whatever the caller passed, to match the slot the table is
    // installed under below; a board configuration from the caller is kept.
    cfg.family = 1;
    if (!cfg.board500)
        cfg.board500 = kvx::emu::Board500 {};
    auto& dm = make(std::move(cfg), false);
    dm.UseBackendExports(1, &tgExports());
    EXPECT_EQ(dm.Connect(0, true), 0);
    return dm;
}

// Matches at the start of the event only, so "SetTgEnable" counts both "SetTgEnable 0" and
// "SetTgEnable 1".
int TgFixture::count(const std::string& prefix)
{
    int n = 0;
    for (const std::string& e : kvx::conntest::events())
        if (e.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

}  // namespace kvx::tgtest
