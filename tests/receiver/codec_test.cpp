// Packet and unit codecs: golden bytes, round trips of every unit class, malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include "ifs_packet.hpp"
#include "units.hpp"
#include "wire_bytes.hpp"

using namespace owl_k5200;
using owl_test::Bytes;
namespace w = owl_test;

namespace {

// Collects what a support hands on, and what it sends.
struct Recorder : cIFSPacketTransmitterBase, cUnitSupportBase::cUnitCallbackHandlerBase {
    std::vector<Bytes> sent;
    int unknown = 0;
    int withoutCallback = 0;
    // Copies the bytes out at once, so a recorded packet does not depend on how long the sender
    // keeps the shared one.
    void Transmit(const cIFSPacketPtr& p) override { sent.emplace_back(p->WireData(), p->WireData() + p->WireSize()); }
    void OnUnknownUnit(const cPortionPtr&) override { ++unknown; }
    void OnUnitWithoutCallback(std::uint8_t, std::uint8_t) override { ++withoutCallback; }
};

// A received unit as the dispatcher would hand it on.
cPortionPtr ReceivedUnit(const Bytes& unitBytes)
{
    // `unitBytes` is one whole unit including its 4-byte header. The size given here leaves out
    // the two end marker bytes, yet the second copy below writes them too, so the packet must hold
    // room for them beyond this size.
    auto packet = std::make_shared<cIFSPacket>(unitBytes.size());
    const Bytes wire = w::Packet(unitBytes);
    std::memcpy(packet->HeaderData(), wire.data(), 4);
    std::memcpy(packet->UnitData(), wire.data() + 4, wire.size() - 4);
    // Comes after both copies, and is given the length of the units alone so that the end marker
    // does not count as unit data.
    packet->CompleteReceived(unitBytes.size());
    // The local packet handle ends with this function, so the portion has to keep the bytes alive
    // by itself.
    return packet->UnitArea()->TakeRemainder();
}

// Sends one unit through a fresh support and returns the whole wire packet. The recorder stands in
// for both the transmitter and the callback handler, so no connection is needed.
template <class U, class... A> Bytes SentBy(const A&... a)
{
    Recorder r;
    typename U::cSupport support(&r, &r, true);
    support.SendUnit(a...);
    EXPECT_EQ(r.sent.size(), 1u);
    // If nothing was sent, the empty result makes the caller's comparison fail instead of indexing
    // an empty vector.
    return r.sent.empty() ? Bytes {} : r.sent[0];
}

}  // namespace

// The first two cases spell out every byte, which pins the framing without help from the `w::`
// builders that the other cases use. In the first, LEN is 0x0C = 12: 4 bytes of unit header plus 8
// of payload, while the unit's own length field counts only the 8.
TEST(ReceiverPacket, GoldenBytesOfSentUnits)
{
    struct Case {
        const char* what;
        Bytes got;
        Bytes expected;
    };
    // The units are sent while this array is being built, so a wrong packet count is reported by
    // `SentBy` before the loop below starts.
    const Case cases[] = {
        {"27_67 0x0102030405060708",
         SentBy<cUnit_27_67>(std::uint64_t {0x0102030405060708}),
         {0xFA, 0xFA, 0x00, 0x0C, 0x00, 0x08, 0x1B, 0x43, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF}},
        {"20_11 keep-alive reply", SentBy<cUnit_20_11>(), {0xFA, 0xFA, 0x00, 0x04, 0x00, 0x00, 0x14, 0x0B, 0xFF, 0xFF}},
        {"27_67 100 MHz", SentBy<cUnit_27_67>(std::uint64_t {100000000}),
         w::Packet(w::Unit(27, 67, {0, 0, 0, 0, 0x05, 0xF5, 0xE1, 0x00}))},
        {"27_31 AM 6000", SentBy<cUnit_27_31>(std::string("AM"), std::uint64_t {6000}),
         w::Packet(w::Unit(27, 31, {0x00, 0x02, 'A', 'M', 0, 0, 0, 0, 0, 0, 0x17, 0x70}))},
        {"21_2 on", SentBy<cUnit_21_2>(std::uint8_t {1}), w::Packet(w::Unit(21, 2, {1}))},
        {"21_2 off", SentBy<cUnit_21_2>(std::uint8_t {0}), w::Packet(w::Unit(21, 2, {0}))},
        {"21_21 16", SentBy<cUnit_21_21>(std::uint32_t {16}), w::Packet(w::Unit(21, 21, {0, 0, 0, 0x10}))},
        {"22_17 5 empty", SentBy<cUnit_22_17>(std::uint16_t {5}, std::string()),
         w::Packet(w::Unit(22, 17, {0x00, 0x05, 0x00, 0x00}))},
        {"33_36", SentBy<cUnit_33_36>(std::uint8_t {2}, std::uint8_t {2}), w::Packet(w::Unit(33, 36, {2, 2}))},
        {"34_5 id 5 on", SentBy<cUnit_34_5>(std::uint16_t {5}, std::uint8_t {1}), w::Packet(w::Unit(34, 5, {0, 5, 1}))},
        {"28_16", SentBy<cUnit_28_16>(std::uint64_t {7}), w::Packet(w::Unit(28, 16, w::U64(7)))},
        {"28_1", SentBy<cUnit_28_1>(std::uint8_t {1}), w::Packet(w::Unit(28, 1, {1}))},
        {"20_12 text", SentBy<cUnit_20_12>(std::string("abc")), w::Packet(w::Unit(20, 12, {0, 3, 'a', 'b', 'c'}))},
        {"20_12 empty", SentBy<cUnit_20_12>(std::string()), w::Packet(w::Unit(20, 12, {0, 0}))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(ReceiverPacket, FieldThatDoesNotFitIsLeftOutAndLengthCountsWhatWasWritten)
{
    // Longer than the room in one unit, so the text must vanish together with its count, while the
    // u16 written before it stays.
    const std::string huge(40000, 'x');
    EXPECT_EQ(SentBy<cUnit_27_21>(std::uint16_t {0x1234}, huge), w::Packet(w::Unit(27, 21, {0x12, 0x34})));
    // Fits exactly: 32,761 unit bytes = 4 header + 2 count + 32,755 text.
    const std::string edge(32755, 'y');
    // The packet adds a 4-byte header and a 2-byte end marker: 32,761 + 6 = 32,767. LEN is 0x7FF9
    // = 32,761.
    const Bytes full = SentBy<cUnit_20_12>(edge);
    ASSERT_EQ(full.size(), 32767u);
    EXPECT_EQ(full[2], 0x7F);
    EXPECT_EQ(full[3], 0xF9);
    // One character more needs 2 + 32,756 bytes where 32,757 are left, so not even the count is
    // written and the payload is empty.
    EXPECT_EQ(SentBy<cUnit_20_12>(edge + "z"), w::Packet(w::Unit(20, 12)));
}

TEST(ReceiverPacket, PortionReadsAndWritesFollowTheirRules)
{
    auto buf = std::make_shared<cIFSPacket::Buffer>(8);
    // The write and read positions move separately, so the same portion can be filled first and
    // then read back from its start.
    cIFSPacket::cPortion p(buf, 0, 8);
    p.Write(std::uint32_t {0xA1B2C3D4});
    p.Write(std::uint64_t {1});  // does not fit: nothing written
    EXPECT_EQ(p.WritePosition(), 4u);
    EXPECT_FALSE(p.WritePackedString("abcd"));  // needs 6, 4 left
    // The refused string must have left the position at 4, otherwise these 2 + 2 bytes would not
    // fit.
    EXPECT_TRUE(p.WritePackedString("ab"));
    EXPECT_EQ(p.WritePosition(), 8u);

    std::uint64_t big = 42;
    std::uint32_t v = 0;
    EXPECT_TRUE(p.Read(v));
    EXPECT_EQ(v, 0xA1B2C3D4u);
    EXPECT_FALSE(p.Read(big));  // 4 left: cut off, target and position unchanged
    EXPECT_EQ(big, 42u);
    EXPECT_EQ(p.ReadPosition(), 4u);
    std::string s;
    // The throw must not move the read position either, since the next call reads the same string
    // from its count onwards.
    EXPECT_THROW(p.ReadPackedString(s, 3), std::out_of_range);
    EXPECT_TRUE(p.ReadPackedString(s, 2));
    EXPECT_EQ(s, "ab");
    // All 8 bytes have been read, and an exhausted portion hands out null, not an empty portion.
    EXPECT_EQ(p.TakePortion(1), nullptr);
    EXPECT_EQ(p.TakeRemainder(), nullptr);

    // A portion that does not start at the unit area's write position is refused.
    cIFSPacket packet;
    // Both portions are taken before either is added, so they start at the same place.
    auto first = packet.NextUnitPortion();
    auto stale = packet.NextUnitPortion();
    first->Write(std::uint32_t {0});
    EXPECT_TRUE(packet.AddUnit(first));
    EXPECT_FALSE(packet.AddUnit(std::make_shared<cIFSPacket::cPortion>(buf, 3, 2)));
    // Adding `first` moved the write position 4 bytes on, so `stale` now starts behind it;
    // accepting it would overlay a unit already in the packet.
    stale->Write(std::uint8_t {1});
    EXPECT_FALSE(packet.AddUnit(stale));
}

// The suffix follows the third constructor argument, `:r` for true and `:n` for false, and the
// part before it is the unit class's own name.
TEST(ReceiverUnits, RegistrationNameCarriesTheFlag)
{
    Recorder r;
    EXPECT_EQ(cUnit_27_162::cSupport(&r, &r, true).GetRegistrationName(), "cUnit_27_162:r");
    EXPECT_EQ(cUnit_27_162::cSupport(&r, &r, false).GetRegistrationName(), "cUnit_27_162:n");
    EXPECT_EQ(cUnit_20_7::cSupport(&r, &r, true).GetRegistrationName(), "cUnit_20_7:r");
}

// ------------------------------------------------------------ round trip of every unit class

namespace {

// Left undefined on purpose of the compiler check: a unit class with a field type that has no
// specialization below does not compile in the round trip.
template <class T> struct Sample;
template <> struct Sample<std::uint8_t> {
    // The seed differs for each field of a unit, so two fields of the same type that get swapped
    // in packing or unpacking no longer compare equal.
    static std::uint8_t Make(int s) { return std::uint8_t(0xA0 + s); }
};
template <> struct Sample<std::uint16_t> {
    static std::uint16_t Make(int s) { return std::uint16_t(0xBEE0 + s); }
};
template <> struct Sample<std::uint32_t> {
    static std::uint32_t Make(int s) { return 0xCAFE0000u + std::uint32_t(s); }
};
template <> struct Sample<std::uint64_t> {
    // Every byte of the value differs from its neighbours, so a wrong byte order or a cut-off half
    // shows.
    static std::uint64_t Make(int s) { return 0x0123456789ABCD00ull + std::uint64_t(s); }
};
template <> struct Sample<std::string> {
    static std::string Make(int s) { return "text-" + std::to_string(s); }
};
template <> struct Sample<std::vector<std::string>> {
    // Includes an empty text, which takes up nothing but its count on the wire.
    static std::vector<std::string> Make(int s) { return {"", "a", "text-" + std::to_string(s)}; }
};
template <> struct Sample<std::vector<std::uint16_t>> {
    static std::vector<std::uint16_t> Make(int s) { return {0, 1, 0xFFFF, std::uint16_t(s)}; }
};
template <> struct Sample<cRecordList27> {
    // The four columns must have equal lengths, because entry i of each belongs to record i; here
    // there are two records.
    static cRecordList27 Make(int s) { return {{1, 2}, {3, 4}, {5, std::uint16_t(s)}, {"x", ""}}; }
};
template <> struct Sample<cRecordList22_15> {
    // Same rule of equal lengths, but the texts are the first member here.
    static cRecordList22_15 Make(int s) { return {{"", "y"}, {1, 2}, {3, 4}, {5, std::uint16_t(s)}}; }
};
template <> struct Sample<std::vector<cRecord27_34>> {
    // One record has no values and the other no text, so both empty cases pass through the codec
    // next to filled ones.
    static std::vector<cRecord27_34> Make(int s) { return {{{}, "empty"}, {{1, 0xFFFFFFFF, std::uint32_t(s)}, ""}}; }
};

// Packs sample values into a packet, decodes the resulting bytes with the same class and compares
// the field tuples. It then checks the header bytes and that a different class refuses the unit.
template <class U> void RoundTrip()
{
    typename U::Fields in {};
    int seed = 0;
    // The comma fold runs from left to right, so the fields get seeds 1, 2, 3 and so on in their
    // declared order.
    std::apply([&](auto&... f) { ((f = Sample<std::decay_t<decltype(f)>>::Make(++seed)), ...); }, in);

    cIFSPacket packet;
    auto portion = packet.NextUnitPortion();
    std::apply([&](const auto&... f) { U::PackUnit(portion, f...); }, in);
    // A failed assertion returns from this function only, so the caller still goes on to the next
    // unit class.
    ASSERT_TRUE(packet.AddUnit(portion));
    packet.Finish();
    const Bytes wire(packet.WireData(), packet.WireData() + packet.WireSize());

    // Strips the 4-byte packet header and the 2-byte end marker, because `ReceivedUnit` wraps the
    // unit again.
    auto unit = ReceivedUnit(Bytes(wire.begin() + 4, wire.end() - 2));
    typename U::Fields out {};
    std::apply([&](auto&... f) { U::UnpackUnit(unit, f...); }, out);
    // The casts make group and id print as numbers; a `std::uint8_t` would be streamed as a
    // character.
    EXPECT_EQ(in, out) << "cUnit_" << int(U::kGroup) << "_" << int(U::kId);
    // The group sits at offset 6: 4 bytes of packet header, then the unit's 2-byte length.
    EXPECT_EQ(wire[6], U::kGroup);
    EXPECT_EQ(wire[7], U::kId);
    EXPECT_EQ(wire.size(), std::size_t(((wire[4] << 8) | wire[5]) + 10));  // header + unit header + payload + end

    // Another unit's decoder refuses it with its own name.
    auto again = ReceivedUnit(Bytes(wire.begin() + 4, wire.end() - 2));
    try {
        // 20_7 cannot serve as the wrong decoder for itself, so 20_11 takes its place there.
        // Neither needs any field arguments.
        if constexpr (U::kKey == cUnit_20_7::kKey)
            cUnit_20_11::UnpackUnit(again);
        else
            cUnit_20_7::UnpackUnit(again);
        ADD_FAILURE() << "no mismatch error";
    } catch (const std::runtime_error& e) {
        // The message names the decoder that was called, not the unit that arrived.
        const std::string expected = U::kKey == cUnit_20_7::kKey ? "cUnit_20_11" : "cUnit_20_7";
        EXPECT_EQ(std::string(e.what()), expected + "::UnpackUnit -> Unexpected unit group or ID");
    }
}

}  // namespace

TEST(ReceiverUnits, EveryUnitClassSurvivesAnEncodeDecodeRoundTrip)
{
    // Pins the size of the unit table: a class dropped from or added to the macro changes the
    // count and fails the test.
    int count = 0;
#define OWL_ROUND_TRIP(G, I)                                                                                           \
    RoundTrip<cUnit_##G##_##I>();                                                                                      \
    ++count;
    OWL_K5200_FOR_EACH_UNIT(OWL_ROUND_TRIP)
#undef OWL_ROUND_TRIP
    EXPECT_EQ(count, 67);
}

// ------------------------------------------------------------ decoding of received units

TEST(ReceiverUnits, DecodesTheWireLayoutsOfTheTables)
{
    {  // 34_18: u8 state, u32 id, str8 text; a 200-byte text (unsigned length byte)
        // As a signed byte, 200 would read as -56.
        const std::string t(200, 'q');
        std::uint8_t st = 0;
        std::uint32_t id = 0;
        std::string text;
        // The id 65541 is 0x10005, so a decoder that kept only 16 bits would return 5.
        cUnit_34_18::UnpackUnit(ReceivedUnit(w::Unit(34, 18, w::Cat({w::U8(2), w::U32(65541), w::Str8(t)}))), st, id,
                                text);
        EXPECT_EQ(st, 2);
        EXPECT_EQ(id, 65541u);
        EXPECT_EQ(text, t);
        // `text` still holds 200 characters here, so the decoder must overwrite it even when the
        // new text is empty.
        cUnit_34_18::UnpackUnit(ReceivedUnit(w::Unit(34, 18, w::Cat({w::U8(2), w::U32(1), w::Str8("")}))), st, id,
                                text);
        EXPECT_EQ(text, "");
    }
    {  // strlist8 with 200 elements
        Bytes payload = w::U8(200);
        for (int i = 0; i < 200; ++i)
            payload = w::Cat({payload, w::Str16(std::to_string(i))});
        std::vector<std::string> list;
        cUnit_22_10::UnpackUnit(ReceivedUnit(w::Unit(22, 10, payload)), list);
        // Has to be an assertion that stops the test, because the next line indexes the last
        // element.
        ASSERT_EQ(list.size(), 200u);
        EXPECT_EQ(list[199], "199");
    }
    {  // record list 27_26: 200 records of u16, u16, u16, str16
        Bytes payload = w::U8(200);
        // Record i carries i, i + 1 and i + 2, so record 7 must give 7, 9 and "r7"; mixed-up
        // columns would show.
        for (int i = 0; i < 200; ++i)
            payload = w::Cat({payload, w::U16(i), w::U16(i + 1), w::U16(i + 2),
                              w::Str16(std::string(1, 'r').append(std::to_string(i)))});
        cRecordList27 r;
        cUnit_27_26::UnpackUnit(ReceivedUnit(w::Unit(27, 26, payload)), r);
        ASSERT_EQ(r.texts.size(), 200u);
        EXPECT_EQ(r.first[7], 7);
        EXPECT_EQ(r.third[7], 9);
        EXPECT_EQ(r.texts[7], "r7");
        // empty payload: four empty containers
        cUnit_27_19::UnpackUnit(ReceivedUnit(w::Unit(27, 19)), r);
        // `r` came in with 200 records from the decode above, so this also proves that old
        // contents are cleared.
        EXPECT_TRUE(r.first.empty() && r.second.empty() && r.third.empty() && r.texts.empty());
    }
    {  // 22_15: 200 records of str16, u16, u16, u16
        Bytes payload = w::U8(200);
        // The text comes before the numbers in this layout. Record 199 has the third number 3 *
        // 199 = 597.
        for (int i = 0; i < 200; ++i)
            payload = w::Cat({payload, w::Str16(std::string(1, 'd').append(std::to_string(i))), w::U16(i),
                              w::U16(2 * i), w::U16(3 * i)});
        cRecordList22_15 r;
        cUnit_22_15::UnpackUnit(ReceivedUnit(w::Unit(22, 15, payload)), r);
        ASSERT_EQ(r.texts.size(), 200u);
        EXPECT_EQ(r.texts[199], "d199");
        EXPECT_EQ(r.third[199], 597);
    }
    {  // 27_34: a record with M = 0 and one with values
        // The layout is a u32 record count, then for each record a str16, a u32 value count and
        // that many u32 values.
        const Bytes payload =
            w::Cat({w::U32(2), w::Str16("none"), w::U32(0), w::Str16("two"), w::U32(2), w::U32(0xDEADBEEF), w::U32(7)});
        std::vector<cRecord27_34> recs;
        cUnit_27_34::UnpackUnit(ReceivedUnit(w::Unit(27, 34, payload)), recs);
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0].text, "none");
        EXPECT_TRUE(recs[0].values.empty());
        EXPECT_EQ(recs[1].values, (std::vector<std::uint32_t> {0xDEADBEEF, 7}));
    }
    {  // data frame with N = 0: payload of exactly 32 bytes
        const Bytes payload = w::DataFrame(1, 2, 3, 4, 5, 6, {});
        // Three u64 take 24 bytes, three u16 take 6, and the u16 value count takes the last 2.
        ASSERT_EQ(payload.size(), 32u);
        std::uint64_t a, c, d;
        std::uint16_t b, e, f;
        // Starts non-empty so that the check below shows a count of zero clears it.
        std::vector<std::uint16_t> v {9};
        cUnit_24_3::UnpackUnit(ReceivedUnit(w::Unit(24, 3, payload)), a, b, c, d, e, f, v);
        EXPECT_EQ(std::tie(a, b, c, d, e, f), std::make_tuple(1ull, 2, 3ull, 4ull, 5, 6));
        EXPECT_TRUE(v.empty());
    }
    {  // extra bytes after the last field are ignored; 20_7 with a payload is fine
        std::uint64_t v = 0;
        cUnit_27_68::UnpackUnit(ReceivedUnit(w::Unit(27, 68, w::Cat({w::U64(99), w::Raw("junk")}))), v);
        EXPECT_EQ(v, 99u);
        EXPECT_NO_THROW(cUnit_20_7::UnpackUnit(ReceivedUnit(w::Unit(20, 7, w::Raw("xyz")))));
    }
}

TEST(ReceiverUnits, MalformedUnitsFailCleanlyOrDecodeShort)
{
    const std::string notEnough = "Not enough data in unit";
    // Accepts only a `std::runtime_error` with exactly this message. Another exception type, such
    // as `std::bad_alloc`, escapes the helper and fails the test.
    auto expectNotEnough = [&](auto&& decode, const char* what) {
        try {
            decode();
            ADD_FAILURE() << what << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), notEnough) << what;
        }
    };
    std::string s;
    std::vector<std::string> list;
    cRecordList27 r27;
    cRecordList22_15 r22;
    std::vector<cRecord27_34> r34;
    std::uint64_t a = 0, c = 0, d = 0;
    std::uint16_t b = 0, e = 0, f = 0;
    std::vector<std::uint16_t> values;

    expectNotEnough(
        [&] {
            cUnit_27_161::UnpackUnit(ReceivedUnit(w::Unit(27, 161, {0x00, 0x05, 'a', 'b'})), s);
        },
        "str16 longer than the unit");
    expectNotEnough(
        [&] {
            cUnit_22_15::UnpackUnit(ReceivedUnit(w::Unit(22, 15, {1, 0x00, 0x09, 'a'})), r22);
        },
        "22_15 text cut inside");
    expectNotEnough(
        [&] {
            // The count says 2, but the 8 bytes after it are one record: 1, 2, 3 and an empty
            // text.
            cUnit_27_19::UnpackUnit(ReceivedUnit(w::Unit(27, 19, {2, 0, 1, 0, 2, 0, 3, 0, 0})), r27);
        },
        "27_19 second record missing");
    // The count must be checked against the bytes left before memory is set aside for it, or the
    // error could be an allocation failure instead.
    expectNotEnough([&] { cUnit_27_34::UnpackUnit(ReceivedUnit(w::Unit(27, 34, w::Cat({w::U32(0xFFFFFFFF)}))), r34); },
                    "27_34 count far beyond the unit");
    expectNotEnough(
        [&] {
            // 0x40000000 values of 4 bytes are 2^32 bytes, which wraps to 0 in 32-bit arithmetic,
            // so a size check done in 32 bits would let this count through.
            cUnit_27_34::UnpackUnit(
                ReceivedUnit(w::Unit(27, 34, w::Cat({w::U32(1), w::Str16("a"), w::U32(0x40000000)}))), r34);
        },
        "27_34 value count far beyond the unit");
    expectNotEnough([&] { cUnit_27_158::UnpackUnit(ReceivedUnit(w::Unit(27, 158, w::U16(0xFFFF))), list); },
                    "27_158 text count far beyond the unit");
    expectNotEnough(
        [&] {
            Bytes frame = w::DataFrame(1, 2, 3, 4, 5, 6, {7, 8});
            // Byte 31 is the low byte of the value count. Five values need 10 bytes and only 4
            // follow.
            frame[31] = 5;  // claims five values, holds two
            cUnit_21_3::UnpackUnit(ReceivedUnit(w::Unit(21, 3, frame)), a, b, c, d, e, f, values);
        },
        "data frame values cut");
}

// Cut-off fixed-width fields are treated differently from counted data: they raise no error, and
// the caller's variable keeps what it held. Callers therefore have to initialise their targets.
TEST(ReceiverUnits, ShortFixedFieldsDecodeWithoutError)
{
    // A u32 cut off by the unit's end: nothing consumed, no error.
    std::uint32_t v = 77;
    EXPECT_NO_THROW(cUnit_21_20::UnpackUnit(ReceivedUnit(w::Unit(21, 20, {1, 2})), v));
    EXPECT_EQ(v, 77u);
    // A unit with none of its fields: texts whose count is missing read as empty.
    std::uint16_t n = 5;
    // Unlike a number, a text with a missing count is overwritten, so "old" must not survive.
    std::string text = "old";
    EXPECT_NO_THROW(cUnit_27_22::UnpackUnit(ReceivedUnit(w::Unit(27, 22)), n, text));
    EXPECT_EQ(text, "");
    // A 22_15 record whose u16 values are cut off keeps zeros.
    cRecordList22_15 r;
    EXPECT_NO_THROW(
        cUnit_22_15::UnpackUnit(ReceivedUnit(w::Unit(22, 15, w::Cat({w::U8(1), w::Str16("t"), w::U8(9)}))), r));
    // The record still counts although only one byte follows its text, so the number columns stay
    // as long as the text column.
    ASSERT_EQ(r.first.size(), 1u);
    EXPECT_EQ(r.first[0], 0);
}
