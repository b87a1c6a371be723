// The real UHD adapter: conversions against UHD's own value types, the loopback guard, and
// one definition through UHD that only ever talks to 127.0.0.1.
#include "plugin_fixture.hpp"
#include "uhd_radio.hpp"

using namespace kvx::sdrtap;
using namespace kvx::sdrtap::test;

// These conversions rest on equal numbers. If an enumerator on either side is renumbered, the
// build stops here instead of a wrong stream command going out.
static_assert(static_cast<int>(StreamMode::StartContinuous) == uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
static_assert(static_cast<int>(StreamMode::StopContinuous) == uhd::stream_cmd_t::STREAM_MODE_STOP_CONTINUOUS);
static_assert(static_cast<int>(StreamMode::NumSampsAndDone) == uhd::stream_cmd_t::STREAM_MODE_NUM_SAMPS_AND_DONE);
// The worker tests script the same codes as plain numbers: 4 for a broken chain, 8 for an overflow
// and 12 for an alignment error.
static_assert(RxBrokenChain == static_cast<int>(uhd::rx_metadata_t::ERROR_CODE_BROKEN_CHAIN));
static_assert(RxOverflow == static_cast<int>(uhd::rx_metadata_t::ERROR_CODE_OVERFLOW));
static_assert(RxAlignment == static_cast<int>(uhd::rx_metadata_t::ERROR_CODE_ALIGNMENT));

namespace {

TEST(SdrTapUhd, ConversionsFollowUhdTypes)
{
    uhd::meta_range_t m;
    // A range made from one number has to arrive as start = stop with step 0, the form in which
    // the fake radios list their rates.
    m.push_back(uhd::range_t(288000));
    m.push_back(uhd::range_t(1e6, 2e6, 0.5));
    const RangeList r = fromUhd(m);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (Range {288000, 288000, 0}));
    EXPECT_EQ(r[1], (Range {1e6, 2e6, 0.5}));
    EXPECT_DOUBLE_EQ(rangesStart(r), m.start());
    EXPECT_DOUBLE_EQ(rangesStop(r), m.stop());

    const DeviceArgs a = fromUhd(uhd::device_addr_t("type=usrp2,addr=127.0.0.1,serial=42"));
    EXPECT_EQ(a.at("type"), "usrp2");
    EXPECT_EQ(a.at("addr"), "127.0.0.1");
    const uhd::device_addr_t back = toUhd(a);
    EXPECT_EQ(back.get("serial"), "42");
    EXPECT_EQ(parseArgs("addr=127.0.0.1,num_recv_frames=32").at("num_recv_frames"), "32");

    uhd::rx_metadata_t md;
    md.end_of_burst = true;
    md.error_code = uhd::rx_metadata_t::ERROR_CODE_OVERFLOW;
    const RxMetadata ours = fromUhd(md);
    EXPECT_TRUE(ours.endOfBurst);
    EXPECT_EQ(ours.errorCode, RxOverflow);

    const uhd::stream_cmd_t cmd = toUhd(StreamCommand {StreamMode::NumSampsAndDone, 1234, true});
    EXPECT_EQ(cmd.stream_mode, uhd::stream_cmd_t::STREAM_MODE_NUM_SAMPS_AND_DONE);
    EXPECT_EQ(cmd.num_samps, 1234u);
    EXPECT_TRUE(cmd.stream_now);

    // The offset is added to the target: 100 MHz - 25 kHz = 99.975 MHz. The policy must be manual,
    // because UHD uses rf_freq only then.
    const uhd::tune_request_t t = toUhd(TuneRequest {100e6, -25e3});
    EXPECT_DOUBLE_EQ(t.target_freq, 100e6);
    EXPECT_DOUBLE_EQ(t.rf_freq, 99.975e6);
    EXPECT_EQ(t.rf_freq_policy, uhd::tune_request_t::POLICY_MANUAL);

    // Only the channel is set, so the two formats checked are the defaults. Channel 2 must stay 2
    // and not be renumbered to 0.
    StreamArgs sa;
    sa.channels = {2};
    const uhd::stream_args_t us = toUhd(sa);
    EXPECT_EQ(us.cpu_format, "fc32");
    EXPECT_EQ(us.otw_format, "sc16");
    ASSERT_EQ(us.channels.size(), 1u);
    EXPECT_EQ(us.channels[0], 2u);
}

// Only literal addresses pass. "localhost" is a name and would need resolving, and
// "127.0.0.1.example" shows that a matching beginning isn't enough.
TEST(SdrTapUhd, LoopbackGuardRefusesEverythingElse)
{
    for (const char* yes : {"127.0.0.1", "127.200.3.4", "::1"})
        EXPECT_TRUE(isLoopbackLiteral(yes)) << yes;
    for (const char* no : {"128.0.0.1", "10.0.0.1", "localhost", "::2", "", "127.0.0.1.example"})
        EXPECT_FALSE(isLoopbackLiteral(no)) << no;

    // The switch is global, so it is set back at the end; an ASSERT in between could leave it on
    // for later tests.
    setUhdLoopbackOnly(true);
    auto uhdBackend = makeUhdBackend();
    // A search by type alone would broadcast; so would opening by serial alone.
    EXPECT_THROW(uhdBackend->find({{"type", "b200"}}), std::runtime_error);
    EXPECT_THROW(uhdBackend->find({{"type", "usrp2"}, {"addr", "192.168.10.2"}}), std::runtime_error);
    EXPECT_THROW(uhdBackend->open("type=b200,serial=3141"), std::runtime_error);
    EXPECT_THROW(uhdBackend->open("addr=10.0.0.1"), std::runtime_error);
    // One loopback address doesn't clear the whole string: second_addr is checked as well.
    EXPECT_THROW(uhdBackend->open("addr=127.0.0.1,second_addr=10.0.0.1"), std::runtime_error);
    setUhdLoopbackOnly(false);
}

class SdrTapUhdPlugin : public PluginTest {
protected:
    // The guard goes on before the real adapter is chosen, so no call can reach UHD without it.
    void SetUp() override
    {
        PluginTest::SetUp();
        setUhdLoopbackOnly(true);
        setRadioBackend(nullptr);  // the real UHD adapter
    }
    // The base class is torn down first, while the guard still holds for whatever it has to end.
    void TearDown() override
    {
        PluginTest::TearDown();
        setUhdLoopbackOnly(false);
    }
};

// Relies on no radio answering on this machine's loopback address.
TEST_F(SdrTapUhdPlugin, DefineOnLoopbackAnswersNoRadio)
{
    EXPECT_EQ(defineSdrDevice("127.0.0.1", 0), -103);
    joinHelpers();
    const DeviceEntry e = entrySnapshot(0);
    EXPECT_EQ(e.kind, SDRTAP_KIND_NET_PLACEHOLDER);
    EXPECT_EQ(text(e.displayName, 128), "1: Ettus IP");
    EXPECT_EQ(host.lists().size(), 1u);
}

// The b200 and usrp2 searches are refused one by one, hence two messages. The search as a whole
// still returns 0 and delivers the four placeholders.
TEST_F(SdrTapUhdPlugin, SearchOutsideLoopbackIsRefused)
{
    EXPECT_EQ(searchSdr(), 0);
    joinHelpers();
    ASSERT_EQ(host.lists().size(), 1u);
    EXPECT_EQ(host.lists()[0].count, 4u);
    EXPECT_EQ(consoleCount("Search: Failed <Search refused: not a loopback address>"), 2u);
}

}  // namespace
