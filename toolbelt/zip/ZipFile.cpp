#include "toolbelt/ZipFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/file_io.hpp"
#include "toolbelt/zip/EntryPath.hpp"

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release()
    {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Worst-case size an entry adds to the archive: local header and name, deflated data,
// central directory record and name.
std::uint64_t entryBound(std::uint64_t sourceBytes, std::size_t nameLength)
{
    return 30 + 46 + 2 * static_cast<std::uint64_t>(nameLength) +
        static_cast<std::uint64_t>(compressBound(static_cast<uLong>(sourceBytes)));
}

// Opens (creating when missing) the sub-folder `name` of `parent` without following a
// symlink.
Fd openSubdir(int parent, const std::string& name)
{
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
        return Fd();
    return Fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Inflates one entry, handing each piece to `sink`; false when the entry is damaged, it
// inflates to more than `limit` bytes (counted as read, whatever its header declares), or
// the sink refuses. `inflated` gets the count read.
template <class Sink>
bool inflateEntry(zip_t* za, zip_uint64_t index, std::uint64_t limit, std::uint64_t& inflated, Sink&& sink)
{
    inflated = 0;
    zip_file_t* zf = zip_fopen_index(za, index, 0);
    if (zf == nullptr)
        return false;
    std::vector<char> buf(65536);
    bool ok = true;
    for (;;) {
        // One byte past the limit at most, so that an entry exactly at it passes.
        const std::uint64_t left = limit - std::min(limit, inflated);
        const zip_int64_t n = zip_fread(zf, buf.data(), left < buf.size() ? left + 1 : buf.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        inflated += static_cast<std::uint64_t>(n);
        if (inflated > limit || !sink(buf.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    // A damaged entry (CRC mismatch) is reported when the entry is closed; an entry left
    // early is not checked.
    if (zip_fclose(zf) != 0 && ok)
        ok = false;
    return ok;
}

// Writes one entry to a fresh temporary file beside its final name, then renames it
// into place: an existing file is replaced only by a complete one, and an existing
// symlink is replaced rather than followed.
bool extractEntry(zip_t* za, zip_uint64_t index, int dirFd, const std::string& leaf, std::time_t mtime,
                  std::uint64_t limit, std::uint64_t& inflated)
{
    static std::atomic<unsigned> serial {0};
    std::string tmp;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
        tmp.assign(1, '.');
        tmp.append(leaf, 0, 200).append(".kvxpart").append(std::to_string(::getpid())).append("_");
        tmp.append(std::to_string(serial.fetch_add(1)));
        out = Fd(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0 && errno != EEXIST)
            return false;
    }
    if (out.get() < 0)
        return false;

    bool ok = inflateEntry(za, index, limit, inflated,
                           [&](const char* p, std::size_t n) { return kvx::platform::writeFully(out.get(), p, n); });
    if (ok) {
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ok = ::futimens(out.get(), times) == 0;
    }
    if (::close(out.release()) != 0)
        ok = false;
    if (ok)
        ok = ::renameat(dirFd, tmp.c_str(), dirFd, leaf.c_str()) == 0;
    if (!ok)
        ::unlinkat(dirFd, tmp.c_str(), 0);
    return ok;
}

struct PlannedEntry {
    zip_uint64_t index;
    kvx::toolbelt::EntryPath path;
    std::time_t mtime;
};

}  // namespace

ZipFile::ZipFile(std::string archivePath, bool createNew) : path_(std::move(archivePath)), createNew_(createNew) {}

ZipFile::~ZipFile() { Close(); }

bool ZipFile::Add(const std::string& sourceFile, const std::string& nameInArchive)
{
    if (path_.empty() || nameInArchive.empty() || sourceFile.empty())
        return false;

    // The source is opened first so that a missing file never touches the archive.
    Fd src(kvx::platform::openRegularFile(sourceFile, O_RDONLY, 0, kvx::platform::Links::Followed));
    if (src.get() < 0)
        return false;
    struct stat st {};
    if (::fstat(src.get(), &st) != 0)
        return false;
    const auto sourceBytes = static_cast<std::uint64_t>(st.st_size);
    if (entryBound(sourceBytes, nameInArchive.size()) > kMaxArchiveBytes)
        return false;

    const bool startNew = createNew_ && !replaced_;
    int zerr = 0;
    zip_t* za = zip_open(path_.c_str(), ZIP_CREATE | (startNew ? ZIP_TRUNCATE : 0), &zerr);
    if (za == nullptr)
        return false;
    open_ = true;

    std::uint64_t archiveBytes = 0;
    if (!startNew) {
        struct stat ast {};
        if (::stat(path_.c_str(), &ast) == 0)
            archiveBytes = static_cast<std::uint64_t>(ast.st_size);
    }
    const zip_int64_t entries = zip_get_num_entries(za, 0);
    const bool replacing = zip_name_locate(za, nameInArchive.c_str(), 0) >= 0;
    // Entries are only ever added, so the end of central directory record (22 bytes)
    // and the new entry must stay inside what a plain zip archive can address.
    if (entries < 0 || (!replacing && static_cast<std::uint64_t>(entries) >= kMaxEntries) ||
        archiveBytes + 22 + entryBound(sourceBytes, nameInArchive.size()) > kMaxArchiveBytes) {
        zip_discard(za);
        return false;
    }

    FILE* fp = ::fdopen(src.get(), "rb");
    if (fp == nullptr) {
        zip_discard(za);
        return false;
    }
    src.release();  // now owned by fp
    // From here on the zip source owns fp; when it cannot be created fp is still ours.
    zip_source_t* zs = zip_source_filep(za, fp, 0, static_cast<zip_int64_t>(sourceBytes));
    if (zs == nullptr) {
        std::fclose(fp);
        zip_discard(za);
        return false;
    }
    const zip_int64_t index = zip_file_add(za, nameInArchive.c_str(), zs, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(zs);
        zip_discard(za);
        return false;
    }
    const auto idx = static_cast<zip_uint64_t>(index);
    const std::time_t mtime = st.st_mtime != 0 ? st.st_mtime : std::time(nullptr);
    if (zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, kCompressionLevel) != 0 ||
        zip_file_set_mtime(za, idx, mtime, 0) != 0) {
        zip_discard(za);
        return false;
    }
    // Written now, so that true means the entry is in the archive on disk.
    if (zip_close(za) != 0) {
        zip_discard(za);
        return false;
    }
    replaced_ = true;
    return true;
}

bool ZipFile::Close()
{
    open_ = false;
    replaced_ = false;
    return true;
}

int ZipFile::ExtractAll(const std::string& dir) { return ExtractAll(dir, nullptr); }

int ZipFile::ExtractAll(const std::string& dir, const std::function<bool(const std::string&)>& accept)
{
    return ExtractAll(dir, accept, ExtractLimits {});
}

int ZipFile::ExtractAll(const std::string& dir, const std::function<bool(const std::string&)>& accept,
                        const ExtractLimits& limits)
{
    Close();
    if (dir.empty() || dir.size() > kMaxExtractDir)
        return -1;
    int zerr = 0;
    zip_t* za = zip_open(path_.c_str(), ZIP_RDONLY, &zerr);
    if (za == nullptr)
        return -1;

    // Every name is checked before anything is written, so a hostile archive leaves
    // the target folder as it was.
    const std::size_t prefixLength = dir.size() + ((dir.back() == '/' || dir.back() == '\\') ? 0 : 1);
    std::vector<PlannedEntry> plan;
    bool ok = true;
    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0)
        ok = false;
    for (zip_int64_t i = 0; ok && i < count; ++i) {
        zip_stat_t zs;
        zip_stat_init(&zs);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &zs) != 0 || !(zs.valid & ZIP_STAT_NAME)) {
            ok = false;
            break;
        }
        const std::string name = zs.name;
        if (accept && !accept(name))
            continue;
        std::optional<kvx::toolbelt::EntryPath> path = kvx::toolbelt::parseEntryPath(name);
        if (!path || prefixLength + name.size() > kMaxExtractPath) {
            ok = false;
            break;
        }
        const std::time_t mtime = (zs.valid & ZIP_STAT_MTIME) ? zs.mtime : 0;
        plan.push_back({static_cast<zip_uint64_t>(i), std::move(*path), mtime});
    }

    // Sizes too are checked before anything is written: every file is inflated once and
    // counted, so a header that understates an entry cannot pass.
    const auto limitAfter = [&](std::uint64_t total) {
        return std::min(limits.entryBytes, limits.totalBytes - std::min(limits.totalBytes, total));
    };
    bool tooLarge = false;
    std::uint64_t total = 0;
    for (std::size_t e = 0; ok && e < plan.size(); ++e) {
        if (plan[e].path.isDirectory)
            continue;
        std::uint64_t inflated = 0;
        const std::uint64_t limit = limitAfter(total);
        ok = inflateEntry(za, plan[e].index, limit, inflated, [](const char*, std::size_t) { return true; });
        tooLarge = !ok && inflated > limit;
        total += inflated;
    }
    total = 0;

    int extracted = 0;
    Fd root;
    if (ok) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        root = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ok = root.get() >= 0;
    }
    for (std::size_t e = 0; ok && e < plan.size(); ++e) {
        const auto& entry = plan[e];
        const auto& parts = entry.path.components;
        const std::size_t folders = entry.path.isDirectory ? parts.size() : parts.size() - 1;
        Fd cur(::dup(root.get()));
        for (std::size_t k = 0; ok && k < folders; ++k) {
            cur = openSubdir(cur.get(), parts[k]);
            ok = cur.get() >= 0;
        }
        if (!ok || entry.path.isDirectory)
            continue;
        // Bounded again while written: the counts above hold for the archive as it was read.
        std::uint64_t inflated = 0;
        ok = extractEntry(za, entry.index, cur.get(), parts.back(), entry.mtime, limitAfter(total), inflated);
        total += inflated;
        if (ok)
            ++extracted;
    }
    zip_discard(za);
    if (tooLarge)
        return kExtractTooLarge;
    return ok ? extracted : -1;
}
