// The converter board's dual DAC and 1-dB step attenuator on a recording bus with the
// 500/600 family's register map: the words and levels they send, change-only levels,
// read-back, the register-number check and the converter-absent cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/backend_factory.hpp"
#include "tests/fakes/recording_bus.hpp"
#include "rfcontrol/drivers/Attenuator_HMC939A.hpp"
#include "rfcontrol/drivers/DAC_AD5322.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "tests/support/log_text.hpp"

namespace {

using kvx::fakes::BusEvent;
using kvx::fakes::RecordingBus;
using Events = std::vector<BusEvent>;

// An expected register write: the number first, then the word, with the last member left empty so
// that whole event lists can be compared with ==.
BusEvent regWrite(std::uint32_t reg, std::uint32_t value) { return {BusEvent::RegisterWrite, reg, value, {}}; }
// An expected attenuator level. The register member is 0 because this event carries only the
// level.
BusEvent atten(std::uint32_t level) { return {BusEvent::ConverterAttenuation, 0, level, {}}; }

class ConverterChips : public ::testing::Test {
protected:
    // The bus keeps a bare pointer to the map that map_ owns, so the map has to exist before any
    // test builds a driver on the bus.
    void SetUp() override
    {
        const KVX_API::BackendExports* e = KVX500API_GetBackendExports();
        ASSERT_NE(e, nullptr);
        map_.reset(KVX_API::CreateBackendObject<KVX_API::cControlRegisters>(e->controlRegistersLayout,
                                                                            e->constructControlRegisters));
        bus_.map = map_.get();
        bus_.family = 1;
        bus_.revision = 6;
        bus_.converterBoard = true;
        KVX_API::GLOGGER().setCurrentLogMask(KVX_API::LOG_ERROR);
        KVX_API::GLOGGER().resetLog();
    }
    void TearDown() override { KVX_API::GLOGGER().setDefaultLogMask(); }

    static int logLines(const std::string& needle) { return kvx::test::logCount(needle); }

    std::uint32_t dacReg() const { return map_->MFCDACBase; }
    std::uint32_t attenReg() const { return map_->MFCAttenReg; }

    kvx::test::ScopedRoot root_;
    // Declared before bus_, so it is destroyed after it and the bus's map pointer does not outlive
    // the map while the fixture is taken down.
    std::unique_ptr<KVX_API::cControlRegisters> map_;
    RecordingBus bus_;
};

TEST_F(ConverterChips, DualDacWordsCarryTheModeBitsAndReadBack)
{
    // The third argument is the code that Initialize() sends: 64 is 0x40, which with the fixed bit
    // 0x4000 gives the word 0x4040 checked below.
    KVX_API::DAC_AD5322 dac(bus_, dacReg(), 64);
    dac.Initialize();
    EXPECT_EQ(bus_.events, (Events {regWrite(dacReg(), 0x4040)})) << "the initial code, mode 0";

    struct Case {
        std::uint32_t code, mode;
        std::uint32_t word;
    };
    // The word is 0x4000, plus the low two mode bits shifted to bits 12 and 13, plus the low 12
    // bits of the code. Mode 3 with 0x123 gives 0x4000 + 0x3000 + 0x123 = 0x7123; code 0x1FFF is
    // cut to 0xFFF, and mode 4 loses its only bit.
    const Case cases[] = {
        {0x123, 0, 0x4123}, {0x123, 1, 0x5123},  {0x123, 2, 0x6123}, {0x123, 3, 0x7123},
        {0x123, 4, 0x4123}, {0x1FFF, 0, 0x4FFF}, {0, 3, 0x7000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        bus_.clear();
        dac.SetDAC(c.code, c.mode);
        EXPECT_EQ(bus_.events, (Events {regWrite(dacReg(), c.word)}));
        // Mode() returns the mode as it was asked for, so it is 4 in the case whose word carries
        // 0.
        EXPECT_EQ(dac.Mode(), c.mode);
    }
    bus_.clear();
    dac.SetDAC(0x0ABC);
    EXPECT_EQ(bus_.events, (Events {regWrite(dacReg(), 0x4ABC)})) << "the one-argument form is mode 0";

    // Read-back keeps the code bits of the register.
    bus_.registers[dacReg()] = 0x7321;
    EXPECT_EQ(dac.GetDAC(), 0x321u);
    // The read-back also replaces the remembered code, which was 0xABC after the last write.
    EXPECT_EQ(dac.Code(), 0x321u);
    EXPECT_EQ(logLines("Internal Error"), 0);
}

TEST_F(ConverterChips, DualDacWithAnotherRegisterOrNoConverterWritesNothing)
{
    KVX_API::DAC_AD5322 wrong(bus_, dacReg() + 1, 64);
    // Planted so that a read reaching the register would return 0x555 instead of the expected 0.
    bus_.registers[dacReg() + 1] = 0x4555;
    wrong.SetDAC(0x100, 1);
    EXPECT_TRUE(bus_.events.empty());
    EXPECT_EQ(logLines("DAC_AD5322::SetDAC() - Internal Error"), 1);
    EXPECT_EQ(wrong.GetDAC(), 0u);
    EXPECT_EQ(logLines("DAC_AD5322::GetDAC() - Internal Error"), 1);

    bus_.converterBoard = false;
    KVX_API::DAC_AD5322 dac(bus_, dacReg(), 64);
    bus_.registers[dacReg()] = 0x4777;
    dac.Initialize();
    dac.SetDAC(0x200, 2);
    EXPECT_TRUE(bus_.events.empty());
    EXPECT_EQ(dac.GetDAC(), 0u);
    // The two lines are those the wrong register number caused above; the count has not grown.
    EXPECT_EQ(logLines("Internal Error"), 2) << "an absent converter is not an error";

    // Without a register map there is no register to compare with.
    bus_.map = nullptr;
    // The converter is put back so that the missing map is the only thing left that can stop the
    // write.
    bus_.converterBoard = true;
    dac.SetDAC(1);
    EXPECT_TRUE(bus_.events.empty());
}

TEST_F(ConverterChips, AttenuatorSendsChangedWholeDecibelsOnly)
{
    KVX_API::Attenuator_HMC939A att(bus_, attenReg());
    // Because the remembered level is 31 and not 0, the 0 dB of Initialize() counts as a change
    // and is sent.
    EXPECT_EQ(att.Level(), 31u) << "the driver starts from what the converter's power-up left";
    att.Initialize();
    EXPECT_EQ(bus_.events, Events {atten(0)}) << "so its 0 dB reaches the chip";

    struct Step {
        double dB;
        bool sent;
        std::uint32_t level;
    };
    // The order matters, as each step starts from the level the one before left. The sign is
    // dropped, the fraction cut off and the result limited to 31: -12.9 becomes 12, 40.0 becomes
    // 31, and 31.5 then changes nothing.
    const Step steps[] = {
        {10.7, true, 10}, {10.2, false, 10}, {-12.9, true, 12}, {12.0, false, 12},
        {40.0, true, 31}, {31.5, false, 31}, {0.4, true, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.dB);
        bus_.clear();
        att.SetAttenuation(s.dB);
        EXPECT_EQ(bus_.events, s.sent ? Events {atten(s.level)} : Events {});
        EXPECT_EQ(att.Level(), s.level);
        EXPECT_EQ(att.GetAttenuation(), static_cast<double>(s.level)) << "read from the converter's field";
    }

    // Not a number: refused, the level kept.
    att.SetAttenuation(7.0);
    bus_.clear();
    // Infinity is refused like NaN and not limited to 31 as 40.0 was, so each of the three values
    // leaves one log line.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        att.SetAttenuation(bad);
    EXPECT_TRUE(bus_.events.empty());
    EXPECT_EQ(att.Level(), 7u);
    EXPECT_EQ(logLines("Attenuator_HMC939A::SetAttenuation() - Invalid attenuation"), 3);

    // A forced update (the address form): the level believed set goes out again.
    att.SetAttenuation(7.0, 0);
    EXPECT_EQ(bus_.events, Events {atten(7)});
    bus_.clear();
    att.SetAttenuation(7.0);
    EXPECT_TRUE(bus_.events.empty()) << "the plain form stays change-only";
}

TEST_F(ConverterChips, AttenuatorWithAnotherRegisterOrNoConverterWritesNothing)
{
    KVX_API::Attenuator_HMC939A wrong(bus_, attenReg() + 2);
    // Planted so that a read through the wrong register number would show 9 instead of 0.
    bus_.converterAttenuationLevel = 9.0;
    wrong.SetAttenuation(5.0);
    EXPECT_TRUE(bus_.events.empty());
    EXPECT_EQ(wrong.Level(), KVX_API::Attenuator_HMC939A::kPowerUpLevel) << "what it believes, unchanged";
    EXPECT_EQ(wrong.GetAttenuation(), 0.0);

    bus_.converterBoard = false;
    KVX_API::Attenuator_HMC939A att(bus_, attenReg());
    att.SetAttenuation(5.0);
    EXPECT_TRUE(bus_.events.empty());
    // Neither the 5 dB asked for nor the power-up level that the wrong register number kept above.
    EXPECT_EQ(att.Level(), 0u);
    EXPECT_EQ(att.GetAttenuation(), 0.0);
}

}  // namespace
