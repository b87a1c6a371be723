/*
 * Turns a list of field kinds into a complete message class, with packing, unpacking, sending and
 * delivery. An incoming portion enters at OnReceive, is unpacked into a tuple of fields, and goes
 * through Deliver to the handler's callback for that unit. An outgoing unit starts at SendUnit, is
 * packed into a new packet and handed to the transmitter. The order of the kinds in an
 * OWL_K5200_UNIT line fixes the wire layout, the argument order of SendUnit and the callback
 * signature all at once, so changing a line changes the protocol.
 */
#pragma once
// The unit classes of the receiver protocol. Each cUnit_G_I bundles the unit's packer and
// unpacker, a support object (registered with the link; decodes and delivers received units,
// sends outgoing ones) and the callback interface a client logic implements to receive it.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ifs_packet.hpp"

namespace owl_k5200 {

// The outgoing end of the link: SendUnit hands it a packet that is already finished. The
// protected, non-virtual destructor means nobody can delete an implementation through this
// interface, so its lifetime is managed elsewhere.
class cIFSPacketTransmitterBase {
public:
    virtual void Transmit(const cIFSPacketPtr& packet) = 0;

protected:
    ~cIFSPacketTransmitterBase() = default;
};

// The type-independent face of a unit's support object, which lets code hold supports for
// different units side by side and pick one by group and id.
class cUnitSupportBase {
public:
    // A client derives from this and from the callback interface of each unit it wants. OnReceive
    // finds those interfaces at run time, so a unit the client leaves out is reported here instead
    // of failing to compile.
    class cUnitCallbackHandlerBase {
    public:
        virtual void OnUnknownUnit(const cPortionPtr& unit) = 0;
        // Called after the unit was unpacked, so a unit whose group or id does not match throws
        // before it gets here.
        virtual void OnUnitWithoutCallback(std::uint8_t group, std::uint8_t id) = 0;

    protected:
        ~cUnitCallbackHandlerBase() = default;
    };

    cUnitSupportBase(cIFSPacketTransmitterBase* transmitter, cUnitCallbackHandlerBase* handler, bool registration)
        : transmitter_(transmitter), handler_(handler), registration_(registration)
    {}
    virtual ~cUnitSupportBase() = default;

    virtual std::uint8_t GetGroup() const = 0;
    virtual std::uint8_t GetId() const = 0;
    virtual void OnReceive(const cPortionPtr& unit) = 0;

    // Gives for example cUnit_22_15:r, or cUnit_22_15:n without registration. std::to_string
    // prints the 8-bit values as numbers, because they are promoted to int.
    std::string GetRegistrationName() const
    {
        return "cUnit_" + std::to_string(GetGroup()) + "_" + std::to_string(GetId()) + (registration_ ? ":r" : ":n");
    }

protected:
    cIFSPacketTransmitterBase* Transmitter() const { return transmitter_; }
    cUnitCallbackHandlerBase* Handler() const { return handler_; }

private:
    // Neither pointer is owned or deleted here, so both objects must outlive this one. Sending
    // uses the transmitter and receiving uses the handler, each without a null check.
    cIFSPacketTransmitterBase* transmitter_;
    cUnitCallbackHandlerBase* handler_;
    bool registration_;
};

// Records of the list units.
struct cRecordList27 {  // 27_19, 27_26: u8 N, then N x (u16, u16, u16, str16)
    // Index i across the four containers makes up one record, so they should have equal lengths;
    // writing stops at the shortest.
    std::vector<std::uint16_t> first, second, third;
    std::vector<std::string> texts;
    bool operator==(const cRecordList27&) const = default;
};
// The members follow the wire order, text first, but the writer and reader name each field, so the
// order here does not set the layout.
struct cRecordList22_15 {  // 22_15: u8 N, then N x (str16, u16, u16, u16)
    std::vector<std::string> texts;
    std::vector<std::uint16_t> first, second, third;
    bool operator==(const cRecordList22_15&) const = default;
};
struct cRecord27_34 {  // 27_34: u32 N, then N x (str16, arr32); values first in memory
    std::vector<std::uint32_t> values;
    std::string text;
    bool operator==(const cRecord27_34&) const = default;
};

namespace kind {

using P = cIFSPacket::cPortion;

// The pattern that each field kind follows: type is what is stored, param is how a callback
// receives it, and size, write and read handle the wire form. cUnitCodec uses kinds only through
// these names, so a new kind needs all five. Here size must equal the bytes that write produces,
// because the packer decides by it whether the field fits.
template <class T> struct Int {
    using type = T;
    using param = T;
    static std::size_t size(T) { return sizeof(T); }
    static void write(P& p, T v) { p.Write(v); }
    static void read(P& p, T& v) { p.Read(v); }
};
using U8 = Int<std::uint8_t>;
using U16 = Int<std::uint16_t>;
using U32 = Int<std::uint32_t>;
using U64 = Int<std::uint64_t>;

struct Str16 {
    using type = std::string;
    using param = const std::string&;
    // The 2 is the length prefix, so an empty text still takes two bytes.
    static std::size_t size(const type& v) { return 2 + v.size(); }
    static void write(P& p, const type& v) { p.WritePackedString(v); }
    static void read(P& p, type& v) { p.ReadPackedString(v, 2); }
};
struct Str8 {
    using type = std::string;
    using param = const std::string&;
    // Uses the same cap of 255 as write; without it a long text would seem to need more room than
    // it takes and could be left out for no reason.
    static std::size_t size(const type& v) { return 1 + std::min<std::size_t>(v.size(), 255); }
    static void write(P& p, const type& v);
    static void read(P& p, type& v) { p.ReadPackedString(v, 1); }
};
struct StrList8 {
    using type = std::vector<std::string>;
    using param = const type&;
    static std::size_t size(const type& v);
    static void write(P& p, const type& v);
    static void read(P& p, type& v) { p.ReadPackedStringList(v, 1); }
};
struct StrList16 {
    using type = std::vector<std::string>;
    using param = const type&;
    static std::size_t size(const type& v);
    static void write(P& p, const type& v);
    static void read(P& p, type& v) { p.ReadPackedStringList(v, 2); }
};
struct Arr16 {
    using type = std::vector<std::uint16_t>;
    using param = const type&;
    // Three values take 2 + 2 * 3 = 8 bytes; the cap is the largest count that fits the 16-bit
    // prefix.
    static std::size_t size(const type& v) { return 2 + 2 * std::min<std::size_t>(v.size(), 0xFFFF); }
    static void write(P& p, const type& v);
    static void read(P& p, type& v) { p.ReadArray16(v); }
};
struct Records27 {
    using type = cRecordList27;
    using param = const type&;
    static std::size_t size(const type& v);
    static void write(P& p, const type& v);
    static void read(P& p, type& v);
};
struct Records22_15 {
    using type = cRecordList22_15;
    using param = const type&;
    static std::size_t size(const type& v);
    static void write(P& p, const type& v);
    static void read(P& p, type& v);
};
struct Records27_34 {
    using type = std::vector<cRecord27_34>;
    using param = const type&;
    static std::size_t size(const type& v);
    static void write(P& p, const type& v);
    static void read(P& p, type& v);
};

}  // namespace kind

namespace detail {

std::string UnitName(unsigned group, unsigned id);
// Marked noreturn because it ends by throwing, so the unpacker reads fields only when group and id
// match.
[[noreturn]] void ThrowUnexpectedUnit(unsigned group, unsigned id);

template <std::uint8_t G, std::uint8_t I, class... F> struct cUnitCodec {
    static constexpr std::uint8_t kGroup = G;
    static constexpr std::uint8_t kId = I;
    // Group and id joined into one number: unit 27_34 has the key 27 * 256 + 34 = 6946.
    static constexpr std::uint16_t kKey = static_cast<std::uint16_t>(G * 256 + I);
    using Fields = std::tuple<typename F::type...>;

    // Writes a four-byte header, which is a 16-bit length, the group and the id, and then the
    // fields in declared order. The length is known only at the end, so a zero holds its place
    // until it is patched. The portion must be fresh, since the patch goes to offset 0 and the
    // write position is taken as the size of the unit.
    static bool PackUnit(const cPortionPtr& portion, const typename F::type&... v)
    {
        auto& p = *portion;
        p.Write(std::uint16_t {0});
        p.Write(G);
        p.Write(I);
        // An item that does not fit is left out whole; the unit stays well formed.
        ((F::size(v) <= p.WriteRoom() ? F::write(p, v) : void()), ...);
        // The length leaves out the header: a unit with a single U8 ends at position 5 and gets
        // length 1. The test for 4 stops the subtraction from wrapping round when not even the
        // header was written.
        const std::size_t w = p.WritePosition();
        p.PatchU16(0, static_cast<std::uint16_t>(w >= 4 ? w - 4 : 0));
        return true;
    }

    // Reads what PackUnit wrote, in the same order. The fold over the comma operator runs strictly
    // from left to right, which matters because each read moves the position on for the next one.
    // A wrong group or id throws before any output argument is changed.
    static bool UnpackUnit(const cPortionPtr& portion, typename F::type&... v)
    {
        auto& p = *portion;
        // Steps over the length so that the next two reads give the group and the id.
        p.Skip(2);
        std::uint8_t g = 0, i = 0;
        p.Read(g);
        p.Read(i);
        if (g != G || i != I)
            ThrowUnexpectedUnit(G, I);
        (F::read(p, v), ...);
        return true;
    }
};

// A function type, not a pointer. Used in a class it declares a member function, so U16, Str16
// gives a callback taking a std::uint16_t and a const std::string&.
template <class... F> using CallbackFn = void(typename F::param...);

template <class U> class cUnitSupport : public cUnitSupportBase {
public:
    using cUnitSupportBase::cUnitSupportBase;
    std::uint8_t GetGroup() const override { return U::kGroup; }
    std::uint8_t GetId() const override { return U::kId; }

    // Unpacks into a local tuple and calls the client before returning, on the caller's thread.
    // Texts and lists reach the callback as references into that tuple, so a client that wants to
    // keep them must copy them. An exception from unpacking passes to the caller and no callback
    // is made.
    void OnReceive(const cPortionPtr& unit) override
    {
        typename U::Fields fields {};
        std::apply([&unit](auto&... f) { U::UnpackUnit(unit, f...); }, fields);
        // The callback interface is unrelated to the handler base, so the cast looks across the
        // client's whole object and gives null if the client does not derive from it.
        if (auto* cb = dynamic_cast<typename U::cCallbackInterface*>(Handler()))
            U::Deliver(*cb, fields);
        else
            Handler()->OnUnitWithoutCallback(U::kGroup, U::kId);
    }

    // Sends one unit in a packet of its own. The arguments are converted to the field types only
    // in the call to PackUnit, so a string literal will do for a Str16. The order is fixed: the
    // portion is filled before it is added, and the packet is finished before it is transmitted.
    template <class... A> void SendUnit(const A&... a) const
    {
        auto packet = std::make_shared<cIFSPacket>();
        auto portion = packet->NextUnitPortion();
        U::PackUnit(portion, a...);
        packet->AddUnit(portion);
        packet->Finish();
        Transmitter()->Transmit(packet);
    }
};

}  // namespace detail

// Defines the class for one unit; OWL_K5200_UNIT(21, 1, U8) gives cUnit_21_1 with its codec,
// callback interface and support class. The callback has the numbers in its name, so a client can
// implement many units without their functions clashing. __VA_OPT__ drops the comma for units
// without fields, such as 20_7. cSupport is only declared inside the struct and is defined after
// it, so that its base template works on a complete unit class. It inherits the constructor that
// takes the transmitter, handler and registration flag. A new unit also needs an entry in
// OWL_K5200_FOR_EACH_UNIT.
#define OWL_K5200_UNIT(G, I, ...)                                                                                      \
    struct cUnit_##G##_##I : detail::cUnitCodec<G, I __VA_OPT__(, ) __VA_ARGS__> {                                     \
        struct cCallbackInterface {                                                                                    \
            virtual detail::CallbackFn<__VA_ARGS__> OnUnit_##G##_##I = 0;                                              \
                                                                                                                       \
        protected:                                                                                                     \
            ~cCallbackInterface() = default;                                                                           \
        };                                                                                                             \
        template <class Tuple> static void Deliver(cCallbackInterface& cb, const Tuple& t)                             \
        {                                                                                                              \
            std::apply([&cb](const auto&... a) { cb.OnUnit_##G##_##I(a...); }, t);                                     \
        }                                                                                                              \
        class cSupport;                                                                                                \
    };                                                                                                                 \
    class cUnit_##G##_##I::cSupport : public detail::cUnitSupport<cUnit_##G##_##I> {                                   \
    public:                                                                                                            \
        using cUnitSupport::cUnitSupport;                                                                              \
    };

using kind::Arr16;
using kind::Records22_15;
using kind::Records27;
using kind::Records27_34;
using kind::Str16;
using kind::Str8;
using kind::StrList16;
using kind::StrList8;
using kind::U16;
using kind::U32;
using kind::U64;
using kind::U8;

// Group 20: connection and status.
OWL_K5200_UNIT(20, 0, U8, Str16)
OWL_K5200_UNIT(20, 4, Str16, U8, Str16)
OWL_K5200_UNIT(20, 7)
OWL_K5200_UNIT(20, 8, Str16, Str16, Str16)
OWL_K5200_UNIT(20, 10)
OWL_K5200_UNIT(20, 11)
OWL_K5200_UNIT(20, 12, Str16)
OWL_K5200_UNIT(20, 13, Str16)

// Groups 21, 22, 24: amplitude, detection and noise-floor data. A data frame is
// u64, u16, u64, u64, u16, u16 and a u16-counted list of u16 values.
#define OWL_K5200_DATA_FRAME U64, U16, U64, U64, U16, U16, Arr16
OWL_K5200_UNIT(21, 1, U8)
OWL_K5200_UNIT(21, 2, U8)
OWL_K5200_UNIT(21, 3, OWL_K5200_DATA_FRAME)
OWL_K5200_UNIT(21, 5, U64, U64, U64)
OWL_K5200_UNIT(21, 10, U64)
OWL_K5200_UNIT(21, 11, U64)
OWL_K5200_UNIT(21, 20, U32)
OWL_K5200_UNIT(21, 21, U32)

OWL_K5200_UNIT(22, 1, U8)
OWL_K5200_UNIT(22, 2, U8)
OWL_K5200_UNIT(22, 3, OWL_K5200_DATA_FRAME)
OWL_K5200_UNIT(22, 5, U64, U64, U64)
OWL_K5200_UNIT(22, 7, U64)
OWL_K5200_UNIT(22, 8, U64)
OWL_K5200_UNIT(22, 10, StrList8)
OWL_K5200_UNIT(22, 12, Str16)
OWL_K5200_UNIT(22, 13, Str16)
OWL_K5200_UNIT(22, 15, Records22_15)
OWL_K5200_UNIT(22, 17, U16, Str16)
OWL_K5200_UNIT(22, 18, U16, Str16)

OWL_K5200_UNIT(24, 1, U8)
OWL_K5200_UNIT(24, 2, U8)
OWL_K5200_UNIT(24, 3, OWL_K5200_DATA_FRAME)
OWL_K5200_UNIT(24, 5, U64, U64, U64)
OWL_K5200_UNIT(24, 7, U64)
OWL_K5200_UNIT(24, 8, U64)
#undef OWL_K5200_DATA_FRAME

// Group 27: receiver settings.
OWL_K5200_UNIT(27, 1, U8)
OWL_K5200_UNIT(27, 2, U8)
OWL_K5200_UNIT(27, 9, U64, U64, U64)
OWL_K5200_UNIT(27, 16, U64, U64, U64)
OWL_K5200_UNIT(27, 17, U64, U64, U64)
OWL_K5200_UNIT(27, 19, Records27)
OWL_K5200_UNIT(27, 21, U16, Str16)
OWL_K5200_UNIT(27, 22, U16, Str16)
OWL_K5200_UNIT(27, 24, U16, Str16)
OWL_K5200_UNIT(27, 26, Records27)
OWL_K5200_UNIT(27, 31, Str16, U64)
OWL_K5200_UNIT(27, 32, Str16, U64)
OWL_K5200_UNIT(27, 34, Records27_34)
OWL_K5200_UNIT(27, 67, U64)
OWL_K5200_UNIT(27, 68, U64)
OWL_K5200_UNIT(27, 70, U64)
OWL_K5200_UNIT(27, 71, U64)
OWL_K5200_UNIT(27, 110, U64, U64)
OWL_K5200_UNIT(27, 111, U64, U64)
OWL_K5200_UNIT(27, 158, StrList16)
OWL_K5200_UNIT(27, 160, Str16)
OWL_K5200_UNIT(27, 161, Str16)
OWL_K5200_UNIT(27, 162, U8, Str16)

// Group 28: sample streams.
OWL_K5200_UNIT(28, 1, U8)
OWL_K5200_UNIT(28, 2, U8)
OWL_K5200_UNIT(28, 14, U64, U64, U64)
OWL_K5200_UNIT(28, 16, U64)
OWL_K5200_UNIT(28, 17, U64)

// Groups 33 and 34: KTVF streaming.
OWL_K5200_UNIT(33, 35, U8, U8)
OWL_K5200_UNIT(33, 36, U8, U8)
OWL_K5200_UNIT(34, 5, U16, U8)
OWL_K5200_UNIT(34, 7, U16, U8)
OWL_K5200_UNIT(34, 18, U8, U32, Str8)

// Every unit class, for code that walks the whole catalogue (tests, decoders by key).
#define OWL_K5200_FOR_EACH_UNIT(X)                                                                                     \
    X(20, 0)                                                                                                           \
    X(20, 4) X(20, 7) X(20, 8) X(20, 10) X(20, 11) X(20, 12) X(20, 13) X(21, 1) X(21, 2) X(21, 3) X(21, 5) X(21, 10)   \
        X(21, 11) X(21, 20) X(21, 21) X(22, 1) X(22, 2) X(22, 3) X(22, 5) X(22, 7) X(22, 8) X(22, 10) X(22, 12)        \
            X(22, 13) X(22, 15) X(22, 17) X(22, 18) X(24, 1) X(24, 2) X(24, 3) X(24, 5) X(24, 7) X(24, 8) X(27, 1)     \
                X(27, 2) X(27, 9) X(27, 16) X(27, 17) X(27, 19) X(27, 21) X(27, 22) X(27, 24) X(27, 26) X(27, 31)      \
                    X(27, 32) X(27, 34) X(27, 67) X(27, 68) X(27, 70) X(27, 71) X(27, 110) X(27, 111) X(27, 158)       \
                        X(27, 160) X(27, 161) X(27, 162) X(28, 1) X(28, 2) X(28, 14) X(28, 16) X(28, 17) X(33, 35)     \
                            X(33, 36) X(34, 5) X(34, 7) X(34, 18)

}  // namespace owl_k5200
