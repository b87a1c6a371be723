// The VNA port's factory one-port calibration as a production tool drives it: frequency
// lists, the numbered commands, the standards' data in the constants, and the text files
// of the procedure. The measurement itself is in VnaOnePort500.cpp.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/vna_records.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/calconst/VNAOnePortCalibConstant.hpp"
#include "numa/MLAccess.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

namespace {

using KVX_API::Status;

// Seven values for the short, then seven for the open. The name table, the log formats and the
// field list in GetVnaCalKitInfo use the same order by index, so a change to one needs the same
// change in the others.
constexpr double kVnaFactoryDefaultKit[14] = {42.063, 50.0, 0.7, 0, 0, 0, 0, 37.026, 50.0, 0.7, 99.14, 353.6, 62.23, 0};
constexpr const char* kVnaFactoryKitNames[14] = {
    "shortOffsetDelay", "shortOffsetZ0", "shortOffsetLoss", "shortL0", "shortL1", "shortL2", "shortL3",
    "openOffsetDelay",  "openOffsetZ0",  "openOffsetLoss",  "openC0",  "openC1",  "openC2",  "openC3"};
// Each string is used as a printf format with exactly one double, so every entry needs one
// floating-point conversion.
constexpr const char* kVnaFactoryKitLogFormats[14] = {
    "   shortOffsetDelay: %.3f", "   shortOffsetZ0:    %.3f", "   shortOffsetLoss:  %.3f", "   shortL0: %.3f",
    "   shortL1: %.3f",          "   shortL2: %.3f",          "   shortL3: %.3f",          "   openOffsetDelay:  %.3f",
    "   openOffsetZ0:     %.3f", "   openOffsetLoss:   %.3f", "   openC0:  %.3f",          "   openC1:  %.3f",
    "   openC2:  %.3f",          "   openC3:  %.3f"};
// The index is the standard number used throughout: 0 open, 1 short, 2 load. The file name tables
// below follow it too.
constexpr const char* kVnaFactoryStandardNames[3] = {"OPEN", "SHORT", "LOAD"};
constexpr const char* kVnaFactoryStandardFiles[3] = {
    "c:\\temp\\_nightjar\\nj_rcOPEN.csv", "c:\\temp\\_nightjar\\nj_rcSHORT.csv", "c:\\temp\\_nightjar\\nj_rcLOAD.csv"};
// Written after the constant has been stored and loaded again, under names separate from the
// ordinary standard files, so both sets can be compared.
constexpr const char* kVnaFactorySaveTestFiles[3] = {"c:\\temp\\_nightjar\\nj_vnaOPENSaveTest.csv",
                                                     "c:\\temp\\_nightjar\\nj_vnaSHORTSaveTest.csv",
                                                     "c:\\temp\\_nightjar\\nj_vnaLOADSaveTest.csv"};
constexpr const char* kVnaFactoryKitSaveTest = "c:\\temp\\_nightjar\\nj_vnaCalKitInfoSaveTest.txt";
// Export and import use this same name, so a command 1001 followed by a DUT command with p1 at 0
// brings the exported constant back in.
constexpr const char* kVnaFactoryExportFile = "c:\\temp\\_nightjar\\Tempnj_vnaOnePortCC.bin";
// The rounded number given to command 1 and the ending .csv are added to this.
constexpr const char* kVnaFactoryListFilePrefix = "c:\\temp\\_nightjar\\nj_vnaFreqList";
// 16 shifted left by 20 is 16777216 bytes, the limit passed to the reader of the frequency list.
constexpr std::size_t kVnaFactoryMaxListFileBytes = 16u << 20;

// The commands carry switches as doubles. Zero, negative numbers and NaN all count as off, because
// NaN fails the comparison.
bool vnaFactorySet(double p) { return p > 0.0; }

// A parameter truncated to an int, or false when it has none.
bool vnaFactoryToInt(double p, std::int32_t* out)
{
    // The limits apply to the value before truncation, so 2147483647.9 is accepted and becomes
    // 2147483647, and -2147483648.9 becomes -2147483648. The cast therefore stays in range.
    if (!std::isfinite(p) || p <= -2147483649.0 || p >= 2147483648.0)
        return false;
    *out = static_cast<std::int32_t>(std::trunc(p));
    return true;
}

}  // namespace

// ---------------------------------------------------------------- files

Status cCalibration500::WriteReflectionFile(const char* path, const Numa::VecReal64& freqs, const Numa::VecReal64& re,
                                            const Numa::VecReal64& im, const Numa::VecReal64& temperature)
{
    // The frequency list sets the row count. The other three vectors must match it, or nothing is
    // written.
    const std::size_t n = freqs.GetSize();
    if (path == nullptr || re.GetSize() != n || im.GetSize() != n || temperature.GetSize() != n)
        return errorParameter;
    // The text is built completely in memory and written in one call at the end.
    std::string text = "%Freq, RC Real, RC Imag, Return Loss, Temp\n";
    for (std::size_t i = 0; i < n; ++i) {
        VnaAppendNumber(text, freqs[i], false, 16);
        text += ',';
        VnaAppendNumber(text, re[i], false, 16);
        text += ',';
        VnaAppendNumber(text, im[i], false, 16);
        text += ',';
        // Ten times the logarithm of the squared magnitude equals 20 log10 of the magnitude. A
        // coefficient of 0.1 + 0i gives -20 dB, so a reflection below 1 shows as a negative
        // number. A coefficient of exactly zero gives minus infinity.
        VnaAppendNumber(text, 10.0 * std::log10(re[i] * re[i] + im[i] * im[i]), false, 16);
        text += ',';
        VnaAppendNumber(text, temperature[i], true, 2);
        text += ",\n";
    }
    return VnaWriteText(path, text);
}

// Writes the fourteen kit values as name and value lines in two titled blocks. The array must hold
// all fourteen in the order of the name table.
Status cCalibration500::WriteCalKitFile(const char* path, const double* kit)
{
    if (path == nullptr || kit == nullptr)
        return errorParameter;
    std::string text = "Calibration kit short parameters:\n" + std::string(33, '-') + "\n";
    for (int k = 0; k < 14; ++k) {
        // Index 7 is the first value of the open, so the second title goes in just before it. The
        // dashes match the title lengths of 33 and 32 characters.
        if (k == 7)
            text += "\nCalibration kit open parameters:\n" + std::string(32, '-') + "\n";
        text += kVnaFactoryKitNames[k];
        text += ' ';
        VnaAppendNumber(text, kit[k], true, 6);
        text += '\n';
    }
    return VnaWriteText(path, text);
}

// ---------------------------------------------------------------- data of the constants

Status cCalibration500::CAL_VNA_OnePort_InitCalData(std::uint32_t standards, std::uint32_t count, const double* freqs,
                                                    const double* calKit)
{
    // An empty list may come with a null frequency pointer, but the kit is always required since
    // fourteen values are read from it.
    if (calKit == nullptr || (count > 0 && freqs == nullptr) || count > kVnaMaxListPoints)
        return errorParameter;
    KVX_LOG(KVX_API::LOG_MESSAGE, "CAL_VNA_OnePort_InitCalData()");
    KVX_LOG(KVX_API::LOG_MESSAGE, "NumberStandards: %2d", static_cast<int>(standards));
    KVX_LOG(KVX_API::LOG_MESSAGE, "NumberOfFreqs:   %2d", static_cast<int>(count));
    KVX_LOG(KVX_API::LOG_MESSAGE, "Cal Kit Parameters");
    for (int k = 0; k < 14; ++k)
        KVX_LOG(KVX_API::LOG_MESSAGE, kVnaFactoryKitLogFormats[k], calKit[k]);
    VNAOnePortCalibConstant* c = m_constants->GetVNAOnePort();
    // Data measured on another list must not pass as a calibration of this one.
    Numa::VecReal64 old;
    // The old list is copied before InitCalibData puts the new one in place; afterwards there
    // would be nothing left to compare with.
    c->CopyFrequencies(old);
    // The comparison is by bytes, so the smallest difference in one frequency makes it a new list.
    // The test for a zero count keeps memcmp from being called with a null pointer.
    const bool sameList =
        old.GetSize() == count && (count == 0 || std::memcmp(old.GetPtr(), freqs, count * sizeof(double)) == 0);
    const Status st =
        c->InitCalibData(static_cast<std::int32_t>(standards), static_cast<std::int32_t>(count), freqs, calKit);
    // The valid marks are cleared only after the new list was accepted. Setting up the same list
    // again leaves them as InitCalibData left them.
    if (st == noError && !sameList)
        for (std::int32_t level = 0; level < VNAOnePortCalibConstant::kConfigs; ++level)
            c->ClearConfigValid(level);
    return st;
}

// Puts one standard's measured reflection and temperature into the constant for source level 0 or
// 1 and standard 0 to 2. The range checks come before the casts to signed numbers.
Status cCalibration500::CAL_VNA_OnePort_SetStandardData(std::uint32_t level, std::uint32_t standard,
                                                        std::uint32_t count, const double* re, const double* im,
                                                        const double* temperature)
{
    if (level > 1 || standard > 2 || count > 0x7FFFFFFFu)
        return errorParameter;
    return m_constants->GetVNAOnePort()->SetStandardData(static_cast<std::int32_t>(level),
                                                         static_cast<std::int32_t>(standard),
                                                         static_cast<std::int32_t>(count), re, im, temperature);
}

Status cCalibration500::GetVnaFactoryCalData(std::uint32_t level, Numa::VecReal64& freqs, Numa::MatReal64& re,
                                             Numa::MatReal64& im, Numa::MatReal64& info)
{
    if (level > 1)
        return errorParameter;
    return m_constants->GetVNAOnePort()->GetConfigData(static_cast<std::int32_t>(level), freqs, re, im, info);
}

// The third number is passed on as it comes; CAL_VNA_OnePort_GetStandardData supplies 0 for it.
Status cCalibration500::CAL_VNA_OnePort_GetStandardRows(std::uint32_t level, std::uint32_t standard,
                                                        std::uint32_t unused, double** re, double** im,
                                                        double** temperature)
{
    if (level > 1 || standard > 2)
        return errorParameter;
    return m_constants->GetVNAOnePort()->GetStandardRows(static_cast<std::int32_t>(level),
                                                         static_cast<std::int32_t>(standard),
                                                         static_cast<std::int32_t>(unused), re, im, temperature);
}

Status cCalibration500::CAL_VNA_OnePort_GetFrequencies(std::uint32_t* count, double** freqs)
{
    if (count == nullptr || freqs == nullptr)
        return errorParameter;
    // Starts at 0 because the count is written even when the read fails; a read that sets no count
    // then reports none.
    std::int32_t n = 0;
    const Status st = m_constants->GetVNAOnePort()->GetFrequencies(&n, freqs);
    *count = static_cast<std::uint32_t>(n);
    return st;
}

// Joins the frequency read and the row read into one call. The rows carry no count of their own,
// so the one from the frequency list applies to them.
Status cCalibration500::CAL_VNA_OnePort_GetStandardData(std::uint32_t level, std::uint32_t standard,
                                                        std::uint32_t* count, double** freqs, double** re, double** im,
                                                        double** temperature)
{
    // Checked before the frequency list is fetched, so a bad level or standard leaves the caller's
    // pointers untouched.
    if (level > 1 || standard > 2)
        return errorParameter;
    if (const Status st = CAL_VNA_OnePort_GetFrequencies(count, freqs); st != noError)
        return st;
    // The count and frequencies have already been delivered at this point. If the rows fail, the
    // caller still has to deal with the frequency array.
    return CAL_VNA_OnePort_GetStandardRows(level, standard, 0, re, im, temperature);
}

Status cCalibration500::GetVnaFactoryCalInfo(KVX_API::VnaFactoryCalInfo* info, std::uint32_t level)
{
    if (info == nullptr || level > 1)
        return errorParameter;
    std::uint8_t valid = 0;
    IsVnaFactoryCalValid(&valid, level);
    VNAOnePortCalibInfo s {};
    m_constants->GetVNAOnePort()->GetCalibInfo(&s);
    // The level was checked above, so the index is 0 or 1. Bandwidth and record length come from
    // the common part of the record, the other values from the chosen level.
    const KVX_API::VNASourceLevelInfo& L = s.sourceLevels[level];
    info->acquisitionBandwidth = s.span;
    info->recordLength = s.samples;
    info->referenceLevel = L.RxRefLevel;
    info->sourceLevel = L.SrcPwrLevel;
    info->autoAttenuation = L.AutoRF != 0;
    info->rfAttenuation = L.RFAtten;
    info->preamp = L.PA != 0;
    return noError;
}

Status cCalibration500::GetVnaCalKitInfo(KVX_API::VNACalKitData* kit)
{
    if (kit == nullptr)
        return errorParameter;
    // Zeroed first, so a value the constant does not fill reads as 0 in the result.
    double v[14] {};
    m_constants->GetVNAOnePort()->GetCalKitParameters(v);
    // Maps the flat array onto named fields. The order has to stay that of the kit arrays at the
    // top, otherwise values land silently in the wrong fields.
    double* fields[] = {&kit->shortOffsetDelay, &kit->shortOffsetZ0,  &kit->shortOffsetLoss, &kit->shortL0,
                        &kit->shortL1,          &kit->shortL2,        &kit->shortL3,         &kit->openOffsetDelay,
                        &kit->openOffsetZ0,     &kit->openOffsetLoss, &kit->openC0,          &kit->openC1,
                        &kit->openC2,           &kit->openC3};
    for (int k = 0; k < 14; ++k)
        *fields[k] = v[k];
    return noError;
}

Status cCalibration500::IsVnaFactoryCalValid(std::uint8_t* valid, std::uint32_t level)
{
    if (valid == nullptr || level > 1)
        return errorParameter;
    *valid = m_constants->GetVNAOnePort()->IsConfigValid(static_cast<std::int32_t>(level)) ? 1 : 0;
    return noError;
}

// Reports the last announced counts, not the sizes of the current lists. The two can differ after
// a DUT command that took its frequencies from the constant.
Status cCalibration500::CAL_VNA_OnePort_GetNumFreqs(bool grid, std::uint32_t* count)
{
    if (count == nullptr)
        return errorParameter;
    *count = grid ? VnaState().reportedGrid : VnaState().reportedRequested;
    return noError;
}

Status cCalibration500::CAL_VNA_OnePort_StoreToDevice() { return m_constants->GetVNAOnePort()->StoreToDevice(); }

Status cCalibration500::CAL_VNA_OnePort_LoadFromDevice() { return m_constants->GetVNAOnePort()->LoadFromDevice(); }

// ---------------------------------------------------------------- frequency lists

Status cCalibration500::vnaAdoptLists(std::vector<double>&& requested, std::vector<double>&& grid)
{
    // Makes a pair of lists the current ones for the procedure and prepares the constant for them.
    // Both ways of defining frequencies, by range and by file, end here.
    VnaProcedureState& state = VnaState();
    // The sizes are taken before the swaps, because afterwards the arguments hold the previous
    // lists.
    const auto requestedCount = static_cast<std::uint32_t>(requested.size());
    const auto gridCount = static_cast<std::uint32_t>(grid.size());
    state.requested.swap(requested);
    state.grid.swap(grid);
    // The constant is set up for three standards on the grid, not on the requested list, and the
    // default kit replaces whatever kit it held. A changed grid also clears the valid marks.
    const Status st = CAL_VNA_OnePort_InitCalData(3, gridCount, state.grid.data(), kVnaFactoryDefaultKit);
    // The counts and the swapped lists stay in place even when the constant refused the data; the
    // caller learns of that from the status.
    state.reportedRequested = requestedCount;
    state.reportedGrid = gridCount;
    return st;
}

// A positive step describes a range from start to stop; a negative step gives a number of points
// at one fixed frequency. The hardware layer then turns this requested list into the measuring
// grid.
Status cCalibration500::vnaBuildLists(double start, double stop, double step)
{
    // The minimum applies to the magnitude, so a zero step is refused as well. NaN and infinity
    // are sorted out first, since they would defeat the comparisons that follow.
    if (!std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step) || std::fabs(step) < kVnaMinStepHz)
        return errorParameter;
    std::vector<double> list;
    if (step < 0.0) {
        // A step of -201.7 means 201 points, all at the start frequency; stop plays no part. The
        // limit is checked before the list is allocated.
        const double n = std::trunc(-step);
        if (n > kVnaMaxListPoints)
            return errorParameter;
        list.assign(static_cast<std::size_t>(n), start);
    } else {
        std::size_t count = 0;
        // This pass only counts, and leaves as soon as the limit is exceeded, so a huge range
        // costs neither time nor memory.
        for (double v = start; v <= stop; v += step)
            if (++count > kVnaMaxListPoints)
                return errorParameter;
        // Adds a point when the last one falls short of stop. From 1 to 11 in steps of 3 the loop
        // counts 1, 4, 7 and 10, and 10 is below 11, so a fifth point at 13 is added. With stop at
        // 10 the count stays 4.
        if (start + (static_cast<double>(count) - 1.0) * step < stop)
            ++count;
        if (count > kVnaMaxListPoints)
            return errorParameter;
        list.resize(count);
        // Each value is computed from its index, so rounding errors do not add up along the list
        // as they do in the counting loop.
        for (std::size_t i = 0; i < count; ++i)
            list[i] = start + static_cast<double>(i) * step;
        double fmin = 0.0, fmax = 0.0;
        // The added point may lie beyond stop and also beyond the VNA range; in the second case it
        // is pulled back to the upper limit. If the range cannot be read, the list stays as
        // computed.
        if (!list.empty() && dataManager.GetVNAMinMaxFreq(&fmin, &fmax) == noError && list.back() > fmax)
            list.back() = fmax;
    }
    Numa::VecReal64 grid;
    // The grid can have a different length from the requested list, so the two are kept and
    // counted separately from here on.
    if (const Status st = m_hw.BuildVNAFreqList(static_cast<std::uint32_t>(list.size()), list.data(), &grid);
        st != noError)
        return st;
    std::vector<double> gridList(grid.GetPtr(), grid.GetPtr() + grid.GetSize());
    return vnaAdoptLists(std::move(list), std::move(gridList));
}

// Reads one number per line. The result is all or nothing: one bad line empties the list and
// returns an error, while blank lines are skipped and an empty text gives an empty list.
Status cCalibration500::VnaParseFrequencyList(std::string_view text, std::vector<double>& list)
{
    list.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const char* b = text.data() + pos;
        const char* e = text.data() + end;
        // The plus sign is skipped by hand because from_chars does not accept one.
        while (b < e && (*b == ' ' || *b == '\t' || *b == '+'))
            ++b;
        // Removes the carriage return of Windows line ends and a closing comma, so a line such as
        // "+1.5e6," reads as 1500000.
        while (e > b && (e[-1] == '\r' || e[-1] == ' ' || e[-1] == '\t' || e[-1] == ','))
            --e;
        // The position moves on before the test for a blank line, so the continue below cannot get
        // stuck on the same line.
        pos = end + 1;
        if (b == e)
            continue;
        double v = 0.0;
        const auto res = std::from_chars(b, e, v);
        // The number must use up the whole line: "1e6 Hz" and "1e6,2e6" are both refused. The size
        // is tested before adding, so a list of exactly the maximum length passes.
        if (res.ec != std::errc {} || res.ptr != e || !std::isfinite(v) || list.size() >= kVnaMaxListPoints) {
            list.clear();
            return errorParameter;
        }
        list.push_back(v);
    }
    return noError;
}

Status cCalibration500::vnaReadListFile(double number)
{
    // The bound keeps llround within range. The number is rounded, so 2.6 selects file 3.
    if (!std::isfinite(number) || std::fabs(number) > 1e9)
        return errorParameter;
    const std::string name =
        std::string(kVnaFactoryListFilePrefix) + std::to_string(static_cast<long long>(std::llround(number))) + ".csv";
    // A regular file only, never through a link: a FIFO in its place reads as no list.
    const kvx::platform::FileBytes file =
        kvx::platform::readRegularFile(kvx::platform::mapFixedPath(name), kVnaFactoryMaxListFileBytes);
    // A missing file, one above the size limit or anything else that was not read gives the same
    // open error, and the current lists stay as they were.
    if (file.result != kvx::platform::FileBytes::Read)
        return errorFileOpen;
    const std::string& text = file.bytes;
    std::vector<double> list;
    if (const Status st = VnaParseFrequencyList(text, list); st != noError)
        return st;
    // The frequencies of the file serve both as requested list and as grid; no grid is built from
    // them as for a range, so the measurement uses them exactly as written.
    std::vector<double> requested = list;
    return vnaAdoptLists(std::move(requested), std::move(list));
}

// ---------------------------------------------------------------- commands

Status cCalibration500::CAL_VNA_OnePort_WriteStandardFile(std::uint32_t standard)
{
    if (standard > 2)
        return errorParameter;
    // Only the data of source level 0 goes into this file.
    Numa::VecReal64 f, re, im, temp;
    if (const Status st =
            m_constants->GetVNAOnePort()->GetStandardVectors(0, static_cast<std::int32_t>(standard), f, re, im, temp);
        st != noError)
        return st;
    // The file is written before any plotting, so a failed write ends the command and a plot never
    // appears without its file.
    if (const Status st = WriteReflectionFile(kVnaFactoryStandardFiles[standard], f, re, im, temp); st != noError)
        return st;
    if (KVX_API::LogOption(KVX_API::OPT_VNA_MATLAB)) {
        Numa::VecCplx64 rc(re.GetSize());
        // Joins the separate real and imaginary parts, since the plot commands take magnitude and
        // angle from one complex vector.
        for (std::size_t i = 0; i < rc.GetSize(); ++i)
            rc[i] = {re[i], im[i]};
        const std::string name = kVnaFactoryStandardNames[standard];
        Numa::MLAccess ml([] { return true; });  // the option bit is checked above
        ml.PutVector("freqHz", f);
        ml.PutVector("rc", rc);
        // The magnitude plot uses 20 log10 of the absolute value, which gives the same dB figures
        // as the return loss column of the file.
        for (const std::string& c :
             {std::string("h = figure; "),
              std::string("figure(h), subplot(211), plot(freqHz/1e6, 20*log10(abs(rc))); hold on; grid on;"),
              std::string("xlabel('Freq (MHz)'); ylabel('Mag (dB)');"),
              "title('" + name + ", RC Response: Magnitude');",
              std::string("figure(h), subplot(212), plot(freqHz/1e6, angle(rc)*180/pi); hold on; grid on;"),
              std::string("xlabel('Freq (MHz)'); ylabel('Phase (Deg)');"),
              "title('" + name + ", RC Response: Phase');"})
            ml.Execute(c);
    }
    return noError;
}

// Round trip through the device: the constant is stored, loaded back and then written out, so the
// files show what was read back. The first failing step ends the test, and files written up to
// then remain.
Status cCalibration500::vnaSaveTest()
{
    if (const Status st = CAL_VNA_OnePort_StoreToDevice(); st != noError)
        return st;
    if (const Status st = CAL_VNA_OnePort_LoadFromDevice(); st != noError)
        return st;
    KVX_API::VNACalKitData kit {};
    if (const Status st = GetVnaCalKitInfo(&kit); st != noError)
        return st;
    // Taken from the constant after the reload, as the flat array that WriteCalKitFile expects.
    double v[14] {};
    m_constants->GetVNAOnePort()->GetCalKitParameters(v);
    if (const Status st = WriteCalKitFile(kVnaFactoryKitSaveTest, v); st != noError)
        return st;
    for (std::int32_t s = 0; s < 3; ++s) {
        Numa::VecReal64 f, re, im, temp;
        m_constants->GetVNAOnePort()->GetStandardVectors(0, s, f, re, im, temp);
        if (const Status st = WriteReflectionFile(kVnaFactorySaveTestFiles[s], f, re, im, temp); st != noError)
            return st;
    }
    return noError;
}

// The constants' file in the nightjar folder; a name that is a link is refused where it is
// opened, so a link put in place after any check is not followed either.
Status cCalibration500::vnaExportConstants()
{
    const std::filesystem::path path = kvx::platform::mapFixedPath(kVnaFactoryExportFile);
    // The error code overload does not throw. A folder that could not be made shows up when the
    // export opens its file.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    return m_constants->GetVNAOnePort()->ExportToFileNoFollow(path.c_str());
}

Status cCalibration500::vnaImportConstants()
{
    // The same mapped path as in the export. No folder is created here, since there must already
    // be a file to read.
    const std::filesystem::path path = kvx::platform::mapFixedPath(kVnaFactoryExportFile);
    return m_constants->GetVNAOnePort()->ImportFromFileNoFollow(path.c_str());
}

// p1 picks the source of the constants: 3 or more uses those in memory, between 0 and 3 loads them
// from the device, and 0, below or NaN imports the exported file. A set p2 asks for hardware
// set-up, a set p3 measures on the constant's own frequencies, and p4 is passed to the measurement
// as a switch.
Status cCalibration500::vnaCommandDUT(double p1, double p2, double p3, double p4)
{
    VnaProcedureState& state = VnaState();
    // Without a requested list the command continues only when p2 and p3 are both set.
    if (state.requested.empty() && (!vnaFactorySet(p3) || !vnaFactorySet(p2)))
        return errorParameter;
    if (p1 >= 3.0) {
        // A copy is handed over, so the pointer stays good even if the shared state changes during
        // the measurement. This branch skips the loading and set-up steps below.
        const std::vector<double> list = state.requested;
        return CAL_VNA_OnePort_MeasureDUT(0, static_cast<std::uint32_t>(list.size()), list.data(), false, false,
                                          vnaFactorySet(p4));
    }
    std::uint32_t level = 0;
    if (p1 > 0.0) {
        CAL_VNA_OnePort_LoadFromDevice();
        // Level 1 needs p1 above 1 and p2 below 3. For example p1 = 2 with p2 = 1 gives level 1,
        // while p1 = 2 with p2 = 3 or p1 = 1 gives level 0.
        level = p1 > 1.0 && p2 < 3.0 ? 1 : 0;
        if (vnaFactorySet(p2))
            if (const Status st = CAL_VNA_OnePort_SetupHardware(level); st != noError)
                return st;
    } else {
        vnaImportConstants();
        if (vnaFactorySet(p2)) {
            // Read after the import, so the levels set here are those of the constant just brought
            // in. This path stays at level 0.
            VNAOnePortCalibInfo s {};
            m_constants->GetVNAOnePort()->GetCalibInfo(&s);
            if (const Status st =
                    CAL_VNA_OnePort_SetSourceLevels(s.sourceLevels[0].SrcPwrLevel, s.sourceLevels[0].RxRefLevel);
                st != noError)
                return st;
        }
    }
    std::vector<double> list;
    if (vnaFactorySet(p3)) {
        Numa::VecReal64 own;
        m_constants->GetVNAOnePort()->CopyFrequencies(own);
        list.assign(own.GetPtr(), own.GetPtr() + own.GetSize());
        // The announced count follows the constant's list so that CAL_VNA_OnePort_GetNumFreqs
        // matches this measurement; the requested list itself stays for later commands.
        state.reportedRequested = static_cast<std::uint32_t>(list.size());
    } else {
        list = state.requested;
    }
    // The fifth argument is true when the requested list is used and false when the frequencies
    // come from the constant itself.
    return CAL_VNA_OnePort_MeasureDUT(level, static_cast<std::uint32_t>(list.size()), list.data(), true,
                                      !vnaFactorySet(p3), vnaFactorySet(p4));
}

// Single entry for the procedure, with the meaning of p1 to p4 depending on the command. The order
// matters: command 0 or 1 must supply a grid before 100, 200 or 300 can measure a standard, and
// the lists and settings live in shared state between calls.
Status cCalibration500::CAL_VNA_OnePort_Command(std::int32_t command, double p1, double p2, double p3, double p4)
{
    VnaProcedureState& state = VnaState();
    VNAOnePortCalibConstant* c = m_constants->GetVNAOnePort();
    switch (command) {
    case 0:
        return vnaBuildLists(p1, p2, p3);
    case 1:
        return vnaReadListFile(p1);
    case 10: {
        // The record is read, changed in three places and written back, so its other fields keep
        // their values. Only source level 0 is affected.
        VNAOnePortCalibInfo s {};
        c->GetCalibInfo(&s);
        s.sourceLevels[0].PA = vnaFactorySet(p1) ? 1 : 0;
        s.sourceLevels[0].AutoRF = vnaFactorySet(p2) ? 1 : 0;
        s.sourceLevels[0].RFAtten = p3;
        c->SetCalibInfo(&s);
        return noError;
    }
    case 20:
        return CAL_VNA_OnePort_SetSourceLevels(p1, p2);
    case 30: {
        std::int32_t settle = 0, samples = 0, kind = 0;
        // All three values are converted and checked before any is stored, so a refused command
        // leaves the old settings whole. Fractions are cut off first: a settle time of -0.5
        // becomes 0 and passes, a sample count of 0.9 becomes 0 and is refused.
        if (!vnaFactoryToInt(p1, &settle) || !vnaFactoryToInt(p2, &samples) || !vnaFactoryToInt(p3, &kind) ||
            settle < 0 || samples < 1)
            return errorParameter;
        state.settleMicroseconds = settle;
        state.sampleCount = samples;
        state.windowKind = kind;
        return noError;
    }
    case 100:
    case 200:
    case 300: {
        if (state.grid.empty())
            return errorParameter;
        // As in the DUT command, the measurement gets a copy and does not depend on the shared
        // list staying unchanged.
        const std::vector<double> grid = state.grid;
        // The hundreds digit names the standard: 100 gives 0 for open, 200 gives 1 for short and
        // 300 gives 2 for load.
        return CAL_VNA_OnePort_MeasureStandard(0, static_cast<std::uint32_t>(command / 100 - 1),
                                               static_cast<std::uint32_t>(grid.size()), grid.data());
    }
    case 101:
    case 201:
    case 301:
        // Integer division drops the final 1, so 301 / 100 - 1 is 2, the load, just as for command
        // 300.
        return CAL_VNA_OnePort_WriteStandardFile(static_cast<std::uint32_t>(command / 100 - 1));
    case 1000:
        return CAL_VNA_OnePort_StoreToDevice();
    case 1001:
        // The command answers noError whatever the export returned.
        vnaExportConstants();
        return noError;
    case 1100:
        return vnaSaveTest();
    case 2000:
        return vnaCommandDUT(p1, p2, p3, p4);
    case 3000: {
        Status st = noError;
        const std::vector<double> grid = state.grid;
        // Each flag switches one estimate on, numbered from 1: p1 runs estimate 1, p2 estimate 2
        // and p3 estimate 3.
        const double flags[] = {p1, p2, p3};
        for (std::uint32_t k = 0; k < 3; ++k)
            if (vnaFactorySet(flags[k]))
                st = CAL_VNA_OnePort_EstimateAmplitudes(k + 1, static_cast<std::uint32_t>(grid.size()), grid.data());
        // This is the status of the last estimate that ran; with no flag set nothing runs and the
        // result is noError.
        return st;
    }
    default:
        // An unknown command number changes nothing and is reported as a parameter error.
        return errorParameter;
    }
}

}  // namespace KVX500_API
