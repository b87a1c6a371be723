/*
 * Programs the reference PLL for the internal 10 MHz or for one of a fixed list of external
 * frequencies. An external reference is either measured with a counter or named by the caller,
 * looked up in the table for the board revision, and loaded as four latch words. Boards below
 * revision 3 use different dividers and function words from later ones, so the table and the
 * function words must be chosen by the same threshold. The selection flag and last external
 * frequency are kept for GetExternalRefFrequency.
 */
#include "rfcontrol/drivers/CGen_ADF4106.hpp"

#include <array>

#include "common/control_registers.hpp"
#include "rfcontrol/drivers/ReferencePllFields.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

using Row = CGen_ADF4106::ReferenceRow;

// The low two bits of a word address the latch: 0 for R, 1 for N, 2 for function and 3 for
// initialization.
constexpr std::uint32_t kBaseA = 0x120000, kBaseB = 0x100000;
// Begin and end words differ only in bit 2, which is set while R and N are loaded and cleared
// afterwards.
constexpr std::uint32_t kBeginA = 0x04F896, kEndA = 0x04F892;
constexpr std::uint32_t kBeginB = 0xC4F816, kEndB = 0xC4F812;

// Builds a row for early boards, where N = 8b + a. For 2.048 MHz, r = 16 gives 128 kHz and N = 8 *
// 109 + 3 = 875, which makes 112 MHz.
constexpr Row A(double mhz, std::uint32_t low, std::uint32_t high, std::uint32_t r, std::uint32_t b, std::uint32_t a)
{
    return {mhz * 1e6, low, high, refpll::ReferenceWord(kBaseA, r), refpll::NWord(b, a), kBeginA, kEndA};
}

// Builds a row for later boards, where N = 64b + a. For 10 MHz, r = 400 gives 25 kHz and N = 64 *
// 70 = 4480, again 112 MHz. The 1.544 MHz row, with its 8 kHz comparison frequency, passes its own
// function words.
constexpr Row B(double mhz, std::uint32_t low, std::uint32_t high, std::uint32_t r, std::uint32_t b, std::uint32_t a,
                std::uint32_t begin = kBeginB, std::uint32_t end = kEndB)
{
    return {mhz * 1e6, low, high, refpll::ReferenceWord(kBaseB, r), refpll::NWord(b, a), begin, end};
}

// The count windows lie around 14336 divided by the frequency in MHz, so 10 MHz is expected near
// 1433.6. They do not overlap, so at most one row fits a count. The 10 MHz row must stay first,
// because it is the fallback when nothing matches.
constexpr std::array<Row, 22> kTableA {{
    A(10, 1433, 1435, 10, 14, 0),     A(1, 14335, 14337, 1, 14, 0), A(2, 7167, 7169, 2, 14, 0),
    A(2.048, 6999, 7001, 16, 109, 3), A(3, 4778, 4780, 3, 14, 0),   A(4, 3583, 3585, 4, 14, 0),
    A(4.8, 2986, 2988, 3, 8, 6),      A(5, 2866, 2868, 5, 14, 0),   A(6, 2388, 2390, 6, 14, 0),
    A(7, 2047, 2049, 7, 14, 0),       A(8, 1791, 1793, 8, 14, 0),   A(9, 1592, 1594, 9, 14, 0),
    A(11, 1302, 1304, 11, 14, 0),     A(12, 1194, 1196, 12, 14, 0), A(13, 1102, 1104, 13, 14, 0),
    A(14, 1023, 1025, 14, 14, 0),     A(15, 955, 957, 15, 14, 0),   A(16, 895, 897, 16, 14, 0),
    A(17, 842, 844, 17, 14, 0),       A(18, 795, 797, 18, 14, 0),   A(19, 754, 756, 19, 14, 0),
    A(20, 716, 718, 20, 14, 0),
}};

// The 10 MHz row comes first here for the same reason. The windows are slightly wider than in the
// early table but still separate, even for close pairs such as 4.8 and 4.9152 MHz.
constexpr std::array<Row, 28> kTableB {{
    B(10, 1432, 1435, 400, 70, 0),       B(1, 14333, 14338, 40, 70, 0),
    B(1.2288, 11664, 11669, 48, 68, 23), B(1.544, 9282, 9287, 193, 218, 48, 0xDFF816, 0xDFF812),
    B(2, 7165, 7170, 80, 70, 0),         B(2.048, 6997, 7002, 80, 68, 23),
    B(2.4576, 5830, 5835, 96, 68, 23),   B(3, 4776, 4781, 120, 70, 0),
    B(4, 3581, 3586, 160, 70, 0),        B(4.8, 2985, 2988, 192, 70, 0),
    B(4.9152, 2915, 2918, 192, 68, 23),  B(5, 2865, 2868, 200, 70, 0),
    B(6, 2387, 2390, 240, 70, 0),        B(7, 2046, 2049, 280, 70, 0),
    B(8, 1790, 1793, 320, 70, 0),        B(9, 1591, 1594, 360, 70, 0),
    B(9.8304, 1456, 1459, 384, 68, 23),  B(11, 1301, 1304, 440, 70, 0),
    B(12, 1193, 1196, 480, 70, 0),       B(13, 1101, 1104, 520, 70, 0),
    B(14, 1022, 1025, 560, 70, 0),       B(15, 954, 957, 600, 70, 0),
    B(16, 894, 897, 640, 70, 0),         B(17, 841, 844, 680, 70, 0),
    B(18, 794, 797, 720, 70, 0),         B(19, 753, 756, 760, 70, 0),
    B(19.6608, 727, 730, 768, 68, 23),   B(20, 715, 718, 800, 70, 0),
}};

// Internal 10 MHz: R = 10, N = 112.
constexpr std::uint32_t kInternalR = 0x120028, kInternalN = 0x000E01;
constexpr std::uint32_t kInitLatchA = 0x04F893, kInitLatchB = 0x04F813;
// Function latches around the internal reference's R and N words.
constexpr std::uint32_t kInternalBeginA = kBeginA, kInternalEndA = kEndA;
// These differ from kBeginB and kEndB in their top bits, so the internal reference cannot borrow
// the external words.
constexpr std::uint32_t kInternalBeginB = 0x04F816, kInternalEndB = 0x04F812;
constexpr std::uint32_t kMuteLatch = 0x0000A0;
constexpr std::uint32_t kCountFunctionA = 0x1F88C2, kCountFunctionB = 0x1F8842;
constexpr std::uint32_t kCountN = 0x000040;
constexpr std::uint32_t kSettleMs = 30;

}  // namespace

// The span points at static tables, so it and the rows stay valid for the life of the program.
std::span<const CGen_ADF4106::ReferenceRow> CGen_ADF4106::Table(std::uint8_t boardRevision)
{
    if (boardRevision < 3)
        return kTableA;
    return kTableB;
}

CGen_ADF4106::CGen_ADF4106(ChipBus& bus) : m_bus(bus) {}

CGen_ADF4106::~CGen_ADF4106() = default;

void CGen_ADF4106::Initialize()
{
    KVX_LOG(LOG_REFOSC, "CGen_ADF4106::Initialize");
    // The input switch is set before the latches, so that the PLL is programmed with the internal
    // reference already at its input.
    m_bus.selectExternalReference(false);
    WriteLatch(m_bus.boardRevision() < 3 ? kInitLatchA : kInitLatchB);
    WriteLatch(kInternalR);
    WriteLatch(kInternalN);
    m_external = false;
}

void CGen_ADF4106::SelectInternalReference()
{
    KVX_LOG(LOG_REFOSC, "CGen_ADF4106::SelectInternalReference");
    m_external = false;
    m_bus.selectExternalReference(false);
    const bool early = m_bus.boardRevision() < 3;
    WriteLatch(early ? kInternalBeginA : kInternalBeginB);
    WriteLatch(kInternalR);
    WriteLatch(kInternalN);
    WriteLatch(early ? kInternalEndA : kInternalEndB);
}

// The frequency passed here has no effect, since automatic detection looks only at the count.
void CGen_ADF4106::SelectExternalReference() { DetectExternalReference(true, 10e6); }

// Returns Hz, or -1 while the internal reference is selected. After a failed match it returns the
// assumed 10 MHz.
double CGen_ADF4106::GetExternalRefFrequency() { return m_external ? m_externalFreq : -1.0; }

bool CGen_ADF4106::DetectExternalReference(bool autoDetect, double freq)
{
    const std::uint8_t revision = m_bus.boardRevision();
    const bool early = revision < 3;
    const std::span<const ReferenceRow> table = Table(revision);

    // The PLL gets the mute word and 30 ms to settle while still on the internal input; the
    // internal reference output is then turned off before the external input is switched in.
    m_bus.selectExternalReference(false);
    WriteLatch(kMuteLatch);
    m_bus.synchronizedSleep(kSettleMs);
    m_external = true;
    m_bus.setInternalReferenceOut(false);
    m_bus.selectExternalReference(true);

    std::uint32_t count = 0;
    if (autoDetect) {
        WriteLatch(early ? kCountFunctionA : kCountFunctionB);
        WriteLatch(kCountN);
        m_bus.setReferenceCountEnable(true);
        m_bus.setReferenceCountStart(true);
        bool done = false;
        int reads = 0;
        // The read limit keeps an input without a signal from hanging the caller.
        while (!done && reads < kMaxCountDoneReads) {
            done = m_bus.referenceCountDone();
            ++reads;
        }
        // The overflow flag and a timeout are only logged; the count is looked up in either case.
        const bool overflow = m_bus.referenceCountOverflow();
        const cControlRegisters* map = m_bus.registerMap();
        // Without a register map the count is 0, which lies in no window and so leads to the 10
        // MHz fallback.
        count = map ? (m_bus.readRegister(map->RefCountValueReg) & 0xFFFF) : 0;
        KVX_LOG(LOG_REFOSC, "ExtRef detect: done %d,  count %d,  overflow %d,  iteration %d", done ? 1 : 0,
                static_cast<int>(count), overflow ? 1 : 0, reads);
        m_bus.setReferenceCountEnable(false);
    }

    const ReferenceRow* match = nullptr;
    for (const ReferenceRow& row : table) {
        if (autoDetect) {
            KVX_LOG(LOG_REFOSC, "Search count %10d, freq: %8.3f MHz,  low %6d  high %6d", static_cast<int>(count),
                    row.frequency / 1e6, static_cast<int>(row.countLow), static_cast<int>(row.countHigh));
            if (row.countLow <= count && count <= row.countHigh) {
                KVX_LOG(LOG_REFOSC, "auto detect freq matched: %1.3f MHz", row.frequency / 1e6);
                match = &row;
                break;
            }
        } else if (row.frequency == freq) {
            KVX_LOG(LOG_REFOSC, "manual freq matched: %1.3f MHz", row.frequency / 1e6);
            match = &row;
            break;
        }
    }
    if (match == nullptr) {
        KVX_LOG(LOG_ERROR, "Ext Freq Ref: No frequency matched, count=%d, autodetect=%d, assuming 10 MHz",
                static_cast<int>(count), autoDetect ? 1 : 0);
        match = &table.front();
    }

    KVX_LOG(LOG_REFOSC, "ADF4106  LatchBegin=0x%x (%d), R=0x%x (%d), N(A,B)=0x%x (%d), LatchEnd=0x%x (%d)",
            match->latchBegin, static_cast<int>(match->latchBegin), match->rWord, static_cast<int>(match->rWord),
            match->nWord, static_cast<int>(match->nWord), match->latchEnd, static_cast<int>(match->latchEnd));
    // The order matters: the begin word holds bit 2 set until both dividers are in, and the end
    // word releases it. This also replaces the words loaded for counting.
    WriteLatch(match->latchBegin);
    WriteLatch(match->rWord);
    WriteLatch(match->nWord);
    const bool sent = WriteLatch(match->latchEnd);
    m_externalFreq = match->frequency;
    // The result reports that the latches were sent, not that a frequency matched.
    return sent;
}

bool CGen_ADF4106::WriteLatch(std::uint32_t word)
{
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::RefClockGenChipSelect), word);
    return true;
}

std::uint32_t CGen_ADF4106::ReadbackLatch(std::uint8_t subaddress)
{
    return m_bus.spiShadow(m_bus.chipSelect(&cControlRegisters::RefClockGenChipSelect), subaddress);
}

}  // namespace KVX_API
