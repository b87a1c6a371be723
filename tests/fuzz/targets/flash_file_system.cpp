// The flash file system over an image: the table of contents alone, then a mount of the
// area, its listing and files, and an added file that must read back, and through a
// second mount read back or be reported damaged. Input: a flags byte (bit 0: fix the CRCs after mutation, so the parser
// gets past them), then the area's first pages (header, table, data).
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "api/flash/CalibrationCache.hpp"
#include "api/flash/FlashDevice.hpp"
#include "api/flash/FlashFileSystem.hpp"
#include "api/flash/FlashFormat.hpp"
#include "api/flash/FlashTableOfContents.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace {
namespace flash_file_system {

using namespace KVX_API;
using namespace KVX_API::flash;
using kvx::fuzz::Bytes;

constexpr std::uint32_t kAreaKiB = 256;
constexpr std::size_t kMaxImage = 64 * kPageSize;
constexpr const char* kModel = "KVX306";
constexpr const char* kSerial = "F000001";

// Header, table and file CRCs made to agree with the (mutated) contents.
void fixCrcs(std::uint8_t* area, std::size_t areaBytes)
{
    std::uint8_t* hd = area;
    const std::uint32_t len = getU32(hd + hdr::tableLength);
    if (len <= kTableAreaBytes) {
        for (std::uint32_t off = 0; off + kEntrySize <= len; off += kEntrySize) {
            std::uint8_t* e = hd + kPageSize + off;
            const std::uint64_t first = kReservedBytes + std::uint64_t(getU32(e + 8)) * kPageSize;
            const std::uint32_t size = getU32(e + 12);
            if (first + size <= areaBytes)
                putU32(e + 16, crc32(area + first, size));
        }
        putU32(hd + hdr::tableCrc, crc32(hd + kPageSize, len));
    }
    sealHeader(hd);
}

void clearMirror()
{
    std::filesystem::path root;
    std::error_code ec;
    if (CalibrationCache::GetCacheRoot(root))
        std::filesystem::remove_all(root, ec);
}

Bytes read(FlashFileSystem& f, const char* name, ReturnStatus& st)
{
    Bytes buf(f.DataPages() * kPageSize);
    std::uint32_t len = 0;
    st = f.RetrieveFileToMemoryBuffer(buf.data(), static_cast<std::uint32_t>(buf.size()), &len, name);
    buf.resize(st == noError ? std::min<std::size_t>(len, buf.size()) : 0);
    return buf;
}

int run(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 1 + kMaxImage)
        return 0;
    const bool fix = data[0] & 1;
    ImageFlashDevice dev(0, 1);
    std::uint8_t* area = dev.Image().data();
    std::memcpy(area, data + 1, size - 1);
    const std::size_t areaBytes = std::size_t(kAreaKiB) * 1024;
    if (fix)
        fixCrcs(area, areaBytes);

    // The table alone: what it accepts serializes back to the same entries.
    FlashTableOfContents toc;
    if (toc.Deserialize(area + kPageSize, getU32(area + hdr::tableLength))) {
        char text[8192] = {};
        toc.GetFileList(text, sizeof text);
        std::vector<std::uint8_t> again(kTableAreaBytes);
        std::uint32_t len = 0, crc = 0;
        const auto before = toc.Entries();
        toc.Serialize(again.data(), len, crc);
        FlashTableOfContents back;
        KVX_FUZZ_CHECK(back.Deserialize(again.data(), len));
        KVX_FUZZ_CHECK(back.Count() == before.size());
    }

    clearMirror();
    FlashFileSystem ffs(dev, 0, kAreaKiB);
    if (ffs.Mount(kModel, kSerial, false) != noError)
        return 0;
    char list[8192];
    ffs.GetFileList(list, sizeof list);
    std::vector<std::string> names;
    for (const auto& e : ffs.Table().Entries())
        names.emplace_back(e.name, strnlen(e.name, sizeof e.name));
    for (const auto& n : names) {
        ReturnStatus st;
        read(ffs, n.c_str(), st);
    }
    // A file added and committed is what is read back, here and after a fresh mount.
    const Bytes added(data + 1, data + std::min<std::size_t>(size, 1 + 700));
    if (ffs.AddFileFromMemoryBuffer(added.data(), static_cast<std::uint32_t>(added.size()), "fuzz.bin", true) ==
        noError) {
        ReturnStatus st;
        KVX_FUZZ_CHECK(read(ffs, "fuzz.bin", st) == added);
        clearMirror();
        FlashFileSystem again(dev, 0, kAreaKiB);
        // A fresh mount reads flash: it gives the same bytes or reports the damage (pages
        // taken as free that were not erased spoil what is written over them).
        if (again.Mount(kModel, kSerial, false) == noError) {
            const Bytes back = read(again, "fuzz.bin", st);
            KVX_FUZZ_CHECK(st != noError || back == added);
        }
    }
    return 0;
}

std::vector<Bytes> seeds()
{
    std::vector<Bytes> out;
    ImageFlashDevice dev(0, 1);
    clearMirror();
    FlashFileSystem ffs(dev, 0, kAreaKiB);
    if (ffs.Mount(kModel, kSerial, true) != noError)
        return out;
    auto snapshot = [&] {
        Bytes b {1};
        b.insert(b.end(), dev.Image().begin(), dev.Image().begin() + kMaxImage);
        out.push_back(std::move(b));
    };
    snapshot();
    const char* names[] = {"Cal.bin", "Alignment.csv", "x"};
    for (int i = 0; i < 3; ++i) {
        Bytes content(static_cast<std::size_t>(100 + 900 * i));
        for (std::size_t k = 0; k < content.size(); ++k)
            content[k] = static_cast<std::uint8_t>(k * 7 + i);
        ffs.AddFileFromMemoryBuffer(content.data(), static_cast<std::uint32_t>(content.size()), names[i], true);
    }
    snapshot();
    ffs.RemoveFile("Alignment.csv", true);
    snapshot();
    clearMirror();
    return out;
}

}  // namespace flash_file_system
}  // namespace

KVX_FUZZ_TARGET(flash_file_system, flash_file_system::run, flash_file_system::seeds);
