/*
 * Turns a requested clock frequency into the words of an LMX2571 and sends them over the bus. A
 * tuning copies the nearest row out of a process-wide table, stages whole register words, lays
 * field overrides over them and sends what differs from the shadow as one SPI block. Setters work
 * on the staged image, while GetField and GetLOFreq work on the written one, so a staged change
 * shows there after a write. The constructor stages the default words without sending them;
 * Initialize makes the first full write.
 */
#include "rfcontrol/drivers/LO_LMX2571.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <mutex>
#include <string>

#include <boost/regex.hpp>

#include "common/engineering_file.hpp"
#include "common/scratch_cells.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

using namespace lmx2571;

namespace {

constexpr std::int32_t kZQ = OverrideLOSettingsFile::kZQ;

constexpr std::uint32_t put(Field f, std::uint32_t value) { return kFields[f].Field().Put(value); }

// The working table, shared by every instance of the process.
struct Working {
    std::mutex lock;
    LO_LMX2571::RefTable table = LO_LMX2571::DefaultTable();
};

Working& working()
{
    // Built on first use, so the table is ready whichever driver instance or static function asks
    // for it first.
    static Working w;
    return w;
}

// The staged image a new driver starts from.
const std::map<std::uint8_t, std::uint32_t>& defaultImage()
{
    // Each word carries its register's address above bit 15, for example 0x3CA000 for register 60
    // (0x3C). Registers missing here stay unstaged, and WriteRegister and BulkWriteRegister refuse
    // them until something stages them.
    static const std::map<std::uint8_t, std::uint32_t> image = {
        {60, 0x3CA000}, {58, 0x3A8C00}, {53, 0x357806}, {47, 0x2F0000}, {42, 0x2A0210}, {41, 0x290812}, {40, 0x28121C},
        {39, 0x2711FB}, {35, 0x230000}, {34, 0x221000}, {33, 0x210000}, {32, 0x200000}, {31, 0x1F0000}, {30, 0x1E0000},
        {29, 0x1D0000}, {28, 0x1C0000}, {27, 0x1B0000}, {26, 0x1A0000}, {25, 0x190000}, {24, 0x180000}, {23, 0x170004},
        {22, 0x16ED81}, {21, 0x150101}, {20, 0x140014}, {19, 0x1303E8}, {18, 0x120000}, {17, 0x110000}, {16, 0x100000},
        {15, 0x0F0000}, {14, 0x0E0000}, {13, 0x0D0000}, {12, 0x0C0000}, {11, 0x0B0000}, {10, 0x0A0000}, {9, 0x090000},
        {8, 0x080000},  {7, 0x070744},  {6, 0x06ED81},  {5, 0x050101},  {4, 0x040014},  {3, 0x031200},  {2, 0x020000},
        {1, 0x017A00},  {0, 0x000083},
    };
    return image;
}

}  // namespace

const LO_LMX2571::RefTable& LO_LMX2571::DefaultTable()
{
    // {N, CHDIV1, CHDIV2 code, CP_IUP, CP_IDN, CP_GAIN, LF_R3, LF_R4, output power}
    static const RefTable table = [] {
        struct Row {
            double freq;
            std::uint8_t n, chdiv1, chdiv2;
        };
        // The key is the output frequency that the dividers give, in whole Hz. For 80 MHz: 2 x 20
        // x 112 MHz = 4480 MHz, divided by 7 and then by 2^3 gives 80 MHz.
        static constexpr Row rows[] = {
            {70000000, 20, 4, 4},  {73500000, 21, 4, 4},  {77000000, 22, 4, 4},  {80000000, 20, 7, 3},
            {80500000, 23, 4, 4},  {84000000, 21, 7, 3},  {88000000, 22, 7, 3},  {92000000, 23, 7, 3},
            {93333333, 20, 6, 3},  {96000000, 24, 7, 3},  {98000000, 21, 6, 3},  {102666667, 22, 6, 3},
            {107333333, 23, 6, 3}, {112000000, 20, 5, 3}, {117600000, 21, 5, 3}, {123200000, 22, 5, 3},
            {128800000, 23, 5, 3}, {134400000, 24, 5, 3}, {140000000, 20, 4, 3},
        };
        RefTable t;
        for (const Row& r : rows)
            t[r.freq] = RefParams {r.n, r.chdiv1, r.chdiv2, 18, 18, 0, 7, 4, 7};
        return t;
    }();
    return table;
}

LO_LMX2571::RefTable LO_LMX2571::WorkingTable()
{
    Working& w = working();
    std::lock_guard<std::mutex> guard(w.lock);
    // The copy is made before the guard releases the lock, so the caller can walk it without
    // holding anything.
    return w.table;
}

void LO_LMX2571::ResetWorkingTable()
{
    Working& w = working();
    std::lock_guard<std::mutex> guard(w.lock);
    w.table = DefaultTable();
}

LO_LMX2571::LO_LMX2571(ChipBus& bus, std::uint16_t chipSelect)
    : m_bus(bus), m_chipSelect(chipSelect)
{
    // This fills the staged image alone; the shadow stays empty until the first write.
    for (const auto& [reg, word] : defaultImage())
        m_image.Stage(reg, word);
    m_referenceFreq = kReference;
    m_overrides.RegisterFields(static_cast<std::uint32_t>(kDevice), kFields);
}

LO_LMX2571::~LO_LMX2571() = default;

void LO_LMX2571::Initialize(CalibrationBase* calibration)
{
    m_calibration = calibration;
    // The result of the file read can be ignored: it resets the table to the defaults before it
    // opens the file, so both branches start from the same rows.
    if (LogOption(OPT_USE_LO_OVERRIDES))
        ReadRefParamsOverrideFile();
    else
        ResetWorkingTable();
    KVX_LOG(LOG_HW | LOG_LO_DETAIL, "Entered LO_LMX2571::Initialize() - freq=%1.6f MHz, writeAllRegs=1)", 112.0);
    // 112 MHz is a key of the default table. The forced write sends every staged register, because
    // the shadow says nothing about what the chip held before.
    SetLOFreq(kReference, true);
    m_bus.writeScratch(scratch::kPulseCount, 20);
}

void LO_LMX2571::SetLOFreq(double freq) { SetLOFreq(freq, false); }

void LO_LMX2571::SetLOFreq(double freq, bool writeAllRegs)
{
    KVX_LOG(LOG_HW | LOG_LO_DETAIL, "enter LO_LMX2571::SetLOFreq(freq=%1.6f MHz, writeAllRegs=%d)", freq / 1e6,
            writeAllRegs ? 1 : 0);
    // NaN slips through any clamp: the chip keeps its clock.
    if (std::isnan(freq)) {
        KVX_LOG(LOG_ERROR, "LO_LMX2571::SetLOFreq refused: not a frequency");
        return;
    }
    // Compares the request with the previous tuning, so it has to run before m_current is
    // replaced. A sweep that starts again from a lower frequency thereby picks up edited
    // overrides.
    if (LogOption(OPT_USE_LO_OVERRIDES) && (m_current == 0.0 || m_current > freq))
        m_overrides.Reload();
    m_current = std::clamp(freq, kMinFreq, kMaxFreq);

    RefParams p;
    {
        // The row is copied out under the lock and used after it is released, so no bus traffic
        // happens while other instances wait for the table.
        Working& w = working();
        std::lock_guard<std::mutex> guard(w.lock);
        const RefTable& t = w.table;
        if (t.empty())
            return;
        // Finds the first key not below the request, then steps back when the lower neighbour is
        // strictly nearer. 75 MHz lies between 73.5 and 77 and takes 73.5; 82.25 MHz is midway
        // between 80.5 and 84 and keeps 84. Past the last key the last row is used, so 150 MHz
        // gets the 140 MHz row of the defaults.
        auto at = t.lower_bound(m_current);
        if (at == t.end())
            at = std::prev(at);
        else if (at != t.begin() && m_current - std::prev(at)->first < at->first - m_current)
            at = std::prev(at);
        p = at->second;
    }
    // Has to be set before register 7 is built below, because GetOutputPower falls back to it when
    // no level was requested.
    m_defaultPower = p.outputPower;

    // From here whole words are staged, not single fields. Values that SetField left in these
    // registers are lost, which is why WriteChangedRegisters applies the overrides again on every
    // tuning.
    SetRegister(41, 0x290800 | put(CP_IDN, p.cpIdn));
    SetRegister(40, 0x28001C | put(CP_GAIN, p.cpGain) | put(CP_IUP, p.cpIup));
    SetRegister(39, 0x2711F2 | put(LD_EN, 1) | put(SDO_LD_SEL, 1));
    SetRegister(35, 0x230000);
    SetRegister(8, 0x080000);
    // A level set through SetOutputPower outranks the row's power here, so it survives a change of
    // frequency.
    SetRegister(7,
                0x070000 | put(LF_R4_F1, p.lfR4) | put(OUTBUF_RX_EN_F1, 1) | put(OUTBUF_TX_EN_F1, 0) |
                    put(OUTBUF_RX_PWR_F1, static_cast<std::uint32_t>(GetOutputPower())));
    // Divide values 4, 5, 6 and 7 are stored as 0, 1, 2 and 3; GetLOFreq adds the 4 back.
    SetRegister(6,
                0x060000 | put(MULT_F1, 1) | put(PFD_DELAY_F1, 4) | put(CHDIV1_F1, p.chdiv1 & 3u) |
                    put(CHDIV2_F1, p.chdiv2) | put(LF_R3_F1, p.lfR3));
    SetRegister(5, 0x050000 | put(PLL_R_PRE_F1, 1) | put(PLL_R_F1, 1));
    SetRegister(4, 0x040000 | put(PLL_N_F1, p.pllN) | put(FRAC_ORDER_F1, 0) | put(PLL_N_PRE_F1, 0));
    SetRegister(0, 0x000002 | put(FCAL_EN, 1) | put(F1F2_MODE, 1));
    WriteChangedRegisters(writeAllRegs);
}

void LO_LMX2571::WriteChangedRegisters(bool force)
{
    // A new block has to begin before registers are added, otherwise the flush below would work on
    // the previous one.
    m_image.BeginBlock();
    if (LogOption(OPT_USE_LO_OVERRIDES)) {
        const auto lines = static_cast<std::int32_t>(m_overrides.Lines().size());
        // Overrides are staged after the tuning's own words and before the comparison with the
        // shadow, so they replace tuned values and are sent in the same block. Lines are taken in
        // order, so of two that set the same field the later one counts.
        for (std::int32_t i = 0; i < lines; ++i) {
            std::uint8_t field = 0;
            std::uint32_t value = 0;
            if (m_overrides.ApplyFieldOverride(kZQ, i, kDevice, m_current / 1e6, &field, &value))
                SetField(field, value);
        }
    }
    // The callback merely adds words to the block; the bus sees them at the flush.
    m_image.WriteDescending(kLastRegister, 0, force, 0, [this](std::uint8_t reg) { BulkWriteRegister(reg); });
    BulkWriteFlush();
    // In units of 10 kHz: 112 MHz becomes 11200. The upper clamp of 192 MHz gives 19200, well
    // inside 16 bits.
    m_bus.queueScratch(scratch::kPfdFreq, static_cast<std::uint16_t>(m_current * 1e-4));
}

double LO_LMX2571::GetLOFreq()
{
    // Computes the output from the written registers, so it reports the row and overrides in
    // effect, whereas m_current keeps the clamped request.
    const auto get = [this](Field f) { return GetField(kFields[f].reg, kFields[f].width, kFields[f].start); };
    const std::uint32_t r = get(PLL_R_F1);
    if (r == 0)
        return 0.0;  // nothing programmed, or an override left no reference division
    // For the default 112 MHz row: N is 20, the prescaler 2, the first divider field 1 (divide by
    // 5) and the second 3 (divide by 8), so 112 MHz x 20 x 2 / 5 / 8 = 112 MHz.
    return kReference / r * get(PLL_N_F1) * (get(PLL_N_PRE_F1) ? 4.0 : 2.0) / (get(CHDIV1_F1) + 4.0) /
        static_cast<double>(1u << get(CHDIV2_F1));
}

void LO_LMX2571::SetOutputPower(double dBm)
{
    // A NaN would pass the limit below and reach the integer conversion, whose result is then
    // undefined.
    if (std::isnan(dBm)) {
        KVX_LOG(LOG_ERROR, "LO_LMX2571::SetOutputPower refused: not a level");
        return;
    }
    const double v = std::min(dBm, 31.0);
    // Fractions are cut off, so 6.9 becomes 6. A negative level is the way to drop the request: -1
    // marks "none" and the power of the current row applies again.
    m_powerOverride = v < 0.0 ? -1 : static_cast<std::int32_t>(v);
    SetField(OUTBUF_RX_PWR_F1, m_powerOverride >= 0 ? static_cast<std::uint32_t>(m_powerOverride) : m_defaultPower);
    // Sends register 7 at once as a single word, outside the block, together with whatever else is
    // staged in that register.
    WriteRegister(7);
}

double LO_LMX2571::GetOutputPower()
{
    // Reports the level in force from the driver's own state; the chip is not asked.
    return m_powerOverride >= 0 ? static_cast<double>(m_powerOverride) : static_cast<double>(m_defaultPower);
}

std::uint32_t LO_LMX2571::GetReferenceFreqList(double* out, std::uint32_t max)
{
    if (out == nullptr)
        return 0;
    // Works on a snapshot, so the list is consistent even if another instance reloads the table.
    // Frequencies come out in ascending order, and a table longer than max is cut off at max.
    const RefTable t = WorkingTable();
    std::uint32_t n = 0;
    for (auto it = t.begin(); it != t.end() && n < max; ++it)
        out[n++] = it->first;
    return n;
}

std::uint32_t LO_LMX2571::LockWait()
{
    if (LogOption(OPT_USE_LO_OVERRIDES)) {
        std::uint16_t v = 0;
        if (m_overrides.GetValueOverride("LockWait", kZQ, kDevice, m_current / 1e6, &v))
            return v;
    }
    return 0;
}

// ---- the reference-parameter file ---------------------------------------------------------------

bool LO_LMX2571::ReadRefParamsOverrideFile()
{
    return ReadRefParamsOverrideFile(kvx::platform::nightjarDir() / kRefParamFileName);
}

bool LO_LMX2571::ReadRefParamsOverrideFile(const std::filesystem::path& path)
{
    // Done before the file is opened, so that a missing or oversized file leaves the defaults and
    // not rows from an earlier read.
    ResetWorkingTable();
    const EngineeringFile file = ReadEngineeringFile(path, kMaxRefParamFileBytes);
    if (file.result != EngineeringFile::Read)
        return false;
    return parseRefParams(file.bytes, path);
}

bool LO_LMX2571::parseRefParams(const std::string& bytes, const std::filesystem::path& path)
{
    KVX_LOG(LOG_LO_DETAIL,
            "LO_LMX2571::ReadRefParamsOverrideFile() - Found reference frequency parameter override file %s. Parsing "
            "overrides...",
            path.string().c_str());
    // A row is ten whole numbers separated by white space: the frequency in Hz, then the members
    // of RefParams in their order. Text after the tenth is ignored. "80000000 20 7 3 18 18 0 7 4
    // 9" replaces the 80 MHz default with output power 9. A line that starts with a word, or has a
    // decimal point in a number, is skipped.
    static const boost::regex pattern(
        R"(\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+).*)",
        boost::regex::ECMAScript);
    // Rows are collected in a private copy of the defaults, so frequencies that the file does not
    // name keep their default row.
    RefTable parsed = DefaultTable();
    int applied = 0;
    bool stop = false;
    std::size_t pos = 0;
    while (!stop && pos < bytes.size()) {
        // The last line may lack its newline; it then runs to the end of the text, and pos moves
        // past the end to finish the loop.
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string::npos)
            end = bytes.size();
        std::string_view line(bytes.data() + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > kMaxRefParamLine)
            continue;
        boost::cmatch m;
        bool matched = false;
        try {
            matched = boost::regex_match(line.data(), line.data() + line.size(), m, pattern);
        } catch (const std::runtime_error&) {
            // the matcher's own limit on work: no row
        }
        if (!matched)
            continue;
        double freq = 0.0;
        std::uint32_t v[9] = {};
        for (std::size_t i = 0; i < 10 && !stop; ++i) {
            const char* first = m[i + 1].first;
            const char* last = first + m[i + 1].length();
            const auto r = i == 0 ? std::from_chars(first, last, freq) : std::from_chars(first, last, v[i - 1]);
            // The pattern lets through nothing but digits, so a failure here means a number too
            // large for its type, such as 4294967296 for a parameter. That ends the parse, and the
            // rows read before it are kept.
            stop = r.ec != std::errc() || r.ptr != last;
        }
        if (stop)
            break;
        RefParams p;
        p.pllN = static_cast<std::uint8_t>(v[0]);
        p.chdiv1 = static_cast<std::uint8_t>(v[1]);
        p.chdiv2 = static_cast<std::uint8_t>(v[2]);
        p.cpIup = static_cast<std::uint8_t>(v[3]);
        p.cpIdn = static_cast<std::uint8_t>(v[4]);
        p.cpGain = static_cast<std::uint8_t>(v[5]);
        p.lfR3 = static_cast<std::uint8_t>(v[6]);
        p.lfR4 = static_cast<std::uint8_t>(v[7]);
        p.outputPower = v[8];
        // The key has to match exactly to replace a row: 93333333 replaces a default, 93333334
        // adds a neighbour to it. When a frequency is repeated, the later line wins.
        parsed[freq] = p;
        ++applied;
        KVX_LOG(LOG_LO_DETAIL,
                "LO_LMX2571::ReadRefParamsOverrideFile() - Ref Freq parameter file override for Ref Freq=%1.6f Hz "
                "loaded.",
                freq);
    }
    {
        // The finished table goes in as one step, so a tuning on another thread cannot meet a
        // half-filled one.
        Working& w = working();
        std::lock_guard<std::mutex> guard(w.lock);
        w.table = std::move(parsed);
    }
    KVX_LOG(LOG_LO_DETAIL,
            "LO_LMX2571::ReadRefParamsOverrideFile() - Finished parsing reference frequency parameter override file. "
            "%d entries parsed successfully.",
            applied);
    return true;
}

// ---- register access ----------------------------------------------------------------------------

void LO_LMX2571::WriteRegister(std::uint8_t reg)
{
    if (reg > kLastRegister || !m_image.IsStaged(reg)) {
        KVX_LOG(LOG_ERROR, "LO_LMX2571::WriteRegister register %d refused: not staged", reg);
        return;
    }
    KVX_LOG(LOG_LO_DETAIL, "Write LMX2571 reg %2d, 0x%08x", reg, m_image.Staged(reg));
    m_bus.spiWord(m_chipSelect, m_image.Staged(reg));
    // The shadow has to follow each word sent, because the next tuning decides from it which
    // registers to skip.
    m_image.MarkWritten(reg);
}

void LO_LMX2571::BulkWriteRegister(std::uint8_t reg)
{
    if (reg > kLastRegister || !m_image.IsStaged(reg)) {
        KVX_LOG(LOG_ERROR, "LO_LMX2571::BulkWriteRegister register %d refused: not staged", reg);
        return;
    }
    KVX_LOG(LOG_LO_DETAIL, "BulkWrite LMX2571 reg %2d, 0x%08x", reg, m_image.Staged(reg));
    m_image.AddToBlock(reg);
}

// Sends the block gathered since BeginBlock, which WriteChangedRegisters calls first; this method
// does not start a new one.
void LO_LMX2571::BulkWriteFlush() { m_bus.spiBlock(kChipId, m_chipSelect, m_image.Block()); }

// Stages the word and sends nothing. The address bits in value are taken as given, so the caller
// has to pass a word that belongs to reg, such as 0x290800 for register 41.
void LO_LMX2571::SetRegister(std::uint8_t reg, std::uint32_t value)
{
    // A word is 24 bits, the register's address among them.
    if (reg > kLastRegister || value > 0xFFFFFF) {
        KVX_LOG(LOG_ERROR, "LO_LMX2571::SetRegister register %d, 0x%08x refused", reg, value);
        return;
    }
    m_image.Stage(reg, value);
}

std::uint32_t LO_LMX2571::ReadRegister(std::uint8_t reg)
{
    if (reg > kLastRegister) {
        KVX_LOG(LOG_ERROR, "LO_LMX2571::ReadRegister register %d refused", reg);
        return 0;
    }
    if (m_bus.hardwareReadback()) {
        // The word from the bus replaces the shadow entry, so a later tuning compares against it.
        // Register 7 is asked for as 0x070000, the address in its place within the word.
        m_image.SetWritten(reg, m_bus.spiShadow(m_chipSelect, static_cast<std::uint32_t>(reg) << 16));
        KVX_LOG(LOG_LO_DETAIL, "Read shadow LMX2571 reg %2d, 0x%08x", reg, m_image.Written(reg));
        return m_image.Written(reg);
    }
    const std::uint32_t word = m_image.Written(reg);
    KVX_LOG(LOG_LO_DETAIL, "Read cached LMX2571 reg %2d, 0x%08x", reg, word);
    return word;
}

void LO_LMX2571::SetField(std::uint8_t fieldIndex, std::uint32_t value)
{
    if (fieldIndex >= kFieldCount) {
        KVX_LOG(LOG_ERROR, "LO_LMX2571::SetField field %d refused: the table has %d fields", fieldIndex,
                static_cast<int>(kFieldCount));
        return;
    }
    const FieldDescriptor& d = kFields[fieldIndex];
    m_image.StageField(d.reg, d.Field(), value);
}

std::uint32_t LO_LMX2571::GetField(std::uint8_t reg, std::uint8_t width, std::uint8_t start)
{
    // A result of 0 can mean a zero field or a register not yet written. The limit on start keeps
    // the shift inside a 32-bit word.
    if (reg > kLastRegister || !m_image.IsWritten(reg) || start >= 32 || width == 0)
        return 0;
    return ChipField {start, width}.Get(m_image.Written(reg));
}

std::map<std::uint8_t, std::uint32_t> LO_LMX2571::Staged() const
{
    std::map<std::uint8_t, std::uint32_t> out;
    for (std::uint8_t reg = 0; reg <= kLastRegister; ++reg)
        if (m_image.IsStaged(reg))
            out.emplace(reg, m_image.Staged(reg));
    return out;
}

std::map<std::uint8_t, std::uint32_t> LO_LMX2571::Shadow() const
{
    std::map<std::uint8_t, std::uint32_t> out;
    for (std::uint8_t reg = 0; reg <= kLastRegister; ++reg)
        if (m_image.IsWritten(reg))
            out.emplace(reg, m_image.Written(reg));
    return out;
}

}  // namespace KVX_API
