/*
 * Stores one data blob and one 64-bit timestamp near the end of the flash, each in two alternating
 * slots so that the newest good copy survives while the other is rewritten. Every update first
 * reads both slots, picks the newest by counter, then writes the other slot with the next counter.
 * CRCs decide whether a copy counts, and a counter of 0 stands for no copy. The public operations
 * run inside inFlashMode and work through per-slot images in memory, which are reloaded from flash
 * each time and hold no state worth keeping between calls.
 */
#include "api/flash/Strongbox.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "toolbelt/Log.hpp"
#include "toolbelt/GlobalMutex.hpp"

namespace KVX_API {

using namespace flash;

namespace {
// Blob header fields.
constexpr std::size_t kCounter = 0, kLength = 8, kDataCrc = 12, kDataPages = 16, kEraseCount = 20, kMagic = 24,
                      kHeaderPage = 32, kRegionSubsector = 36, kTime = 40, kHeaderCrc = 252;
// A timestamp page carries this mark in byte 0 and one mark per entry from byte 1 on. The 16-byte
// entries start at offset 16.
constexpr std::uint8_t kPageInUse = 't';
constexpr std::uint8_t kEntryWritten = 0xEA;
constexpr std::uint8_t kEntryFree = 0xFF;

// Counters run on past 0xFFFFFFFF: they are compared as serial numbers (the later of two
// live copies is the one less than half the range ahead), and 0 stays "none".
bool counterNewer(std::uint32_t a, std::uint32_t b)
{
    if (a == 0)
        return false;
    if (b == 0)
        return true;
    // The unsigned difference wraps before it is read as signed: for a = 2 and b = 0xFFFFFFFE it
    // is 4, so a is newer although numerically smaller.
    return static_cast<std::int32_t>(a - b) > 0;
}
// Steps over 0 on wrap-around: 0xFFFFFFFF is followed by 1.
std::uint32_t nextCounter(std::uint32_t c) { return c + 1 == 0 ? 1 : c + 1; }
}  // namespace

Strongbox::Strongbox(FlashController& controller, FlashDevice& device, std::uint32_t deviceSizeMiB)
    : controller_(controller), device_(device), productFamily_(controller.GetProductFamily())
{
    std::uint32_t size = deviceSizeMiB * 1048576u;
    // The regions begin 262144 bytes before the end of the device, at subsectors s, s+16, s+32 and
    // s+48. A size below that would make the subtraction wrap, so s is then 0.
    std::uint32_t s = size >= 262144u ? (size - 262144u) / kSubsectorSize : 0;
    for (int r = 0; r < 4; ++r) {
        regionSubsector_[r] = s + 16u * static_cast<std::uint32_t>(r);
        regionPage_[r] = static_cast<std::uint16_t>(regionSubsector_[r] * kPagesPerSubsector);
    }
    for (auto& h : blobHeader_)
        putI64(h.data() + kTime, kUnsetTime);
}

// Runs body with the controller in flash mode and returns to run mode even when body fails. A
// refused flash mode means body is not run, and a refused return to run mode replaces body's own
// status.
template <class Body> ReturnStatus Strongbox::inFlashMode(const char* who, Body body)
{
    // Declared outside the if so that the mutex, when the controller has one, is held until after
    // the switch back to run mode.
    std::optional<ScopedGlobalMutex> hold;
    if (GlobalMutex* m = controller_.CaptureMutex())
        hold.emplace(*m, who);
    if (!controller_.ChangeControllerMode(1))
        return errorChangeToFlashMode;
    ReturnStatus st = body();
    if (!controller_.ChangeControllerMode(0))
        st = errorChangeToRunMode;
    return st;
}

// Resets the blob data, blob header and timestamp page of one slot (1 or 2) together. Blob and
// timestamp operations therefore discard each other's images, and each has to read from flash
// again before relying on them.
void Strongbox::ResetSlotImage(int slot)
{
    auto& data = blobData_[slot - 1];
    auto& header = blobHeader_[slot - 1];
    data.fill(0xFF);
    header.fill(0);
    putU32(header.data() + kMagic, kBlobMagic);
    putI64(header.data() + kTime, flashNow());
    putU32(header.data() + kHeaderPage, blobHeaderPage(slot));
    putU32(header.data() + kRegionSubsector, blobSubsector(slot));
    auto& ts = timestampPage_[slot - 1];
    ts.fill(0xFF);
    ts[0] = kPageInUse;
}

// Checks the header image already in memory. The length and page count bounds matter beyond this
// method, because ReadBlobSlot and ReadBlob use these fields as transfer sizes without checking
// them again.
bool Strongbox::ValidateBlobHeader(int slot)
{
    const std::uint8_t* h = blobHeader_[slot - 1].data();
    std::uint32_t magic = getU32(h + kMagic);
    // Erased flash reads as all ones, so an empty slot is the normal case here and is not logged.
    if (magic == 0xFFFFFFFFu)
        return false;
    if (magic != kBlobMagic) {
        KVX_LOG(LOG_STRONGBOX, "Mismatch BLOB[%d] wrong magic value, expected 0x%08x, read 0x%08x", slot, kBlobMagic,
                magic);
        return false;
    }
    std::uint32_t length = getU32(h + kLength);
    if (length > kMaxBlobLength)
        return false;
    // The header records its own page, so a header belonging to the other slot is not accepted
    // here.
    if (getU32(h + kHeaderPage) != blobHeaderPage(slot))
        return false;
    std::uint32_t pages = getU32(h + kDataPages);
    // The page count must cover the length, or the data check would read stale bytes.
    if (pages >= 256 || pages != (length + kPageSize - 1) / kPageSize)
        return false;
    // The CRC is the last field checked and covers the 252 bytes in front of it.
    std::uint32_t stored = getU32(h + kHeaderCrc), computed = crc32(h, kHeaderCrc);
    if (stored != computed) {
        KVX_LOG(LOG_STRONGBOX, "Mismatch BLOB Header[%d] CRC32, stored 0x%08x, computed 0x%08x", slot, stored,
                computed);
        return false;
    }
    return true;
}

ReturnStatus Strongbox::ReadBlobHeaders()
{
    for (int slot = 1; slot <= 2; ++slot) {
        ResetSlotImage(slot);
        if (ReturnStatus st = device_.ReadPage(blobHeaderPage(slot), blobHeader_[slot - 1].data()); st != noError)
            return st;
        // Zeroing the counter in memory is how a bad header is reported: GetNewestBlob treats 0 as
        // no copy. The flash itself is not changed.
        if (!ValidateBlobHeader(slot))
            putU32(blobHeader_[slot - 1].data() + kCounter, 0);
    }
    return noError;
}

// Needs a header that passed ValidateBlobHeader. A device error comes back as the status, whereas
// a CRC mismatch gives noError with dataValid false, which lets GetNewestBlob try the other slot.
ReturnStatus Strongbox::ReadBlobSlot(int slot, bool& dataValid)
{
    KVX_LOG(LOG_STRONGBOX, "Strongbox::ReadBlob[%d]", slot);
    const std::uint8_t* h = blobHeader_[slot - 1].data();
    auto& data = blobData_[slot - 1];
    std::uint32_t pages = getU32(h + kDataPages);
    std::uint32_t length = getU32(h + kLength);
    // Whole pages are read, starting one page after the header, but the CRC below covers only the
    // stored length.
    if (ReturnStatus st = device_.ReadBytes(blobHeaderPage(slot) + 1u, data.data(), pages * kPageSize); st != noError)
        return st;
    std::uint32_t computed = crc32(data.data(), length), stored = getU32(h + kDataCrc);
    dataValid = computed == stored;
    if (!dataValid)
        KVX_LOG(LOG_STRONGBOX, "Mismatch BLOB DATA[%d] CRC32, expected 0x%08x, read 0x%08x", slot, computed, stored);
    return noError;
}

// Sets slot to 1 or 2 and leaves that slot's header and data in the images, or sets 0 when there
// is no usable copy. Callers must take what they need before PrepareBlobFlashImage overwrites an
// image.
ReturnStatus Strongbox::GetNewestBlob(int& slot)
{
    slot = 0;
    if (ReturnStatus st = ReadBlobHeaders(); st != noError)
        return st;
    std::uint32_t c1 = getU32(blobHeader_[0].data() + kCounter);
    std::uint32_t c2 = getU32(blobHeader_[1].data() + kCounter);
    // Two empty slots are a valid state, not an error.
    if (c1 == 0 && c2 == 0)
        return noError;
    // Newer candidate first, the other as fall-back.
    int first = counterNewer(c2, c1) ? 2 : 1;
    // With counters 7 and 8, slot 2 is tried first and 3 - 2 gives slot 1 as the fall-back. If one
    // counter is 0, counterNewer puts the other slot first.
    int second = 3 - first;
    std::uint32_t secondCounter = second == 1 ? c1 : c2;
    bool valid = false;
    if (ReturnStatus st = ReadBlobSlot(first, valid); st != noError)
        return st;
    if (valid) {
        slot = first;
        return noError;
    }
    // The only copy has bad data and there is no other to fall back on, so the result is the same
    // as for an empty Strongbox.
    if (secondCounter == 0)
        return noError;
    if (ReturnStatus st = ReadBlobSlot(second, valid); st != noError)
        return st;
    if (valid) {
        slot = second;
        return noError;
    }
    // Reached when both headers are good but both data CRCs fail. UpdateBlob passes this error on
    // and writes nothing.
    KVX_LOG(LOG_ERROR, "Strongbox::GetNewestBlob() unexpected exit");
    return errorPlaceholder;
}

// Builds the complete slot in memory without touching the flash. The data CRC must be set before
// the header CRC, which covers it, so any new header field has to be filled in above that last
// step.
void Strongbox::PrepareBlobFlashImage(int slot, const std::uint8_t* data, std::uint32_t length, std::uint32_t counter)
{
    ResetSlotImage(slot);
    std::uint8_t* h = blobHeader_[slot - 1].data();
    std::uint32_t pages = (length + kPageSize - 1) / kPageSize;
    putU32(h + kDataPages, pages);
    // One header page plus the data pages, rounded up to groups of 16: 15 data pages give 31 / 16
    // = 1, and 16 data pages give 32 / 16 = 2.
    putU32(h + kEraseCount, (pages + 16) / 16);
    putU32(h + kLength, length);
    putU32(h + kCounter, counter);
    if (length)
        std::memcpy(blobData_[slot - 1].data(), data, length);
    putU32(h + kDataCrc, crc32(blobData_[slot - 1].data(), length));
    putU32(h + kHeaderCrc, crc32(h, kHeaderCrc));
    KVX_LOG(LOG_STRONGBOX, "PrepareBlobFlashImage[%d], len=%d, counter=%d", slot, static_cast<int>(length),
            static_cast<int>(counter));
}

ReturnStatus Strongbox::WriteBlobFlashImage(int slot)
{
    const std::uint8_t* h = blobHeader_[slot - 1].data();
    std::uint32_t count = getU32(h + kEraseCount);
    // For product family 1 an erase of four or more subsectors is widened to 16, the full spacing
    // between regions.
    if (productFamily_ == 1 && count > 3)
        count = 16;
    KVX_LOG(LOG_STRONGBOX, "Erasing strongbox blob[%d], subsector start: %d, num subsectors: %d", slot,
            static_cast<int>(blobSubsector(slot)), static_cast<int>(count));
    if (ReturnStatus st = device_.EraseSubsectors(blobSubsector(slot), count); st != noError) {
        KVX_LOG(LOG_ERROR, "Failed to erase strongbox blob[%d], error %d", slot, static_cast<int>(st));
        return st;
    }
    // Data first, header last: a cut in between leaves this slot without a valid header.
    std::uint32_t pages = getU32(h + kDataPages);
    ReturnStatus st = device_.WriteBytes(blobHeaderPage(slot) + 1u, blobData_[slot - 1].data(), getU32(h + kLength));
    if (st == noError)
        st = device_.WritePage(blobHeaderPage(slot), h);
    if (st != noError) {
        KVX_LOG(LOG_ERROR, "Error writing strongbox blob[%d], startpage: %d, numPages: %d", slot,
                static_cast<int>(blobHeaderPage(slot)), static_cast<int>(pages + 1));
        return st;
    }
    KVX_LOG(LOG_STRONGBOX, "Wrote strongbox blob[%d], startpage: %d, numPages: %d", slot,
            static_cast<int>(blobHeaderPage(slot)), static_cast<int>(pages + 1));
    return noError;
}

// Replaces the blob; a length of 0 is allowed and stores an empty one. GetNewestBlob has to
// succeed first, since both the counter and the target slot come from it.
ReturnStatus Strongbox::UpdateBlob(const std::uint8_t* data, std::uint32_t length)
{
    if (!data || length > kMaxBlobLength)
        return errorParameter;
    KVX_LOG(LOG_STRONGBOX, "Strongbox::UpdateBlob(len=%d)", static_cast<int>(length));
    return inFlashMode("UpdateBlob", [&]() -> ReturnStatus {
        int newest = 0;
        if (ReturnStatus st = GetNewestBlob(newest); st != noError)
            return st;
        std::uint32_t counter = newest ? nextCounter(getU32(blobHeader_[newest - 1].data() + kCounter)) : 1;
        // The slot with the newest copy is left alone: newest 1 with counter 5 leads to slot 2
        // with counter 6. With nothing stored, slot 1 gets counter 1.
        int target = newest == 1 ? 2 : 1;
        PrepareBlobFlashImage(target, data, length, counter);
        return WriteBlobFlashImage(target);
    });
}

ReturnStatus Strongbox::ReadBlob(std::uint8_t* buffer, std::int32_t* length)
{
    // On entry *length is the buffer's capacity and must cover the largest possible blob, whatever
    // size is stored. On return it is the blob's size, or 0 if there is none or reading failed.
    if (!buffer || !length || *length < static_cast<std::int32_t>(kMaxBlobLength))
        return errorParameter;
    *length = 0;
    return inFlashMode("ReadBlob", [&]() -> ReturnStatus {
        int slot = 0;
        if (ReturnStatus st = GetNewestBlob(slot); st != noError)
            return st;
        if (slot) {
            std::uint32_t n = getU32(blobHeader_[slot - 1].data() + kLength);
            std::memcpy(buffer, blobData_[slot - 1].data(), n);
            *length = static_cast<std::int32_t>(n);
        }
        KVX_LOG(LOG_STRONGBOX, "Strongbox::ReadBlob[%d] len: %d, done", slot, static_cast<int>(*length));
        return noError;
    });
}

// Entry i sits at offset 16 + 16 * i, so entry 2 starts at 48. It holds the counter at 0, the
// value at 4 and, at 12, a CRC over the first 12 bytes.
bool Strongbox::ValidateTimestampEntry(int slot, std::uint32_t i)
{
    const std::uint8_t* page = timestampPage_[slot - 1].data();
    if (page[0] != kPageInUse || page[1 + i] != kEntryWritten)
        return false;
    const std::uint8_t* e = page + 16 + 16 * i;
    std::uint32_t stored = getU32(e + 12), computed = crc32(e, 12);
    if (stored != computed) {
        KVX_LOG(LOG_STRONGBOX, "Mismatch timestamp[%d], slot %d: CRC32, stored 0x%08x, computed 0x%08x", slot,
                static_cast<int>(i), stored, computed);
        return false;
    }
    return true;
}

// Works on the page image in memory, so the page must have been read before. Counter and value
// stay 0 if no entry is valid.
void Strongbox::MaxTimestampCounter(int slot, std::uint32_t& counter, std::int64_t& value)
{
    counter = 0;
    value = 0;
    for (std::uint32_t i = 0; i < kTimestampEntries; ++i) {
        if (!ValidateTimestampEntry(slot, i))
            continue;
        const std::uint8_t* e = timestampPage_[slot - 1].data() + 16 + 16 * i;
        std::uint32_t c = getU32(e);
        if (counterNewer(c, counter)) {
            counter = c;
            value = getI64(e + 4);
        }
    }
}

// Leaves both timestamp pages in memory, which UpdateTimestamp relies on for finding the counter
// and checking the target page. Slot 0 and value 0 mean that none is stored.
ReturnStatus Strongbox::FindNewestTimestamp(int& slot, std::int64_t& value)
{
    slot = 0;
    value = 0;
    std::uint32_t counter[2];
    std::int64_t val[2];
    for (int s = 1; s <= 2; ++s) {
        ResetSlotImage(s);
        if (ReturnStatus st = device_.ReadPage(timestampPage(s), timestampPage_[s - 1].data()); st != noError)
            return st;
        MaxTimestampCounter(s, counter[s - 1], val[s - 1]);
    }
    if (counter[0] == 0 && counter[1] == 0)
        return noError;
    slot = counterNewer(counter[1], counter[0]) ? 2 : 1;
    value = val[slot - 1];
    return noError;
}

// Adds an entry to the slot's page and reads it back, moving to the next free entry if it does not
// verify. The subsector is erased at most once per call, so the loop ends with a verified entry, a
// device error or errorFlashWriteFailure.
ReturnStatus Strongbox::UpdateTimestampFlashImage(int slot, std::int64_t value, std::uint32_t counter)
{
    auto& page = timestampPage_[slot - 1];
    // An entry is free only when every byte of it is still erased: a write cut short can
    // leave the value programmed with the mark, counter and CRC still erased.
    // Entries tried since the last erase are never tried again, even when flash that takes
    // no bits leaves them looking free.
    std::uint32_t tried = 0;
    auto firstFree = [&]() -> int {
        // A page without the mark offers no entry, which forces the erase below. This covers blank
        // flash, where byte 0 reads 0xFF, and a page that UpdateTimestamp has marked as unusable.
        if (page[0] != kPageInUse)
            return -1;
        for (std::uint32_t i = 0; i < kTimestampEntries; ++i) {
            const std::uint8_t* e = page.data() + 16 + 16 * i;
            if (!(tried & (1u << i)) && page[1 + i] == kEntryFree &&
                std::all_of(e, e + 16, [](std::uint8_t b) { return b == 0xFF; }))
                return static_cast<int>(i);
        }
        return -1;
    };
    bool erased = false;
    for (;;) {
        int entry = firstFree();
        if (entry < 0) {
            // A freshly erased page that still does not take the entry is a failing flash.
            if (erased)
                return errorFlashWriteFailure;
            if (ReturnStatus st = device_.EraseSubsectors(timestampSubsector(slot), 1); st != noError) {
                KVX_LOG(LOG_ERROR,
                        "Strongbox::UpdateTimestampFlashImage() Failed to erase strongbox timestamp[%d], error %d",
                        slot, static_cast<int>(st));
                return st;
            }
            erased = true;
            // The erase makes every entry available again, so earlier failures no longer count.
            tried = 0;
            page.fill(0xFF);
            page[0] = kPageInUse;
            entry = 0;
        }
        tried |= 1u << entry;
        page[1 + entry] = kEntryWritten;
        std::uint8_t* e = page.data() + 16 + 16 * entry;
        putU32(e, counter);
        putI64(e + 4, value);
        putU32(e + 12, crc32(e, 12));
        // The whole page is written, but entries already on it are sent with the bits they have,
        // so only the new entry and its mark change.
        if (ReturnStatus st = device_.WritePage(timestampPage(slot), page.data()); st != noError) {
            KVX_LOG(LOG_ERROR,
                    "Strongbox::UpdateTimestampFlashImage() Failed to write strongbox timestamp %d, error %d", slot,
                    static_cast<int>(st));
            return st;
        }
        // Programming only clears bits: what is on flash now is checked, and a failed entry
        // (left marked, so never taken as free again) moves the write to the next one.
        if (ReturnStatus st = device_.ReadPage(timestampPage(slot), page.data()); st != noError)
            return st;
        // A good CRC alone is not enough: the entry must also hold exactly the counter and value
        // meant for it.
        if (ValidateTimestampEntry(slot, static_cast<std::uint32_t>(entry)) && getU32(e) == counter &&
            getI64(e + 4) == value)
            return noError;
        KVX_LOG(LOG_ERROR, "Strongbox::UpdateTimestampFlashImage() timestamp[%d] entry %d did not verify", slot, entry);
    }
}

ReturnStatus Strongbox::UpdateTimestamp(std::int64_t value)
{
    ResetSlotImage(1);
    ResetSlotImage(2);
    KVX_LOG(LOG_STRONGBOX, "Strongbox::UpdateTimestamp(data=%lld)", static_cast<long long>(value));
    return inFlashMode("UpdateTimestamp", [&]() -> ReturnStatus {
        int newest = 0;
        std::int64_t current = 0;
        if (ReturnStatus st = FindNewestTimestamp(newest, current); st != noError)
            return st;
        std::uint32_t counter = 0;
        // FindNewestTimestamp does not return the counter, so it is worked out again from the page
        // image still in memory.
        if (newest)
            MaxTimestampCounter(newest, counter, current);
        counter = nextCounter(counter);
        // Slots alternate: if slot 1 holds counter 9 and slot 2 holds 8, counter 10 goes to slot 2
        // and the page with 9 stays untouched.
        const int target = newest == 1 ? 2 : 1;
        // An entry of the target page that is not older than the new one (possible only
        // with counters far apart) would hide it: such a page starts afresh.
        bool fresh = false;
        for (std::uint32_t i = 0; i < kTimestampEntries; ++i)
            if (ValidateTimestampEntry(target, i) &&
                !counterNewer(counter, getU32(timestampPage_[target - 1].data() + 16 + 16 * i)))
                fresh = true;
        if (fresh)
            timestampPage_[target - 1][0] = 0;
        return UpdateTimestampFlashImage(target, value, counter);
    });
}

// Gives 0 both when nothing is stored and when the read fails, so the status is needed to tell
// these apart. A stored 0 looks the same as none.
ReturnStatus Strongbox::ReadTimestamp(std::int64_t* value)
{
    if (!value)
        return errorParameter;
    *value = 0;
    return inFlashMode("ReadTimestamp", [&]() -> ReturnStatus {
        int slot = 0;
        ReturnStatus st = FindNewestTimestamp(slot, *value);
        KVX_LOG(LOG_STRONGBOX, "Strongbox::ReadTimestamp[%d] ts: %lld, done", slot, static_cast<long long>(*value));
        return st;
    });
}

ReturnStatus Strongbox::Clear()
{
    KVX_LOG(LOG_STRONGBOX, "Strongbox::Clear()");
    ReturnStatus result = inFlashMode("Clear", [&]() -> ReturnStatus {
        // Stops at the first failed erase, leaving the later regions as they were. Once all four
        // are erased no counter is found, so the next blob and timestamp start again at 1.
        if (ReturnStatus st = device_.EraseSubsectors(blobSubsector(1), 16); st != noError)
            return st;
        if (ReturnStatus st = device_.EraseSubsectors(blobSubsector(2), 16); st != noError)
            return st;
        if (ReturnStatus st = device_.EraseSubsectors(timestampSubsector(1), 1); st != noError)
            return st;
        return device_.EraseSubsectors(timestampSubsector(2), 1);
    });
    if (result == noError)
        KVX_LOG(LOG_STRONGBOX, "Strongbox::Clear() done");
    return result;
}

}  // namespace KVX_API
