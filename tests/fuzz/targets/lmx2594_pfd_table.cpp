// The LMX2594 first LO's PFD table override file: any bytes as the file, then every entry
// planned with, forced and free, and checked.
#include <cmath>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "rfcontrol/drivers/LMX2594Files.hpp"
#include "rfcontrol/drivers/LMX2594Planner.hpp"

namespace {
namespace lmx2594_pfd_table {

using namespace KVX_API::lmx2594;
using kvx::fuzz::Bytes;

std::string_view textOf(const std::uint8_t* data, std::size_t size)
{
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// For each VCO frequency the planner first chooses freely, then is forced to each entry of both
// tables in turn by its id.
void planWith(const PfdTable& primary, const PfdTable& secondary)
{
    const PlannerLimits limits;
    const double vcos[] = {7.5e9, 9.24e9, 12e9, 15e9};
    for (double vco : vcos) {
        Settings s;
        s.fVco = vco;
        Plan plan;
        planPfd(limits, 1.12e9, kFreeChoice, primary, secondary, s, &plan);
        for (const PfdTable* t : {&primary, &secondary})
            for (const auto& [id, e] : *t) {
                // Settings start fresh for each entry, so nothing left by an earlier planning call
                // reaches the next one.
                s = Settings {};
                s.fVco = vco;
                // The planned entry is used only when planning succeeded. The oscillator input is
                // derived from that entry before the settings are validated against it; the
                // validation result itself is not checked.
                if (planPfd(limits, 2e9, id, primary, secondary, s, &plan)) {
                    s.fOsc = oscInOf(plan.entry);
                    validateLMXsettings(s, plan.entry);
                }
            }
    }
}

int run(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 16)
        return 0;
    PfdTable primary, secondary;
    const bool ok = parsePfdTableOverride(textOf(data, size), primary, secondary);
    // The parser must return true exactly when at least one entry landed in either table, so an
    // empty result has to be reported as false.
    KVX_FUZZ_CHECK(ok == !(primary.empty() && secondary.empty()));
    // Primary ids end just below kSecondaryIdBase, where the secondary ids begin, so a forced id
    // can belong to only one table. The test fPfd > 0.0 also fails for NaN.
    for (const auto& [id, e] : primary)
        KVX_FUZZ_CHECK(id >= 0 && id < kSecondaryIdBase && e.fPfd > 0.0 && e.denBase != 0 && e.pllR != 0 &&
                       e.pllRPre != 0 && e.mult != 0);
    for (const auto& [id, e] : secondary)
        KVX_FUZZ_CHECK(id >= kSecondaryIdBase && id <= 65535 && e.fPfd > 0.0 && e.denBase != 0);
    validatePfdTable(primary);
    validatePfdTable(secondary);
    // Planning cost grows with the entries: 16 of them already mean 4 * (1 + 16) = 68 planner
    // calls. Larger tables are still parsed and validated above.
    if (primary.size() + secondary.size() <= 16)
        planWith(primary, secondary);
    return 0;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The second seed puts zero in the base column and in the fPfd column, values the checks in run
// forbid in a stored entry, and ends with a row that is too short.
std::vector<Bytes> seeds()
{
    return {bytesOf("# id,ref,fPfd,2x,rpre,mult,r,mode,base,spare,offset,adjust\n"
                    "1,1120,124.44444444444445,0,9,1,1,2,1120,-1,1\n2,1120,140,0,8,1,1,2,280,-1,1\n"
                    "3,1120,160,0,7,1,1,0,320,-1,1,-3\n4,336,168,0,2,1,1,1,336,-1,1\n"
                    "100,1120,186.66666666666666,0,6,1,1,2,560,-1,1,20\n"),
            bytesOf("1,1120,160,0,7,1,1,2,0,-1,1\n2,1120,0,0,7,1,1,2,320,-1,1\n3,1,2,3\n")};
}

}  // namespace lmx2594_pfd_table
}  // namespace

KVX_FUZZ_TARGET(lmx2594_pfd_table, lmx2594_pfd_table::run, lmx2594_pfd_table::seeds);
