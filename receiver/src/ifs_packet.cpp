/*
 * Builds and parses packets in one shared buffer through portions, each with its own start, write
 * position and read position. To send, a caller takes NextUnitPortion, writes a unit into it,
 * commits it with AddUnit and ends with Finish, which fills in the length and the end marker. To
 * receive, raw bytes are copied in, CompleteReceived marks them as units, and UnitArea gives the
 * window to read from. Portions share ownership of the buffer, so one may outlive its packet.
 */
#include "ifs_packet.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace owl_k5200 {

using cPortion = cIFSPacket::cPortion;

cPortion::cPortion(std::shared_ptr<Buffer> buffer, std::size_t start, std::size_t length)
    : buffer_(std::move(buffer)), start_(start), size_(length), readLimit_(length)
{}

void cPortion::WriteBE(std::uint64_t v, std::size_t width)
{
    if (WriteRoom() < width)
        return;
    std::uint8_t* p = buffer_->data() + start_ + writePos_;
    // Highest byte first: 0x1234 at width 2 is shifted by 8, then by 0, and stored as 12 34.
    for (std::size_t i = 0; i < width; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    writePos_ += width;
}

bool cPortion::WritePackedString(const std::string& text)
{
    // Room for count and text is checked together, because Write would drop a count without
    // telling. "abc" needs 2 + 3 = 5 bytes.
    if (text.size() > 0xFFFF || WriteRoom() < 2 + text.size())
        return false;
    Write(static_cast<std::uint16_t>(text.size()));
    if (!text.empty())
        std::memcpy(buffer_->data() + start_ + writePos_, text.data(), text.size());
    writePos_ += text.size();
    return true;
}

void cPortion::PatchU16(std::size_t offset, std::uint16_t v)
{
    // The bound is the portion's size, not its write position, which a patch leaves where it is.
    if (offset + 2 > size_)
        return;
    std::uint8_t* p = buffer_->data() + start_ + offset;
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

bool cPortion::ReadPackedString(std::string& text, std::size_t countWidth)
{
    std::size_t n = 0;
    if (countWidth == 1) {
        std::uint8_t c;
        if (!Read(c)) {
            text.clear();
            return false;
        }
        n = c;
    } else if (countWidth == 2) {
        std::uint16_t c;
        if (!Read(c)) {
            text.clear();
            return false;
        }
        n = c;
    } else {
        throw std::out_of_range("Packed string length data type size not supported");
    }
    // The count is already consumed when this throws; the read position is not put back.
    if (ReadLeft() < n)
        throw std::runtime_error(kNotEnoughData);
    text.assign(reinterpret_cast<const char*>(Cursor()), n);
    readPos_ += n;
    return true;
}

void cPortion::ReadRequiredPackedString(std::string& text, std::size_t countWidth)
{
    if (countWidth != 1 && countWidth != 2)
        throw std::out_of_range("Packed string length data type size not supported");
    if (!ReadPackedString(text, countWidth))
        throw std::runtime_error(kNotEnoughData);
}

void cPortion::ReadPackedStringList(std::vector<std::string>& list, std::size_t countWidth)
{
    std::size_t n = 0;
    if (countWidth == 1) {
        // Read leaves c alone when the count is cut off, so starting from zero turns a missing
        // count into an empty list.
        std::uint8_t c = 0;
        Read(c);
        n = c;
    } else if (countWidth == 2) {
        std::uint16_t c = 0;
        Read(c);
        n = c;
    } else {
        throw std::out_of_range("Packed string length data type size not supported");
    }
    // Every element needs at least its 2-byte count: never size the list beyond that.
    if (n > ReadLeft() / 2)
        throw std::runtime_error(kNotEnoughData);
    list.assign(n, std::string());
    for (auto& s : list)
        ReadRequiredPackedString(s, 2);
}

void cPortion::ReadArray16(std::vector<std::uint16_t>& values)
{
    std::uint16_t n = 0;
    Read(n);
    // Checked before resizing, so a wrong count cannot cause a large allocation. A count of 3
    // needs 6 bytes, after which the reads below cannot run short.
    if (static_cast<std::size_t>(n) * 2 > ReadLeft())
        throw std::runtime_error(kNotEnoughData);
    values.resize(n);
    for (auto& v : values)
        Read(v);
}

void cPortion::ReadArray32(std::vector<std::uint32_t>& values)
{
    std::uint32_t n = 0;
    Read(n);
    if (static_cast<std::size_t>(n) * 4 > ReadLeft())
        throw std::runtime_error(kNotEnoughData);
    values.resize(n);
    for (auto& v : values)
        Read(v);
}

std::shared_ptr<cPortion> cPortion::NewPortionAtWritePosition() const
{
    // The parent's write position does not move, so a second call before AddUnit yields a window
    // over the same bytes.
    return std::make_shared<cPortion>(buffer_, start_ + writePos_, size_ - writePos_);
}

std::shared_ptr<cPortion> cPortion::TakePortion(std::size_t n)
{
    if (ReadLeft() < n)
        return nullptr;
    // The new portion starts at this one's read position and can read exactly n bytes, so its
    // reader cannot run into the next unit.
    auto p = std::make_shared<cPortion>(buffer_, start_ + readPos_, n);
    readPos_ += n;
    return p;
}

std::shared_ptr<cPortion> cPortion::TakeRemainder()
{
    if (ReadLeft() == 0)
        return nullptr;
    return TakePortion(ReadLeft());
}

bool cPortion::Skip(std::size_t n)
{
    if (ReadLeft() < n)
        return false;
    readPos_ += n;
    return true;
}

cIFSPacket::cIFSPacket() : cIFSPacket(kMaxSendUnitBytes) {}

// The end marker's two bytes lie outside the unit window, so even a full unit area leaves room for
// Finish.
cIFSPacket::cIFSPacket(std::size_t unitCapacity)
    : buffer_(std::make_shared<Buffer>(kHeaderSize + unitCapacity + kEndMarkerSize)),
      header_(std::make_shared<cPortion>(buffer_, 0, kHeaderSize)),
      units_(std::make_shared<cPortion>(buffer_, kHeaderSize, unitCapacity))
{
    Reset();
}

void cIFSPacket::Reset()
{
    // Rewinding must come first: a header that already holds its 4 bytes has no room, and the
    // writes below would store nothing.
    header_->SetWritten(0);
    header_->Write(std::uint8_t {0xFA});
    header_->Write(std::uint8_t {0xFA});
    header_->Write(std::uint16_t {0});
    units_->SetWritten(0);
    endMarker_.reset();
}

std::shared_ptr<cPortion> cIFSPacket::NextUnitPortion() const { return units_->NewPortionAtWritePosition(); }

bool cIFSPacket::AddUnit(const std::shared_ptr<cPortion>& portion)
{
    // A portion must begin where the committed units end. Once a non-empty portion is added that
    // point has moved, so adding it again fails.
    if (!portion || portion->Start() != units_->Start() + units_->WritePosition())
        return false;
    units_->SetWritten(units_->WritePosition() + portion->WritePosition());
    return true;
}

void cIFSPacket::Finish()
{
    header_->PatchU16(2, static_cast<std::uint16_t>(units_->WritePosition()));
    // The marker follows the last unit, not the end of the buffer: 10 unit bytes put it at offset
    // 14 and make 16 bytes on the wire.
    endMarker_ = std::make_shared<cPortion>(buffer_, kHeaderSize + units_->WritePosition(), kEndMarkerSize);
    endMarker_->Write(std::uint8_t {0xFF});
    endMarker_->Write(std::uint8_t {0xFF});
}

std::uint16_t cIFSPacket::HeaderLength() const
{
    // Read straight from the buffer, since a received header is copied in without passing through
    // a portion. Bytes 01 2C give 300.
    const std::uint8_t* h = buffer_->data();
    return static_cast<std::uint16_t>((h[2] << 8) | h[3]);
}

std::shared_ptr<cPortion> cIFSPacket::UnitArea()
{
    // Setting the limit also rewinds the read position, so each call starts again at the first
    // unit.
    units_->SetReadLimit(HeaderLength());
    return units_;
}

void cIFSPacket::CompleteReceived(std::size_t len)
{
    // Bytes copied in through UnitData move no write position, and Finish derives the length and
    // the marker's place from it.
    units_->SetWritten(len);
    Finish();
}

}  // namespace owl_k5200
