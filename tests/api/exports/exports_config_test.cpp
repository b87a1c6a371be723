// The configuration exports: the connection check, null pointers, second names, the GNSS
// rows on an instrument without a GNSS handler, the "$FRU" user setting and a round of
// settings against the emulated 300-family instrument.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "tests/support/test_root.hpp"

namespace {

// One row of a call table. The tests build an array of these, run each call in a loop and print
// the name when the status is wrong. Getter rows capture the test's locals by reference, so a
// table must run while those locals exist.
struct Named {
    const char* name;
    std::function<ReturnStatus()> call;
};

// The fixture makes no connection itself. Each test chooses its state: none at all, SetSimMode()
// for a connection without an instrument, or an emulator followed by DEVICE_Connect(0).
class ConfigExports : public ::testing::Test {
protected:
    // Runs after the test body has returned, so objects local to the body, such as the emulator,
    // are already destroyed here.
    void TearDown() override
    {
        // The tests that never connect pass through here too, so disconnecting without a
        // connection has to answer noError.
        EXPECT_EQ(DEVICE_Disconnect(), noError);
        // The option mask outlives the fixture object. Without this line the bit added by the
        // 300-family test would stay set for the tests that run after it.
        SetCurrentOptionMask(savedOptions_);
    }
    kvx::test::ScopedRoot root_;
    // Initialised when the fixture object is constructed, which gtest does anew for each test, so
    // it holds the mask from before the test body changes it.
    uint64_t savedOptions_ = GetCurrentOptionMask();
};

// "$FRU" text with its checksum appended.
std::string fru(const std::string& body)
{
    // The checksum is the XOR of every character of the body, the "$" included, written in
    // decimal. For "$FRU" it runs 0x24, 0x62, 0x30, 0x65, so the result is "$FRU*101". The body
    // must be passed without its "*".
    unsigned sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    return body + "*" + std::to_string(sum & 0xFF);
}

// The connection check has to come before the argument checks: the rows that pass null to
// CONFIG_SetFreqRefUserSetting and SetExternalCorrectionTables still expect errorNotConnected
// here. With a connection, the same null tables answer errorParameter in the next test.
TEST_F(ConfigExports, Answer101WithoutConnection)
{
    double d = 0, d2 = 0;
    bool b = false;
    uint32_t u = 0, u2 = 0;
    // CONFIG_GetFreqRefUserSetting takes no length, so the caller's buffer has to have the full
    // FREQREF_USER_SETTING_STRLEN characters.
    char text[FREQREF_USER_SETTING_STRLEN] = {};
    FreqRefUserSetting s {};
    const Named calls[] = {
        {"SetCenterFreqInternal", [] { return SetCenterFreqInternal(1e9); }},
        {"GetTunedCenterFreq", [&] { return GetTunedCenterFreq(&d); }},
        {"GetCenterFrequencyAtSampledIF", [&] { return GetCenterFrequencyAtSampledIF(&d); }},
        {"CONFIG_GetExternalRefFrequency", [&] { return CONFIG_GetExternalRefFrequency(&d); }},
        {"CONFIG_GetNarrowFilterEnable", [&] { return CONFIG_GetNarrowFilterEnable(&b); }},
        {"CONFIG_SetNarrowFilterEnable", [] { return CONFIG_SetNarrowFilterEnable(true); }},
        {"CONFIG_GetRFAttenuatorStepSize", [&] { return CONFIG_GetRFAttenuatorStepSize(&d); }},
        {"SetInternalReferenceOut", [] { return SetInternalReferenceOut(true); }},
        {"GetInternalReferenceOut", [&] { return GetInternalReferenceOut(&b); }},
        {"GetSignalPathOptimizationMode", [&] { return GetSignalPathOptimizationMode(&u); }},
        {"SetSignalPathOptimizationMode", [] { return SetSignalPathOptimizationMode(1); }},
        {"GetRunState", [&] { return GetRunState(&u); }},
        {"CONFIG_SetFrequencyReferenceSource", [] { return CONFIG_SetFrequencyReferenceSource(0); }},
        {"CONFIG_GetFrequencyReferenceSource", [&] { return CONFIG_GetFrequencyReferenceSource(&u); }},
        {"CONFIG_DecodeFreqRefUserSettingString", [&] { return CONFIG_DecodeFreqRefUserSettingString("$FRU", &s); }},
        {"CONFIG_SetFreqRefUserSetting", [] { return CONFIG_SetFreqRefUserSetting(nullptr); }},
        {"CONFIG_GetFreqRefUserSetting", [&] { return CONFIG_GetFreqRefUserSetting(text); }},
        {"CONFIG_SetModeGnssFreqRefCorrection", [] { return CONFIG_SetModeGnssFreqRefCorrection(2); }},
        {"CONFIG_GetModeGnssFreqRefCorrection", [&] { return CONFIG_GetModeGnssFreqRefCorrection(&u); }},
        {"CONFIG_GetStatusGnssFreqRefCorrection", [&] { return CONFIG_GetStatusGnssFreqRefCorrection(&u, &u2); }},
        {"CONFIG_GetStatusGnssFreqRefCorrectionOffset",
         [&] { return CONFIG_GetStatusGnssFreqRefCorrectionOffset(&d, &d2); }},
        {"CONFIG_SetValueRefOscDac", [] { return CONFIG_SetValueRefOscDac(10); }},
        {"CONFIG_GetValueRefOscDac", [&] { return CONFIG_GetValueRefOscDac(&u); }},
        {"CONFIG_IncDecValueRefOscDac", [] { return CONFIG_IncDecValueRefOscDac(true); }},
        {"CONFIG_SetEnableGnssTimeRefAlign", [] { return CONFIG_SetEnableGnssTimeRefAlign(true); }},
        {"CONFIG_GetEnableGnssTimeRefAlign", [&] { return CONFIG_GetEnableGnssTimeRefAlign(&b); }},
        {"CONFIG_GetStatusGnssTimeRefAlign", [&] { return CONFIG_GetStatusGnssTimeRefAlign(&b); }},
        {"CONFIG_Preset", [] { return CONFIG_Preset(); }},
        {"CONFIG_SetRFAttenuator", [] { return CONFIG_SetRFAttenuator(10); }},
        {"CONFIG_SetRFInputEnable", [] { return CONFIG_SetRFInputEnable(false); }},
        {"CONFIG_SetExternalRefEnable", [] { return CONFIG_SetExternalRefEnable(true); }},
        {"SetExternalCorrectionTables", [] { return SetExternalCorrectionTables(nullptr, nullptr, nullptr); }},
        {"SetExternalGainIndB", [] { return SetExternalGainIndB(1.0); }},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorNotConnected) << c.name;
}

// Arguments are checked before the state behind them. The GNSS getters here answer errorParameter
// for null although simulation has no GNSS handler, and a NaN gain is refused before the missing
// calibration object is noticed. CONFIG_GetStatusGnssFreqRefCorrectionOffset is not in the table
// because it accepts null pointers.
TEST_F(ConfigExports, NullPointersAnswer302)
{
    // Simulation satisfies the connection check; without it every row would stop at
    // errorNotConnected.
    ASSERT_EQ(SetSimMode(), noError);
    // Serves as the valid pointer in the rows that test a function with two outputs, so that just
    // one argument is wrong at a time.
    uint32_t u = 0;
    const Named calls[] = {
        {"GetTunedCenterFreq", [] { return GetTunedCenterFreq(nullptr); }},
        {"GetCenterFrequencyAtSampledIF", [] { return GetCenterFrequencyAtSampledIF(nullptr); }},
        {"CONFIG_GetExternalRefFrequency", [] { return CONFIG_GetExternalRefFrequency(nullptr); }},
        {"CONFIG_GetNarrowFilterEnable", [] { return CONFIG_GetNarrowFilterEnable(nullptr); }},
        {"CONFIG_GetRFAttenuatorStepSize", [] { return CONFIG_GetRFAttenuatorStepSize(nullptr); }},
        {"CONFIG_GetRFAttenuator", [] { return CONFIG_GetRFAttenuator(nullptr); }},
        {"CONFIG_GetAutoAttenuationEnable", [] { return CONFIG_GetAutoAttenuationEnable(nullptr); }},
        {"CONFIG_GetRFPreampEnable", [] { return CONFIG_GetRFPreampEnable(nullptr); }},
        {"CONFIG_GetRFInputEnable", [] { return CONFIG_GetRFInputEnable(nullptr); }},
        {"CONFIG_GetExternalRefEnable", [] { return CONFIG_GetExternalRefEnable(nullptr); }},
        {"CONFIG_GetReferenceLevel", [] { return CONFIG_GetReferenceLevel(nullptr); }},
        {"GetInternalReferenceOut", [] { return GetInternalReferenceOut(nullptr); }},
        {"GetSignalPathOptimizationMode", [] { return GetSignalPathOptimizationMode(nullptr); }},
        {"GetRunState", [] { return GetRunState(nullptr); }},
        {"CONFIG_GetFrequencyReferenceSource", [] { return CONFIG_GetFrequencyReferenceSource(nullptr); }},
        {"CONFIG_DecodeFreqRefUserSettingString", [] { return CONFIG_DecodeFreqRefUserSettingString("", nullptr); }},
        {"CONFIG_GetFreqRefUserSetting", [] { return CONFIG_GetFreqRefUserSetting(nullptr); }},
        {"CONFIG_GetModeGnssFreqRefCorrection", [] { return CONFIG_GetModeGnssFreqRefCorrection(nullptr); }},
        {"CONFIG_GetStatusGnssFreqRefCorrection state",
         [&] { return CONFIG_GetStatusGnssFreqRefCorrection(nullptr, &u); }},
        {"CONFIG_GetStatusGnssFreqRefCorrection value",
         [&] { return CONFIG_GetStatusGnssFreqRefCorrection(&u, nullptr); }},
        {"CONFIG_GetValueRefOscDac", [] { return CONFIG_GetValueRefOscDac(nullptr); }},
        {"CONFIG_GetEnableGnssTimeRefAlign", [] { return CONFIG_GetEnableGnssTimeRefAlign(nullptr); }},
        {"CONFIG_GetStatusGnssTimeRefAlign", [] { return CONFIG_GetStatusGnssTimeRefAlign(nullptr); }},
        // Values that are no number are refused as well.
        {"CONFIG_SetReferenceLevel NaN", [] { return CONFIG_SetReferenceLevel(std::nan("")); }},
        {"CONFIG_SetRFAttenuator inf", [] { return CONFIG_SetRFAttenuator(INFINITY); }},
        {"SetCenterFreqInternal NaN", [] { return SetCenterFreqInternal(std::nan("")); }},
        {"CONFIG_SetCenterFreq above the limit", [] { return CONFIG_SetCenterFreq(1e12); }},
        {"CONFIG_SetFrequencyReferenceSource 4", [] { return CONFIG_SetFrequencyReferenceSource(4); }},
        {"CONFIG_SetModeGnssFreqRefCorrection 0", [] { return CONFIG_SetModeGnssFreqRefCorrection(0); }},
        {"SetExternalCorrectionTables", [] { return SetExternalCorrectionTables(nullptr, nullptr, nullptr); }},
        {"SetExternalGainIndB NaN", [] { return SetExternalGainIndB(std::nan("")); }},
    };
    for (const Named& c : calls)
        EXPECT_EQ(c.call(), errorParameter) << c.name;
}

// Compares addresses, not behaviour: the second name has to be the same function. A wrapper that
// merely forwards to the first name would fail here.
TEST_F(ConfigExports, SecondNamesAreTheSameFunctions)
{
    // The functions have different signatures, so their addresses are cast to void* to fit one
    // table.
    const std::pair<void*, void*> pairs[] = {
        {reinterpret_cast<void*>(&GetExternalRefFrequency), reinterpret_cast<void*>(&CONFIG_GetExternalRefFrequency)},
        {reinterpret_cast<void*>(&SetNarrowFilterSelect), reinterpret_cast<void*>(&CONFIG_SetNarrowFilterEnable)},
        {reinterpret_cast<void*>(&GetRFAttenuatorStepSize), reinterpret_cast<void*>(&CONFIG_GetRFAttenuatorStepSize)},
        {reinterpret_cast<void*>(&Preset), reinterpret_cast<void*>(&CONFIG_Preset)},
        {reinterpret_cast<void*>(&SetRFAttenuator), reinterpret_cast<void*>(&CONFIG_SetRFAttenuator)},
        {reinterpret_cast<void*>(&GetAutoAttenuationMode), reinterpret_cast<void*>(&CONFIG_GetAutoAttenuationEnable)},
    };
    for (const auto& [second, first] : pairs)
        EXPECT_EQ(second, first);
}

// The correction tables are checked before they replace the previous ones.
TEST_F(ConfigExports, ExternalCorrectionTables)
{
    ASSERT_EQ(SetSimMode(), noError);
    const double f[] = {1e9, 2e9, 3e9};
    const double m[] = {-1.0, -2.0, -3.0};
    // The same three frequencies in falling order; the tables need them rising.
    const double down[] = {3e9, 2e9, 1e9};
    const ExternalCorrectionTable good = {1, 3, f, m};
    // An empty table may have null arrays. The same null frequency array is refused in "missing",
    // which announces three entries.
    const ExternalCorrectionTable off = {0, 0, nullptr, nullptr};
    const ExternalCorrectionTable descending = {1, 3, down, m};
    const ExternalCorrectionTable missing = {1, 3, nullptr, m};
    EXPECT_EQ(SetExternalCorrectionTables(&good, &off, &off), noError);
    // The first table is good, so the refusal must come from the second: each position is checked,
    // not just the first.
    EXPECT_EQ(SetExternalCorrectionTables(&good, &descending, &off), errorParameter);
    EXPECT_EQ(SetExternalCorrectionTables(&missing, &off, &off), errorParameter);
    // A null table pointer is refused where the empty table was accepted, so a caller without a
    // correction passes an empty table and not null.
    EXPECT_EQ(SetExternalCorrectionTables(&good, nullptr, &off), errorParameter);
    // 3.0 passes the argument check and gets as far as the calibration object; NaN is turned away
    // earlier with errorParameter.
    EXPECT_EQ(SetExternalGainIndB(3.0), 9901) << "no calibration object in simulation";
}

// Without a GNSS handler the GNSS rows answer 107 and leave their documented outputs.
TEST_F(ConfigExports, GnssRowsWithoutHandler)
{
    ASSERT_EQ(SetSimMode(), noError);
    // Outputs start at values the call would not leave on failure, so the checks below prove that
    // they were written.
    double o1 = 1.0, o2 = 2.0;
    EXPECT_EQ(CONFIG_GetStatusGnssFreqRefCorrectionOffset(&o1, &o2), errorGNSSNotEnabled);
    // On failure both offsets are set to -1e13, far outside any real offset, so a caller that
    // ignores the status does not mistake them for a measurement.
    EXPECT_EQ(o1, -1e13);
    EXPECT_EQ(o2, -1e13);
    // Unlike the other GNSS getters, this one takes null for its outputs and still reports the
    // missing handler.
    EXPECT_EQ(CONFIG_GetStatusGnssFreqRefCorrectionOffset(nullptr, nullptr), errorGNSSNotEnabled);
    uint32_t state = 9, value = 9, mode = 9;
    EXPECT_EQ(CONFIG_GetStatusGnssFreqRefCorrection(&state, &value), errorGNSSNotEnabled);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(CONFIG_GetModeGnssFreqRefCorrection(&mode), errorGNSSNotEnabled);
    EXPECT_EQ(mode, 0u);
    // Mode 2 is a permitted value and so reaches the handler check; mode 0 is refused before it
    // with errorParameter.
    EXPECT_EQ(CONFIG_SetModeGnssFreqRefCorrection(2), errorGNSSNotEnabled);
    bool b = true;
    EXPECT_EQ(CONFIG_GetEnableGnssTimeRefAlign(&b), errorGNSSNotEnabled);
    EXPECT_FALSE(b);
    // The previous call cleared b, so it is set again; otherwise the next check would pass even if
    // nothing were written.
    b = true;
    EXPECT_EQ(CONFIG_GetStatusGnssTimeRefAlign(&b), errorGNSSNotEnabled);
    EXPECT_FALSE(b);
}

// The user setting of a simulated instrument: no identity, so only texts with a negative
// checksum decode; every field is bounded.
TEST_F(ConfigExports, FreqRefUserSettingTextsAreBounded)
{
    ASSERT_EQ(SetSimMode(), noError);
    char text[FREQREF_USER_SETTING_STRLEN];
    // Fills the buffer without a terminator, so the string comparison works only if the call
    // writes its own.
    std::memset(text, 'x', sizeof(text));
    // With no setting stored the call still succeeds and hands out a fixed text, so callers have
    // to look at the text and not just at the status.
    ASSERT_EQ(CONFIG_GetFreqRefUserSetting(text), noError);
    EXPECT_STREQ(text, "Invalid User Setting");

    // Fifty characters is the longest model or serial accepted: the second row uses this length
    // for both, and the third adds one more "N" and is refused.
    const std::string name50(50, 'N');
    // Each refused row breaks one rule of the first, valid row. The limits are tried from both
    // sides where it matters: 4294967295 fits the 32-bit DAC value and 4294967296 does not,
    // -999.90 is accepted and 1000.01 is not. Other rows drop or add a field, lose the checksum or
    // change the header.
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"$FRU,KVX306,B0C0042,512,2026-03-04T05:06:07,25.50*-1", true},
        {"$FRU," + name50 + "," + name50 + ",4294967295,2026-03-04T05:06:07,-999.90*-1", true},
        {"$FRU," + name50 + "N,B0C0042,512,2026-03-04T05:06:07,25.50*-1", false},
        {"$FRU,KVX306,B0C0042,4294967296,2026-03-04T05:06:07,25.50*-1", false},
        {"$FRU,KVX306,B0C0042,-1,2026-03-04T05:06:07,25.50*-1", false},
        {"$FRU,KVX306,B0C0042,512,2026-03-04 05:06:07,25.50*-1", false},
        {"$FRU,KVX306,B0C0042,512,2026-03-04T05:06:07ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ,25.50*-1", false},
        {"$FRU,KVX306,B0C0042,512,2026-03-04T05:06:07,nan*-1", false},
        {"$FRU,KVX306,B0C0042,512,2026-03-04T05:06:07,1e300*-1", false},
        {"$FRU,KVX306,B0C0042,512,2026-03-04T05:06:07,1000.01*-1", false},
        {"$FRU,KVX306,B0C0042,512,2026-03-04T05:06:07*-1", false},
        {"$FRU,KVX306,B0C0042,512,2026-03-04T05:06:07,25.50,9*-1", false},
        {"$FRU,KVX306,B0C0042,512,2026-03-04T05:06:07,25.50", false},
        {"$FRU,,B0C0042,512,2026-03-04T05:06:07,25.50*-1", false},
        {"$GPS,KVX306,B0C0042,512,2026-03-04T05:06:07,25.50*-1", false},
        {"$FRU,KVX306,B0C0042,512,2026-03-04T05:06:07,25.50*", false},
        {"", false},
    };
    for (const Case& c : cases) {
        FreqRefUserSetting s;
        // Filling the record with 0x5A shows that decoding resets it: a field left untouched would
        // hold 0x5A bytes and fail the checks below.
        std::memset(&s, 0x5A, sizeof(s));
        // Decoding answers noError for a bad text as well; the verdict is in the valid field
        // alone.
        EXPECT_EQ(CONFIG_DecodeFreqRefUserSettingString(c.text.c_str(), &s), noError) << c.text;
        EXPECT_EQ(s.valid, c.valid) << c.text;
        if (!c.valid) {
            // Many refused rows carry 512 as their DAC value, so reading 0 shows that fields
            // parsed before the error are not left in the record.
            EXPECT_EQ(s.dacValue, 0u) << "an invalid text leaves the reset record";
            EXPECT_STREQ(s.dateTime, "0000-00-00T00:00:00");
        }
        if (!c.text.empty()) {
            // Setting is stricter than decoding: a text that decodes as invalid is refused with
            // errorParameter.
            EXPECT_EQ(CONFIG_SetFreqRefUserSetting(c.text.c_str()), c.valid ? noError : errorParameter) << c.text;
        }
    }
    FreqRefUserSetting none {};
    // A null text counts as an invalid text and not as a bad argument; only a null record is
    // refused.
    EXPECT_EQ(CONFIG_DecodeFreqRefUserSettingString(nullptr, &none), noError);
    EXPECT_FALSE(none.valid);
    // A setting stored from a text reads back with the text's fields.
    ASSERT_EQ(CONFIG_SetFreqRefUserSetting(cases[0].text.c_str()), noError);
    // The first row was stored again just before, since the loop's last accepted text was the
    // second row.
    ASSERT_EQ(CONFIG_GetFreqRefUserSetting(text), noError);
    const std::string got(text);
    // Only the part from the DAC value to the "*" is compared, so the test does not depend on the
    // model and serial that come back.
    const std::string tail = ",512,2026-03-04T05:06:07,25.50*";
    ASSERT_NE(got.find(tail), std::string::npos) << got;
    // The "-1" of the stored text is not handed back: the text that is read carries the real XOR
    // checksum of its body.
    EXPECT_EQ(got, fru(got.substr(0, got.find('*'))));
    // Strictly less, because the terminator needs a place in the buffer too.
    EXPECT_LT(got.size(), static_cast<std::size_t>(FREQREF_USER_SETTING_STRLEN));
}

// Settings through the exports against the emulated 300-family instrument with its own
// back-end: values read back as set, and the user setting round-trips with its checksum.
TEST_F(ConfigExports, SettingsOnThe300FamilyInstrument)
{
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 0;
    cfg.model = "KVX306";
    // The emulator has to exist before DEVICE_Connect(0), which is meant to find it as the
    // instrument.
    kvx::emu::ScopedEmulator emu(cfg);
    // Adds one bit to the present mask and keeps the others; TearDown() puts the old mask back.
    SetCurrentOptionMask(GetCurrentOptionMask() | OPT_ALLOW_INVALID_CAL_DATA_BIT);
    ASSERT_EQ(DEVICE_Connect(0), noError);

    bool b = false;
    double d = 0;
    uint32_t u = 0;
    // The family plans its gain itself: these requests are taken and answer 0.
    ASSERT_EQ(CONFIG_SetRFPreampEnable(true), noError);
    // Only the status is checked here and after the RF input request, not the value read back.
    ASSERT_EQ(CONFIG_GetRFPreampEnable(&b), noError);
    ASSERT_EQ(CONFIG_SetRFInputEnable(false), noError);
    ASSERT_EQ(CONFIG_GetRFInputEnable(&b), noError);
    ASSERT_EQ(SetSignalPathOptimizationMode(1), noError);
    ASSERT_EQ(GetSignalPathOptimizationMode(&u), noError);
    ASSERT_EQ(CONFIG_SetNarrowFilterEnable(true), noError);
    ASSERT_EQ(CONFIG_GetNarrowFilterEnable(&b), noError);
    ASSERT_EQ(CONFIG_GetRFAttenuatorStepSize(&d), noError);
    EXPECT_GT(d, 0.0);
    ASSERT_EQ(GetRunState(&u), noError);
    // Nothing has called DEVICE_Run since connecting, so the run state is still 0.
    EXPECT_EQ(u, 0u);

    // The reference-oscillator DAC steps from the value last written.
    uint32_t dac = 0;
    // The start value is read rather than assumed, so the test holds for whatever DAC value the
    // instrument begins with.
    ASSERT_EQ(CONFIG_GetValueRefOscDac(&dac), noError);
    ASSERT_EQ(CONFIG_IncDecValueRefOscDac(true), noError);
    ASSERT_EQ(CONFIG_GetValueRefOscDac(&u), noError);
    EXPECT_EQ(u, dac + 1);

    // The user setting takes the present DAC value; its text decodes on this instrument.
    ASSERT_EQ(CONFIG_SetFreqRefUserSetting(""), noError);
    char text[FREQREF_USER_SETTING_STRLEN];
    ASSERT_EQ(CONFIG_GetFreqRefUserSetting(text), noError);
    // An ASSERT, since the steps below cut the text at its "*" and would mean nothing on the
    // "Invalid User Setting" text.
    ASSERT_EQ(std::strncmp(text, "$FRU,", 5), 0) << text;
    const std::string full(text);
    const std::string body = full.substr(0, full.find('*'));
    EXPECT_EQ(full, fru(body));
    FreqRefUserSetting s {};
    ASSERT_EQ(CONFIG_DecodeFreqRefUserSettingString(text, &s), noError);
    EXPECT_TRUE(s.valid);
    // The stored value is the one after the step above: had the DAC started at 512, the text would
    // hold 513.
    EXPECT_EQ(s.dacValue, dac + 1);
    // One character changed: the checksum no longer matches.
    std::string bad = full;
    // Changes the last character before the "*". Picking "1" for "0" and "0" for anything else
    // guarantees a different character, and one changed character always changes an XOR sum.
    bad[body.size() - 1] = bad[body.size() - 1] == '0' ? '1' : '0';
    // The record still says valid from the decoding above, so the check below also shows that it
    // is written anew.
    ASSERT_EQ(CONFIG_DecodeFreqRefUserSettingString(bad.c_str(), &s), noError);
    EXPECT_FALSE(s.valid);
    // Another instrument's text with a good checksum is refused.
    const std::string other = fru("$FRU,KVX306,Z999999,512,2026-03-04T05:06:07,25.50");
    // The model matches and fru() gives a correct checksum, so the serial Z999999 is the only
    // reason left to refuse the text.
    ASSERT_EQ(CONFIG_DecodeFreqRefUserSettingString(other.c_str(), &s), noError);
    EXPECT_FALSE(s.valid);

    // Preset brings the preset values back.
    ASSERT_EQ(CONFIG_SetCenterFreq(2.0e9), noError);
    // Centre and level are moved away from the preset values first, so 1.5e9 and 0.0 below can
    // only come from CONFIG_Preset.
    ASSERT_EQ(CONFIG_SetReferenceLevel(-20.0), noError);
    ASSERT_EQ(CONFIG_Preset(), noError);
    ASSERT_EQ(CONFIG_GetCenterFreq(&d), noError);
    EXPECT_EQ(d, 1.5e9);
    ASSERT_EQ(CONFIG_GetReferenceLevel(&d), noError);
    EXPECT_EQ(d, 0.0);
    uint32_t length = 0;
    ASSERT_EQ(IQBLK_GetIQRecordLength(&length), noError);
    EXPECT_EQ(length, 1024u);
}

}  // namespace
