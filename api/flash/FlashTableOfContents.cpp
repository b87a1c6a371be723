/*
 * Keeps the ordered in-memory file list of one flash area and converts it to and from its stored
 * bytes and a text listing. Lookups by name are linear and give 1-based positions, with 0 for not
 * found, so a failed lookup handed to Entry yields nullptr. Deserialize replaces the whole list,
 * AddEntry and RemoveEntry change it in memory, and Serialize fills a buffer the caller supplies.
 */
#include "api/flash/FlashTableOfContents.hpp"

#include <cstdio>
#include <cstring>

#include "toolbelt/Log.hpp"

namespace KVX_API {

using namespace flash;

const FlashFileEntry* FlashTableOfContents::Entry(std::size_t index) const
{
    return (index >= 1 && index <= entries_.size()) ? &entries_[index - 1] : nullptr;
}

FlashFileEntry* FlashTableOfContents::Entry(std::size_t index)
{
    return (index >= 1 && index <= entries_.size()) ? &entries_[index - 1] : nullptr;
}

// Appends without looking for an entry of the same name, and FindIndex returns the first match, so
// a caller replacing a file has to remove the old entry first. Growing the vector can move it,
// which invalidates pointers obtained from Entry.
void FlashTableOfContents::AddEntry(std::int64_t time, std::uint32_t size, std::uint32_t crc, const char* name,
                                    std::uint32_t firstPage, bool dirty)
{
    FlashFileEntry e;
    e.time = time;
    e.firstPage = firstPage;
    e.size = size;
    e.crc = crc;
    e.dirty = dirty ? 1 : 0;
    // The name array starts zeroed, so copying at most kNameBytes - 1 characters leaves a
    // terminator in place.
    if (name)
        std::strncpy(e.name, name, kNameBytes - 1);
    entries_.push_back(e);
    DebugDump("after add");
}

std::size_t FlashTableOfContents::FindIndex(const char* name) const
{
    if (!name)
        return 0;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (namesEqual(entries_[i].name, name))
            return i + 1;
    return 0;
}

// The output arguments are written only on a match; when 0 is returned they keep what the caller
// put there.
std::size_t FlashTableOfContents::Find(const char* name, std::uint32_t& size, std::int64_t& time, std::uint32_t& crc,
                                       std::uint32_t& firstPage) const
{
    std::size_t i = FindIndex(name);
    if (i) {
        const auto& e = entries_[i - 1];
        size = e.size;
        time = e.time;
        crc = e.crc;
        firstPage = e.firstPage;
    }
    return i;
}

bool FlashTableOfContents::RemoveEntry(const char* name)
{
    std::size_t i = FindIndex(name);
    if (!i)
        return false;
    // Later entries move down by one: after removing position 2, the former position 3 is found at
    // 2, so positions taken earlier are stale.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i - 1));
    return true;
}

void FlashTableOfContents::Serialize(std::uint8_t* buffer, std::uint32_t& length, std::uint32_t& crc)
{
    // The buffer must hold kTableAreaBytes, however few entries there are. The length and CRC
    // cover just the entries written: three 56-byte entries give 168 bytes.
    std::memset(buffer, 0xFF, kTableAreaBytes);
    std::size_t n = std::min<std::size_t>(entries_.size(), kMaxFiles);
    for (std::size_t i = 0; i < n; ++i) {
        auto& e = entries_[i];
        e.dirty = 0;
        std::uint8_t* p = buffer + i * kEntrySize;
        putI64(p + 0, e.time);
        putU32(p + 8, e.firstPage);
        putU32(p + 12, e.size);
        putU32(p + 16, e.crc);
        putU32(p + 20, 0);
        std::memcpy(p + 24, e.name, kNameBytes);
        p[24 + kNameBytes - 1] = 0;
    }
    length = static_cast<std::uint32_t>(n * kEntrySize);
    crc = crc32(buffer, length);
}

bool FlashTableOfContents::Deserialize(const std::uint8_t* buffer, std::uint32_t length)
{
    entries_.clear();
    // An empty table is valid and needs no buffer, so this comes before the null check.
    if (length == 0)
        return true;
    // A length of 100 is refused, for example, because 56 leaves a remainder of 44.
    if (!buffer || length % kEntrySize != 0 || length > kMaxFiles * kEntrySize)
        return false;
    for (std::uint32_t off = 0; off < length; off += kEntrySize) {
        const std::uint8_t* p = buffer + off;
        FlashFileEntry e;
        e.time = getI64(p + 0);
        e.firstPage = getU32(p + 8);
        e.size = getU32(p + 12);
        e.crc = getU32(p + 16);
        e.dirty = 0;  // a stored table never holds dirty files
        std::memcpy(e.name, p + 24, kNameBytes);
        e.name[kNameBytes - 1] = 0;
        entries_.push_back(e);
    }
    return true;
}

ReturnStatus FlashTableOfContents::GetFileList(char* buffer, std::uint32_t size) const
{
    if (!buffer || size == 0)
        return errorBufferLengthTooSmall;
    // The bounded length keeps the scan inside the buffer even if the caller's text has no
    // terminator.
    std::string text(buffer, strnlen(buffer, size));
    std::uint64_t total = 0;
    char line[128];
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& e = entries_[i];
        std::string t = formatFlashTimeLocal(e.time);
        std::snprintf(line, sizeof line, "%s|%d|%s\n", t.c_str(), static_cast<int>(e.size), e.name);
        text += line;
        total += e.size;
        KVX_LOG(LOG_FFS, "FlashTableOfContents::GetFileList(), file %2d: %s  %s (%d bytes)", static_cast<int>(i + 1),
                t.c_str(), e.name, static_cast<int>(e.size));
    }
    std::snprintf(line, sizeof line, "\n\nFiles: %d (%d bytes", static_cast<int>(entries_.size()),
                  static_cast<int>(total));
    text += line;
    // Room is needed for the terminator and one further byte, so 98 characters need a size of 100.
    // On refusal the buffer is unchanged.
    if (text.size() + 2 > size)
        return errorBufferLengthTooSmall;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return noError;
}

void FlashTableOfContents::DebugDump(const char* reason) const
{
    if (!LogOption(OPT_DEBUG_FILES) || !GLOGGER().isSetCurrentLogMask(LOG_USBFLASH))
        return;
    GLOGGER().logMessage(LOG_USBFLASH, "FFS Directory: %s", reason);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto& e = entries_[i];
        GLOGGER().logMessage(LOG_USBFLASH, "%2d: Page: %5d  %7d bytes %25s %s %s", static_cast<int>(i + 1),
                             static_cast<int>(e.firstPage), static_cast<int>(e.size), e.name,
                             e.dirty ? "DIRTY" : "     ", formatFlashTimeUtc(e.time).c_str());
    }
}

}  // namespace KVX_API
