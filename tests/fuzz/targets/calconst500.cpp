// The 500/600 family's constant files: the first byte picks the class, the rest is a whole
// file (head, header text, payload) as the flash or a disk holds it, or the LO1 VCO
// override table's CSV text, the converter's amplitude CSV text or a reference-response
// data file. A file taken must
// encode again and read back to the same payload; a checksum mismatch leaves the table as
// it was; a refused file disables it; the lookups answer over whatever was taken.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "family500/calconst/CalibConstantBase.hpp"
#include "family500/calconst/ChanRespCalibConstant.hpp"
#include "family500/calconst/LFPathGainCalibConstant.hpp"
#include "family500/calconst/Lo1OutputPowerCalibConstant.hpp"
#include "family500/calconst/Lo1VcoFreqOverrideCalibConstant.hpp"
#include "family500/calconst/MfcAmplitudeCalibConstant.hpp"
#include "family500/calconst/PRBSNormCalibConstant.hpp"
#include "family500/calconst/RFPathGainNormCalibConstant.hpp"
#include "family500/calconst/RFPathIFAttenCalibConstant.hpp"
#include "family500/calconst/RFPathIFVGACalibConstant.hpp"
#include "family500/calconst/RFPathRF10dBAttenCalibConstant.hpp"
#include "family500/calconst/RFPathRF1dBAttenCalibConstant.hpp"
#include "family500/calconst/RFPathRF20dBAttenCalibConstant.hpp"
#include "family500/calconst/ReferenceResponse.hpp"
#include "family500/calconst/RefOscCalibConstant.hpp"
#include "family500/calconst/TGFlatnessCalibConstant.hpp"
#include "family500/calconst/VNAOnePortCalibConstant.hpp"
#include "family500/calconst/VcoCalibConstant.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"
#include "fuzz_target.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"

namespace {
namespace calconst500 {

using namespace KVX500_API;
using kvx::fuzz::Bytes;

// The constructor body runs after both members are built, so hw can be adjusted there. As hw takes
// a reference to dm, dm has to stay the first member.
struct Board {
    Board()
    {
        // The probe of the reference oscillator checks its code against 1023, so this limit and
        // that check belong together.
        hw.capabilities.RefOscDACMax = 1023;
        hw.capabilities.RefOscDACDefault = 512;
    }
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeHW hw {dm};
};

// One board for the whole process, built on first use. The constants take references to its
// members, which therefore have to outlive them.
Board& board()
{
    static Board b;
    return b;
}

// One class of the family: how to make it, and what to ask of it after a decode.
struct ConstantKind {
    // Gives a fresh object on each call; run() needs two, one for the input and one to read the
    // encoded file back.
    std::function<std::unique_ptr<CalibConstantBase>()> make;
    // Called after refused files too, so it may not assume that the table is enabled or holds
    // data. It runs before the encode, so whatever it changes in the object ends up in the
    // compared payload.
    std::function<void(CalibConstantBase&)> probe;
    // Called by seeds() alone. It may do nothing, as for the TG VCO table, whose seed is then what
    // an unfilled object encodes to.
    std::function<void(CalibConstantBase&)> fill;  // data for a seed
};

// Declared ahead because run() and seeds() use the list, while its definition needs the probe and
// fill functions that follow them.
const std::vector<ConstantKind>& kinds();

// A first byte of this value selects the converter's amplitude CSV text instead of a class.
constexpr std::uint8_t kMfcCsvSelector = 0xFE;
// ... and this one the text of a reference-response data file.
constexpr std::uint8_t kReferenceSelector = 0xFD;

// Sums what the LF path gain table hands out, so that every read is made.
void probeLfPathGain(CalibConstantBase& base)
{
    // The downcast holds because a row of kinds() pairs this probe with a make that builds this
    // class; the other probes and fills rely on the same pairing.
    auto& k = static_cast<LFPathGainCalibConstant&>(base);
    double sum = 0.0;
    for (bool preamp : {false, true}) {
        for (double f : {-1e6, 0.0, 1e6, 3e6, 1e9})
            for (float a : {0.0f, -7.5f, 13.4f, 20.0f, 40.0f, 1e9f})
                sum += k.RFAttn1_dB(preamp, a, f) + k.RFAttn10_dB(preamp, true, f) + k.RFAttn20_dB(preamp, true, f);
        // Table and row indexes start at -1 and run past what fillLfPathGain sets up (tables 0 and
        // 1, with 4 and 2 rows), so the index checks are met from both sides.
        for (int table = -1; table < 4; ++table) {
            for (int row = -1; row < 8; ++row) {
                std::int32_t count = 0;
                float* gains = nullptr;
                double *freqs = nullptr, *temps = nullptr;
                // On success the three arrays hold count entries and belong to the caller, so they
                // are freed inside this branch; on failure the pointers are not used.
                if (k.GetCalibDataForPreamp(table, preamp, row, &count, &gains, &freqs, &temps) == 0) {
                    for (std::int32_t i = 0; i < count; ++i)
                        sum += gains[i] + freqs[i] + temps[i];
                    delete[] gains;
                    delete[] freqs;
                    delete[] temps;
                }
                float level = 0.0f;
                k.GetCalibRefLevel(table, row, &level);
                LFPathHWSettings hws {};
                k.GetHWSettings(&hws, table, row);
            }
        }
    }
    static_cast<void>(sum);
}

void fillLfPathGain(CalibConstantBase& base)
{
    // Both tables are set up for a preamp state before their rows are written, since SetCalibData
    // names no preamp state itself. In table 1 just row 1 of 2 gets data, which leaves a row as
    // InitCalibData made it.
    auto& k = static_cast<LFPathGainCalibConstant&>(base);
    const double freqs[3] = {1e6, 2e6, 4e6};
    const float gains[3] = {-1.0f, -2.0f, -4.0f};
    const double temps[3] = {30.0, 31.0, 32.0};
    for (bool preamp : {false, true}) {
        k.InitCalibData(0, preamp, 4, 3, freqs);
        k.InitCalibData(1, preamp, 2, 3, freqs);
        for (int row = 0; row < 4; ++row)
            k.SetCalibData(0, row, 3, gains, temps);
        k.SetCalibData(1, 1, 3, gains, temps);
    }
}

void probeTgFlatness(CalibConstantBase& base)
{
    auto& k = static_cast<TGFlatnessCalibConstant&>(base);
    double sum = 0.0;
    // The negative and huge values fall outside the three frequencies of the seed, and 1e300 is
    // far beyond what an int32 can hold, so the search and any conversion of the power are tried
    // at their ends.
    for (double f : {-1e9, 0.0, 1e9, 2.5e9, 1e12})
        for (double p : {-40.0, -22.0, -8.5, -5.0, -3.0, -2.0, 5.0, 1e300}) {
            std::int32_t reg6 = 0, att = 0, dac = 0;
            k.Gain_dB(f, p, &reg6, &att, &dac);
            sum += static_cast<double>(reg6) + att + dac;
        }
    // Columns 0 to 2 are the ones fillTgFlatness writes; -1 and 3 lie on either side.
    for (int col = -1; col < 4; ++col) {
        std::int32_t count = 0;
        std::int32_t* values = nullptr;
        if (k.GetAttenDacTable(col, &count, &values) == 0) {
            for (std::int32_t i = 0; i < count; ++i)
                sum += values[i];
            delete[] values;
        }
    }
    static_cast<void>(sum);
}

void fillTgFlatness(CalibConstantBase& base)
{
    auto& k = static_cast<TGFlatnessCalibConstant&>(base);
    const double freqs[3] = {1e9, 2e9, 3e9};
    const std::int32_t pwr[3] = {1, 2, 3}, dac1[3] = {1000, 1100, 1200}, dac2[3] = {1500, 1600, 1700};
    const std::int32_t a7[3] = {700, 770, 840}, a8[3] = {600, 660, 720}, a30[3] = {100, 110, 120};
    // The frequencies go in first, and the arrays that follow have the same three points.
    k.SetFrequencies(3, freqs);
    k.SetCalibData(3, freqs, pwr, dac1, dac2, -1.5f);
    k.SetAttenDacTable(0, 3, a7);
    k.SetAttenDacTable(1, 3, a8);
    k.SetAttenDacTable(2, 3, a30);
}

void probeVnaOnePort(CalibConstantBase& base)
{
    auto& k = static_cast<VNAOnePortCalibConstant&>(base);
    double sum = 0.0;
    // Configurations -1 to 2 and standards -1 to 4 surround the 2 by 3 layout that fillVnaOnePort
    // writes.
    for (int config = -1; config < 3; ++config) {
        Numa::VecReal64 f, vr, vi, vt;
        Numa::MatReal64 re, im, temp;
        if (k.GetConfigData(config, f, re, im, temp) == 0)
            sum += f.GetSize() + re.GetSize() + im.GetSize() + temp.GetSize();
        for (int standard = -1; standard < 5; ++standard) {
            std::int32_t count = 0;
            double *freqs = nullptr, *pr = nullptr, *pi = nullptr, *pt = nullptr;
            // These pointers are read and then left alone, unlike the arrays of
            // GetCalibDataForPreamp, which the caller frees.
            if (k.GetStandardPointers(config, standard, &count, &freqs, &pr, &pi, &pt) == 0)
                for (std::int32_t i = 0; i < count; ++i)
                    sum += freqs[i] + pr[i] + pi[i] + pt[i];
            // Writes into the same f as GetConfigData above, so the vector is also reused when it
            // already has a size.
            if (k.GetStandardVectors(config, standard, f, vr, vi, vt) == 0)
                sum += vr.GetSize() + vi.GetSize() + vt.GetSize();
        }
    }
    static_cast<void>(sum);
}

void fillVnaOnePort(CalibConstantBase& base)
{
    auto& k = static_cast<VNAOnePortCalibConstant&>(base);
    const double freqs[2] = {1e9, 2e9}, kit[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const double re[2] = {0.5, 0.25}, im[2] = {-0.5, -0.25}, temp[2] = {40.0, 41.0};
    // Three standards of two points: the loops below and the lengths of re, im and temp have to
    // agree with these counts.
    k.InitCalibData(3, 2, freqs, kit);
    for (int config = 0; config < 2; ++config)
        for (int standard = 0; standard < 3; ++standard)
            k.SetStandardData(config, standard, 2, re, im, temp);
}

// Takes the encoder's buffer over and returns a copy. A failure gives an empty vector, which could
// pass for an empty payload, so callers look at the status too.
Bytes payloadOf(CalibConstantBase& k, KVX_API::Status* status)
{
    std::uint8_t* raw = nullptr;
    std::int32_t size = 0;
    *status = k.SerializePayload(&raw, &size);
    const PayloadBuffer own(raw);
    return *status == 0 ? Bytes(raw, raw + size) : Bytes {};
}

// Builds a file as DecodeFile expects it: the offset of the payload, the byte sum of the payload,
// the header text, then the payload. The 15 characters of "Stop Temp: 1.5\n" give an offset of 8 +
// 15 = 23.
Bytes fileOf(const Bytes& payload, const std::string& header)
{
    Bytes f(8 + header.size() + payload.size(), 0);
    const std::uint32_t h = static_cast<std::uint32_t>(8 + header.size());
    // The sum covers the payload but not the header text, and wraps modulo 2^32 as unsigned
    // arithmetic does.
    std::uint32_t sum = 0;
    for (std::uint8_t b : payload)
        sum += b;
    // Writes both words low byte first whatever the host's byte order: an offset of 23 becomes 17
    // 00 00 00 in hex.
    for (int k = 0; k < 4; ++k) {
        f[k] = static_cast<std::uint8_t>(h >> (8 * k));
        f[4 + k] = static_cast<std::uint8_t>(sum >> (8 * k));
    }
    // std::copy returns the place after the last byte written, which is where the payload has to
    // start.
    const auto payloadAt = std::copy(header.begin(), header.end(), f.begin() + 8);
    std::copy(payload.begin(), payload.end(), payloadAt);
    return f;
}

// The LO1 VCO override table's CSV text: read, written and read again to as many entries
// and the same remark.
int runCsv(const std::uint8_t* data, std::size_t size)
{
    // The file names are fixed, so a run overwrites the files of the one before it.
    const auto in = kvx::fuzz::scratchRoot() / "overrides_in.csv";
    const auto out = kvx::fuzz::scratchRoot() / "overrides_out.csv";
    kvx::fuzz::writeFile(in, data, size);
    Lo1VcoFreqOverrideCalibConstant k(board().dm, board().hw);
    const KVX_API::Status st = k.ImportCSV(in.string());
    KVX_FUZZ_CHECK(st == 0 || st == 3306);
    // A refused text must leave the table disabled and empty, with no entries from the lines read
    // before the bad one.
    if (st != 0) {
        KVX_FUZZ_CHECK(!k.IsEnabled() && k.Entries().empty());
        return 0;
    }
    KVX_FUZZ_CHECK(k.IsEnabled() && k.GetCount() == static_cast<int>(k.Entries().size()));
    KVX_FUZZ_CHECK(k.ExportCSV(out.string()) == 0);
    Lo1VcoFreqOverrideCalibConstant back(board().dm, board().hw);
    // Whatever the table writes it must also accept, so here 3306 is not allowed, unlike for the
    // first import.
    KVX_FUZZ_CHECK(back.ImportCSV(out.string()) == 0);
    KVX_FUZZ_CHECK(back.Entries().size() == k.Entries().size() && back.Remark() == k.Remark());
    return 0;
}

// The first byte picks the class (0xFF: the override table's CSV text, 0xFE: the
// converter's amplitude CSV text).

// The converter's amplitude CSV text: every line read, every lookup inside the rows.
int runMfcCsv(const std::uint8_t* data, std::size_t size)
{
    // A view of the input without a copy and without a terminating zero, so the parser has to stay
    // within size.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool relative : {false, true}) {
        MfcGainConfigTable t;
        const bool loaded = t.ParseText(text, relative);
        // The result must agree with the row count in both directions. A text with too few lines
        // is reported as not loaded, yet its rows may still be counted.
        KVX_FUZZ_CHECK(loaded == (t.GetCount() >= MfcGainConfigTable::kMinLines));
        KVX_FUZZ_CHECK(t.Frequencies().size() == t.GetCount() && t.Rows().size() == t.GetCount());
        double sum = 0.0;
        // The lookups run even if the text was not loaded. Columns -1 to 39 and the extreme
        // frequencies must be answered for short rows as well, such as the last row of the seed,
        // which lacks a column.
        for (double f : {-1e9, 0.0, 1e9, 7.6e9, 2e10, 1e30})
            for (int col = -1; col < 40; ++col)
                sum += t.GetAmplitude(f, col);
        static_cast<void>(sum);
        // The report is written for the sake of running its formatting; if the device cannot be
        // opened, this step is skipped.
        if (std::FILE* out = std::fopen("/dev/null", "w")) {
            t.Report(out, "> ");
            std::fclose(out);
        }
    }
    return 0;
}

// A reference-response data file: either every entry in order or nothing.
int runReference(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The same text is parsed for three expected lengths. The reference seed has three entries, so
    // 3 is the length that fits it.
    for (std::size_t points : {std::size_t {1}, std::size_t {3}, kHDRReferencePoints}) {
        ReferenceResponse r;
        std::size_t bad = 0;
        const bool ok = ParseReferenceResponse(text, points, r, &bad);
        // Rules out a partial result: if 3 points are asked for and parsing fails after two good
        // ones, r must be empty, not hold two.
        KVX_FUZZ_CHECK(ok ? r.size() == points : r.empty());
    }
    return 0;
}

int run(const std::uint8_t* data, std::size_t size)
{
    // An empty input has no selector byte. The cap of 1 MiB also keeps size - 1 within the int32
    // that DecodeFile takes.
    if (size < 1 || size > (1u << 20) || kinds().empty())
        return 0;
    // The three text selectors are tested before the modulo below, which would otherwise turn them
    // into a class index.
    if (data[0] == 0xFF)
        return runCsv(data + 1, size - 1);
    if (data[0] == kMfcCsvSelector)
        return runMfcCsv(data + 1, size - 1);
    if (data[0] == kReferenceSelector)
        return runReference(data + 1, size - 1);
    // With the 20 rows of kinds(), a first byte of 27 picks row 7, the VCO override table. Adding,
    // removing or moving a row changes what a kept input exercises, so append new rows at the end:
    // bytes below 20 then keep their class.
    const ConstantKind& kind = kinds()[data[0] % kinds().size()];
    const auto k = kind.make();
    KVX_API::Status st = 0;
    // The state before the decode, status included, since an unfilled table may refuse to encode.
    const Bytes before = payloadOf(*k, &st);
    const bool enabledBefore = k->IsEnabled();
    const KVX_API::Status decoded = k->DecodeFile(data + 1, static_cast<std::int32_t>(size - 1));
    // 302: a payload shorter than its header (VNA one-port), nothing changed; 3309: values
    // outside their limits (LF path gain, the RF attenuator tables), disabled.
    KVX_FUZZ_CHECK(decoded == 0 || decoded == 302 || decoded == 3005 || decoded == 3307 || decoded == 3309);
    // These two codes mean that the file was turned down before the table was touched: the enabled
    // flag, the payload and the encode status must match those taken before.
    if (decoded == 3005 || decoded == 302) {
        KVX_FUZZ_CHECK(k->IsEnabled() == enabledBefore);
        KVX_API::Status again = 0;
        KVX_FUZZ_CHECK(payloadOf(*k, &again) == before && again == st);
    }
    // Here the contents may have changed, so the check is on the flag alone.
    if (decoded == 3307 || decoded == 3309)
        KVX_FUZZ_CHECK(!k->IsEnabled());
    kind.probe(*k);
    if (decoded != 0)
        return 0;
    // Comes after the probe, so it also shows that asking a table that was taken does not disable
    // it.
    KVX_FUZZ_CHECK(k->IsEnabled());
    const Bytes first = payloadOf(*k, &st);
    KVX_FUZZ_CHECK(st == 0 || st == 3306);
    if (st != 0)
        return 0;
    // Reads the encoded payload back through the full file path, so the head and checksum are
    // covered along with the payload. This object is not probed before it is encoded.
    const auto back = kind.make();
    const Bytes file = fileOf(first, "Stop Temp: 1.5\n");
    KVX_FUZZ_CHECK(back->DecodeFile(file.data(), static_cast<std::int32_t>(file.size())) == 0);
    // 1.5 has an exact binary form, so comparing with == is sound here.
    KVX_FUZZ_CHECK(back->GetStopTemperature() == 1.5);
    const Bytes second = payloadOf(*back, &st);
    // Compares two encodings and not the input file, whose header text and layout may differ from
    // what the encoder writes.
    KVX_FUZZ_CHECK(st == 0 && second == first);
    return 0;
}

std::vector<Bytes> seeds()
{
    std::vector<Bytes> out;
    const std::string mfcCsv = "FREQ(GHz),BASELINE, ATTEN_1, ATTEN_2\n# FilterBand: 2\n"
                            "   1.000, 0,  -1.000,  -2.000\n   2.000, 0,  -1.500,  -2.500\n"
                            "   3.000, 0,  -1.200\n";
    // The braces make a vector of one byte with this value; parentheses would make one of 254 zero
    // bytes.
    Bytes c {kMfcCsvSelector};
    c.insert(c.end(), mfcCsv.begin(), mfcCsv.end());
    out.push_back(c);
    // The row index doubles as the selector byte, which works while there are no more than 253
    // rows: index 253 would already be 0xFD, the reference selector.
    for (std::size_t i = 0; i < kinds().size(); ++i) {
        const auto k = kinds()[i].make();
        kinds()[i].fill(*k);
        KVX_API::Status st = 0;
        Bytes s {static_cast<std::uint8_t>(i)};
        const Bytes f = fileOf(payloadOf(*k, &st), "\nDate-Time: 2026-01-02-03-04-05\nStop Temp: 40.00\n");
        s.insert(s.end(), f.begin(), f.end());
        out.push_back(s);
    }
    // The hex escape ends at '#' because that is no hex digit. Text starting with a digit or a
    // letter from a to f would be drawn into the escape.
    const std::string ref = "\xFD# PLACEHOLDER\n0 -1.5 2\n1 0 +3e-1\n2 1 1\n";
    out.emplace_back(ref.begin(), ref.end());
    // Mixes the forms a line can take: a remark, a comment, an entry with seven fields, a blank
    // line, and an entry with two fields, a leading space and a CRLF ending.
    const std::string overrideCsv = "\xFF#remark: bench 2\n# comment\n4100.25, 100, 25, -300, 1, 2, 3\n\n 3900.5,96.5\r\n";
    out.emplace_back(overrideCsv.begin(), overrideCsv.end());
    return out;
}

// A table of f32 values laid out as the family's payloads are (version, count, offset,
// block): the base's framing even before any class of the family exists.
class FramingProbe : public CalibConstantBase {
public:
    FramingProbe() : CalibConstantBase(board().dm, board().hw) { expectedVersion = 0; }
    // Writes a 12-byte head, so the values start at offset 12. The seed's two floats give 12 + 8 =
    // 20 bytes.
    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override
    {
        PayloadWriter w;
        w.Put<std::uint32_t>(0);
        w.Put<std::uint32_t>(static_cast<std::uint32_t>(values.size()));
        w.Put<std::uint32_t>(12);
        w.PutAll(values.data(), values.size());
        return w.Release(data, size);
    }
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override
    {
        // Disabled first and enabled again as the last step, so each early return leaves the table
        // disabled, as run() demands of a refused file.
        SetEnabled(false);
        const PayloadReader r(data, size);
        std::int32_t version = 0, count = 0, offset = 0;
        std::vector<float> v;
        // The order matters: the array can be read only once count and offset are known, and ||
        // stops at the first word that lies outside the payload. Parsing into v leaves values
        // untouched when a step fails.
        if (!r.Word(0, version) || version != 0 || !r.Word(4, count) || !r.Word(8, offset) ||
            !r.Array(offset, count, v))
            return errorInvalidCalibConstantFileFormat;
        values = v;
        SetEnabled(true);
        return 0;
    }
    // Public so that the fill in kinds() can set it directly; its size becomes the count word of
    // the payload.
    std::vector<float> values;
};

void probeVco(CalibConstantBase& base)
{
    // Cast to the shared base, as this probe serves both the LO1 and the TG VCO table.
    auto& k = static_cast<VcoCalibConstant&>(base);
    const int n = k.GetCount();
    KVX_FUZZ_CHECK(n >= 0 && k.GetValuesPerEntry() == 3);
    // Room for three values per entry plus one spare, so the buffers are not empty even when n is
    // 0: two entries give 7 floats and 3 doubles.
    std::vector<float> v(static_cast<std::size_t>(n) * 3 + 1);
    std::vector<double> f(static_cast<std::size_t>(n) + 1);
    // Starts at -1 so that a GetTable that succeeds without writing the count is caught.
    int count = -1;
    KVX_FUZZ_CHECK(k.GetTable(&count, v.data(), f.data()) == 0 && count == n);
}

// Shared by the two output power tables, which offer the same calls; the template argument has to
// match the class that make builds in that row.
template <class Table> void probePower(CalibConstantBase& base)
{
    auto& k = static_cast<Table&>(base);
    for (double f : {-1.0, 0.0, 1e9, 4.701e9, 1e12}) {
        int level = 0, current = 0;
        const KVX_API::Status st = k.GetOutputLevel(f, &level, &current);
        // The lookup may refuse a frequency or a table, but with no other code than these two.
        KVX_FUZZ_CHECK(st == 0 || st == 302 || st == 3309);
    }
    int n = 0;
    double* f = nullptr;
    int *level = nullptr, *current = nullptr;
    // Success promises at least one entry. The current array may be missing, as in the seed of the
    // second table, which passes nullptr for it.
    if (k.GetEntries(&n, &f, &level, &current) == 0) {
        KVX_FUZZ_CHECK(n >= 1);
        (void)f[n - 1];
        (void)level[n - 1];
        if (current != nullptr)
            (void)current[n - 1];
    }
    // Done outside the branch: the pointers start as null, and deleting null does nothing.
    delete[] f;
    delete[] level;
    delete[] current;
}

// Every row's copies and reference level, inside the tables and around them.
template <class K> void probeRows(K& k, int rows)
{
    // Goes from -1 up to and including rows, so a call with 3 asks for rows -1, 0, 1, 2 and 3.
    for (int r = -1; r <= rows; ++r) {
        std::int32_t n = 0;
        float* g = nullptr;
        double *f = nullptr, *t = nullptr;
        if (k.GetCalibData(r, &n, &g, &f, &t) == 0) {
            delete[] g;
            delete[] f;
            delete[] t;
        }
        // Asked for refused rows too, since the reference level has its own index check.
        float level = 0;
        (void)k.GetCalibRefLevel(r, &level);
    }
}

// Both PRBS-comb tables: every row's data, in range or not.
template <class Table> void probePhase(CalibConstantBase& base)
{
    auto& k = static_cast<Table&>(base);
    for (std::int32_t row = -1; row < 3; ++row) {
        std::int32_t n = 0;
        double* f = nullptr;
        float *lv = nullptr, *ph = nullptr;
        PhaseRowRecord rec;
        if (k.GetPhaseData(row, &n, &f, &lv, &ph, &rec) == 0) {
            // Row 0 is the one row that may succeed, in line with the single row that fillPhase
            // sets up; an answer for -1, 1 or 2 is an error.
            KVX_FUZZ_CHECK(n >= 0 && row == 0);
            double sum = 0.0;
            for (std::int32_t i = 0; i < n; ++i)
                sum += f[i] + lv[i] + ph[i];
            static_cast<void>(sum);
            delete[] f;
            delete[] lv;
            delete[] ph;
        }
    }
}

// Fills one row of three points. The counts given to InitCalibData have to match the lengths of
// the two vectors.
template <class Table> void fillPhase(CalibConstantBase& base)
{
    auto& k = static_cast<Table&>(base);
    const float lv[3] = {-1.0f, 0.0f, 1.0f}, ph[3] = {0.5f, 0.25f, 0.0f};
    (void)k.InitCalibData(1, 3);
    (void)k.SetCalibData(0, Numa::VecReal32(lv, 3), Numa::VecReal32(ph, 3), 43e6, 18e6, 54713.0, 0.0, 1);
}

void probeIfChanResp(CalibConstantBase& base)
{
    auto& k = static_cast<IFChanRespCalibConstant&>(base);
    // Goes from one before the table to past its end, but stops at 8 because the row count comes
    // from the input and may be large. Two rows give -1 to 3.
    for (std::int32_t row = -1; row <= k.GetRowCount() + 1 && row < 8; ++row) {
        double c = 0, f = 0, s = 0, o = 0;
        std::int32_t n = 0;
        float* v = nullptr;
        bool high = false;
        if (k.GetRow(row, &c, &f, &s, &n, &v, &o, &high) == 0) {
            // A row with no points is allowed here, so the last element is touched only when n is
            // above 0. The array is freed in either case.
            KVX_FUZZ_CHECK(n >= 0);
            if (n > 0)
                (void)v[n - 1];
            delete[] v;
        }
        IFChanRespRowSettings settings;
        (void)k.GetRowSettings(&settings, row);
    }
    for (std::int32_t row = -1; row < 3; ++row) {
        double dB = 0.0;
        // Asked for fixed rows whether or not they exist; refusals are limited to the two codes
        // below.
        const KVX_API::Status st = k.GetIFChRespCalDiffMaxToCenter(row, &dB);
        KVX_FUZZ_CHECK(st == 0 || st == 302 || st == 3004);
    }
}

void fillIfChanResp(CalibConstantBase& base)
{
    // Two rows of three points. Starting at 0.99e9 with a step of 10e6 gives 0.99, 1.00 and 1.01
    // GHz, so the middle point sits on the row's centre of 1e9.
    auto& k = static_cast<IFChanRespCalibConstant&>(base);
    const float v[3] = {-1.0f, 0.5f, -0.25f};
    (void)k.SetTableSize(2, 3);
    (void)k.SetRow(0, 1e9, 0.99e9, 10e6, 3, v);
    (void)k.SetRow(1, 2e9, 1.99e9, 10e6, 3, v);
}

void probeRfChanResp(CalibConstantBase& base)
{
    auto& k = static_cast<RFChanRespCalibConstant&>(base);
    Numa::VecReal64 o, c;
    Numa::MatReal32 off, on;
    // Has to succeed even for a table that was refused or is empty; the shapes are checked only if
    // the table says it can be used.
    KVX_FUZZ_CHECK(k.GetCalibData(o, c, off, on) == 0);
    // Rows follow the centre frequencies and columns the offsets: the seed's 2 centres and 3
    // offsets give 2 by 3 matrices for both preamp states.
    KVX_FUZZ_CHECK(!k.OkToUse() || (off.GetRows() == c.GetSize() && off.GetCols() == o.GetSize() &&
                                    on.GetRows() == c.GetSize() && on.GetCols() == o.GetSize()));
    // Writes to the table after the decode, with a row of two values whatever its width. If the
    // call is accepted, the new row becomes part of the payload that run() encodes next.
    const float v[2] = {1.0f, 2.0f};
    (void)k.SetCalibData(0, 2, v);
}

void fillRfChanResp(CalibConstantBase& base)
{
    auto& k = static_cast<RFChanRespCalibConstant&>(base);
    const double offs[3] = {-10e6, 0.0, 10e6}, ctrs[2] = {1e9, 2e9};
    const float v[3] = {-0.5f, 0.0f, 0.5f};
    // Each preamp state is set up and then gets data in row 1 alone, which leaves row 0 as
    // InitCalibData made it.
    for (std::uint8_t preamp : {std::uint8_t {0}, std::uint8_t {1}}) {
        (void)k.InitCalibData(preamp, 3, offs, 2, ctrs);
        (void)k.SetCalibData(1, 3, v);
    }
}

const std::vector<ConstantKind>& kinds()
{
    // Built once on the first call, so the references that run() holds stay valid. The position of
    // a row is its selector byte.
    static const std::vector<ConstantKind> all = {
        {[] { return std::make_unique<FramingProbe>(); }, [](CalibConstantBase&) {},
         [](CalibConstantBase& k) { static_cast<FramingProbe&>(k).values = {1.0f, 2.0f}; }},
        {[] { return std::make_unique<LFPathGainCalibConstant>(board().dm, board().hw); }, probeLfPathGain,
         fillLfPathGain},
        {[] { return std::make_unique<TGFlatnessCalibConstant>(board().dm, board().hw); }, probeTgFlatness,
         fillTgFlatness},
        {[] { return std::make_unique<VNAOnePortCalibConstant>(board().dm, board().hw); }, probeVnaOnePort,
         fillVnaOnePort},
        {[] { return std::make_unique<RefOscCalibConstant>(board().dm, board().hw); },
         [](CalibConstantBase& k) {
             // -1 lies outside the accepted range, so a code that was not written is noticed.
             std::int32_t code = -1;
             KVX_FUZZ_CHECK(static_cast<RefOscCalibConstant&>(k).GetDACValue(&code) == 0);
             KVX_FUZZ_CHECK(code >= 0 && code <= 1023);
         },
         [](CalibConstantBase& k) { (void)static_cast<RefOscCalibConstant&>(k).SetDACValue(700); }},
        {[] { return std::make_unique<Lo1VcoCalibConstant>(board().dm, board().hw); }, probeVco,
         [](CalibConstantBase& k) {
             auto& t = static_cast<VcoCalibConstant&>(k);
             const double f[2] = {7e9, 9e9};
             // Three values for each of the two frequencies, the count per entry that probeVco
             // insists on.
             const float v[6] = {1, 2, 3, 4, 5, 6};
             (void)t.SetFrequencies(2, f);
             (void)t.SetValues(2, v);
         }},
        {[] { return std::make_unique<TgVcoCalibConstant>(board().dm, board().hw); }, probeVco, [](CalibConstantBase&) {}},
        {[] { return std::make_unique<Lo1VcoFreqOverrideCalibConstant>(board().dm, board().hw); },
         [](CalibConstantBase& base) {
             auto& k = static_cast<Lo1VcoFreqOverrideCalibConstant&>(base);
             // The remark may come from a payload without a terminator, so its length has to be
             // held to the field.
             KVX_FUZZ_CHECK(k.Remark().size() <= Lo1VcoFreqOverrideCalibConstant::kRemarkField);
             double x = 0;
             int ofs = 0;
             // The indexes -1 and GetCount() must be refused and those between must succeed. The
             // three doubles share x, because just the status is of interest.
             for (int i = -1; i <= k.GetCount(); ++i)
                 KVX_FUZZ_CHECK((k.GetEntry(i, &x, &x, &x, &ofs) == 0) == (i >= 0 && i < k.GetCount()));
         },
         [](CalibConstantBase& base) {
             // A flash-only table as a unit holds it: a remark and two entries, via a payload.
             Bytes p(272 + 80, 0);
             // Two entries, the remark at offset 16 and the entries at 272. That leaves 256 bytes
             // for the remark and 80 for the entries, 40 each.
             const std::uint32_t head[4] = {0, 2, 16, 272};
             for (int w = 0; w < 4; ++w)
                 for (int b = 0; b < 4; ++b)
                     p[static_cast<std::size_t>(4 * w + b)] = static_cast<std::uint8_t>(head[w] >> (8 * b));
             p[16] = 'u';
             // The rest of p stays zero, which ends the remark after two characters and leaves
             // both entries with zero fields.
             p[17] = '7';
             (void)base.DeserializePayload(p.data(), static_cast<std::int32_t>(p.size()));
         }},
        {[] { return std::make_unique<Lo1OutputPowerCalibConstant>(board().dm, board().hw); },
         probePower<Lo1OutputPowerCalibConstant>,
         [](CalibConstantBase& k) {
             const double f[3] = {1e9, 3e9, 5e9};
             const int p[3] = {1, 2, 3}, c[3] = {4, 5, 6};
             (void)static_cast<Lo1OutputPowerCalibConstant&>(k).SetCalibData(3, f, p, c);
         }},
        {[] { return std::make_unique<Lo1MFCOutputPowerCalibConstant>(board().dm, board().hw); },
         probePower<Lo1MFCOutputPowerCalibConstant>,
         [](CalibConstantBase& k) {
             const double f[2] = {8e9, 12e9};
             const int p[2] = {1, 2};
             (void)static_cast<Lo1MFCOutputPowerCalibConstant&>(k).SetCalibData(2, f, p, nullptr);
         }},
        {[] { return std::make_unique<RFPathGainNormCalibConstant>(board().dm, board().hw); },
         [](CalibConstantBase& b) {
             auto& k = static_cast<RFPathGainNormCalibConstant&>(b);
             float lf = 0, rf = 0;
             k.GetHeadroom(&lf, &rf);
             // Goes through both preamp states, with alignment indexes from -1 to 2 to reach
             // beyond the valid ones.
             for (const bool p : {false, true}) {
                 k.GetInternalAlignmentAbsoluteLevel_dBm(true, p);
                 k.GetInternalAlignmentAbsoluteLevel_dBm(false, p);
                 for (int i = -1; i <= 2; ++i)
                     k.GetAlignmentDifference(p, i);
             }
         },
         [](CalibConstantBase& b) {
             auto& k = static_cast<RFPathGainNormCalibConstant&>(b);
             k.SetPreampState(true);
             k.SetCalibData(1, 112e6, -20.0f, -30.0f, -31.5f);
             k.SetHeadroom(2.5f, 3.5f);
         }},
        {[] { return std::make_unique<RFPathIFAttenCalibConstant>(board().dm, board().hw); },
         [](CalibConstantBase& b) {
             auto& k = static_cast<RFPathIFAttenCalibConstant&>(b);
             // Covers values below zero, either side of 17 and above 31, the last index of the 32
             // levels in the seed.
             for (const double x : {-5.0, 0.0, 16.9, 17.0, 31.0, 40.0}) {
                 (void)k.GetRelativeGain(x);
                 (void)k.GetStepRelativeGain(x);
             }
         },
         [](CalibConstantBase& b) {
             std::vector<float> levels(32);
             // Makes an even slope from 0 down to -27.9, so neighbouring levels can be told apart.
             for (int i = 0; i < 32; ++i)
                 levels[static_cast<std::size_t>(i)] = -0.9f * static_cast<float>(i);
             static_cast<RFPathIFAttenCalibConstant&>(b).SetNormData(32, levels.data());
         }},
        {[] { return std::make_unique<RFPathIFVGACalibConstant>(board().dm, board().hw); },
         [](CalibConstantBase& b) {
             auto& k = static_cast<RFPathIFVGACalibConstant&>(b);
             for (const double x : {-20.0, -11.0, 12.0, 20.0, 30.0})
                 k.GetRelativeGain(x);
         },
         [](CalibConstantBase& b) {
             std::vector<float> levels(32);
             for (int i = 0; i < 32; ++i)
                 levels[static_cast<std::size_t>(i)] = 1.1f * static_cast<float>(i);
             static_cast<RFPathIFVGACalibConstant&>(b).SetNormData(32, levels.data());
         }},
        {[] { return std::make_unique<RFPathRF1dBAttenCalibConstant>(board().dm, board().hw); },
         [](CalibConstantBase& b) {
             auto& k = static_cast<RFPathRF1dBAttenCalibConstant&>(b);
             for (const bool p : {false, true})
                 for (const double a : {-3.0, 0.0, 5.4, 7.5, 31.0, 40.0, 1e12})
                     for (const double f : {0.0, 1e9, 1e12})
                         k.Gain_dB(p, a, f);
             // The seed sets up four rows, 0 to 3, so this also asks for -1, 4 and 5.
             probeRows(k, 5);
         },
         [](CalibConstantBase& b) {
             auto& k = static_cast<RFPathRF1dBAttenCalibConstant&>(b);
             const double f[3] = {1e9, 2e9, 3e9}, t[3] = {30, 31, 32};
             const float g[3] = {-1, -2, -3};
             k.InitCalibData(false, 3, f);
             for (int r = 0; r < 4; ++r)
                 k.SetCalibData(r, 3, g, t);
         }},
        {[] { return std::make_unique<RFPathRF10dBAttenCalibConstant>(board().dm, board().hw); },
         [](CalibConstantBase& b) {
             auto& k = static_cast<RFPathRF10dBAttenCalibConstant&>(b);
             for (const bool p : {false, true})
                 for (const bool in : {false, true})
                     for (const double f : {0.0, 8e9, 1e12})
                         k.Gain_dB(p, in, f);
             probeRows(k, 3);
             // The temperature correction on a copy: the table itself must encode back as read.
             std::uint8_t* raw = nullptr;
             std::int32_t size = 0;
             // A disabled table, or one that cannot be encoded, has nothing to copy, so the
             // correction is left out.
             if (!k.IsEnabled() || k.SerializePayload(&raw, &size) != 0)
                 return;
             // Has to live to the end of the lambda, because the copy is decoded straight from
             // raw.
             const PayloadBuffer own(raw);
             RFPathRF10dBAttenCalibConstant copy(board().dm, board().hw);
             if (copy.DeserializePayload(raw, size) == 0) {
                 (void)copy.ApplyTemperatureCorrection(25.0, 0.09f);
                 (void)copy.Gain_dB(true, true, 8e9);
             }
         },
         [](CalibConstantBase& b) {
             auto& k = static_cast<RFPathRF10dBAttenCalibConstant&>(b);
             const double f[3] = {1e9, 8e9, 9e9}, t[3] = {30, 31, 32};
             const float g[3] = {-1, 0.5f, -3};
             k.InitCalibData(false, 3, f);
             k.InitCalibData(true, 3, f);
             // Hands over two points where three frequencies were set up, so the seed has a row
             // shorter than its table.
             k.SetCalibData(1, 2, g, t);
         }},
        {[] { return std::make_unique<RFPathRF20dBAttenCalibConstant>(board().dm, board().hw); },
         [](CalibConstantBase& b) {
             auto& k = static_cast<RFPathRF20dBAttenCalibConstant&>(b);
             for (const bool p : {false, true})
                 for (const double f : {0.0, 2e9, 1e12})
                     k.Gain_dB(p, true, f);
             probeRows(k, 3);
         },
         [](CalibConstantBase& b) {
             auto& k = static_cast<RFPathRF20dBAttenCalibConstant&>(b);
             const double f[2] = {1e9, 2e9}, t[2] = {30, 31};
             const float g[2] = {-19.5f, -20.5f};
             // Sets up one preamp state and leaves the other as constructed, so the probe, which
             // asks for both, also meets the one without data.
             k.InitCalibData(false, 2, f);
             k.SetCalibData(1, 2, g, t);
         }},
        {[] { return std::make_unique<PRBSNormCalibConstant>(board().dm, board().hw); },
         probePhase<PRBSNormCalibConstant>, fillPhase<PRBSNormCalibConstant>},
        {[] { return std::make_unique<HighPhaseCalibConstant>(board().dm, board().hw); },
         probePhase<HighPhaseCalibConstant>, fillPhase<HighPhaseCalibConstant>},
        {[] { return std::make_unique<IFChanRespCalibConstant>(board().dm, board().hw); }, probeIfChanResp,
         fillIfChanResp},
        {[] { return std::make_unique<RFChanRespCalibConstant>(board().dm, board().hw); }, probeRfChanResp,
         fillRfChanResp},
    };
    return all;
}

}  // namespace calconst500
}  // namespace

KVX_FUZZ_TARGET(calconst500, calconst500::run, calconst500::seeds);
