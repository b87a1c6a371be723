/*
 * Supplies a back-end whose hardware, calibration and product objects append their construction,
 * destruction and selected calls to one event list, so tests can check the order of a connect and
 * disconnect. The export tables pair each class's layout with a hook that builds it in storage
 * owned by the caller. The fixture joins such a back-end to an emulated instrument and a data
 * manager. Behaviour that tests may vary lives in globals, because the objects are built out of a
 * test's reach; set it before the step that reads it.
 */
#include "tests/api/connection/test_backend.hpp"

#include <atomic>

#include "common/calibration_base.hpp"
#include "common/chw.hpp"
#include "common/definitions.hpp"
#include "common/product_interfaces.hpp"
#include "tests/rfcontrol/rf_test_util.hpp"
#include "common/rfcontrol_base.hpp"

namespace kvx::conntest {

namespace {

using namespace KVX_API;

// Guards gEvents only. The other globals are either atomic or, like gMinimums, plain data to be
// set while nothing reads them.
std::mutex gMutex;
std::vector<std::string> gEvents;
Minimums gMinimums;

// Setters that forward to the RF control do so after recording, so the event exists even if the
// register access fails.
class RecHW : public cHW {
public:
    RecHW(DataManagerBase& dm, RFControlBase& rf) : cHW(dm), rf_(rf)
    {
        record("cHW");
        caps_.MaxFreq = 6.2e9;
    }
    ~RecHW() override { record("~cHW"); }
    RFControlBase* GetRFControl() override { return &rf_; }
    CenterFreqSettings* GetCurrentFreqSettings() override { return &freq_; }
    RefLevelSettings* GetCurrentRefLevelSettings() override { return &ref_; }
    LevelConstants GetLevelConstants() override
    {
        return {{-5.3, -15.0, 9.7, -14.6, 12.4, 14.6, -10.0, 5.3, -10.7, 1e8}};
    }
    HardwareCapabilities* GetHardwareCapabilities() override { return &caps_; }
    void GetHardwareLimits(HardwareLimits* limits) override
    {
        record("GetHardwareLimits");
        // Fills this one field only; the other limits keep what the caller put there.
        limits->MaxCenterFreq = 6.5e9;
    }
    void SetFrameDescriptor(std::uint16_t id) override
    {
        record("FD " + std::to_string(id));
        rf_.SetFrameDescriptor(id);
    }
    Status SetCenterFreq(double cf, bool, double) override
    {
        // Printed as whole hertz, so 1e9 appears as "SetCenterFreq 1000000000" and tests can
        // compare exact text.
        record("SetCenterFreq " + std::to_string(static_cast<long long>(cf)));
        // Leaves a trace in the instrument's write log, which lets a test place the tuning among
        // the other register writes.
        rf_.writeRegister(kSetterMarkRegister, 1);
        return cf < 0 ? 302 : 0;
    }
    Status SetReferenceLevel(double) override
    {
        record("SetReferenceLevel");
        return 0;
    }
    Status Initialize() override
    {
        record("cHW::Initialize");
        return 0;
    }

private:
    RFControlBase& rf_;
    CenterFreqSettings freq_ {};
    RefLevelSettings ref_ {};
    HardwareCapabilities caps_ {};
};

// Not owned. The fixture does not reset it, so a test that sets a correction must set null again
// before that object goes away.
std::atomic<ChannelCorrectionBase*> gActiveCorrection {nullptr};

class RecCalibration : public CalibrationBase {
public:
    RecCalibration(DataManagerBase& dm, RFControlBase& rf, cHW& hw, cUSBControlBase& usb, IQConsumerInterface& iq)
        : CalibrationBase(dm, rf, hw, usb, iq)
    {
        record("cCalibration");
    }
    ~RecCalibration() override { record("~cCalibration"); }
    CalibrationBaseConstants* GetCalibrationConstants() override { return nullptr; }
    ChannelCorrectionBase* GetActiveChannelCorrection() override { return gActiveCorrection.load(); }
    void InvalidateChannelCorrections() override {}
    void SetExternalGain(double) override {}
    void InitializeAfterConnect() override { record("InitializeAfterConnect"); }
};

// Decides whether enabling the external reference succeeds. It keeps its value from one test to
// the next.
std::atomic<bool> gExternalReferenceLocks {true};

class RecDataManagerProduct : public DataManagerProduct {
public:
    explicit RecDataManagerProduct(CalibrationBase* cal)
    {
        // The calibration may be null, and the event tells which case occurred.
        record(std::string("DataManagerProduct(calibration ") + (cal ? "given)" : "null)"));
    }
    ~RecDataManagerProduct() override { record("~DataManagerProduct"); }
    Status SetExternalRefEnable(bool enable) override
    {
        // Enabling without a lock leaves the reference off and returns errorFailed. Disabling
        // gives noError whatever the lock flag says.
        external_ = enable && gExternalReferenceLocks.load();
        return enable && !external_ ? errorFailed : noError;
    }
    Status GetExternalRefEnable(bool* enabled) override
    {
        *enabled = external_;
        return noError;
    }

private:
    bool external_ = false;
};

// Copies gMinimums when constructed, so setMinimums() has no effect on definitions that already
// exist.
class MinDefinitions : public kvx::rftest::TestDefinitions {
public:
    explicit MinDefinitions(std::uint32_t family) : TestDefinitions(family)
    {
        RequiredFPGAMajor = gMinimums.fpgaMajor;
        RequiredFPGAMinor = gMinimums.fpgaMinor;
        RequiredFX3Major = gMinimums.fx3Major;
        RequiredFX3Minor = gMinimums.fx3Minor;
    }
};

cHW* constructHW(void* s, FamilyContext&, DataManagerBase& dm, RFControlBase& rf)
{
    return ConstructInPlace<RecHW>(s, dm, rf);
}
CalibrationBase* constructCal(void* s, FamilyContext&, DataManagerBase& dm, RFControlBase& rf, cHW& hw,
                              cUSBControlBase& usb, IQConsumerInterface& iq)
{
    return ConstructInPlace<RecCalibration>(s, dm, rf, hw, usb, iq);
}
DataManagerProduct* constructDmp(void* s, FamilyContext&, RFControlBase&, cHW&, CalibrationBase* cal)
{
    return ConstructInPlace<RecDataManagerProduct>(s, cal);
}
// The hook receives nothing but the storage, so the family has to be fixed at compile time, one
// instance per family.
template <std::uint32_t F> cDefinitions* constructDefs(void* s) { return ConstructInPlace<MinDefinitions>(s, F); }

// Starts from the RF test exports and replaces four layout and hook pairs. Each pair must name the
// same class, or the storage would not fit the object built in it.
template <std::uint32_t F> BackendExports make()
{
    BackendExports e = kvx::rftest::testExports(F);
    e.hwLayout = LayoutOf<RecHW>();
    e.constructHW = &constructHW;
    e.calibrationLayout = LayoutOf<RecCalibration>();
    e.constructCalibration = &constructCal;
    e.dataManagerProductLayout = LayoutOf<RecDataManagerProduct>();
    e.constructDataManagerProduct = &constructDmp;
    e.definitionsLayout = LayoutOf<MinDefinitions>();
    e.constructDefinitions = &constructDefs<F>;
    return e;
}

}  // namespace

void setActiveChannelCorrection(KVX_API::ChannelCorrectionBase* correction) { gActiveCorrection.store(correction); }

// Returns a copy made under the lock, so the caller can walk through it while events are still
// being added.
std::vector<std::string> events()
{
    std::lock_guard lock(gMutex);
    return gEvents;
}

void clearEvents()
{
    std::lock_guard lock(gMutex);
    gEvents.clear();
}

void record(const std::string& e)
{
    std::lock_guard lock(gMutex);
    gEvents.push_back(e);
}

void setExternalReferenceLocks(bool locks) { gExternalReferenceLocks = locks; }

void setMinimums(const Minimums& m) { gMinimums = m; }

// Any family other than 0 gets the table of family 1. The tables are static, so the references
// stay valid.
const BackendExports& recordingExports(std::uint32_t family)
{
    static const BackendExports e0 = make<0>();
    static const BackendExports e1 = make<1>();
    return family == 0 ? e0 : e1;
}

// Puts process-wide settings into a known state, since an earlier test may have changed them.
void ConnFixture::SetUp()
{
    // The auxiliary monitor's polls would come between the exchanges the tests count.
    KVX_API::cDataManager::AuxDataOnConnect().store(false);
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    KVX_API::GLOGGER().setDefaultLogMask();
    clockGuard_ = std::make_unique<kvx::platform::ScopedClock>(clock_);
    setMinimums({});
    clearEvents();
    // As at library load: a connect runs no POST unless the test asks for one.
    KVX_API::cDataManager::PostLevel() = 0;
}

void ConnFixture::TearDown()
{
    // The global instance pointer goes first so that it never dangles. The data manager is
    // destroyed before the emulator, so its destructor still finds the instrument, and the clock
    // is released after both.
    KVX_API::cDataManager::SetInstance(nullptr);
    dm_.reset();
    KVX_API::cDataManager::AuxDataOnConnect().store(true);
    emu_.reset();
    clockGuard_.reset();
    KVX_API::GLOGGER().setCurrentOptionMask(0);
    KVX_API::GLOGGER().setDefaultLogMask();
    KVX_API::cDataManager::PostLevel() = 0;
}

// May be called repeatedly in one test: the previous data manager and emulator are dropped first,
// which invalidates references returned earlier.
KVX_API::cDataManager& ConnFixture::make(kvx::emu::InstrumentConfig cfg, bool withBackend)
{
    KVX_API::cDataManager::SetInstance(nullptr);
    dm_.reset();
    emu_.reset();
    // Replaces just this one model name, and only for family 0; other names pass unchanged. It
    // must happen before cfg is moved away.
    if (cfg.family == 0 && cfg.model == "KVX503A")
        cfg.model = "KVX306";
    emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
    dm_ = std::make_unique<KVX_API::cDataManager>();
    // Both families are registered, so the table is there whichever one the instrument reports.
    // With false the caller can install its own before connecting.
    if (withBackend) {
        dm_->UseBackendExports(0, &recordingExports(0));
        dm_->UseBackendExports(1, &recordingExports(1));
    }
    KVX_API::cDataManager::SetInstance(dm_.get());
    return *dm_;
}

}  // namespace kvx::conntest
