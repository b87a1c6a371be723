#pragma once
// The table of contents of a flash file system area: an ordered list of file entries,
// its 56-byte-per-entry stored form and its text listing.
#include <cstdint>
#include <string>
#include <vector>

#include "api/flash/FlashFormat.hpp"

namespace KVX_API {

struct FlashFileEntry {
    std::int64_t time = 0;
    std::uint32_t firstPage = 0;
    std::uint32_t size = 0;
    std::uint32_t crc = 0;
    std::uint32_t dirty = 0;
    char name[flash::kNameBytes] = {};
};

class FlashTableOfContents {
public:
    void Clear() { entries_.clear(); }
    std::size_t Count() const { return entries_.size(); }
    // 1-based; nullptr when out of range.
    const FlashFileEntry* Entry(std::size_t index) const;
    FlashFileEntry* Entry(std::size_t index);
    const std::vector<FlashFileEntry>& Entries() const { return entries_; }
    std::vector<FlashFileEntry>& Entries() { return entries_; }

    // The name is cut to 31 characters; callers refuse longer names before this.
    void AddEntry(std::int64_t time, std::uint32_t size, std::uint32_t crc, const char* name, std::uint32_t firstPage,
                  bool dirty);
    std::size_t FindIndex(const char* name) const;
    std::size_t Find(const char* name, std::uint32_t& size, std::int64_t& time, std::uint32_t& crc,
                     std::uint32_t& firstPage) const;
    bool RemoveEntry(const char* name);

    // Fills the whole table area (kTableAreaBytes) and clears every dirty flag.
    void Serialize(std::uint8_t* buffer, std::uint32_t& length, std::uint32_t& crc);
    // Refuses (false, list empty) a length that is not a whole number of entries or does
    // not fit the table area; names are always terminated.
    bool Deserialize(const std::uint8_t* buffer, std::uint32_t length);

    // Appends the listing to the text already in buffer; 3211 when it does not fit.
    ReturnStatus GetFileList(char* buffer, std::uint32_t size) const;
    void DebugDump(const char* reason) const;

private:
    std::vector<FlashFileEntry> entries_;
};

}  // namespace KVX_API
