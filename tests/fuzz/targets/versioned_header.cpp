// The versioned header of the IF data files, read from any bytes. What was read must
// write back and read again to the same bytes.
#include <cstdio>

#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace {
namespace versioned_header {

using namespace KVX_API;
using kvx::fuzz::Bytes;

// A header written at an older format, as older writers left them.
class HeaderAt : public KVXVersionedHeaderFile {
public:
    explicit HeaderAt(VersionTriple v) : KVXVersionedHeaderFile(nullptr)
    {
        formatVersion_ = v;
        Set("VersionInfo", "File_Format", v);
    }
};

Bytes written(VersionedHeaderFile& h)
{
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    h.Write(f);
    std::fclose(f);
    Bytes b(buf, buf + len);
    std::free(buf);
    return b;
}

void readFrom(VersionedHeaderFile& h, const Bytes& b)
{
    // fmemopen refuses an empty buffer: one byte past the data stands in, unread.
    Bytes copy = b;
    copy.push_back(0);
    std::FILE* f = fmemopen(copy.data(), b.size() ? b.size() : 1, "rb");
    if (b.empty())
        std::fseek(f, 1, SEEK_SET);
    h.Read(f);
    std::fclose(f);
}

int run(const std::uint8_t* data, std::size_t size)
{
    if (size > 65536)
        return 0;
    KVXVersionedHeaderFile first(nullptr);
    readFrom(first, Bytes(data, data + size));
    std::string id;
    double d = 0;
    WallTime w;
    first.Get("FileID", "File_ID", id);
    first.Get("DataFormat", "Sample_Rate", d);
    first.Get("DataFormat", "Wall_Time", w);
    (void)first.Complete();
    if (!first.Complete())
        return 0;
    const Bytes once = written(first);
    KVXVersionedHeaderFile second(nullptr);
    readFrom(second, once);
    KVX_FUZZ_CHECK(second.Complete());
    KVX_FUZZ_CHECK(written(second) == once);
    return 0;
}

std::vector<Bytes> seeds()
{
    std::vector<Bytes> out;
    for (VersionTriple v : {VersionTriple {1, 0, 0}, VersionTriple {1, 1, 0}, VersionTriple {1, 2, 0}}) {
        HeaderAt h(v);
        h.Set<std::string>("FileID", "File_ID", KVXVersionedHeaderFile::kFileId);
        h.Set("InstrumentSetup", "RF_Center_Frequency", 2.4e9);
        h.Set("DataFormat", "Wall_Time", WallTime {2023, 3, 4, 5, 6, 7, 250});
        h.Set("DataFormat", "Ticks_Per_Second", 112000000ull);
        h.Set("Channel_Correction", "Number_Table_Entries", 3u);
        ChannelCorrectionTable t;
        t.values[0] = 1e6f;
        t.values[1] = 2e6f;
        t.values[2] = 3e6f;
        h.Set("Channel_Correction", "Frequency_Table", t);
        out.push_back(written(h));
    }
    return out;
}

}  // namespace versioned_header
}  // namespace

KVX_FUZZ_TARGET(versioned_header, versioned_header::run, versioned_header::seeds);
