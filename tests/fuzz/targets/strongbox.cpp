// The Strongbox over an image: reads of whatever the four regions hold, then a timestamp
// and a blob update, each of which must be what the next read returns. Input: a flags
// byte (bit 0: fix the CRCs after mutation), the two timestamp pages, the two blob header
// pages, then blob data (split between the two slots).
#include <algorithm>
#include <cstring>

#include "api/flash/FlashController.hpp"
#include "api/flash/FlashDevice.hpp"
#include "api/flash/FlashFormat.hpp"
#include "api/flash/Strongbox.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace {
namespace strongbox {

using namespace KVX_API;
using namespace KVX_API::flash;
using kvx::fuzz::Bytes;

// The controller side: the flash device is reached directly, the mode switch is accepted.
class Controller : public FlashController {
public:
    // The page calls report success without touching their buffers; the contents under test live
    // in the ImageFlashDevice's image.
    ReturnStatus ReadFlashPage(std::uint32_t, std::uint8_t*, std::uint32_t) override { return noError; }
    ReturnStatus ReadFlashPages(std::uint32_t, std::uint32_t*, std::uint32_t) override { return noError; }
    ReturnStatus WriteFlashPage(std::uint32_t, const std::uint8_t*, std::uint32_t) override { return noError; }
    ReturnStatus EraseFlashSubSectors(std::uint32_t, std::uint32_t, std::uint32_t) override { return noError; }
    bool ChangeControllerMode(std::uint32_t) override { return true; }
    bool SupportsExtendedPackets() override { return false; }
    std::uint32_t GetProductFamily() override { return 1; }
};

constexpr std::uint32_t kMiB = 1;
constexpr std::size_t kMaxData = 4 * kPageSize;

// Makes the CRCs match whatever bytes the image now holds, so that mutated contents can get beyond
// the CRC comparisons.
void fixCrcs(std::uint8_t* image, const Strongbox& box)
{
    for (int r = 0; r < 2; ++r) {
        std::uint8_t* page = image + std::size_t(box.RegionPage(r)) * kPageSize;
        // A timestamp page has 15 entries of 16 bytes from offset 16, with their marker bytes at
        // offsets 1 to 15. Only entries marked 0xEA get a CRC, stored in the last four bytes over
        // the first twelve.
        for (int i = 0; i < 15; ++i)
            if (page[1 + i] == 0xEA)
                putU32(page + 16 + 16 * i + 12, crc32(page + 16 + 16 * i, 12));
    }
    for (int r = 2; r < 4; ++r) {
        std::uint8_t* h = image + std::size_t(box.RegionPage(r)) * kPageSize;
        const std::uint32_t length = getU32(h + 8);
        // The length comes from the input, so it is bounded before that many bytes are read. An
        // oversized one keeps its old data CRC but still gets a matching header CRC.
        if (length <= Strongbox::kMaxBlobLength)
            putU32(h + 12, crc32(h + kPageSize, length));
        // Must come last, since the 252 bytes it covers include the data CRC just stored at offset
        // 12.
        putU32(h + 252, crc32(h, 252));
    }
}

int run(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 + 4 * kPageSize + 2 * kMaxData)
        return 0;
    kvx::fuzz::Input in(data, size);
    const bool fix = in.u8() & 1;
    Controller ctrl;
    ImageFlashDevice dev(0, kMiB);
    Strongbox box(ctrl, dev, kMiB);
    std::uint8_t* image = dev.Image().data();
    for (int r = 0; r < 4; ++r) {
        const Bytes page = in.take(kPageSize);
        std::copy(page.begin(), page.end(), image + std::size_t(box.RegionPage(r)) * kPageSize);
    }
    const Bytes rest = in.rest();
    // An odd byte goes to the second slot: 701 bytes split into 350 and 351. Each half is copied
    // to the page after its header, and the size limit above keeps it within kMaxData.
    const std::size_t half = rest.size() / 2;
    const auto mid = rest.begin() + static_cast<std::ptrdiff_t>(half);
    std::copy(rest.begin(), mid, image + (std::size_t(box.RegionPage(2)) + 1) * kPageSize);
    std::copy(mid, rest.end(), image + (std::size_t(box.RegionPage(3)) + 1) * kPageSize);
    // Done once headers and data are both in place, because the blob CRC is taken over the data.
    if (fix)
        fixCrcs(image, box);

    Bytes blob(Strongbox::kMaxBlobLength);
    std::int32_t len = static_cast<std::int32_t>(blob.size());
    // The results of these first reads are not checked, as an arbitrary image may rightly be
    // refused.
    box.ReadBlob(blob.data(), &len);
    std::int64_t ts = 0;
    box.ReadTimestamp(&ts);

    const std::int64_t value = static_cast<std::int64_t>(0x5EED0000u + size);
    if (box.UpdateTimestamp(value) == noError) {
        KVX_FUZZ_CHECK(box.ReadTimestamp(&ts) == noError);
        KVX_FUZZ_CHECK(ts == value);
    }
    const Bytes fresh(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(half));
    if (box.UpdateBlob(fresh.data(), static_cast<std::uint32_t>(fresh.size())) == noError) {
        // len carries the buffer's capacity in and the blob's length out, so it is set again
        // before each read.
        len = static_cast<std::int32_t>(blob.size());
        KVX_FUZZ_CHECK(box.ReadBlob(blob.data(), &len) == noError);
        KVX_FUZZ_CHECK(len == static_cast<std::int32_t>(fresh.size()));
        KVX_FUZZ_CHECK(std::equal(fresh.begin(), fresh.end(), blob.begin()));
    }
    return 0;
}

std::vector<Bytes> seeds()
{
    std::vector<Bytes> out;
    Controller ctrl;
    ImageFlashDevice dev(0, kMiB);
    Strongbox box(ctrl, dev, kMiB);
    // Lays the image out in the order run reads it: flags byte 1 to have the CRCs fixed, the four
    // region pages, then equally long data for both slots, so that run's halving splits them at
    // the right place.
    auto snapshot = [&](std::size_t dataBytes) {
        Bytes b {1};
        for (int r = 0; r < 4; ++r) {
            const std::uint8_t* p = dev.Image().data() + std::size_t(box.RegionPage(r)) * kPageSize;
            b.insert(b.end(), p, p + kPageSize);
        }
        for (int r = 2; r < 4; ++r) {
            const std::uint8_t* p = dev.Image().data() + (std::size_t(box.RegionPage(r)) + 1) * kPageSize;
            b.insert(b.end(), p, p + dataBytes);
        }
        out.push_back(std::move(b));
    };
    snapshot(0);
    Bytes a(300, 0xA5), c(700, 0x3C);
    box.UpdateBlob(a.data(), static_cast<std::uint32_t>(a.size()));
    box.UpdateTimestamp(1234);
    snapshot(300);
    box.UpdateBlob(c.data(), static_cast<std::uint32_t>(c.size()));
    // Twenty timestamps are more than the 15 entries of one page, so this seed shows the regions
    // after a page has filled up.
    for (int i = 0; i < 20; ++i)
        box.UpdateTimestamp(5000 + i);
    // 700 bytes per slot take in the longer blob whole, and the 300-byte one too if its slot still
    // holds it.
    snapshot(700);
    return out;
}

}  // namespace strongbox
}  // namespace

KVX_FUZZ_TARGET(strongbox, strongbox::run, strongbox::seeds);
