// Fuzz target for the receiver's packet and unit decoders (libFuzzer entry point).
// The input is read two ways: as a stream of packets cut and walked like the link does,
// each unit decoded by its key; and, after a first byte that picks a unit class, as one
// unit handed to that class's decoder under its own group and id.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "ifs_packet.hpp"
#include "units.hpp"

using namespace owl_k5200;

namespace {

template <class U> void Decode(const cPortionPtr& unit)
{
    typename U::Fields fields {};
    std::apply([&unit](auto&... f) { U::UnpackUnit(unit, f...); }, fields);
}

// Decodes with the class registered for `key`; false if no class is.
bool DecodeByKey(std::uint16_t key, const cPortionPtr& unit)
{
    switch (key) {
#define OWL_FUZZ_CASE(G, I)                                                                                            \
    case cUnit_##G##_##I::kKey:                                                                                        \
        Decode<cUnit_##G##_##I>(unit);                                                                                 \
        return true;
        OWL_K5200_FOR_EACH_UNIT(OWL_FUZZ_CASE)
#undef OWL_FUZZ_CASE
    default:
        return false;
    }
}

void WalkPacket(cIFSPacket& packet)
{
    auto area = packet.UnitArea();
    while (area->ReadLeft() > 0) {
        const std::uint8_t* d = area->Data() + area->ReadPosition();
        const std::size_t left = area->ReadLeft();
        const std::size_t ulen = left >= 2 ? static_cast<std::size_t>(d[0] << 8 | d[1]) : 0;
        if (left < ulen + 4)
            return;
        const auto key = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
        auto unit = area->TakePortion(ulen + 4);
        try {
            DecodeByKey(key, unit);
        } catch (const std::exception&) {
            // a malformed unit is refused with an exception; anything else is a finding
        }
    }
}

cPortionPtr AsUnit(const std::uint8_t* data, std::size_t size, std::uint8_t group, std::uint8_t id)
{
    auto packet = std::make_shared<cIFSPacket>(size < 4 ? 4 : size);
    std::uint8_t* u = packet->UnitData();
    if (size)
        std::memcpy(u, data, size);
    if (size >= 4) {
        u[2] = group;
        u[3] = id;
    }
    packet->HeaderData()[2] = static_cast<std::uint8_t>(size >> 8);
    packet->HeaderData()[3] = static_cast<std::uint8_t>(size);
    return packet->UnitArea();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // 1. A stream of packets: header, LEN, LEN + 2 further bytes.
    std::size_t off = 0;
    while (size - off >= cIFSPacket::kHeaderSize) {
        const std::size_t len = static_cast<std::size_t>(data[off + 2] << 8 | data[off + 3]);
        if (size - off - cIFSPacket::kHeaderSize < len + cIFSPacket::kEndMarkerSize)
            break;
        cIFSPacket packet(len);
        std::memcpy(packet.HeaderData(), data + off, cIFSPacket::kHeaderSize);
        std::memcpy(packet.UnitData(), data + off + cIFSPacket::kHeaderSize, len + cIFSPacket::kEndMarkerSize);
        packet.CompleteReceived(len);
        WalkPacket(packet);
        off += cIFSPacket::kHeaderSize + len + cIFSPacket::kEndMarkerSize;
    }
    // 2. The rest of the input as one unit, for the decoder the first byte picks.
    if (size >= 1 && size - 1 <= 0xFFFF) {
        struct Entry {
            std::uint8_t group, id;
            void (*decode)(const cPortionPtr&);
        };
        static const Entry kAll[] = {
#define OWL_FUZZ_ENTRY(G, I) {G, I, &Decode<cUnit_##G##_##I>},
            OWL_K5200_FOR_EACH_UNIT(OWL_FUZZ_ENTRY)
#undef OWL_FUZZ_ENTRY
        };
        const Entry& e = kAll[data[0] % (sizeof kAll / sizeof kAll[0])];
        try {
            e.decode(AsUnit(data + 1, size - 1, e.group, e.id));
        } catch (const std::exception&) {
        }
    }
    return 0;
}
