/*
 * Keeps the tests, limits and last results of a family in tables looked up by test id, and its
 * report in one append-mode stream. Limits and results come into being on first access, so even a
 * read of an unknown id adds an entry, whereas a lookup in the test table adds nothing.
 * QueryResult goes through ResultOf and therefore answers for a test that has not run as well.
 */
#include "common/diagnostics_base.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/file_io.hpp"
#include "platform/settings.hpp"

namespace KVX_API {

DiagnosticsBase::~DiagnosticsBase() = default;

std::string DiagnosticsBase::SafeFileName(std::wstring_view name)
{
    std::string out;
    out.reserve(name.size());
    for (wchar_t c : name) {
        const bool keep = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
            c == L'.' || c == L'_' || c == L'-';
        out += keep ? static_cast<char>(c) : '_';
    }
    // Runs after the replacement loop: "../a b" is ".._a_b" by now and leaves as "_._a_b". An
    // empty name stays empty.
    if (!out.empty() && out.front() == '.')
        out.front() = '_';
    return out;
}

// ---- Test table ----------------------------------------------------------------------------

void DiagnosticsBase::AddTest(EST_TestId id, const char* name, TestProcedure run)
{
    for (TestEntry& t : m_tests) {
        if (t.id == id) {
            t = TestEntry {id, name, std::move(run)};
            return;
        }
    }
    m_tests.push_back(TestEntry {id, name, std::move(run)});
}

// The pointer goes into the m_tests vector, so a later AddTest may invalidate it.
const DiagnosticsBase::TestEntry* DiagnosticsBase::FindTest(EST_TestId id) const
{
    for (const TestEntry& t : m_tests)
        if (t.id == id)
            return &t;
    return nullptr;
}

const char* DiagnosticsBase::TestName(EST_TestId id) const
{
    const TestEntry* t = FindTest(id);
    return t != nullptr ? t->name : m_answers.noTestName;
}

// ---- Limits --------------------------------------------------------------------------------

EST_TestLimits& DiagnosticsBase::LimitsOf(EST_TestId id)
{
    // try_emplace leaves an existing entry alone, and std::map keeps the returned reference valid
    // across later insertions.
    return limits.try_emplace(id, EST_TestLimits {}).first->second;
}

bool DiagnosticsBase::SetLimit(EST_TestId id, int index, double value)
{
    if (index < 0 || index >= EST_TestLimits::kCount)
        return false;
    LimitsOf(id).value[index] = value;
    return true;
}

bool DiagnosticsBase::GetLimit(EST_TestId id, int index, double* value)
{
    // Checked before LimitsOf, so a refused call adds no entry.
    if (index < 0 || index >= EST_TestLimits::kCount || value == nullptr)
        return false;
    *value = LimitsOf(id).value[index];
    return true;
}

// ---- Results -------------------------------------------------------------------------------

void DiagnosticsBase::StoreResult(EST_TestId id, int status, std::string text)
{
    results.insert_or_assign(id, TestRecord {status, std::move(text)});
}

const DiagnosticsBase::TestRecord& DiagnosticsBase::ResultOf(EST_TestId id)
{
    return results.try_emplace(id, TestRecord {m_answers.neverRunStatus, {}}).first->second;
}

Status DiagnosticsBase::QueryResult(EST_TestId id, int* status, char* text)
{
    const TestRecord& r = ResultOf(id);
    if (status != nullptr)
        *status = r.status;
    if (text != nullptr) {
        // One byte is kept for the terminator: a 400-character text gives 299 bytes and a NUL at
        // text[299].
        const std::size_t n = std::min(r.text.size(), static_cast<std::size_t>(kEstStatusTextCapacity - 1));
        std::memcpy(text, r.text.data(), n);
        text[n] = '\0';
    }
    return noError;
}

// ---- Report file ---------------------------------------------------------------------------

bool DiagnosticsBase::OpenReport(const std::filesystem::path& path)
{
    // The old report closes first, so it is gone even when the new path cannot be opened.
    m_report.reset();
    m_reportPath = path;
    // Never through a symlink at the report's name.
    const int fd = kvx::platform::openRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return false;
    // On success the stream owns fd and closes it with itself; on failure fd is still ours to
    // close.
    m_report.reset(::fdopen(fd, "a"));
    if (m_report == nullptr)
        ::close(fd);
    return m_report != nullptr;
}

void DiagnosticsBase::CloseReport() { m_report.reset(); }

void DiagnosticsBase::WriteReport(std::string_view text)
{
    if (m_report == nullptr)
        return;
    std::fwrite(text.data(), 1, text.size(), m_report.get());
    std::fflush(m_report.get());
}

}  // namespace KVX_API
