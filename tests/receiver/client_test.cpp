// Both clients against the fake receiver server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client_logic.hpp"
#include "client_support.hpp"
#include "wire_bytes.hpp"

// Drives the exported client functions and compares three results: the callback events recorded as
// text, the units and packets that reach the fake server, and what is printed or logged. A typical
// case creates a client, lets settings or server packets flow, and waits for a count or a named
// item before comparing, because callbacks do not run on the test's own thread. Units of one
// connection are handled in order, so several cases end their traffic with a recognisable unit
// whose arrival shows that everything before it has been dealt with. State is read through the
// logic objects behind the opaque handles.
extern "C" int owl_c_usage(void);

using namespace owl_test;
using owl_k5200::cLogicBase;
using owl_k5200::cOwl_k5200NBClientLogic;
using owl_k5200::cOwl_k5200WBClientLogic;

namespace {

// The 30 keys the narrowband client must announce, in this order. The text is compared byte by
// byte with the payload received, so a key added, dropped or moved in the client needs the same
// change here and a new length in the registration case.
const std::string kNBRegistration =
    "cUnit_20_0:r;cUnit_20_4:r;cUnit_20_7:r;cUnit_20_8:r;cUnit_20_10:r;cUnit_20_11:r;cUnit_20_12:r;cUnit_20_13:r;"
    "cUnit_27_1:r;cUnit_27_2:r;cUnit_27_9:r;cUnit_27_19:r;cUnit_27_21:r;cUnit_27_22:r;cUnit_27_24:r;cUnit_27_26:r;"
    "cUnit_27_31:r;cUnit_27_32:r;cUnit_27_34:r;cUnit_27_67:r;cUnit_27_68:r;cUnit_27_70:r;cUnit_27_71:r;cUnit_27_162:r;"
    "cUnit_28_1:r;cUnit_33_35:r;cUnit_33_36:r;cUnit_34_5:r;cUnit_34_7:r;cUnit_34_18:r;Priority=10";

// The 51 keys of the wideband client, ascending, each ":r".
std::string WBRegistration()
{
    // Each pair becomes one entry, so {20, 0} turns into "cUnit_20_0:r;". The order matters as
    // much as the content, since the finished text is matched against the payload as a whole.
    const int keys[][2] = {{20, 0},  {20, 4},   {20, 7},   {20, 8},   {20, 10},  {20, 11},  {20, 12}, {20, 13},
                           {21, 1},  {21, 2},   {21, 3},   {21, 5},   {21, 10},  {21, 11},  {21, 20}, {21, 21},
                           {22, 1},  {22, 2},   {22, 3},   {22, 5},   {22, 7},   {22, 8},   {22, 10}, {22, 12},
                           {22, 13}, {22, 15},  {22, 17},  {22, 18},  {24, 1},   {24, 2},   {24, 3},  {24, 5},
                           {24, 7},  {24, 8},   {27, 1},   {27, 2},   {27, 16},  {27, 17},  {27, 19}, {27, 21},
                           {27, 22}, {27, 110}, {27, 111}, {27, 158}, {27, 160}, {27, 161}, {28, 1},  {28, 2},
                           {28, 14}, {28, 16},  {28, 17}};
    std::string s;
    for (const auto& k : keys)
        s += "cUnit_" + std::to_string(k[0]) + "_" + std::to_string(k[1]) + ":r;";
    return s + "Priority=10";
}

// The cast from an untyped handle checks nothing, so this helper may be given narrowband handles
// only and WBLogic wideband ones. Both return the shared base, which lets the cases read the state
// and the reader flag in the same way for either family.
cLogicBase& Logic(OwlK5200Handle h) { return *static_cast<cOwl_k5200NBClientLogic*>(h); }
cLogicBase& WBLogic(OwlK5200Handle h) { return *static_cast<cOwl_k5200WBClientLogic*>(h); }

}  // namespace

class ReceiverClient : public ClientFixture {};

TEST_F(ReceiverClient, PublicHeaderIsUsableFromC) { EXPECT_EQ(owl_c_usage(), 1); }

// The connect calls return once the answer is in, so the state can be read straight after them.
// The callbacks are awaited separately before the events are compared.
TEST_F(ReceiverClient, BothClientsRegisterWithTheirFullUnitLists)
{
    ASSERT_NE(CreateNB(), nullptr);
    ASSERT_NE(CreateWB(), nullptr);
    nbServer_->SetAnswer(FakeReceiverServer::Answer::Grant, "NB granted");
    wbServer_->SetAnswer(FakeReceiverServer::Answer::Grant, "WB granted");
    NBConnect(nb_);
    WBConnect(wb_);
    EXPECT_EQ(Logic(nb_).State(), cLogicBase::eState::Granted);
    EXPECT_EQ(WBLogic(wb_).State(), cLogicBase::eState::Granted);
    ASSERT_TRUE(events_.WaitCount(2));

    const auto nbUnits = nbServer_->Units();
    ASSERT_EQ(nbUnits.size(), 1u);
    ASSERT_TRUE(nbUnits[0].Is(20, 12));
    EXPECT_EQ(nbUnits[0].payload, Str16(kNBRegistration));
    // Guards the expected text itself: 30 entries of 12 fixed characters plus 51 key digits make
    // 411, and "Priority=10" adds 11. The wideband sum is 51 times 12, plus 83 digits, plus 11,
    // which is 706.
    EXPECT_EQ(kNBRegistration.size(), 422u);
    const auto wbUnits = wbServer_->Units();
    ASSERT_EQ(wbUnits.size(), 1u);
    EXPECT_EQ(wbUnits[0].payload, Str16(WBRegistration()));
    EXPECT_EQ(WBRegistration().size(), 706u);

    auto ev = events_.Get();
    // The two clients have separate connections, so their grants may be recorded in either order.
    // Sorting makes the comparison independent of that.
    std::sort(ev.begin(), ev.end());
    EXPECT_EQ(ev, (std::vector<std::string> {"granted NB granted", "granted WB granted"}));
}

// The client judges the answer by its text: "Failed" with a capital F, at any position, means
// refusal, and everything else, even an empty text, means a grant. The same instance is registered
// repeatedly, so each answer must also replace the state left by the one before.
TEST_F(ReceiverClient, AnswerTextDecidesGrantOrRefusal)
{
    const struct {
        const char* text;
        bool granted;
    } cases[] = {{"Failed: no resources", false},
                 {"Allocation Failed for client", false},
                 {"resources Failed", false},
                 {"failed in lower case", true},
                 {"", true},
                 {"OK", true}};
    ASSERT_NE(CreateNB(), nullptr);
    std::size_t n = 0;
    for (const auto& c : cases) {
        nbServer_->SetAnswer(c.granted ? FakeReceiverServer::Answer::Grant : FakeReceiverServer::Answer::Refuse,
                             c.text);
        testing::internal::CaptureStdout();
        NBConnect(nb_);
        // Each connect adds exactly one event, so waiting for the running total makes back() the
        // event of this round and not of the previous one.
        ASSERT_TRUE(events_.WaitCount(++n));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(events_.Get().back(), std::string(c.granted ? "granted " : "refused ") + c.text);
        EXPECT_EQ(Logic(nb_).State(), c.granted ? cLogicBase::eState::Granted : cLogicBase::eState::Refused) << c.text;
        // A refusal is also reported on standard output, while a grant must print nothing at all.
        if (!c.granted)
            EXPECT_NE(out.find("cBasicTestClient -> std::exception : Client connection resource allocation request "
                               "failed!\n"),
                      std::string::npos);
        else
            EXPECT_EQ(out, "");
    }
    // Every call registered again from the start.
    EXPECT_EQ(nbServer_->CountOf(20, 12), std::size(cases));
    // Answers that come unasked: the state follows the last, and each reaches its member.
    ASSERT_TRUE(nbServer_->Send(Packet({Unit(20, 13, Str16("Failed")), Unit(20, 13, Str16("granted again"))})));
    // n is 6 after the loop, so the two unasked answers are events 6 and 7. Both sit in one
    // packet, and a refusal is followed by a grant to show that a refused state is not final.
    ASSERT_TRUE(events_.WaitCount(n + 2));
    const auto ev = events_.Get();
    EXPECT_EQ(ev[n], "refused Failed");
    EXPECT_EQ(ev[n + 1], "granted granted again");
    EXPECT_EQ(Logic(nb_).State(), cLogicBase::eState::Granted);
}

// A connect call that waits for its answer must also wake up when the link ends; otherwise this
// case would hang. The state stays Pending because no answer came, and for the same reason neither
// the grant nor the refusal callback runs.
TEST_F(ReceiverClient, RegistrationWaitEndsWhenTheServerDies)
{
    ASSERT_NE(CreateNB(), nullptr);
    ASSERT_NE(CreateWB(), nullptr);
    nbServer_->SetAnswer(FakeReceiverServer::Answer::Hangup);
    wbServer_->SetAnswer(FakeReceiverServer::Answer::Hangup);
    testing::internal::CaptureStdout();
    NBConnect(nb_);  // returns: the reader failed while the request was pending
    WBConnect(wb_);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ThreadPacketReader -> std::exception : read"), std::string::npos) << out;
    EXPECT_NE(out.find("cBasicTestClient -> std::exception : The link to the server has ended."), std::string::npos);
    EXPECT_EQ(Logic(nb_).State(), cLogicBase::eState::Pending);
    EXPECT_TRUE(Logic(nb_).ReaderFailed());
    EXPECT_TRUE(events_.Get().empty());
    // The reader's failure is in the trace log below the working directory.
    EXPECT_NE(LogText().find("> ThreadPacketReader -> std::exception : read"), std::string::npos);
    // Settings after the link died neither crash nor hang.
    testing::internal::CaptureStdout();
    // The first write to a closed TCP peer can still succeed and a later one fail, so the call is
    // repeated to get past that first write.
    for (int i = 0; i < 3; ++i)
        SetFrequency(nb_, 1);
    testing::internal::GetCapturedStdout();
}

// Unit 20_10 from the server must bring back one 20_11, whether or not the client has registered.
// Counting replies needs a point at which no more are due, which the frequency settings provide.
TEST_F(ReceiverClient, KeepAliveIsAnsweredOnceEachAlsoBeforeRegistration)
{
    ASSERT_NE(CreateNB(), nullptr);
    const Bytes keepAlive = Packet(Unit(20, 10));
    ASSERT_TRUE(nbServer_->Send(keepAlive));
    ASSERT_TRUE(nbServer_->Send(Packet({Unit(20, 10), Unit(27, 68, U64(1))})));
    // This unit follows the second keep-alive in the same packet, so its event shows that both
    // keep-alives have been handled.
    ASSERT_TRUE(events_.WaitFor("27_68 1"));
    SetFrequency(nb_, 5);  // goes out after both replies, which were sent before the callback
    ASSERT_TRUE(nbServer_->WaitForUnit(27, 67));
    EXPECT_EQ(nbServer_->CountOf(20, 11), 2u);
    const auto packets = nbServer_->Packets();
    ASSERT_GE(packets.size(), 2u);
    // A whole reply: start marker FA FA, packet length 4, then a unit with payload length 0 and
    // key 20, 11 (0x14, 0x0B), and end marker FF FF. The packet length covers the unit header,
    // while the unit length covers the payload alone.
    EXPECT_EQ(packets[0], (Bytes {0xFA, 0xFA, 0x00, 0x04, 0x00, 0x00, 0x14, 0x0B, 0xFF, 0xFF}));

    NBConnect(nb_);
    ASSERT_TRUE(nbServer_->Send(keepAlive));
    ASSERT_TRUE(nbServer_->WaitForUnit(20, 11, 3));
    SetFrequency(nb_, 6);
    ASSERT_TRUE(nbServer_->WaitForUnit(27, 67, 2));
    EXPECT_EQ(nbServer_->CountOf(20, 11), 3u);
}

TEST_F(ReceiverClient, NarrowbandHandsEveryUnitToItsMemberInWireOrder)
{
    ASSERT_NE(CreateNB(), nullptr);
    // Two records behind a one-byte count, each with three numbers and a text. The callback
    // receives them by column, so 1,2,3,r1 and 4,5,6,r2 are recorded as [1,4] [2,5] [3,6] [r1,r2]
    // and the count 2.
    const Bytes records = Cat({U8(2), U16(1), U16(2), U16(3), Str16("r1"), U16(4), U16(5), U16(6), Str16("r2")});
    // Two named records behind a four-byte count, each with its own value count. The first holds 1
    // and the largest 32-bit value, the second holds none and must still be reported, as "b:[]".
    const Bytes arrays = Cat({U32(2), Str16("a"), U32(2), U32(1), U32(0xFFFFFFFF), Str16("b"), U32(0)});
    // The table includes the edges: the largest 64-bit and 16-bit numbers, an empty text, a 27_26
    // with no payload, which arrives as four empty lists and count 0, and a text with a zero byte
    // inside, of which the callback shows the part before that byte. Unit 34_18 differs from the
    // others in using a one-byte text length.
    const struct {
        Bytes unit;
        const char* event;
    } cases[] = {
        {Unit(20, 0, Cat({U8(7), Str16("status")})), "20_0 7 status"},
        {Unit(20, 4, Cat({Str16("x"), U8(1), Str16("y")})), "20_4 x 1 y"},
        {Unit(20, 8, Cat({Str16("p"), Str16("q"), Str16("r")})), "20_8 p q r"},
        {Unit(27, 9, Cat({U64(1), U64(2), U64(0xFFFFFFFFFFFFFFFF)})), "27_9 1 2 18446744073709551615"},
        {Unit(27, 22, Cat({U16(5), Str16("gain")})), "27_22 5 gain"},
        {Unit(27, 19, records), "27_19 [1,4] [2,5] [3,6] [r1,r2] 2"},
        {Unit(27, 24, Cat({U16(65535), Str16("")})), "27_24 65535 "},
        {Unit(27, 26, {}), "27_26 [] [] [] [] 0"},
        {Unit(27, 32, Cat({Str16("FM"), U64(12500)})), "27_32 FM 12500"},
        {Unit(27, 34, arrays), "27_34 a:[1,4294967295] b:[] 2"},
        {Unit(27, 2, U8(1)), "27_2 1"},
        {Unit(27, 68, U64(100000000)), "27_68 100000000"},
        {Unit(27, 71, U64(6000)), "27_71 6000"},
        {Unit(33, 35, Cat({U8(2), U8(1)})), "33_35 2 1"},
        {Unit(34, 18, Cat({U8(2), U32(65541), Str8("ktvf")})), "34_18 2 65541 ktvf"},
        {Unit(34, 7, Cat({U16(5), U8(1)})), "34_7 5 1"},
        {Unit(27, 162, Cat({U8(3), Str16("mode")})), "27_162 3 mode"},
        {Unit(27, 22, Cat({U16(1), Str16(std::string("ab\0cd", 5))})), "27_22 1 ab"},
    };
    Bytes all;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        all = Cat({all, c.unit});
        expected.push_back(c.event);
    }
    // Several units in one packet, and the same again one unit per packet.
    const Bytes packet = Cat({{0xFA, 0xFA}, U16(std::uint16_t(all.size())), all, {0xFF, 0xFF}});
    ASSERT_TRUE(nbServer_->Send(packet));
    for (const auto& c : cases)
        ASSERT_TRUE(nbServer_->Send(Packet(c.unit)));
    // Each unit is sent twice, and the exact comparison below fails on a lost, repeated or
    // reordered event as well as on a wrong value.
    ASSERT_TRUE(events_.WaitCount(2 * expected.size()));
    auto twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    EXPECT_EQ(events_.Get(), twice);
}

TEST_F(ReceiverClient, WidebandHandsEveryUnitToItsMemberInWireOrder)
{
    ASSERT_NE(CreateWB(), nullptr);
    // 20,000 two-byte samples take 40,000 bytes. That is more than the client's send buffer holds
    // but still within the 16-bit length fields of unit and packet.
    std::vector<std::uint16_t> many(20000);
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = std::uint16_t(i);
    // List layouts differ from unit to unit: 27_158 has a two-byte count, 22_10 and 27_19 a
    // one-byte count, and 22_15 puts the text before its three numbers where 27_19 puts it after
    // them. A count of zero still leads to a callback, and an empty text inside a list keeps its
    // place, as in [slow,,fast].
    const struct {
        Bytes unit;
        std::string event;
    } cases[] = {
        {Unit(20, 0, Cat({U8(1), Str16("s")})), "20_0 1 s"},
        {Unit(20, 4, Cat({Str16("x"), U8(0), Str16("")})), "20_4 x 0 "},
        {Unit(20, 8, Cat({Str16("a"), Str16("b"), Str16("c")})), "20_8 a b c"},
        {Unit(28, 2, U8(1)), "28_2 1"},
        {Unit(28, 17, U64(17)), "28_17 17"},
        {Unit(28, 14, Cat({U64(1), U64(2), U64(3)})), "28_14 1 2 3"},
        {Unit(27, 17, Cat({U64(4), U64(5), U64(6)})), "27_17 4 5 6"},
        {Unit(27, 111, Cat({U64(7), U64(8)})), "27_111 7 8"},
        {Unit(27, 2, U8(0)), "27_2 0"},
        {Unit(27, 161, Str16("fast")), "27_161 fast"},
        {Unit(27, 158, Cat({U16(3), Str16("slow"), Str16(""), Str16("fast")})), "27_158 [slow,,fast] 3"},
        {Unit(27, 158, U16(0)), "27_158 [] 0"},
        {Unit(27, 22, Cat({U16(9), Str16("g")})), "27_22 9 g"},
        {Unit(27, 19, Cat({U8(1), U16(1), U16(2), U16(3), Str16("t")})), "27_19 [1] [2] [3] [t] 1"},
        {Unit(22, 10, Cat({U8(2), Str16("peak"), Str16("avg")})), "22_10 [peak,avg] 2"},
        {Unit(22, 10, U8(0)), "22_10 [] 0"},
        {Unit(22, 13, Str16("peak")), "22_13 peak"},
        {Unit(22, 15, Cat({U8(2), Str16("d1"), U16(1), U16(2), U16(3), Str16("d2"), U16(4), U16(5), U16(6)})),
         "22_15 [d1,d2] [1,4] [2,5] [3,6] 2"},
        {Unit(22, 18, Cat({U16(3), Str16("dB")})), "22_18 3 dB"},
        {Unit(22, 1, U8(1)), "22_1 1"},
        {Unit(22, 3, DataFrame(1, 2, 3, 4, 5, 6, {7, 8})), "22_3 1 2 3 4 5 6 [7,8] 2"},
        {Unit(22, 5, Cat({U64(9), U64(10), U64(11)})), "22_5 9 10 11"},
        {Unit(22, 8, U64(12)), "22_8 12"},
        {Unit(21, 1, U8(0)), "21_1 0"},
        {Unit(21, 3, DataFrame(1, 2, 3, 4, 5, 6, {})), "21_3 1 2 3 4 5 6 [] 0"},
        {Unit(21, 20, U32(0xFFFFFFFF)), "21_20 4294967295"},
        {Unit(21, 5, Cat({U64(13), U64(14), U64(15)})), "21_5 13 14 15"},
        {Unit(21, 11, U64(16)), "21_11 16"},
        {Unit(24, 5, Cat({U64(17), U64(18), U64(19)})), "24_5 17 18 19"},
        {Unit(24, 8, U64(20)), "24_8 20"},
        {Unit(24, 1, U8(1)), "24_1 1"},
        {Unit(24, 3, DataFrame(9, 8, 7, 6, 5, 4, {3})), "24_3 9 8 7 6 5 4 [3] 1"},
    };
    Bytes all;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        all = Cat({all, c.unit});
        expected.push_back(c.event);
    }
    ASSERT_TRUE(wbServer_->Send(Cat({{0xFA, 0xFA}, U16(std::uint16_t(all.size())), all, {0xFF, 0xFF}})));
    // A data frame larger than a send buffer (LEN above 32,761) is received whole.
    ASSERT_TRUE(wbServer_->Send(Packet(Unit(21, 3, DataFrame(1, 2, 3, 4, 5, 6, many)))));
    // The recorder shortens this long run of samples to its first and last value, followed by the
    // count.
    expected.push_back("21_3 1 2 3 4 5 6 [0..19999] 20000");
    ASSERT_TRUE(events_.WaitCount(expected.size()));
    EXPECT_EQ(events_.Get(), expected);
}

// Units that are not meant for a callback must vanish without disturbing the ones behind them.
// This also holds for 34_18 with a state other than 2, and for 27_9, which the narrowband client
// delivers but the wideband client does not.
TEST_F(ReceiverClient, UnitsWithoutMemberOrRegistrationAreDropped)
{
    ASSERT_NE(CreateNB(), nullptr);
    ASSERT_NE(CreateWB(), nullptr);
    // Sent-only units, 20_7 (with a payload), the server-side connection units, foreign keys.
    ASSERT_TRUE(nbServer_->Send(Packet({Unit(27, 1, U8(1)), Unit(20, 7, Raw("xyz")), Unit(20, 11),
                                        Unit(20, 12, Str16("r")), Unit(27, 67, U64(1)), Unit(33, 36, {2, 2}),
                                        Unit(34, 5, {0, 1, 1}), Unit(21, 3, DataFrame(1, 2, 3, 4, 5, 6, {})),
                                        Unit(99, 1, Raw("??")), Unit(34, 18, Cat({U8(1), U32(7), Str8("not yet")})),
                                        Unit(34, 18, Cat({U8(3), U32(7), Str8("")})), Unit(27, 68, U64(42))})));
    ASSERT_TRUE(wbServer_->Send(Packet({Unit(21, 2, U8(1)), Unit(27, 9, Cat({U64(1), U64(2), U64(3)})), Unit(20, 7),
                                        Unit(28, 16, U64(1)), Unit(28, 17, U64(43))})));
    // The last unit of each packet does have a callback. Once both have arrived, every dropped
    // unit before them has been passed over, so an unwanted event would already be in the list.
    ASSERT_TRUE(events_.WaitCount(2));
    auto ev = events_.Get();
    std::sort(ev.begin(), ev.end());
    EXPECT_EQ(ev, (std::vector<std::string> {"27_68 42", "28_17 43"}));
}

// Damage must stay local. A unit's own length tells where the next one starts, so a unit that
// cannot be read is skipped alone, and the packet length limits the loss when a unit length itself
// is wrong.
TEST_F(ReceiverClient, MalformedTrafficCostsOnlyTheBadUnit)
{
    ASSERT_NE(CreateNB(), nullptr);
    NBConnect(nb_);
    ASSERT_TRUE(events_.WaitCount(1));
    // In the first packet the text claims 9 bytes where one is left, so 27_22 is dropped and 27_68
    // still arrives. In the third, 0x0064 claims 100 bytes with 3 remaining, which ends that
    // packet. The last gives 27_9 one of its three numbers; missing numbers read as 0, unlike a
    // missing text, so it is delivered as "7 0 0".
    const std::vector<Bytes> bad = {
        // a text longer than its unit, then a good unit in the same packet
        Packet({Unit(27, 22, {0x00, 0x01, 0x00, 0x09, 'a'}), Unit(27, 68, U64(1))}),
        // a 27_34 record count no unit can hold
        Packet({Unit(27, 34, U32(0xFFFFFFFF)), Unit(27, 68, U64(2))}),
        // the second unit claims more than is left: dropped with the rest of the packet
        Packet({Unit(27, 68, U64(3)), Bytes {0x00, 0x64, 27, 68, 1, 2, 3}}),
        // 1 to 3 stray bytes at the end of a packet
        Packet({Unit(27, 68, U64(4)), Bytes {0x00}}),
        Packet({Unit(27, 68, U64(5)), Bytes {0x00, 0x00, 27}}),
        // markers that are not FA FA / FF FF are accepted
        Cat({{0x00, 0x00}, U16(12), Unit(27, 68, U64(6)), {0x12, 0x34}}),
        // an empty packet
        Packet({Bytes {}}),
        // a unit whose fixed fields are cut short is delivered
        Packet({Unit(27, 9, U64(7))}),
    };
    for (const auto& b : bad)
        ASSERT_TRUE(nbServer_->Send(b));
    ASSERT_TRUE(nbServer_->Send(Packet(Unit(27, 71, U64(99)))));  // sentinel
    ASSERT_TRUE(events_.WaitFor("27_71 99"));
    const auto ev = events_.Get();
    // The first entry is the grant from the connect call above. The unreadable 27_22 and 27_34
    // leave no entry, and the rest must appear in the order sent.
    const std::vector<std::string> expected = {"granted Client connection granted",
                                               "27_68 1",
                                               "27_68 2",
                                               "27_68 3",
                                               "27_68 4",
                                               "27_68 5",
                                               "27_68 6",
                                               "27_9 7 0 0",
                                               "27_71 99"};
    EXPECT_EQ(ev, expected);
    EXPECT_EQ(Logic(nb_).State(), cLogicBase::eState::Granted);
    // Bad content is a matter for the dispatcher and goes to the trace log. It must not be taken
    // for a broken link, which would end the reader.
    EXPECT_FALSE(Logic(nb_).ReaderFailed());
    const std::string log = LogText();
    EXPECT_NE(log.find("PacketDispatcher -> std::exception : Not enough data in unit"), std::string::npos) << log;
    // The link still carries settings.
    SetBandwidth(nb_, 8);
    EXPECT_TRUE(nbServer_->WaitForUnit(27, 70));
}

// An exception from host code is caught and logged for that one unit, and a null member means the
// unit is ignored. In both cases the dispatcher goes on with the next unit in the packet.
TEST_F(ReceiverClient, ThrowingCallbackAndNullMembersDoNotStopTheDispatcher)
{
    // These members are plain function pointers, so a lambda used here cannot capture anything and
    // has to reach its data through the context argument.
    nbTable_.OnUnit_27_2 = [](void*, uint8_t) { throw std::runtime_error("host callback failed"); };
    nbTable_.OnUnit_27_9 = nullptr;
    ASSERT_NE(CreateNB(), nullptr);
    ASSERT_TRUE(nbServer_->Send(
        Packet({Unit(27, 2, U8(1)), Unit(27, 9, Cat({U64(1), U64(2), U64(3)})), Unit(27, 68, U64(1))})));
    ASSERT_TRUE(events_.WaitFor("27_68 1"));
    EXPECT_EQ(events_.Get(), (std::vector<std::string> {"27_68 1"}));
    // A member replaced after creation is used from the next unit on.
    nbTable_.OnUnit_27_71 = [](void* c, uint64_t v) { static_cast<Events*>(c)->Add("replaced " + std::to_string(v)); };
    ASSERT_TRUE(nbServer_->Send(Packet(Unit(27, 71, U64(5)))));
    EXPECT_TRUE(events_.WaitFor("replaced 5"));
    // The exception's own text ends up in the log, so the host can trace which failure was
    // swallowed.
    EXPECT_NE(LogText().find("PacketDispatcher -> std::exception : host callback failed"), std::string::npos);
}

TEST_F(ReceiverClient, StreamingSwitchWaitsForTheStreamIdentifier)
{
    ASSERT_NE(CreateNB(), nullptr);
    // The call blocks until the server names a stream, so it runs on a second thread while this
    // one plays the server's part.
    std::thread host([&] { SetKTVFStreamingActive(nb_, true); });
    // The request must be seen before any identifier is sent. Otherwise the client could already
    // know one when the call starts, and the wait would not be exercised.
    ASSERT_TRUE(nbServer_->WaitForUnit(33, 36));
    // A state other than 2 changes nothing; then the identifier 2^16 + 5.
    ASSERT_TRUE(nbServer_->Send(Packet(Unit(34, 18, Cat({U8(1), U32(9), Str8("starting")})))));
    ASSERT_TRUE(nbServer_->Send(Packet(Unit(34, 18, Cat({U8(2), U32(65541), Str8("ready")})))));
    // Joining before the second switch keeps the two calls from mixing their units, which the
    // fixed order checked below depends on.
    host.join();
    SetKTVFStreamingActive(nb_, false);  // identifier known: no wait
    ASSERT_TRUE(nbServer_->WaitForUnitCount(4));
    // Two 34_18 units were sent but one event is due, because the unit with state 1 does not reach
    // the callback.
    ASSERT_TRUE(events_.WaitCount(1));
    const auto units = nbServer_->Units();
    ASSERT_EQ(units.size(), 4u);
    EXPECT_TRUE(units[0].Is(33, 36));
    EXPECT_EQ(units[0].payload, (Bytes {2, 2}));
    EXPECT_TRUE(units[1].Is(34, 5));
    // The identifier travels as 16 bits, so 65541 (0x10005) is cut to 0x0005; the last byte is the
    // switch. Had the earlier unit with state 1 been accepted, this would read 0x0009.
    EXPECT_EQ(units[1].payload, (Bytes {0x00, 0x05, 0x01}));
    EXPECT_TRUE(units[2].Is(33, 36));
    EXPECT_TRUE(units[3].Is(34, 5));
    EXPECT_EQ(units[3].payload, (Bytes {0x00, 0x05, 0x00}));
    EXPECT_EQ(events_.Get(), (std::vector<std::string> {"34_18 2 65541 ready"}));
}

TEST_F(ReceiverClient, StreamingSwitchWaitEndsWhenTheServerDies)
{
    ASSERT_NE(CreateNB(), nullptr);
    testing::internal::CaptureStdout();
    std::thread host([&] { SetKTVFStreamingActive(nb_, true); });
    ASSERT_TRUE(nbServer_->WaitForUnit(33, 36));
    nbServer_->CloseClient();
    // Returns only if the closed link wakes the waiting call. The capture stays open until here
    // because the message is printed on that thread.
    host.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SetKTVFStreamingActive -> std::exception : The link to the server has ended"),
              std::string::npos)
        << out;
    // Without an identifier there is no stream to address, so the second half of the exchange must
    // not be sent.
    EXPECT_EQ(nbServer_->CountOf(34, 5), 0u);
}

// Whole packets are compared, so this pins the byte layout of each setting as well as the rule
// that one call makes one packet with one unit.
TEST_F(ReceiverClient, SettingExportsSendOneUnitEach)
{
    ASSERT_NE(CreateNB(), nullptr);
    ASSERT_NE(CreateWB(), nullptr);
    // Longer than the send buffer, to show what becomes of a text that cannot be packed.
    const std::string huge(40000, 'h');
    SetNBSampleActive(nb_, true);
    SetNBGain(nb_, 0x0102, "g");
    SetDemodTypeAndBW(nb_, "AM", 6000);
    SetFrequency(nb_, 100000000);
    SetBandwidth(nb_, 12500);
    SetIFAGCActive(nb_, 2);  // sent as given
    SetNBGain(nb_, 7, huge.c_str());  // the text does not fit: left out
    SetNBGain(nb_, 8, nullptr);  // a null text is an empty text
    // Numbers are sent high byte first: 6000 is 0x1770 and fills the last two of eight bytes. The
    // oversized text leaves just the gain index 00 07, without even a length, whereas the null
    // text still sends its length 00 00.
    const std::vector<Bytes> nbExpected = {
        Packet(Unit(28, 1, {1})),
        Packet(Unit(27, 21, {0x01, 0x02, 0x00, 0x01, 'g'})),
        Packet(Unit(27, 31, {0x00, 0x02, 'A', 'M', 0, 0, 0, 0, 0, 0, 0x17, 0x70})),
        Packet(Unit(27, 67, {0, 0, 0, 0, 0x05, 0xF5, 0xE1, 0x00})),
        Packet(Unit(27, 70, U64(12500))),
        Packet(Unit(27, 1, {2})),
        Packet(Unit(27, 21, {0x00, 0x07})),
        Packet(Unit(27, 21, {0x00, 0x08, 0x00, 0x00})),
    };
    SetWBSampleActive(wb_, false);
    SetAGCActive(wb_, true);
    SetAGCMode(wb_, "slow");
    SetWBGain(wb_, 3, "dB");
    SetSamplePeriod(wb_, 1000);
    SetFrequencyWindow(wb_, 1, 2, 3);
    SetBandwidthResolution(wb_, 4, 5);
    SetDetectionMode(wb_, "peak");
    SetDetectionThreshold(wb_, 5, "");
    SetDetectionDataActive(wb_, 2);  // sent as given
    SetDetectionFramePeriod(wb_, 6);
    SetAmplitudeDataActive(wb_, true);
    SetAveragingFactor(wb_, 16);
    SetAmplitudeFramePeriod(wb_, 7);
    SetNoiseFloorFramePeriod(wb_, 8);
    SetNoiseFloorDataActive(wb_, false);
    // Keys 28_1, 27_1 and 27_21 appear in both families with the same layout. The averaging factor
    // is a four-byte number, so 16 ends in 0x10, while the periods and frequencies take eight
    // bytes.
    const std::vector<Bytes> wbExpected = {
        Packet(Unit(28, 1, {0})),
        Packet(Unit(27, 1, {1})),
        Packet(Unit(27, 160, Str16("slow"))),
        Packet(Unit(27, 21, Cat({U16(3), Str16("dB")}))),
        Packet(Unit(28, 16, U64(1000))),
        Packet(Unit(27, 16, Cat({U64(1), U64(2), U64(3)}))),
        Packet(Unit(27, 110, Cat({U64(4), U64(5)}))),
        Packet(Unit(22, 12, Str16("peak"))),
        Packet(Unit(22, 17, {0x00, 0x05, 0x00, 0x00})),
        Packet(Unit(22, 2, {2})),
        Packet(Unit(22, 7, U64(6))),
        Packet(Unit(21, 2, {1})),
        Packet(Unit(21, 21, {0, 0, 0, 0x10})),
        Packet(Unit(21, 10, U64(7))),
        Packet(Unit(24, 7, U64(8))),
        Packet(Unit(24, 2, {0})),
    };
    ASSERT_TRUE(nbServer_->WaitForUnitCount(nbExpected.size()));
    ASSERT_TRUE(wbServer_->WaitForUnitCount(wbExpected.size()));
    EXPECT_EQ(nbServer_->Packets(), nbExpected);
    EXPECT_EQ(wbServer_->Packets(), wbExpected);
}

// An export acts on a handle only if it names a live instance of the export's own family; any
// other value is ignored without an effect on the wire.
TEST_F(ReceiverClient, HandlesAreCheckedByFamilyAndLiveness)
{
    ASSERT_NE(CreateNB(), nullptr);
    ASSERT_NE(CreateWB(), nullptr);
    EXPECT_STREQ(Getversion(wb_), "1.01T003");
    // The pointer is kept and read again at the end, after its instance has been deleted, so the
    // returned text must not live inside the instance.
    const char* empty = Getversion(nb_);
    EXPECT_STREQ(empty, "");
    EXPECT_STREQ(Getversion(nullptr), "");
    // Exports of the other family, and the other family's Delete, ignore a handle.
    DeleteOwl_k5200NBClientInstance(wb_);
    DeleteOwl_k5200WBClientInstance(nb_);
    SetFrequency(wb_, 1);
    SetAGCMode(nb_, "x");
    int local = 0;
    SetFrequency(&local, 1);  // not an instance at all
    // A valid call after the ignored ones. When its unit has arrived and is the only one, the
    // earlier calls on this handle sent nothing and the foreign delete left the instance working.
    SetSamplePeriod(wb_, 99);
    ASSERT_TRUE(wbServer_->WaitForUnit(28, 16));
    EXPECT_EQ(wbServer_->Units().size(), 1u);
    EXPECT_EQ(nbServer_->Units().size(), 0u);
    // A deleted handle is ignored.
    OwlK5200Handle old = nb_;
    // The copy in old keeps the stale value for the calls below, while nb_ is cleared so that the
    // fixture no longer holds a deleted handle.
    DeleteOwl_k5200NBClientInstance(nb_);
    nb_ = nullptr;
    SetFrequency(old, 1);
    NBConnect(old);
    // Deleting a second time must be as harmless as any other call on a stale handle.
    DeleteOwl_k5200NBClientInstance(old);
    EXPECT_STREQ(Getversion(wb_), "1.01T003");
    EXPECT_STREQ(empty, "");
}

TEST_F(ReceiverClient, CallbackTableAssignmentCopiesEveryMember)
{
    cOwl_k5200NBClientCallbackInterface a = RecordingNBTable();
    cOwl_k5200NBClientCallbackInterface b {};
    b = a;
    // A byte comparison covers every member at once, including ones added later. It works because
    // the table consists of pointers alone, without padding, which the size checks at the end of
    // this case hold to.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    cOwl_k5200NBClientCallbackInterface c {};
    c = std::move(a);
    EXPECT_EQ(std::memcmp(&c, &b, sizeof c), 0);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);  // the source is unchanged
    cOwl_k5200WBClientCallbackInterface x = RecordingWBTable();
    cOwl_k5200WBClientCallbackInterface y {};
    y = std::move(x);
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0);
    // The host compiles against this layout, so a member added or removed changes the binary
    // interface and has to be matched here on purpose.
    static_assert(sizeof(cOwl_k5200NBClientCallbackInterface) == 19 * sizeof(void*));
    static_assert(sizeof(cOwl_k5200WBClientCallbackInterface) == 32 * sizeof(void*));
}

TEST_F(ReceiverClient, CreateFailsCleanlyWithoutServerOrTable)
{
    // A port that is bound but not listening: every connection attempt is refused.
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field is still zero, so the system picks a free port, which is read back below. The
    // socket stays open until both families have been tried, so that no other program can take the
    // port and start listening on it.
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    owl_k5200::SetServiceOverride(owl_k5200::eFamily::NB, port);
    owl_k5200::SetServiceOverride(owl_k5200::eFamily::WB, port);
    for (bool nb : {true, false}) {
        testing::internal::CaptureStdout();
        OwlK5200Handle h = nb ? CreateNB() : CreateWB();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(h, nullptr);
        const std::string line =
            std::string("cOwl_k5200") + (nb ? "NB" : "WB") + "SocketConnection -> std::exception : ";
        std::size_t count = 0;
        // Moving on by one character finds the next occurrence. The failure line must appear six
        // times before creation gives up and returns null.
        for (std::size_t p = out.find(line); p != std::string::npos; p = out.find(line, p + 1))
            ++count;
        EXPECT_EQ(count, 6u) << out;
        EXPECT_NE(out.find(std::string("Unable to make the ") + (nb ? "NB" : "WB") + " client socket connection."),
                  std::string::npos);
    }
    ::close(closed);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CreateOwl_k5200NBClientInstance(nullptr, nullptr, "127.0.0.1"), nullptr);
    EXPECT_EQ(CreateOwl_k5200WBClientInstance(nullptr, nullptr, nullptr), nullptr);
    testing::internal::GetCapturedStdout();
}

// Three senders share one connection: two host threads and the dispatcher answering keep-alives.
// If their writes were not kept apart, the bytes of one packet could land inside another and break
// the framing.
TEST_F(ReceiverClient, ConcurrentSettingsLeaveWholePackets)
{
    ASSERT_NE(CreateNB(), nullptr);
    constexpr int kPerThread = 200;
    auto run = [&](std::uint64_t base) {
        for (int i = 0; i < kPerThread; ++i)
            SetFrequency(nb_, base + i);
    };
    // Keep-alives from the server make the dispatcher send at the same time.
    std::thread t1(run, 1000), t2(run, 5000);
    for (int i = 0; i < 20; ++i)
        nbServer_->Send(Packet(Unit(20, 10)));
    t1.join();
    t2.join();
    // 200 settings from each of two threads and 20 replies make 420 units.
    ASSERT_TRUE(nbServer_->WaitForUnitCount(2 * kPerThread + 20));
    std::size_t freq = 0;
    for (const auto& p : nbServer_->Packets()) {
        // Ten bytes is the smallest packet with a unit in it: two markers of 2 bytes, a 2-byte
        // length and a 4-byte unit header. The keep-alive reply has exactly this size.
        ASSERT_GE(p.size(), 10u);
        EXPECT_EQ(p[0], 0xFA);
        EXPECT_EQ(p[p.size() - 1], 0xFF);
    }
    for (const auto& u : nbServer_->Units())
        if (u.Is(27, 67)) {
            ++freq;
            EXPECT_EQ(u.payload.size(), 8u);
        }
    EXPECT_EQ(freq, 2u * kPerThread);
}

namespace {
// Carries the handle into a callback that can capture nothing and whose context is already taken
// by the event list. It is atomic because the test thread writes it and the callback's thread
// reads it.
std::atomic<OwlK5200Handle> gSelf {nullptr};
}

TEST_F(ReceiverClient, CallbacksCannotDeadlockTheirOwnInstance)
{
    // From inside a callback: registering, waiting for a stream identifier and deleting the
    // instance are refused instead of waiting for the calling thread itself.
    nbTable_.OnUnit_27_2 = [](void* c, uint8_t) {
        // This runs on the instance's own dispatching thread. The answer or identifier that the
        // next two calls wait for would have to be handled by this same thread, and deletion would
        // have to wait for it to finish, so none of them could ever complete.
        OwlK5200Handle h = gSelf.load();
        NBConnect(h);
        SetKTVFStreamingActive(h, true);
        DeleteOwl_k5200NBClientInstance(h);
        SetFrequency(h, 77);  // settings are fine
        static_cast<Events*>(c)->Add("done");
    };
    ASSERT_NE(CreateNB(), nullptr);
    // Must be set before the packet goes out, or the callback would load a null handle.
    gSelf = nb_;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(nbServer_->Send(Packet(Unit(27, 2, U8(1)))));
    // "done" is recorded last in the callback, so all three refusals have been printed by the time
    // the capture is read.
    ASSERT_TRUE(events_.WaitFor("done"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("may not be called from a callback"), std::string::npos) << out;
    EXPECT_NE(out.find("may not wait inside a callback"), std::string::npos) << out;
    EXPECT_NE(out.find("may not be deleted from its own callback"), std::string::npos) << out;
    ASSERT_TRUE(nbServer_->WaitForUnit(27, 67));
    EXPECT_EQ(nbServer_->CountOf(20, 12), 0u);
    EXPECT_EQ(nbServer_->CountOf(33, 36), 0u);  // refused before anything was sent
    EXPECT_STREQ(Getversion(nb_), "");  // still a live NB instance
    // A setting that still reaches the server shows that the refused delete left the instance and
    // its link intact.
    SetBandwidth(nb_, 1);
    EXPECT_TRUE(nbServer_->WaitForUnit(27, 70));
}
