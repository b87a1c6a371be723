// The versioned data-file header: default and updated golden bytes, older formats read
// back, the item framework's padding and size rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/connection/cDataManager.hpp"
#include "consumers/datafile/KVXVersionedHeaderFile.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace KVX_API;

// Owns a temporary file, which the system removes when the destructor closes it.
struct File {
    std::FILE* f = std::tmpfile();
    ~File() { std::fclose(f); }
    std::vector<std::uint8_t> bytes() const
    {
        // Flushed first, so that bytes still in the stream's buffer are counted in the size.
        std::fflush(f);
        std::fseek(f, 0, SEEK_END);
        const long n = std::ftell(f);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
        std::fseek(f, 0, SEEK_SET);
        if (!out.empty()) {
            EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
        }
        // Back to the start, so that a header can be read from the same stream straight
        // afterwards.
        std::fseek(f, 0, SEEK_SET);
        return out;
    }
    void put(const std::vector<std::uint8_t>& b)
    {
        std::fseek(f, 0, SEEK_SET);
        if (!b.empty())
            std::fwrite(b.data(), 1, b.size(), f);
        std::fflush(f);
        // The seek also separates the write from the read that follows, which C streams require on
        // a file open for both.
        std::fseek(f, 0, SEEK_SET);
    }
};

// A header that writes at an older format version, as an older writer did.
class OldHeader : public KVXVersionedHeaderFile {
public:
    OldHeader(VersionTriple v) : KVXVersionedHeaderFile(nullptr)
    {
        // Both are needed: the member decides which items Write puts out, and the item is what a
        // reader finds in the file as the format version.
        formatVersion_ = v;
        Set("VersionInfo", "File_Format", v);
    }
};

template <class T> T at(const std::vector<std::uint8_t>& b, std::size_t offset)
{
    T v;
    // Copied rather than cast, because offsets such as 2084 are not multiples of eight and a
    // double cannot be read in place there.
    std::memcpy(&v, &b[offset], sizeof v);
    return v;
}

// The range leaves out its end, so neighbouring checks can share a boundary.
bool allZero(const std::vector<std::uint8_t>& b, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

TEST(DataFileHeader, DefaultHeaderGoldenBytes)
{
    KVXVersionedHeaderFile h(nullptr);
    // Fills the data descriptor that is compared with the framed bytes further down.
    h.SetFramedData(1);
    File file;
    h.Write(file.f);
    const auto b = file.bytes();
    ASSERT_EQ(b.size(), 16384u);
    EXPECT_TRUE(allZero(b, 0, 512)) << "File_ID empty";
    EXPECT_EQ(at<std::uint32_t>(b, 512), 0x12345678u);
    EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 512, b.begin() + 520)),
              (std::vector<std::uint8_t> {0x78, 0x56, 0x34, 0x12, 0x01, 0x02, 0x00, 0x00}));
    EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 520, b.begin() + 532)),
              (std::vector<std::uint8_t> {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[596])), "KVX306");
    EXPECT_TRUE(allZero(b, 628, 1024)) << "VersionInfo padding";
    EXPECT_EQ(at<std::uint32_t>(b, 2048), 161u);
    // Six little-endian 32-bit numbers: 16384, 16384, 0, 8178, 16356 and 28. They fit together:
    // 8178 * 2 is 16356, and 16356 + 28 is 16384.
    const std::vector<std::uint8_t> framed {0x00, 0x40, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0xF2, 0x1F, 0x00, 0x00, 0xE4, 0x3F, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 2052, b.begin() + 2076), framed);
    EXPECT_EQ(at<double>(b, 2084), 112e6);
    EXPECT_EQ(at<double>(b, 2092), 40e6);
    EXPECT_EQ(at<std::uint32_t>(b, 4096), 3u);
    // The type takes four bytes of a 256-byte field, 4096 to 4352, and the rest of the field must
    // be zero.
    EXPECT_TRUE(allZero(b, 4100, 4352)) << "type field padding";
    EXPECT_EQ(at<std::uint32_t>(b, 4352), 0u);
    EXPECT_TRUE(allZero(b, 4356, 16384)) << "tables, cluster padding and the tail";
    // DataFormat starts at 2048, so its 172 used bytes end at 2220, and zeros follow up to 3072.
    EXPECT_TRUE(allZero(b, 2220, 3072)) << "DataFormat padding after 172 used bytes";
}

TEST(DataFileHeader, UnframedDescriptorIsZero)
{
    KVXVersionedHeaderFile h(nullptr);
    ASSERT_TRUE(h.Set("DataFormat", "File_Data_Descriptor", FileDataDescriptor {}));
    File file;
    h.Write(file.f);
    EXPECT_TRUE(allZero(file.bytes(), 2052, 2076));
}

TEST(DataFileHeader, UpdatedValuesLandAtTheirOffsets)
{
    KVXVersionedHeaderFile h(nullptr);
    ASSERT_TRUE(h.Set<std::string>("FileID", "File_ID", KVXVersionedHeaderFile::kFileId));
    // The parts are read as decimal numbers, so "0087" gives 87, and the fourth part is dropped.
    // In the file this becomes the bytes 3, 13, 87, 0.
    ASSERT_TRUE(h.Set("VersionInfo", "API_SW_Version", ParseVersionTriple("3.13.0087.0")));
    ASSERT_TRUE(h.Set("InstrumentSetup", "Reference_Level", -10.5));
    ASSERT_TRUE(h.Set("InstrumentSetup", "Alignment_State", true));
    ASSERT_TRUE(h.Set("DataFormat", "RefTime_Source", 2u));
    ASSERT_TRUE(h.Set("DataFormat", "Wall_Time", WallTime {2024, 5, 6, 7, 8, 9, 123}));
    ChannelCorrectionTable t;
    // Entry i holds i + 1, so no entry that was set is zero, and one left out or shifted shows up
    // against the zeros after it.
    for (int i = 0; i < 401; ++i)
        t.values[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    ASSERT_TRUE(h.Set("Channel_Correction", "Frequency_Table", t));
    ASSERT_TRUE(h.Set("Channel_Correction", "Number_Table_Entries", 401u));
    File file;
    h.Write(file.f);
    const auto b = file.bytes();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[0])), "Corvane KVX300 Data File");
    EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 520, b.begin() + 524)),
              (std::vector<std::uint8_t> {3, 13, 87, 0}));
    EXPECT_EQ(at<double>(b, 1024), -10.5);
    // A truth value takes four bytes in the file, with the last three zero.
    EXPECT_EQ((std::vector<std::uint8_t>(b.begin() + 1048, b.begin() + 1052)),
              (std::vector<std::uint8_t> {1, 0, 0, 0}));
    EXPECT_EQ(at<std::uint32_t>(b, 2180), 2u);
    EXPECT_EQ(at<std::int32_t>(b, 2108), 2024);
    // The time is seven 32-bit numbers, so the last one, 123, lies 6 * 4 = 24 bytes after the
    // year.
    EXPECT_EQ(at<std::int32_t>(b, 2108 + 24), 123);
    EXPECT_EQ(at<std::uint32_t>(b, 4352), 401u);
    EXPECT_EQ(at<float>(b, 4356 + 400 * 4), 401.0f);
    // The table field holds 501 floats, since 4356 + 501 * 4 = 6360. With 401 of them set, the
    // zeros begin at 5960.
    EXPECT_TRUE(allZero(b, 4356 + 401 * 4, 6360)) << "values 401 to 500 zero";
}

TEST(DataFileHeader, RoundTripAndOlderFormats)
{
    struct Case {
        VersionTriple version;
        bool hasNomenclature, hasUtc, hasRefSource;
    };
    for (const Case& c : {Case {{1, 0, 0}, false, false, false}, Case {{1, 1, 0}, true, true, false},
                          Case {{1, 2, 0}, true, true, true}}) {
        SCOPED_TRACE(static_cast<int>(c.version.minor));
        OldHeader writer(c.version);
        writer.Set<std::string>("FileID", "File_ID", KVXVersionedHeaderFile::kFileId);
        writer.Set("DataFormat", "Sample_Count", 777ull);
        writer.Set("DataFormat", "Ticks_Per_Second", 112000000ull);
        // Set compares types exactly, so the text type is named here. A bare literal would not be
        // taken as std::string.
        writer.Set<std::string>("VersionInfo", "Device_Nomenclature", "KVX503A");
        // This item and the reference source below may be newer than the format being written. The
        // object still accepts them, and Write leaves them out.
        writer.Set("DataFormat", "UTC_Time", WallTime {2020, 1, 2, 3, 4, 5, 6});
        writer.Set("DataFormat", "RefTime_Source", 3u);
        writer.Set("Channel_Correction", "Number_Table_Entries", 5u);
        File file;
        writer.Write(file.f);
        // The size is the same for all three formats: an item left out becomes padding in its
        // cluster, so the following clusters keep their offsets.
        EXPECT_EQ(file.bytes().size(), 16384u);

        // Starts at its own default format and takes over the version it finds in the file.
        KVXVersionedHeaderFile reader(nullptr);
        reader.Read(file.f);
        EXPECT_EQ(reader.FormatVersion(), c.version);
        std::string id, nomenclature;
        std::uint64_t count = 0;
        std::uint32_t entries = 0, source = 0;
        WallTime utc;
        EXPECT_TRUE(reader.Get("FileID", "File_ID", id));
        EXPECT_EQ(id, KVXVersionedHeaderFile::kFileId);
        EXPECT_TRUE(reader.Get("DataFormat", "Sample_Count", count));
        EXPECT_EQ(count, 777u);
        EXPECT_TRUE(reader.Get("Channel_Correction", "Number_Table_Entries", entries));
        EXPECT_EQ(entries, 5u) << "later clusters are found after the shorter ones";
        // Get returns false for an item that the file's format did not have yet, so a caller can
        // tell a missing item from an empty one.
        EXPECT_EQ(reader.Get("VersionInfo", "Device_Nomenclature", nomenclature), c.hasNomenclature);
        if (c.hasNomenclature) {
            EXPECT_EQ(nomenclature, "KVX503A");
        }
        EXPECT_EQ(reader.Get("DataFormat", "UTC_Time", utc), c.hasUtc);
        if (c.hasUtc) {
            EXPECT_EQ(utc, (WallTime {2020, 1, 2, 3, 4, 5, 6}));
        }
        EXPECT_EQ(reader.Get("DataFormat", "RefTime_Source", source), c.hasRefSource);
        if (c.hasRefSource) {
            EXPECT_EQ(source, 3u);
        }
    }
}

TEST(DataFileHeader, TypedAccessRules)
{
    KVXVersionedHeaderFile h(nullptr);
    double d = 0;
    EXPECT_FALSE(h.Set("InstrumentSetup", "Reference_Level", 1u)) << "type must match exactly";
    EXPECT_FALSE(h.Set("NoSuchCluster", "Reference_Level", 1.0));
    EXPECT_FALSE(h.Get("InstrumentSetup", "NoSuchItem", d));
    EXPECT_FALSE(h.Set<std::string>("VersionInfo", "Device_SN", std::string(65, 'x'))) << "longer than its field";
    EXPECT_TRUE(h.Set<std::string>("VersionInfo", "Device_SN", std::string(64, 'y')));
    File file;
    h.Write(file.f);
    KVXVersionedHeaderFile back(nullptr);
    // Nothing rewinds the stream here, unlike the tests that call bytes() in between, so the
    // header's own calls have to find the start of the file.
    back.Read(file.f);
    std::string sn;
    ASSERT_TRUE(back.Get("VersionInfo", "Device_SN", sn));
    EXPECT_EQ(sn, std::string(64, 'y')) << "a full-size text has no terminator and reads back whole";
}

TEST(VersionedItems, ClusterPaddingAndSizes)
{
    ItemCluster c("C", {1, 0, 0}, 16);
    c.Add<std::uint32_t>("big", {1, 0, 0}, 0xAABBCCDDu, 8);
    c.Add<bool>("flag", {1, 0, 0}, true, 4);
    // Newer than the 1.0.0 written below, so it must be skipped. With it the items would take 8 +
    // 4 + 8 = 20 bytes and overrun the cluster's 16. Without it they take 12, and four zero bytes
    // fill the rest.
    c.Add<double>("new", {1, 1, 0}, 2.0, 8);
    File f;
    c.Write({1, 0, 0}, f.f);
    EXPECT_EQ(f.bytes(), (std::vector<std::uint8_t> {0xDD, 0xCC, 0xBB, 0xAA, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

    ItemCluster exact("E", {1, 0, 0}, 8);
    exact.Add<double>("d", {1, 0, 0}, 1.0, 8);
    File g;
    exact.Write({1, 0, 0}, g.f);
    EXPECT_EQ(g.bytes().size(), 8u) << "no padding when the items fill the cluster";

    ItemCluster tooSmall("S", {1, 0, 0}, 8);
    // The cluster has room, but the item's field is only four bytes and a double needs eight. This
    // must throw rather than cut the value short.
    tooSmall.Add<double>("d", {1, 0, 0}, 1.0, 4);
    File h;
    EXPECT_THROW(tooSmall.Write({1, 0, 0}, h.f), std::length_error);
}

TEST(VersionedItems, VersionTextParsing)
{
    EXPECT_EQ(ParseVersionTriple("3.13.0087.0"), (VersionTriple {3, 13, 87}));
    // A leading letter is skipped and a missing third part counts as 0. Text without any number is
    // refused, as the next two lines show.
    EXPECT_EQ(ParseVersionTriple("V1.40"), (VersionTriple {1, 40, 0}));
    EXPECT_THROW(ParseVersionTriple(""), std::invalid_argument);
    EXPECT_THROW(ParseVersionTriple("abc"), std::invalid_argument);
}

TEST(DataFileHeader, DamagedInputNeverCrashes)
{
    // Truncated, empty and random headers read without harm; values stay defaults or junk.
    std::vector<std::vector<std::uint8_t>> inputs {
        {}, std::vector<std::uint8_t>(100, 0xFF), std::vector<std::uint8_t>(16384, 0xA5)};
    for (const auto& in : inputs) {
        File file;
        // Leaves the stream at its start, so Read meets the damaged bytes just as it would meet a
        // real header.
        file.put(in);
        KVXVersionedHeaderFile h(nullptr);
        h.Read(file.f);
        std::string id;
        h.Get("FileID", "File_ID", id);
        EXPECT_NE(id, KVXVersionedHeaderFile::kFileId);
    }
}

// The nomenclature item takes the connection object's rule of the device information when
// it is given one (in simulation "Not Set", not the controller's model text), and the
// connection object's own nomenclature otherwise.
TEST(DataFileHeader, NomenclatureFollowsTheRuleItIsGiven)
{
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::CallRecorder& script = dm.recorder();
    // The fake connection reports itself connected and has a scripted answer for each version
    // query, so Update can run to its end without throwing.
    script.answer("IsConnected", true);
    script.output("GetAPIVersion", 0, std::string("3.13.0087.0"));
    for (const char* version : {"GetFirmwareVersion", "GetFPGAVersion"})
        script.output(version, 0, std::uint8_t {1});
    script.output("GetDeviceNomenclature", 0, std::wstring(L"KVXxxx"));
    const struct {
        bool withRule;
        const char* expected;
    } rows[] = {{false, "KVXxxx"}, {true, "Not Set"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.withRule);
        KVXVersionedHeaderFile h(&dm);
        // The rule has to be in place before Update, which is where the nomenclature is fetched.
        // The first row leaves it out and so gets the controller's text.
        if (r.withRule)
            h.SetNomenclatureSource([](std::wstring& out) {
                out = L"Not Set";
                // Zero is the success status.
                return Status {0};
            });
        ASSERT_NO_THROW(h.Update());
        std::string nomenclature;
        ASSERT_TRUE(h.Get("VersionInfo", "Device_Nomenclature", nomenclature));
        EXPECT_EQ(nomenclature, r.expected);
    }
}

TEST(DataFileHeader, UpdateFromASimulatedConnection)
{
    kvx::test::ScopedRoot root;
    auto dm = std::make_unique<cDataManager>(nullptr);
    // The shared instance is a plain pointer to an object this test owns, so it is cleared again
    // at the end, before dm is destroyed.
    cDataManager::SetInstance(dm.get());
    dm->SetTriggerMode(1);
    dm->RefTime().SetReferenceTime(1700000000, 250, 4242, 3);
    KVXVersionedHeaderFile h(dm.get());
    h.SetFramedData(1);
    try {
        h.Update();
    } catch (const std::invalid_argument&) {
        // the simulated controller may report no firmware version; the rest is then unset
    } catch (int) {
    }
    // Update may have stopped early at the firmware version. These checks therefore cover only the
    // file identifier and the API version, which have to be set before that point.
    std::string id;
    ASSERT_TRUE(h.Get("FileID", "File_ID", id));
    EXPECT_EQ(id, KVXVersionedHeaderFile::kFileId);
    VersionTriple api {};
    ASSERT_TRUE(h.Get("VersionInfo", "API_SW_Version", api));
    EXPECT_EQ(api, (VersionTriple {3, 13, 87}));
    cDataManager::SetInstance(nullptr);
}

}  // namespace
