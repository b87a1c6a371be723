// The product factory: drivers by family, board revision and option bits, the
// capability cache, the converter-board probe and the power-up burst.
#include <typeindex>

#include "rfcontrol/drivers/ADC_ADT7411.hpp"
#include "rfcontrol/drivers/ADC_LT2261.hpp"
#include "rfcontrol/drivers/Attenuator_HMC624.hpp"
#include "rfcontrol/drivers/Attenuator_HMC939A.hpp"
#include "rfcontrol/drivers/Attenuator_PE43704.hpp"
#include "rfcontrol/drivers/CGen_ADF4001.hpp"
#include "rfcontrol/drivers/CGen_ADF4106.hpp"
#include "rfcontrol/drivers/DAC121S101.hpp"
#include "rfcontrol/drivers/DAC_AD5322.hpp"
#include "rfcontrol/drivers/DAC_AD5680.hpp"
#include "rfcontrol/drivers/DAC_LTC1661.hpp"
#include "rfcontrol/drivers/External_SigGen.hpp"
#include "rfcontrol/drivers/IFAttenuator_DAT31R5.hpp"
#include "rfcontrol/drivers/IFAttenuator_HMC759LP3E.hpp"
#include "rfcontrol/drivers/IFGain_ADL5201.hpp"
#include "rfcontrol/drivers/LFGain_AD8370.hpp"
#include "rfcontrol/drivers/LO1_MAX2870.hpp"
#include "rfcontrol/drivers/LO2_ADF4360.hpp"
#include "rfcontrol/drivers/LO2_HMC704LP4E.hpp"
#include "rfcontrol/drivers/LO2_HMC833LP6GE.hpp"
#include "rfcontrol/drivers/LO_ADF5355.hpp"
#include "rfcontrol/drivers/LO_LMX2571.hpp"
#include "rfcontrol/drivers/LO_LMX2594.hpp"
#include "rfcontrol/drivers/PLL_ADF4155.hpp"
#include "rfcontrol/drivers/TempMon_DS1722.hpp"
#include "rfcontrol/drivers/TempSense_LM95214.hpp"
#include "rfcontrol/drivers/VoltMon_AD7888.hpp"
#include "rfcontrol/SimRFControl.hpp"
#include "tests/rfcontrol/rf_test_util.hpp"
#include "api/usb/cSimUSBController.hpp"

namespace {

using namespace kvx::rftest;
using namespace KVX_API;

// Gives the type of the object behind an interface pointer, as typeid on a dereferenced
// polymorphic pointer looks at the object itself. Null is mapped to void, because typeid on a
// dereferenced null pointer would throw.
template <class T> std::type_index kind(T* p)
{
    return p ? std::type_index(typeid(*p)) : std::type_index(typeid(void));
}
template <class T> std::type_index is() { return std::type_index(typeid(T)); }
// Equal to what kind() returns for null, so a table entry of none means that the slot must be
// empty.
const std::type_index none = std::type_index(typeid(void));

class RfFactory : public RfFixture {};

TEST_F(RfFactory, DriversByFamilyBoardRevisionAndOptions)
{
    // One product and the drivers expected in the slots that vary; the slots that depend on the
    // family alone are checked in the loop's two branches.
    struct Case {
        const char* name;
        int family;
        std::uint8_t revision;
        std::uint64_t options;
        std::int32_t loType;
        std::type_index lo1, lo1Clock, pll, lo2, refDac, ifAtten, extGen;
    };
    // The choice is not a simple threshold: revision 9 has its own LO1, LO2 and reference DAC,
    // while revision 10 gets the same set as revision 6. Revision 2 differs from 3 only in the IF
    // attenuator. With minimal connect, revision 9 gets the set of revision 2, as the board's
    // revision is then not read. The 300 family ignores the external LO1 option.
    const Case cases[] = {
        {"rev 9", 1, 9, 0, 2, is<LO_LMX2594>(), none, none, is<LO2_HMC704LP4E>(), is<DAC_AD5680>(),
         is<IFAttenuator_DAT31R5>(), none},
        {"rev 6", 1, 6, 0, 1, is<LO_ADF5355>(), is<LO_LMX2571>(), is<PLL_ADF4155>(), is<LO2_HMC833LP6GE>(),
         is<DAC121S101>(), is<IFAttenuator_DAT31R5>(), none},
        {"rev 5", 1, 5, 0, 0, is<LO_ADF5355>(), none, is<PLL_ADF4155>(), is<LO2_HMC833LP6GE>(), is<DAC121S101>(),
         is<IFAttenuator_DAT31R5>(), none},
        {"rev 3", 1, 3, 0, 0, is<LO_ADF5355>(), none, is<PLL_ADF4155>(), is<LO2_HMC833LP6GE>(), is<DAC121S101>(),
         is<IFAttenuator_DAT31R5>(), none},
        {"rev 2", 1, 2, 0, 0, is<LO_ADF5355>(), none, is<PLL_ADF4155>(), is<LO2_HMC833LP6GE>(), is<DAC121S101>(),
         is<IFAttenuator_HMC759LP3E>(), none},
        {"rev 10", 1, 10, 0, 1, is<LO_ADF5355>(), is<LO_LMX2571>(), is<PLL_ADF4155>(), is<LO2_HMC833LP6GE>(),
         is<DAC121S101>(), is<IFAttenuator_DAT31R5>(), none},
        {"rev 9, minimal connect", 1, 9, OPT_MINIMAL_CONNECT, 0, is<LO_ADF5355>(), none, is<PLL_ADF4155>(),
         is<LO2_HMC833LP6GE>(), is<DAC121S101>(), is<IFAttenuator_HMC759LP3E>(), none},
        {"external LO1", 1, 5, OPT_USE_EXTERNAL_LO1, 0, is<LO_ADF5355>(), none, is<PLL_ADF4155>(),
         is<LO2_HMC833LP6GE>(), is<DAC121S101>(), is<IFAttenuator_DAT31R5>(), is<External_SigGen>()},
        {"300 family", 0, 9, OPT_USE_EXTERNAL_LO1, -1, is<LO1_MAX2870>(), none, none, is<LO2_ADF4360>(),
         is<DAC_LTC1661>(), none, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The options have to be in place before make() builds the product, because the choice of
        // drivers depends on them.
        options(c.options);
        auto& rf = make(c.family, c.revision);
        EXPECT_EQ(rf.GetLOType(), c.loType);
        EXPECT_EQ(kind(rf.GetLO1()), c.lo1);
        EXPECT_EQ(kind(rf.GetLO1ClockSynth()), c.lo1Clock);
        EXPECT_EQ(kind(rf.GetPLL()), c.pll);
        EXPECT_EQ(kind(rf.GetLO2()), c.lo2);
        EXPECT_EQ(kind(rf.GetRefOscDAC()), c.refDac);
        EXPECT_EQ(kind(rf.GetIFAttenuator()), c.ifAtten);
        EXPECT_EQ(kind(rf.GetExternalSigGen()), c.extGen);
        EXPECT_EQ(rf.GetProductFamily(), static_cast<std::uint32_t>(c.family));
        if (c.family == 1) {
            EXPECT_EQ(kind(rf.GetADC()), is<ADC_LT2261>());
            EXPECT_EQ(kind(rf.GetTGLO()), is<LO_ADF5355>());
            EXPECT_EQ(kind(rf.GetTempSensor()), is<TempSense_LM95214>());
            EXPECT_EQ(kind(rf.GetMFCTempSensor()), is<TempSense_LM95214>());
            EXPECT_EQ(kind(rf.GetAuxDAC()), is<DAC121S101>());
            EXPECT_EQ(kind(rf.GetDualDAC()), is<DAC_AD5322>());
            EXPECT_EQ(kind(rf.GetCGen()), is<CGen_ADF4106>());
            EXPECT_EQ(kind(rf.GetIFGain()), is<IFGain_ADL5201>());
            EXPECT_EQ(kind(rf.GetRFAttenuator()), is<Attenuator_PE43704>());
            EXPECT_EQ(kind(rf.GetRFAttenuator2()), is<Attenuator_PE43704>());
            EXPECT_EQ(kind(rf.GetRF1dBAttenuator()), is<Attenuator_HMC939A>());
            EXPECT_NE(rf.GetGPS(), nullptr);
            EXPECT_EQ(rf.GetLFGain(), nullptr);
            EXPECT_EQ(rf.GetVoltageMonitor(), nullptr);
            for (iADC* m : {rf.GetMonitorADC1(), rf.GetMonitorADC2(), rf.GetMonitorADC3(), rf.GetMonitorADC4(),
                            rf.GetMonitorADC5()})
                EXPECT_EQ(kind(m), is<ADC_ADT7411>());
        } else {
            EXPECT_EQ(kind(rf.GetADC()), is<ADC_LT2261>());
            EXPECT_EQ(kind(rf.GetTempSensor()), is<TempMon_DS1722>());
            EXPECT_EQ(kind(rf.GetCGen()), is<CGen_ADF4001>());
            EXPECT_EQ(kind(rf.GetIFGain()), is<IFGain_ADL5201>());
            EXPECT_EQ(kind(rf.GetLFGain()), is<LFGain_AD8370>());
            EXPECT_EQ(kind(rf.GetRFAttenuator()), is<Attenuator_HMC624>());
            EXPECT_EQ(kind(rf.GetVoltageMonitor()), is<VoltMon_AD7888>());
            // The slots have different interface types, so they are cast to void pointers to be
            // checked in one loop.
            for (const void* p :
                 {static_cast<const void*>(rf.GetMonitorADC1()), static_cast<const void*>(rf.GetTGLO()),
                  static_cast<const void*>(rf.GetAuxDAC()), static_cast<const void*>(rf.GetDualDAC()),
                  static_cast<const void*>(rf.GetRFAttenuator2()), static_cast<const void*>(rf.GetRF1dBAttenuator()),
                  static_cast<const void*>(rf.GetMFCTempSensor()), static_cast<const void*>(rf.GetGPS())})
                EXPECT_EQ(p, nullptr);
        }
    }
}

TEST_F(RfFactory, DriversGetTheirChipSelectsAndAddressesFromTheRegisterMap)
{
    auto& rf = make(1, 6);
    // The casts are to references, so a driver of another type throws and fails the test instead
    // of giving a null pointer to read through.
    EXPECT_EQ(dynamic_cast<LO_ADF5355&>(*rf.GetLO1()).ChipSelect(), 0x40);
    EXPECT_EQ(dynamic_cast<LO_ADF5355&>(*rf.GetLO1()).Instance(), 0u);
    EXPECT_EQ(dynamic_cast<LO_ADF5355&>(*rf.GetTGLO()).ChipSelect(), 0x400);
    // LO1 and the tracking LO are the same driver type; the instance number and the chip select
    // tell them apart.
    EXPECT_EQ(dynamic_cast<LO_ADF5355&>(*rf.GetTGLO()).Instance(), 1u);
    EXPECT_EQ(dynamic_cast<PLL_ADF4155&>(*rf.GetPLL()).ChipSelect(), 0x1000);
    EXPECT_EQ(dynamic_cast<LO_LMX2571&>(*rf.GetLO1ClockSynth()).ChipSelect(), 0x4000);
    auto& aux = dynamic_cast<DAC121S101&>(*rf.GetAuxDAC());
    EXPECT_EQ(aux.ChipSelect(), 0x200);
    // The auxiliary and reference DACs share a driver type too but start from different codes,
    // 2000 here and 2048 for the reference.
    EXPECT_EQ(aux.InitialCode(), 2000u);
    auto& ref = dynamic_cast<DAC121S101&>(*rf.GetRefOscDAC());
    EXPECT_EQ(ref.ChipSelect(), 0x4);
    EXPECT_EQ(ref.InitialCode(), 2048u);
    EXPECT_EQ(dynamic_cast<Attenuator_PE43704&>(*rf.GetRFAttenuator()).ChipSelect(), 0x8);
    EXPECT_EQ(dynamic_cast<Attenuator_PE43704&>(*rf.GetRFAttenuator2()).ChipSelect(), 0x100);
    EXPECT_EQ(dynamic_cast<Attenuator_HMC939A&>(*rf.GetRF1dBAttenuator()).RegisterNumber(), reg::Line4);
    auto& dual = dynamic_cast<DAC_AD5322&>(*rf.GetDualDAC());
    EXPECT_EQ(dual.RegisterNumber(), reg::MfcDac);
    EXPECT_EQ(dual.Code(), 64u);
    // In the order of monitors below: the first two belong to the main board and the last three to
    // the converter board, which the test i >= 2 checks.
    const std::uint32_t bases[] = {0x2200, 0x2100, 0x2A00, 0x2B00, 0x2D00};
    iADC* monitors[] = {rf.GetMonitorADC1(), rf.GetMonitorADC2(), rf.GetMonitorADC3(), rf.GetMonitorADC4(),
                        rf.GetMonitorADC5()};
    for (int i = 0; i < 5; ++i) {
        auto& m = dynamic_cast<ADC_ADT7411&>(*monitors[i]);
        EXPECT_EQ(m.Base(), bases[i]);
        EXPECT_EQ(m.OnConverterBoard(), i >= 2);
        EXPECT_EQ(m.FullScale(), 1024u);
    }
    EXPECT_EQ(dynamic_cast<TempSense_LM95214&>(*rf.GetTempSensor()).Base(), 0x2300u);
    EXPECT_EQ(dynamic_cast<TempSense_LM95214&>(*rf.GetMFCTempSensor()).Base(), 0x2C00u);

    make(1, 9);
    // From here the drivers are reached through rf_, which stands for the product of the latest
    // make().
    EXPECT_EQ(dynamic_cast<LO_LMX2594&>(*rf_->GetLO1()).Base(), 0x3000u);
    EXPECT_EQ(dynamic_cast<DAC_AD5680&>(*rf_->GetRefOscDAC()).InitialCode(), 0x20000u);
    auto& lo2 = dynamic_cast<LO2_HMC704LP4E&>(*rf_->GetLO2());
    EXPECT_EQ(lo2.LowFreq(), 1.12e9);
    EXPECT_EQ(lo2.HighFreq(), 4.48e9);

    make(0);
    auto& max = dynamic_cast<LO1_MAX2870&>(*rf_->GetLO1());
    EXPECT_EQ(max.InitialFreq(), 112e6);
    EXPECT_EQ(max.InitialRefFreq(), 28e6);
    EXPECT_EQ(max.InitialCount(), 4u);
}

TEST_F(RfFactory, UnknownFamilyAndMissingBackendLeaveEverythingNull)
{
    auto& rf = make(1, 6);
    // Makes sure that there is something to replace; otherwise the null checks below would prove
    // nothing.
    ASSERT_NE(rf.GetLO1(), nullptr);
    rf.InitializeProduct(3);  // replaces what the first call made, with nothing
    EXPECT_EQ(rf.GetProductFamily(), 3u);
    EXPECT_EQ(rf.GetControlRegisters(), nullptr);
    EXPECT_EQ(rf.GetProduct(), nullptr);
    // The same -1 as the 300 family reports, so this value alone does not show that no product
    // exists.
    EXPECT_EQ(rf.GetLOType(), -1);
    for (const void* p : {static_cast<const void*>(rf.GetADC()), static_cast<const void*>(rf.GetLO1()),
                          static_cast<const void*>(rf.GetTGLO()), static_cast<const void*>(rf.GetMonitorADC1()),
                          static_cast<const void*>(rf.GetIFAttenuator()), static_cast<const void*>(rf.GetGPS()),
                          static_cast<const void*>(rf.GetCGen()), static_cast<const void*>(rf.GetDualDAC())})
        EXPECT_EQ(p, nullptr);
    // Operations that need a register map do nothing rather than write anywhere.
    mark();
    rf.SetExtRefSelect(true);
    // Without a register map the getter falls back to false, even right after true was asked for.
    EXPECT_FALSE(rf.GetExtRefSelect());
    // Unlike the setter above, this call reports the failure to its caller.
    EXPECT_EQ(rf.WriteControlLine(1000, 1), errorFailed);
    EXPECT_EQ(exchangesSinceMark(), 0u);

    // A family whose back-end is not there creates nothing either.
    rf.UseBackendExports(1, nullptr);
    rf.InitializeProduct(1);
    EXPECT_EQ(rf.GetProduct(), nullptr);
    EXPECT_EQ(rf.GetLO1(), nullptr);
}

TEST_F(RfFactory, CapabilityCache)
{
    auto& rf = make(1, 6);
    EXPECT_EQ(rf.GetPCBRevision(), 6);
    EXPECT_EQ(rf.GetFX3Version(), 140u);
    EXPECT_TRUE(rf.IsAutoStepSupported());
    EXPECT_TRUE(rf.IsSPIBlockSupported());
    EXPECT_TRUE(rf.IsPCBRevision3OrLater());

    // Both capabilities come from what the instrument reports, not from the family alone: the same
    // family that had them above loses them with this configuration.
    kvx::emu::InstrumentConfig cfg;
    cfg.autoStep = 0;
    cfg.spiBlocks = 2;  // only 1 means supported
    make(1, 2, true, cfg);
    EXPECT_FALSE(rf_->IsAutoStepSupported());
    EXPECT_FALSE(rf_->IsSPIBlockSupported());
    // Revision 2 lies just below the limit this query tests.
    EXPECT_FALSE(rf_->IsPCBRevision3OrLater());

    make(0, 4);  // the older family never has either
    EXPECT_EQ(rf_->GetPCBRevision(), 4);
    EXPECT_FALSE(rf_->IsAutoStepSupported());
    EXPECT_FALSE(rf_->IsSPIBlockSupported());
}

TEST_F(RfFactory, MinimalConnectMakesNoTrafficAtAll)
{
    // With false, make() leaves InitializeProduct() to the test, so the board word and the options
    // can be set first and the exchanges counted from the mark.
    auto& rf = make(1, 9, false);
    inst().setReg(reg::BoardId, 0x8009);  // extended board: a probe would be made
    options(OPT_MINIMAL_CONNECT | OPT_SIM_MFC_32GHz);
    mark();
    rf.InitializeProduct(1);
    EXPECT_EQ(exchangesSinceMark(), 0u);
    // Nothing was read from the board, so the revision stays 0 although the register holds
    // revision 9.
    EXPECT_EQ(rf.GetPCBRevision(), 0);
    EXPECT_EQ(rf.GetFX3Version(), 0u);
    // Minimal connect wins over the simulation option, which on its own makes a converter present,
    // as the last case of ConverterBoardProbe shows.
    EXPECT_FALSE(rf.IsMFCPresent());
    EXPECT_FALSE(rf.IsMFC18GHzModule());
    EXPECT_FALSE(rf.IsSPIBlockSupported());
    EXPECT_EQ(rf.GetLOType(), 0);
}

TEST_F(RfFactory, ConverterBoardProbe)
{
    // One instrument state and its outcome. The three flags are separate because a probe can be
    // made without finding a board, a board can be found without being the 18 GHz module, and a
    // simulated one is present without any probe.
    struct Case {
        const char* name;
        std::uint16_t boardId;
        std::uint16_t probeReg;
        std::uint16_t id;
        std::uint64_t options;
        bool probed, present, is18;
    };
    // In the board word, 0x8000 marks an extended board and the low digit is the revision.
    // Revision 8 also needs the bit 0x0400: 0x8008 is not probed but 0x8408 is. Bit 0x4 of the
    // probe register is the answer that makes a converter present, and the identity word then
    // decides whether it counts as the 18 GHz module.
    const Case cases[] = {
        {"18 GHz module answers", 0x8005, 0x4, 0xA526, 0, true, true, true},
        {"wrong identity", 0x8005, 0x4, 0x1234, 0, true, true, false},
        {"no answer", 0x8005, 0x0, 0xA526, 0, true, false, false},
        {"not an extended board", 0x0005, 0x4, 0xA526, 0, false, false, false},
        {"revision 8 without the option bit", 0x8008, 0x4, 0xA526, 0, false, false, false},
        {"revision 8 with the option bit", 0x8408, 0x4, 0xA526, 0, true, true, true},
        {"simulated 32 GHz module", 0x0005, 0x0, 0, OPT_SIM_MFC_32GHz, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options(c.options);
        // Initialisation is held back so that the four registers below are set before the factory
        // reads them.
        auto& rf = make(1, 5, false);
        inst().setReg(reg::BoardId, c.boardId);
        inst().setReg(reg::MfcProbe, c.probeReg);
        inst().setReg(reg::MfcId, c.id);
        // Set in every case, so the cases that expect no 18 GHz module show that this field alone
        // is not enough.
        inst().setReg(reg::MfcBoard, 1);  // 18 GHz module field
        mark();
        rf.InitializeProduct(1);
        std::vector<Pair> probe;
        // The top four bits of the address say whether bits are set or cleared, so they are masked
        // off: 0x8000 and 0x4000 forms both match the plain register number.
        for (const Pair& w : writes())
            if ((w.first & 0x0FFF) == reg::MfcProbe)
                probe.push_back(w);
        // Two bits are set one after the other and cleared again in the reverse order. The
        // clearing is expected after a failed probe as well, so the register's bits are not left
        // set.
        const std::vector<Pair> expectProbe {{0x8000 | reg::MfcProbe, 1},
                                             {0x8000 | reg::MfcProbe, 2},
                                             {0x4000 | reg::MfcProbe, 2},
                                             {0x4000 | reg::MfcProbe, 1}};
        EXPECT_EQ(probe, c.probed ? expectProbe : std::vector<Pair> {});
        EXPECT_EQ(rf.IsMFCPresent(), c.present);
        EXPECT_EQ(rf.IsMFC18GHzModule(), c.is18);
    }
}

// An RF control whose drivers mark each call with a register write, so the power-up
// burst shows their order.
class MarkingRFControl : public RFControl {
public:
    using RFControl::RFControl;
    // The register numbers that stand for the two kinds of call in the recorded traffic. An
    // initialisation carries the driver's tag as its value, a setting carries the decibels.
    static constexpr std::uint32_t kInit = 0x7E, kSet = 0x7D;

    template <class Base> struct Marker : Base {
        Marker(RFControl& rf, std::uint16_t tag) : rf_(rf), tag_(tag) {}
        RFControl& rf_;
        std::uint16_t tag_;
    };
    struct Adc : Marker<iADC> {
        using Marker::Marker;
        void Initialize() override { rf_.writeRegister(kInit, tag_); }
    };
    struct Temp : Marker<iTempSense> {
        using Marker::Marker;
        void Initialize() override { rf_.writeRegister(kInit, tag_); }
    };
    struct Dac : Marker<iDAC> {
        using Marker::Marker;
        void Initialize() override { rf_.writeRegister(kInit, tag_); }
    };
    struct CGen : Marker<iCGen> {
        using Marker::Marker;
        void Initialize() override { rf_.writeRegister(kInit, tag_); }
    };
    struct Lo : Marker<iLO> {
        using Marker::Marker;
        // The calibration pointer is ignored; only the moment of the call matters here.
        void Initialize(CalibrationBase*) override { rf_.writeRegister(kInit, tag_); }
    };
    struct Gain : Marker<iGain> {
        using Marker::Marker;
        void Initialize() override { rf_.writeRegister(kInit, tag_); }
        // Writes the gain and not the tag, so {kSet, 17} in the burst means 17 dB.
        void SetGain(double dB) override { rf_.writeRegister(kSet, static_cast<std::uint32_t>(dB)); }
    };
    struct Atten : Marker<iAttenuator> {
        using Marker::Marker;
        void Initialize() override { rf_.writeRegister(kInit, tag_); }
        // The form with an address writes the plain value, while the other form adds 100, so the
        // burst shows which one was called: 0 dB appears as 0 here and as 100 there.
        void SetAttenuation(double dB, std::uint8_t) override
        {
            rf_.writeRegister(kSet, static_cast<std::uint32_t>(dB));
        }
        void SetAttenuation(double dB) override { rf_.writeRegister(kSet, 100 + static_cast<std::uint32_t>(dB)); }
    };

    // Replaces the driver in a slot by a marker and destroys the old one. An empty slot stays
    // empty, so a driver the product does not have cannot add a mark to the burst.
    template <class T, class M> void swap(std::unique_ptr<T>& slot, std::uint16_t tag)
    {
        if (!slot)
            return;
        slot = std::make_unique<M>(*this, tag);
    }

    // Must run after the product is built, as swap() skips empty slots, and before
    // InitializeHardware(). The tags rise in the order in which the drivers are expected to be
    // initialised, so a mark out of place points to the driver concerned.
    void installMarkers()
    {
        ChipSet& c = chips_;
        for (int i = 0; i < 5; ++i)
            swap<iADC, Adc>(c.monitorAdc[i], static_cast<std::uint16_t>(i + 1));
        swap<iTempSense, Temp>(c.tempSensor, 6);
        swap<iTempSense, Temp>(c.mfcTempSensor, 7);
        swap<iDAC, Dac>(c.refOscDac, 8);
        swap<iDAC, Dac>(c.auxDac, 9);
        swap<iDAC, Dac>(c.dualDac, 10);
        swap<iCGen, CGen>(c.cgen, 11);
        swap<iLO, Lo>(c.lo1ClockSynth, 12);
        swap<iLO, Lo>(c.lo2, 13);
        swap<iLO, Lo>(c.lo1, 14);
        swap<iLO, Lo>(c.pll, 15);
        swap<iGain, Gain>(c.ifGain, 16);
        swap<iGain, Gain>(c.lfGain, 17);
        swap<iAttenuator, Atten>(c.ifAttenuator, 18);
        swap<iAttenuator, Atten>(c.rfAttenuator, 19);
        swap<iAttenuator, Atten>(c.rf1dBAttenuator, 20);
        swap<iAttenuator, Atten>(c.rfAttenuator2, 21);
        // The tag 99 is in no expected list, so a call to this driver would make the comparison
        // fail.
        swap<iADC, Adc>(c.adc, 99);  // the signal ADC is not initialised here
    }
};

TEST_F(RfFactory, InitializeHardwareSendsOneBurstInOrder)
{
    // Revision 6 is used because it has a separate LO1 clock synthesizer, without which tag 12
    // would be missing.
    auto& rf = makeAs<MarkingRFControl>(1, 6);
    rf.installMarkers();
    rf.InitializeHardware();
    // S and C are the address bits for setting and for clearing bits of a register; a write with
    // neither, such as the trigger delay, replaces the whole value.
    const std::uint32_t S = 0x8000, C = 0x4000, I = MarkingRFControl::kInit, G = MarkingRFControl::kSet;
    Packet burst;
    // Tags 1 to 11 come first with no other write between them: the monitor ADCs, the temperature
    // sensors, the DACs and the clock generator.
    for (std::uint16_t t = 1; t <= 11; ++t)
        burst.emplace_back(I, t);
    // The LO1 clock is enabled and its bypass turned off before its synthesizer is initialised as
    // tag 12. Each gain or attenuation follows its own driver's initialisation. Tag 17 is absent
    // because this family has no LF gain; the 17 in the list is a gain in dB. The trigger
    // transition is a two-bit field, so both bits (0x18) are cleared before the new value 1 is set
    // as 0x08.
    const Packet rest {{C | reg::NormControl, 0x200},  // LO1 clock enabled: its disable bit cleared
                       {C | reg::BandSwitch, 0x4000},  // LO1 clock bypass off
                       {I, 12},
                       {S | reg::LockEnable, 0x2},  // LO1 lock detect on
                       {I, 13},
                       {I, 14},
                       {I, 15},
                       {I, 16},
                       {G, 17},  // IF gain 17 dB
                       {I, 18},
                       {G, 117},  // IF attenuator 17 dB
                       {I, 19},
                       {G, 0},  // RF attenuator 0 dB, tag 0
                       {I, 20},
                       {G, 100},  // 1-dB attenuator 0 dB
                       {I, 21},
                       {G, 0},  // second RF attenuator
                       {C | reg::Trigger, 0x01},  // data not inverted
                       {C | reg::Trigger, 0x02},  // 1PPS off
                       {C | reg::Trigger, 0x04},  // trigger source 0
                       {C | reg::Trigger, 0x18},
                       {S | reg::Trigger, 0x08},  // transition 1
                       {C | reg::Trigger, 0x20},  // no IF power computation
                       {C | reg::Trigger, 0x40},  // trigger mode 0
                       {reg::TriggerDelay, 0},
                       {C | reg::Trigger, 0x80}};  // GNSS 1PPS mode off
    burst.insert(burst.end(), rest.begin(), rest.end());
    // The product's own write goes out first in a packet of its own, and everything after it in
    // one single packet. Splitting the burst would fail the test even with the writes in the right
    // order.
    const std::vector<Packet> expect {{{TestProduct::kMarkerRegister, 1}}, burst};
    EXPECT_EQ(writePackets(), expect);
    EXPECT_EQ(product().calls.front(), "InitializeProduct");
    // The burst's transaction must be closed again, or later writes would be held back with it.
    EXPECT_FALSE(rf.IsTransactionOpen());

    // The trigger defaults are cached: the same values again cost nothing.
    mark();
    // Both values equal those the burst has just written, 0 for the delay and no power
    // computation, so neither call needs an exchange.
    rf.SetTriggerDelay(0);
    rf.SetIFPowerComputation(false);
    EXPECT_EQ(exchangesSinceMark(), 0u);

    rf.Shutdown();
    EXPECT_EQ(product().calls.back(), "ShutdownProduct");
}

TEST_F(RfFactory, SimulatedRFControlRunsOverTheSimulatedController)
{
    // Declared before the RF control that uses it, so it is destroyed after it.
    cSimUSBController sim(nullptr, &params_);
    ASSERT_EQ(sim.Connect(0), 0);
    SimRFControl rf(nullptr, &sim);
    // The exports have to be chosen before InitializeProduct(), which builds the product from
    // them.
    rf.UseBackendExports(1, &testExports(1));
    rf.InitializeProduct(1);
    EXPECT_EQ(rf.GetProductFamily(), 1u);
    EXPECT_NE(rf.GetLO1(), nullptr);
    // The pause of 12 ms is asked for while a transaction is open, with a register write already
    // in it, and has to work there as well.
    rf.openTransaction();
    rf.SetExtRefSelect(true);
    rf.PauseMicroseconds(12000);
    rf.closeTransaction();
    // Called after the explicit transaction has been closed, since the burst opens and closes one
    // of its own.
    rf.InitializeHardware();
    EXPECT_FALSE(rf.IsTransactionOpen());
}

}  // namespace
