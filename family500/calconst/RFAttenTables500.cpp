/*
 * Supplies the table handling behind the RF attenuator constants: finding a frequency's grid
 * segment, storing and copying measured rows, writing text dumps and encoding the two-row payload.
 * The tables hold attenuator settings in rows and grid frequencies in columns, so their widths
 * have to agree with the grid. A calibration calls Resize with its grid before it stores rows, and
 * StoreRFAttenRow relies on RFAttenRowFits having accepted the row first. RFTwoRowAttenHeader
 * reads back the eight words that Encode writes first.
 */
#include "family500/calconst/RFAttenTables500.hpp"

#include <charconv>
#include <cstdio>
#include <string>

#include "platform/file_io.hpp"
#include "platform/settings.hpp"

namespace KVX500_API {

namespace {

// printf's "%g, " in the C locale, whatever the process's locale.
void appendRFAttenDumpValue(std::string& out, double v)
{
    // Six significant digits with sign and exponent take at most 13 characters, as in
    // -1.23457e-308, so the buffer has ample room. The digits end at r.ptr; to_chars writes no
    // terminating zero.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    out.append(buf, r.ptr);
    out += ", ";
}

// Builds the whole text before touching the file, so a width mismatch leaves an existing dump
// alone. With settings 0 and 10 the first line is ",0, 10, ", and a column at 100 MHz starts with
// "1e+08, ". Frequencies are rounded to six digits too, so a dump does not reproduce the grid
// exactly.
template <typename T>
bool dumpRFAttenTable(const char* fileName, const Numa::VecReal32* rowSettings, const Numa::VecReal64& freqs,
                      const Numa::Mat<T>& table)
{
    if (table.GetCols() != freqs.GetSize())
        return false;
    std::string text;
    if (rowSettings != nullptr) {
        text += ',';
        for (std::size_t r = 0; r < rowSettings->GetSize(); ++r)
            appendRFAttenDumpValue(text, (*rowSettings)[r]);
        text += '\n';
    }
    for (std::size_t c = 0; c < table.GetCols(); ++c) {
        appendRFAttenDumpValue(text, freqs[c]);
        for (std::size_t r = 0; r < table.GetRows(); ++r)
            appendRFAttenDumpValue(text, static_cast<double>(table(r, c)));
        text += '\n';
    }
    const auto path = kvx::platform::nightjarDir() / fileName;
    if (!kvx::platform::replaceFile(path, text))
        return false;
    std::printf("\n====%s saved", path.c_str());
    std::fflush(stdout);
    return true;
}

}  // namespace

bool RFAttenFrequencyBracket(const Numa::VecReal64& freqs, double f, std::size_t& lo, std::size_t& hi)
{
    const std::size_t n = freqs.GetSize();
    if (n < 2)
        return false;
    // Expects an ascending grid, since the scan stops at the first point above f. On the grid 10,
    // 20, 30 a frequency of 5 gives segment (0, 1), and 20 gives (1, 2).
    std::size_t i = 1;
    while (i < n && freqs[i] <= f)
        ++i;
    const std::size_t k = i - 1;
    // At or above the last point there is no upper neighbour, so the segment moves back by one: 30
    // or 35 on that grid also gives (1, 2).
    lo = k == n - 1 ? n - 2 : k;
    hi = lo + 1;
    return true;
}

bool DumpRFAttenTable(const char* fileName, const Numa::VecReal32* rowSettings, const Numa::VecReal64& freqs,
                      const Numa::MatReal32& table)
{
    return dumpRFAttenTable(fileName, rowSettings, freqs, table);
}

bool DumpRFAttenTable(const char* fileName, const Numa::VecReal32* rowSettings, const Numa::VecReal64& freqs,
                      const Numa::MatReal64& table)
{
    return dumpRFAttenTable(fileName, rowSettings, freqs, table);
}

bool RFAttenRowFits(const Numa::MatReal32& gains, const Numa::MatReal64& temps, std::int32_t row, std::int32_t count)
{
    // Negative values must go before the casts below, which would turn them into huge unsigned
    // numbers.
    if (row < 0 || count < 1)
        return false;
    const auto r = static_cast<std::size_t>(row);
    const auto n = static_cast<std::size_t>(count);
    return r < gains.GetRows() && r < temps.GetRows() && n <= gains.GetCols() && n <= temps.GetCols();
}

void StoreRFAttenRow(Numa::MatReal32& gains, Numa::MatReal64& temps, std::int32_t row, std::int32_t count,
                     const float* gainsIn, const double* tempsIn, bool zeroRest)
{
    const auto r = static_cast<std::size_t>(row);
    const auto n = static_cast<std::size_t>(count);
    // The width comes from the gains, so with zeroRest the temperature table must be at least as
    // wide. Storing 3 values in a row of 5 clears columns 3 and 4; without zeroRest they keep
    // their old contents.
    const std::size_t cols = zeroRest ? gains.GetCols() : n;
    for (std::size_t c = 0; c < cols; ++c) {
        const bool given = c < n;
        gains(r, c) = given ? gainsIn[c] : 0.0f;
        temps(r, c) = given ? tempsIn[c] : 0.0;
    }
}

KVX_API::Status CopyRFAttenRow(const Numa::MatReal32& gains, const Numa::MatReal64& temps,
                               const Numa::VecReal64& freqs, std::int32_t row, std::int32_t* count, float** gainsOut,
                               double** freqsOut, double** tempsOut)
{
    if (count == nullptr || gainsOut == nullptr || freqsOut == nullptr || tempsOut == nullptr)
        return errorParameter;
    // Both tables must be exactly as wide as the grid, because one count describes all three
    // returned arrays. The outputs are not written when this fails.
    const std::size_t n = freqs.GetSize();
    if (row < 0 || static_cast<std::size_t>(row) >= gains.GetRows() ||
        static_cast<std::size_t>(row) >= temps.GetRows() || gains.GetCols() != n || temps.GetCols() != n)
        return errorParameter;
    const auto r = static_cast<std::size_t>(row);
    *gainsOut = NewArrayCopy(gains[r], n);
    *freqsOut = NewArrayCopy(freqs.GetPtr(), n);
    *tempsOut = NewArrayCopy(temps[r], n);
    *count = static_cast<std::int32_t>(n);
    return noError;
}

RFTwoRowAttenTables::RFTwoRowAttenTables()
{
    // Starts with a single grid point at 0 Hz, so Readable answers false until a real grid
    // arrives.
    freqs.Resize(1);
    freqs.SetZero();
    gainOff.Resize(kRows, 1);
    gainOn.Resize(kRows, 1);
    tempOff.Resize(kRows, 1);
    tempOn.Resize(kRows, 1);
}

void RFTwoRowAttenTables::Resize(std::int32_t count, const double* grid)
{
    // Needs a count of zero or more, as the cast is unsigned. The grid and the four tables are
    // sized together, which is what Encode later checks.
    const auto n = static_cast<std::size_t>(count);
    freqs.Import(grid, n);
    gainOff.Resize(kRows, n);
    gainOn.Resize(kRows, n);
    tempOff.Resize(kRows, n);
    tempOn.Resize(kRows, n);
}

bool RFTwoRowAttenTables::Readable(bool preamp) const
{
    const Numa::MatReal32& t = Gains(preamp);
    // Two points are the least that RFAttenFrequencyBracket can work with. The temperatures are
    // not examined here.
    return freqs.GetSize() >= 2 && t.GetRows() >= kRows && t.GetCols() == freqs.GetSize();
}

KVX_API::Status RFTwoRowAttenTables::Encode(std::int32_t version, std::uint8_t** data, std::int32_t* size) const
{
    const std::size_t rows = gainOff.GetRows(), n = freqs.GetSize();
    for (const std::size_t r : {gainOn.GetRows(), tempOff.GetRows(), tempOn.GetRows()})
        if (r != rows)
            return errorMismatchedCalibConstantsSize;
    for (const std::size_t c : {gainOff.GetCols(), gainOn.GetCols(), tempOff.GetCols(), tempOn.GetCols()})
        if (c != n)
            return errorMismatchedCalibConstantsSize;
    // Each table element costs 24 bytes over the four tables: two f32 gains and two f64
    // temperatures.
    const std::int64_t rn = static_cast<std::int64_t>(rows * n), n8 = 8 * static_cast<std::int64_t>(n);
    if (kHeaderBytes + n8 + 24 * rn > kMaxCalPayloadBytes)
        return errorMismatchedCalibConstantsSize;
    PayloadWriter w;
    w.Put<std::int32_t>(version);
    // The real row count: readers go by counts and offsets.
    w.Put<std::int32_t>(static_cast<std::int32_t>(rows));
    w.Put<std::int32_t>(static_cast<std::int32_t>(n));
    // With 2 rows and 3 frequencies, rn is 6 and n8 is 24, so the blocks start at 32, 56, 80, 104
    // and 152 and the payload ends at 200. The writes below must keep this order.
    w.Put<std::int32_t>(kHeaderBytes);
    w.Put<std::int32_t>(static_cast<std::int32_t>(kHeaderBytes + n8));
    w.Put<std::int32_t>(static_cast<std::int32_t>(kHeaderBytes + n8 + 4 * rn));
    w.Put<std::int32_t>(static_cast<std::int32_t>(kHeaderBytes + n8 + 8 * rn));
    w.Put<std::int32_t>(static_cast<std::int32_t>(kHeaderBytes + n8 + 16 * rn));
    w.PutAll(freqs.GetPtr(), n);
    WriteRFAttenMatrix(w, gainOff);
    WriteRFAttenMatrix(w, gainOn);
    WriteRFAttenMatrix(w, tempOff);
    WriteRFAttenMatrix(w, tempOn);
    return w.Release(data, size);
}

bool RFTwoRowAttenHeader::Read(const PayloadReader& rd)
{
    // The order must match the header words in Encode; word i sits at byte 4 * i. A short payload
    // returns false with the earlier fields already overwritten, and neither version nor counts
    // are judged here.
    std::int32_t* words[8] = {&version, &rows, &count, &offFreqs, &offGainOff, &offGainOn, &offTempOff, &offTempOn};
    for (int i = 0; i < 8; ++i)
        if (!rd.Word(4 * i, *words[i]))
            return false;
    return true;
}

}  // namespace KVX500_API
