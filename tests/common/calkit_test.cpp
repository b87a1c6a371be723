// The calibration kit's life of a constant over a store of its own: what goes to the
// store and comes back, the store's codes, files framed by a family, the debug copy and
// files that are never reached through a link.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/calkit/constant_life.hpp"
#include "common/calkit/payload.hpp"
#include "platform/settings.hpp"
#include "tests/support/held_fifo.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace KVX_API;
using namespace KVX_API::calkit;

// A store in memory that can be told to fail.
class MemoryStore : public ConstantStore {
public:
    // The last image written by Put. Tests also change it directly to imitate a damaged or foreign
    // store.
    std::vector<std::uint8_t> bytes;
    // Separates a store that was never written from one that holds an image of zero bytes.
    bool present = false;
    // Any value other than 0 is returned by Fetch and Put before they touch the data, so a failed
    // Put leaves the previous image in place.
    Status failWith = 0;
    Status Fetch(PayloadBuffer& data, std::int32_t& size) override
    {
        if (failWith != 0)
            return failWith;
        if (!present)
            return errorCalConfigFileSize;
        // The caller gets a copy of its own, so later changes to bytes do not reach a buffer that
        // was already fetched.
        data.reset(NewArrayCopy(bytes.data(), bytes.size()));
        size = static_cast<std::int32_t>(bytes.size());
        return 0;
    }
    Status Put(const std::uint8_t* data, std::int32_t size) override
    {
        if (failWith != 0)
            return failWith;
        bytes.assign(data, data + size);
        present = true;
        return 0;
    }
};

// A constant of two words: the version, then one value.
class Word : public CalibConstantLife {
public:
    // A null store or a null debug file is allowed; the operations that need the absent one then
    // answer with an error code.
    explicit Word(ConstantStore* store, const char* debugFile = nullptr) : CalibConstantLife(store)
    {
        expectedVersion = 3;
        SetDebugFile(debugFile);
    }
    std::int32_t value = 0;
    // Writes the version at offset 0 and the value at offset 4, the same offsets that
    // DeserializePayload reads.
    Status SerializePayload(std::uint8_t** data, std::int32_t* size) override
    {
        PayloadWriter w;
        w.Put<std::int32_t>(expectedVersion);
        w.Put<std::int32_t>(value);
        return w.Release(data, size);
    }
    Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override
    {
        const PayloadReader r(data, size);
        std::int32_t version = 0, v = 0;
        if (!r.Word(0, version))
            return errorInvalidCalibConstantFileFormat;
        // Recorded before the version is judged, so GetLoadedVersion can report the version of a
        // payload that was refused.
        loadedVersion = version;
        // The value is read into v only when the version matches. The member is assigned after
        // both checks, so a refused or short payload leaves the old contents.
        if (version != expectedVersion || !r.Word(4, v))
            return errorInvalidCalibConstantFileFormat;
        value = v;
        loaded = 1;
        return 0;
    }
};

// The same constant whose files carry a one-byte frame mark before the payload, as a
// family with framed files does it.
class FramedWord : public Word {
public:
    using Word::Word;

protected:
    Status EncodeImage(PayloadBuffer& out, std::int32_t& size) override
    {
        // The payload is built first because its length decides the size of the framed buffer: 8
        // payload bytes give an image of 9.
        PayloadBuffer payload;
        if (const Status st = Serialize(payload, size); st != 0)
            return st;
        out.reset(new std::uint8_t[static_cast<std::size_t>(size) + 1]);
        out[0] = 0xA5;
        std::memcpy(out.get() + 1, payload.get(), static_cast<std::size_t>(size));
        // Must follow the copy, which still needs the length of the payload without the mark.
        ++size;
        return 0;
    }
    Status DecodeImage(const std::uint8_t* data, std::int32_t size) override
    {
        // The size is tested first so that data[0] is not read from an empty image.
        if (size < 1 || data[0] != 0xA5)
            return errorCRC;
        return DeserializePayload(data + 1, size - 1);
    }
};

TEST(CalibConstantLife, StoresAndLoadsThroughItsStore)
{
    MemoryStore store;
    Word a(&store);
    EXPECT_FALSE(a.IsLoaded());
    EXPECT_TRUE(a.IsEnabled());
    a.value = 42;
    ASSERT_EQ(a.StoreToDevice(), 0);
    EXPECT_TRUE(a.IsValid()) << "a stored constant is in force";
    // Version 3 and value 42 as two 32-bit words, least significant byte first.
    EXPECT_EQ(store.bytes, (std::vector<std::uint8_t> {3, 0, 0, 0, 42, 0, 0, 0}));

    Word b(&store);
    ASSERT_EQ(b.LoadFromDevice(), 0);
    EXPECT_EQ(b.value, 42);
    EXPECT_EQ(b.GetLoadedVersion(), 3);

    // Changes the low byte of the stored version from 3 to 9. The value is then set to 7 so that
    // it differs from the stored 42 and an unwanted write would show.
    store.bytes[0] = 9;  // a version the class does not accept
    b.value = 7;
    EXPECT_EQ(b.LoadFromDevice(), errorInvalidCalibConstantFileFormat);
    EXPECT_EQ(b.GetLoadedVersion(), 9);
    EXPECT_EQ(b.value, 7) << "a refused payload leaves the contents";
}

TEST(CalibConstantLife, StoreCodesPassUnchangedAndNoStoreIsNotSupported)
{
    MemoryStore store;
    store.failWith = errorCalConfigFileSize;
    Word a(&store);
    EXPECT_EQ(a.LoadFromDevice(), errorCalConfigFileSize);
    EXPECT_EQ(a.StoreToDevice(), errorCalConfigFileSize);
    EXPECT_FALSE(a.IsLoaded()) << "a failed store does not mark the constant loaded";

    // Without a store both directions answer errorNotSupported rather than using a null pointer.
    Word none(nullptr);
    EXPECT_EQ(none.LoadFromDevice(), errorNotSupported);
    EXPECT_EQ(none.StoreToDevice(), errorNotSupported);
}

TEST(CalibConstantLife, FilesCarryTheFamilysFrame)
{
    kvx::test::ScopedRoot root;
    const auto path = (root.path() / "word.bin").string();
    MemoryStore store;
    FramedWord a(&store);
    a.value = 5;
    ASSERT_EQ(a.ExportToFile(path.c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file {std::istreambuf_iterator<char>(in), {}};
    // One mark byte plus two words of four bytes.
    ASSERT_EQ(file.size(), 9u);
    EXPECT_EQ(static_cast<std::uint8_t>(file[0]), 0xA5);

    FramedWord b(&store);
    ASSERT_EQ(b.ImportFromFile(path.c_str()), 0);
    EXPECT_EQ(b.value, 5);
    ASSERT_EQ(a.StoreToDevice(), 0);
    EXPECT_EQ(store.bytes.size(), 9u) << "the store gets the same image as a file";

    // Overwrites the same file with the plain 8-byte payload. Its first byte is 3, the version,
    // and not the mark, so DecodeImage answers errorCRC.
    Word bare(&store);
    EXPECT_EQ(bare.ExportToFile(path.c_str()), 0);
    EXPECT_EQ(b.ImportFromFile(path.c_str()), errorCRC) << "an unframed file is refused";
    EXPECT_EQ(b.ImportFromFile(""), errorFileOpen);
}

TEST(CalibConstantLife, DebugCopyLivesInTheEngineeringFolderAndIsNeverALink)
{
    kvx::test::ScopedRoot root;
    const char* fixed = "c:\\temp\\calkit_word.bin";
    // No store is needed, since the debug copy goes directly to a file.
    Word a(nullptr, fixed);
    a.value = 11;
    ASSERT_EQ(a.ExportDebugFile(), 0);
    const auto path = kvx::platform::mapFixedPath(fixed);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    Word b(nullptr, fixed);
    ASSERT_EQ(b.ImportDebugFile(), 0);
    EXPECT_EQ(b.value, 11);

    const auto target = root.path() / "elsewhere.bin";
    // The valid file is moved and linked back under its old name. Following the link would
    // therefore succeed, so errorFileOpen can only come from refusing the link.
    std::filesystem::rename(path, target);
    std::filesystem::create_symlink(target, path);
    EXPECT_EQ(b.ImportDebugFile(), errorFileOpen);
    EXPECT_EQ(a.ExportDebugFile(), errorFileOpen);

    Word none(nullptr);
    EXPECT_EQ(none.ImportDebugFile(), errorFileOpen);
    EXPECT_EQ(none.ExportDebugFile(), errorFileOpen);
}

TEST(CalibConstantLife, AFifoAtAFileIsNeitherWaitedOnNorReadNorWritten)
{
    kvx::test::ScopedRoot root;
    const char* fixed = "c:\\temp\\calkit_word.bin";
    const auto path = kvx::platform::mapFixedPath(fixed);
    Word a(nullptr, fixed);
    a.value = 11;
    // Bytes wait for a reader that should not take them; a writer would add its own.
    kvx::test::HeldFifo fifo(path, 64);
    ASSERT_TRUE(fifo.ready());
    EXPECT_EQ(a.ExportDebugFile(), errorFileOpen);
    EXPECT_EQ(a.ExportToFile(path.c_str()), errorFileOpen);
    EXPECT_EQ(a.ImportDebugFile(), errorFileOpen);
    EXPECT_EQ(a.ImportFromFile(path.c_str()), errorFileOpen);
    // The error codes alone would not show whether bytes were taken from the fifo or added to it.
    EXPECT_TRUE(fifo.untouched());
    EXPECT_EQ(a.value, 11);
}

TEST(CalibConstantLife, NoFollowFilesAreNeverReachedThroughALinkEvenOneThatAppearsLate)
{
    kvx::test::ScopedRoot root;
    const auto path = root.path() / "shared.bin";
    const auto target = root.path() / "elsewhere.bin";
    std::ofstream(target, std::ios::binary) << "keep";
    auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // The link is put in place while the constant encodes, after any check a caller made.
    class LateLink : public Word {
    public:
        using Word::Word;
        // Called from SerializePayload, which places the link at a moment when the export has
        // already begun.
        std::function<void()> onEncode;
        Status SerializePayload(std::uint8_t** data, std::int32_t* size) override
        {
            if (onEncode)
                onEncode();
            return Word::SerializePayload(data, size);
        }
    };
    LateLink a(nullptr);
    a.value = 11;
    // The path does not exist when the export starts, so a check made only at the beginning would
    // find nothing to refuse.
    a.onEncode = [&] { std::filesystem::create_symlink(target, path); };
    EXPECT_EQ(a.ExportToFileNoFollow(path.c_str()), errorFileOpen);
    // The link's target must keep its text; an export that followed the link would have replaced
    // it.
    EXPECT_EQ(read(target), "keep");
    Word b(nullptr);
    b.value = 5;
    EXPECT_EQ(b.ImportFromFileNoFollow(path.c_str()), errorFileOpen);
    EXPECT_EQ(b.value, 5);

    // A plain file goes both ways.
    std::filesystem::remove(path);
    // Without this the next export would call create_symlink again and put the link back. The
    // remove above deleted only the link, not its target.
    a.onEncode = nullptr;
    ASSERT_EQ(a.ExportToFileNoFollow(path.c_str()), 0);
    ASSERT_EQ(b.ImportFromFileNoFollow(path.c_str()), 0);
    EXPECT_EQ(b.value, 11);
    EXPECT_EQ(b.ImportFromFileNoFollow(""), errorFileOpen);
    EXPECT_EQ(b.ExportToFileNoFollow(nullptr), errorFileOpen);
}

}  // namespace
