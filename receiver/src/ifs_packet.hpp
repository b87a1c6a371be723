#pragma once
// Packets of the receiver protocol: FA FA, a big-endian unit length, the units, FF FF.
// A packet owns one buffer; portions are windows onto it that never copy bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace owl_k5200 {

// Text of the error a short unit raises while it is decoded.
inline constexpr const char* kNotEnoughData = "Not enough data in unit";

class cIFSPacket {
public:
    using Buffer = std::vector<std::uint8_t>;

    static constexpr std::size_t kHeaderSize = 4;
    static constexpr std::size_t kEndMarkerSize = 2;
    // A packet built for sending: header, at most 32,761 unit bytes and the end marker.
    static constexpr std::size_t kSendBufferSize = 32767;
    static constexpr std::size_t kMaxSendUnitBytes = kSendBufferSize - kHeaderSize - kEndMarkerSize;

    class cPortion {
    public:
        cPortion(std::shared_ptr<Buffer> buffer, std::size_t start, std::size_t length);

        // Fixed-width writes store nothing when the value does not fit.
        void Write(std::uint8_t v) { WriteBE(v, 1); }
        void Write(std::uint16_t v) { WriteBE(v, 2); }
        void Write(std::uint32_t v) { WriteBE(v, 4); }
        void Write(std::uint64_t v) { WriteBE(v, 8); }
        // str16: all of it or nothing.
        bool WritePackedString(const std::string& text);
        // Overwrites two bytes at `offset` of this portion (the unit length placeholder).
        void PatchU16(std::size_t offset, std::uint16_t v);

        // Fixed-width reads leave the target alone and return false when cut off.
        bool Read(std::uint8_t& v) { return ReadBE(v, 1); }
        bool Read(std::uint16_t& v) { return ReadBE(v, 2); }
        bool Read(std::uint32_t& v) { return ReadBE(v, 4); }
        bool Read(std::uint64_t& v) { return ReadBE(v, 8); }

        // Packed string with a 1- or 2-byte count. Returns false (text empty) when the count
        // itself is cut off; throws "Not enough data in unit" when the text is.
        bool ReadPackedString(std::string& text, std::size_t countWidth);
        // As above, but a missing count is an error too (an element a list promised).
        void ReadRequiredPackedString(std::string& text, std::size_t countWidth);
        // strlist8 (countWidth 1) or a u16-counted list of str16 texts (countWidth 2).
        void ReadPackedStringList(std::vector<std::string>& list, std::size_t countWidth);
        void ReadArray16(std::vector<std::uint16_t>& values);
        void ReadArray32(std::vector<std::uint32_t>& values);

        std::shared_ptr<cPortion> NewPortionAtWritePosition() const;
        std::shared_ptr<cPortion> TakePortion(std::size_t n);
        std::shared_ptr<cPortion> TakeRemainder();
        bool Skip(std::size_t n);

        std::size_t Start() const { return start_; }
        std::size_t Size() const { return size_; }
        std::size_t WritePosition() const { return writePos_; }
        std::size_t ReadPosition() const { return readPos_; }
        std::size_t ReadLimit() const { return readLimit_; }
        std::size_t ReadLeft() const { return readLimit_ - readPos_; }
        std::size_t WriteRoom() const { return size_ - writePos_; }
        void SetWritten(std::size_t n) { writePos_ = n < size_ ? n : size_; }
        void SetReadLimit(std::size_t n)
        {
            readLimit_ = n < size_ ? n : size_;
            readPos_ = 0;
        }
        const std::uint8_t* Data() const { return buffer_->data() + start_; }
        std::uint8_t* Data() { return buffer_->data() + start_; }

    private:
        void WriteBE(std::uint64_t v, std::size_t width);
        template <class T> bool ReadBE(T& v, std::size_t width)
        {
            if (ReadLeft() < width)
                return false;
            const std::uint8_t* p = Cursor();
            std::uint64_t r = 0;
            for (std::size_t i = 0; i < width; ++i)
                r = (r << 8) | p[i];
            v = static_cast<T>(r);
            readPos_ += width;
            return true;
        }
        std::uint8_t* Cursor() { return buffer_->data() + start_ + readPos_; }

        std::shared_ptr<Buffer> buffer_;
        std::size_t start_;
        std::size_t size_;
        std::size_t writePos_ = 0;
        std::size_t readPos_ = 0;
        std::size_t readLimit_;
    };

    // A packet for sending.
    cIFSPacket();
    // A packet able to hold `unitCapacity` bytes of units (receiving: up to 65,535).
    explicit cIFSPacket(std::size_t unitCapacity);

    void Reset();
    std::shared_ptr<cPortion> NextUnitPortion() const;
    bool AddUnit(const std::shared_ptr<cPortion>& portion);
    void Finish();
    // For a received packet: the unit area with its read limit set to LEN.
    std::shared_ptr<cPortion> UnitArea();

    // Received path: the header lands here, then the units and end marker.
    std::uint8_t* HeaderData() { return header_->Data(); }
    std::uint8_t* UnitData() { return units_->Data(); }
    std::size_t UnitCapacity() const { return units_->Size(); }
    std::uint16_t HeaderLength() const;
    // Marks `len` received unit bytes as the packet's units and finishes the packet.
    void CompleteReceived(std::size_t len);

    // The bytes on the wire (valid after Finish).
    const std::uint8_t* WireData() const { return buffer_->data(); }
    std::size_t WireSize() const { return kHeaderSize + units_->WritePosition() + kEndMarkerSize; }

private:
    std::shared_ptr<Buffer> buffer_;
    std::shared_ptr<cPortion> header_;
    std::shared_ptr<cPortion> units_;
    std::shared_ptr<cPortion> endMarker_;
};

using cIFSPacketPtr = std::shared_ptr<cIFSPacket>;
using cPortionPtr = std::shared_ptr<cIFSPacket::cPortion>;

}  // namespace owl_k5200
