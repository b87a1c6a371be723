// The converter's calibration archive as any bytes, extracted with small bounds: an
// archive is extracted within them or refused with nothing written, and nothing lands
// outside the target folder.
#include <filesystem>
#include <string>

#include "tests/fuzz/fuzz_target.hpp"
#include "toolbelt/ZipFile.hpp"

namespace {
namespace zip_archive {

using kvx::fuzz::Bytes;
namespace fs = std::filesystem;

// The bounds are inclusive: four entries of exactly 4096 bytes fill the 16384 in total, and one
// more byte goes past it.
constexpr ZipFile::ExtractLimits kLimits {4096, 16384};

fs::path scratch() { return kvx::fuzz::scratchRoot() / "zip_archive"; }

int run(const std::uint8_t* data, std::size_t size)
{
    // The folder is emptied first because the walk below counts whatever it finds, so a file left
    // by an earlier input would be blamed on this one. The error code keeps a failed removal from
    // throwing.
    std::error_code ec;
    fs::remove_all(scratch(), ec);
    fs::create_directories(scratch());
    const fs::path archive = scratch() / "in.zip";
    const fs::path out = scratch() / "out";
    kvx::fuzz::writeFile(archive, data, size);
    const int answer = ZipFile(archive.string(), false).ExtractAll(out.string(), nullptr, kLimits);
    if (answer < 0)
        KVX_FUZZ_CHECK(!fs::exists(out) || fs::is_empty(out));
    std::uintmax_t total = 0;
    // The walk starts at the scratch folder rather than at out, so an entry named "../x" that
    // landed beside out would show up here as "x" and fail the check.
    for (const auto& e : fs::recursive_directory_iterator(scratch())) {
        const fs::path rel = e.path().lexically_relative(scratch());
        KVX_FUZZ_CHECK(rel == "in.zip" || *rel.begin() == "out");
        if (e.is_regular_file() && *rel.begin() == "out") {
            KVX_FUZZ_CHECK(e.file_size() <= kLimits.entryBytes);
            total += e.file_size();
        }
    }
    KVX_FUZZ_CHECK(total <= kLimits.totalBytes);
    return 0;
}

// Builds a seed with the archive writer itself, passing each text through one source file that is
// rewritten per entry. It empties the scratch folder too, so the bytes are returned rather than a
// path.
Bytes archiveOf(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::error_code ec;
    fs::remove_all(scratch(), ec);
    fs::create_directories(scratch());
    const fs::path archive = scratch() / "seed.zip";
    ZipFile zip(archive.string(), true);
    for (const auto& [name, text] : entries) {
        const fs::path source = scratch() / "source";
        kvx::fuzz::writeFile(source, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        zip.Add(source.string(), name);
    }
    // Closed before reading back, so that the bytes are those of a finished archive.
    zip.Close();
    return kvx::fuzz::readFile(archive);
}

std::vector<Bytes> seeds()
{
    // Within the bounds, one entry past its bound, and the total past its bound.
    return {archiveOf({{"config.txt", "MFC serial number=MFC-0042\n"}, {"sub/Config_A_Band_1.csv", "7,0,-1\n"}}),
            archiveOf({{"a", std::string(4097, 'a')}}),
            archiveOf({{"a", std::string(4096, 'a')},
                       {"b", std::string(4096, 'b')},
                       {"c", std::string(4096, 'c')},
                       {"d", std::string(4096, 'd')},
                       {"e", "e"}})};
}

}  // namespace zip_archive
}  // namespace

KVX_FUZZ_TARGET(zip_archive, zip_archive::run, zip_archive::seeds);
