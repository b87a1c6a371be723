/*
 * Converts header values to fixed-size byte fields and back. An ItemCodec turns one value into
 * bytes, VersionedItem pads them to the item's size, and ItemCluster runs its items in order and
 * pads up to the cluster's size. Write and Read skip whatever is not present in the file version
 * and must agree on sizes, since position alone tells which item a byte belongs to. The version
 * parser and the time conversions supply values for such items.
 */
#include "consumers/datafile/VersionedItem.hpp"

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/clock.hpp"

namespace KVX_API {

// Drops everything but digits and dots, then takes up to three parts, with missing or empty ones
// as 0: "V1.7" gives 1.7.0. A fourth part is ignored. A result of 0.0.0 counts as no version and
// throws, which is also how an empty text is refused.
VersionTriple ParseVersionTriple(const std::string& text)
{
    std::string kept;
    for (char c : text)
        if ((c >= '0' && c <= '9') || c == '.')
            kept.push_back(c);
    unsigned long parts[3] = {0, 0, 0};
    std::size_t index = 0, start = 0;
    // start may equal the length: in "1.2." the empty part after the last dot is read as 0.
    while (index < 3 && start <= kept.size()) {
        const std::size_t dot = kept.find('.', start);
        const std::string part = kept.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        unsigned long v = 0;
        for (char c : part)
            v = (v * 10 + static_cast<unsigned long>(c - '0')) & 0xFFFFFFFFul;  // digits only, no overflow trap
        parts[index++] = v;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    VersionTriple t {static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                     static_cast<std::uint16_t>(parts[2])};
    // Tested after the narrowing to 8, 8 and 16 bits, so 256.0.0 is refused like 0.0.0.
    if (t.major == 0 && t.minor == 0 && t.build == 0)
        throw std::invalid_argument(text + " is not in proper dotted triple notation");
    return t;
}

// The C library counts years from 1900 and months from 0, hence the offsets: 86400 seconds in UTC
// gives 1970-01-02 00:00:00. A time it cannot convert gives a default WallTime.
WallTime WallTime::FromSeconds(std::int64_t seconds, std::int32_t nanoseconds, bool local)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    if ((local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm)) == nullptr)
        return WallTime {};
    return WallTime {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanoseconds};
}

WallTime WallTime::Now()
{
    // floor rounds towards the past even before 1970, where a plain cast would round towards 0:
    // -0.5 s becomes -1. The result is UTC with the nanoseconds set to 0.
    const auto now = kvx::platform::currentClock().systemNow();
    return FromSeconds(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count(), 0, false);
}

// Checks each field by itself and does not match the day to the month. Second 60 leaves room for a
// leap second.
bool WallTime::Plausible() const
{
    return year >= 1900 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 &&
        hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
}

namespace {

// Works in chunks of at most 512 bytes: 1200 goes out as 512, 512 and 176.
void writeZeros(std::FILE* stream, std::size_t n)
{
    static const std::uint8_t zeros[512] = {};
    while (n > 0) {
        const std::size_t chunk = n < sizeof zeros ? n : sizeof zeros;
        std::fwrite(zeros, 1, chunk, stream);
        n -= chunk;
    }
}

}  // namespace

// Each codec turns a value into its file bytes and back.
template <> struct ItemCodec<std::string> {
    // No terminator is stored, so a text may fill its item completely; decode therefore stops at
    // the first zero byte or at the end of the buffer. It ignores the complete flag, and after a
    // short read the text is whatever arrived.
    static std::vector<std::uint8_t> encode(const std::string& v) { return {v.begin(), v.end()}; }
    static void decode(std::string& v, const std::vector<std::uint8_t>& buf, bool)
    {
        std::size_t n = 0;
        while (n < buf.size() && buf[n] != 0)
            ++n;
        v.assign(reinterpret_cast<const char*>(buf.data()), n);
    }
};

// Copies the value's memory as it is, in the machine's byte order. After a short read decode
// leaves the old value alone. An item wider than T is allowed, and its extra bytes are ignored.
template <class T> struct PlainCodec {
    static std::vector<std::uint8_t> encode(const T& v)
    {
        std::vector<std::uint8_t> b(sizeof(T));
        std::memcpy(b.data(), &v, sizeof(T));
        return b;
    }
    static void decode(T& v, const std::vector<std::uint8_t>& buf, bool complete)
    {
        if (complete && buf.size() >= sizeof(T))
            std::memcpy(&v, buf.data(), sizeof(T));
    }
};

template <> struct ItemCodec<std::uint32_t> : PlainCodec<std::uint32_t> {};
template <> struct ItemCodec<double> : PlainCodec<double> {};
template <> struct ItemCodec<std::uint64_t> : PlainCodec<std::uint64_t> {};
// For this type and WallTime the layout in memory is the layout in the file, so reordering or
// resizing their fields changes the format.
template <> struct ItemCodec<VersionTriple> : PlainCodec<VersionTriple> {};
template <> struct ItemCodec<WallTime> : PlainCodec<WallTime> {};

// Only the first byte counts: true in a 4-byte item is stored as 1, 0, 0, 0.
template <> struct ItemCodec<bool> {
    static std::vector<std::uint8_t> encode(bool v) { return {static_cast<std::uint8_t>(v ? 1 : 0)}; }
    static void decode(bool& v, const std::vector<std::uint8_t>& buf, bool complete)
    {
        if (complete && !buf.empty())
            v = buf[0] != 0;
    }
};

// Copied field by field to the packed offsets 0, 4, 12, 16 and 20. A copy of the whole struct
// could bring in alignment padding before the 8-byte field.
template <> struct ItemCodec<FileDataDescriptor> {
    static std::vector<std::uint8_t> encode(const FileDataDescriptor& d)
    {
        std::vector<std::uint8_t> b(24);
        std::memcpy(&b[0], &d.frameBytes, 4);
        std::memcpy(&b[4], &d.frameBytes64, 8);
        std::memcpy(&b[12], &d.samplesPerFrame, 4);
        std::memcpy(&b[16], &d.sampleBytesPerFrame, 4);
        std::memcpy(&b[20], &d.footerBytesPerFrame, 4);
        return b;
    }
    static void decode(FileDataDescriptor& d, const std::vector<std::uint8_t>& b, bool complete)
    {
        if (!complete || b.size() < 24)
            return;
        std::memcpy(&d.frameBytes, &b[0], 4);
        std::memcpy(&d.frameBytes64, &b[4], 8);
        std::memcpy(&d.samplesPerFrame, &b[12], 4);
        std::memcpy(&d.sampleBytesPerFrame, &b[16], 4);
        std::memcpy(&d.footerBytesPerFrame, &b[20], 4);
    }
};

template <> struct ItemCodec<ChannelCorrectionTable> {
    static std::vector<std::uint8_t> encode(const ChannelCorrectionTable& t)
    {
        std::vector<std::uint8_t> b(sizeof(float) * ChannelCorrectionTable::kValues);
        std::memcpy(b.data(), t.values.data(), b.size());
        return b;
    }
    static void decode(ChannelCorrectionTable& t, const std::vector<std::uint8_t>& b, bool complete)
    {
        if (complete && b.size() >= sizeof(float) * ChannelCorrectionTable::kValues)
            std::memcpy(t.values.data(), b.data(), sizeof(float) * ChannelCorrectionTable::kValues);
    }
};

template <class T> void VersionedItem<T>::Write(const VersionTriple& fileVersion, std::FILE* stream)
{
    if (!PresentIn(fileVersion))
        return;
    const std::vector<std::uint8_t> bytes = ItemCodec<T>::encode(value_);
    // Thrown before any byte of this item is written, though earlier items are already in the
    // stream. The check also keeps the subtraction below from wrapping.
    if (bytes.size() > size_)
        throw std::length_error(name_);
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
    writeZeros(stream, size_ - bytes.size());
}

// Takes the item's full size from the stream, however small the value is, so that the next item
// starts at its place. An absent item consumes nothing and keeps its value.
template <class T> void VersionedItem<T>::Read(const VersionTriple& fileVersion, std::FILE* stream)
{
    if (!PresentIn(fileVersion))
        return;
    std::vector<std::uint8_t> buf(size_, 0);
    const std::size_t got = size_ ? std::fread(buf.data(), 1, size_, stream) : 0;
    ItemCodec<T>::decode(value_, buf, got == size_);
}

// The member bodies exist only in this source, so a new item type needs both a codec above and a
// line here, or it will not link.
template class VersionedItem<std::string>;
template class VersionedItem<std::uint32_t>;
template class VersionedItem<double>;
template class VersionedItem<std::uint64_t>;
template class VersionedItem<bool>;
template class VersionedItem<VersionTriple>;
template class VersionedItem<WallTime>;
template class VersionedItem<FileDataDescriptor>;
template class VersionedItem<ChannelCorrectionTable>;

// Does not look at versions; the caller has to check PresentIn on the result.
IVersionedItem* ItemCluster::FindItem(const std::string& name) const
{
    for (const auto& item : items_)
        if (*item->GetName() == name)
            return item.get();
    return nullptr;
}

std::uint32_t ItemCluster::UsedSize(const VersionTriple& fileVersion) const
{
    std::uint32_t used = 0;
    for (const auto& item : items_)
        if (item->PresentIn(fileVersion))
            used += item->GetSize();
    return used;
}

// The present items must not add up to more than the cluster's size. The test before the padding
// prevents an unsigned wrap, but larger items would still push the following clusters out of
// place.
void ItemCluster::Write(const VersionTriple& fileVersion, std::FILE* stream)
{
    if (!PresentIn(fileVersion))
        return;
    for (const auto& item : items_)
        item->Write(fileVersion, stream);
    const std::uint32_t used = UsedSize(fileVersion);
    if (size_ > used)
        writeZeros(stream, size_ - used);
}

void ItemCluster::Read(const VersionTriple& fileVersion, std::FILE* stream)
{
    if (!PresentIn(fileVersion))
        return;
    for (const auto& item : items_)
        item->Read(fileVersion, stream);
    const std::uint32_t used = UsedSize(fileVersion);
    // Skips what Write padded: DataFormat in a 1.0.0 file has 104 bytes of items, so 920 are
    // passed over to reach the next cluster.
    if (size_ > used)
        std::fseek(stream, static_cast<long>(size_ - used), SEEK_CUR);
}

}  // namespace KVX_API
