// Receiver text as the GNSS handler assembles and parses it, with 1PPS edges between the
// pieces: the sentence buffer is never written past, the rings stay within their sizes,
// and every reference time set from a parsed sentence is a valid instant.
#include <cstring>
#include <string>

#include "consumers/gnss/GNSSHandler.hpp"
#include "tests/consumers/gnss/gnss_test_util.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace {
namespace gnss_sentences {

using namespace KVX_API;
using kvx::fuzz::Bytes;

// Each round takes a length byte, that much text and a two-byte jitter, then runs the handler's
// steps in a fixed order. One handler lives through all rounds, so a sentence cut between two
// pieces can still be completed by the next.
int run(const std::uint8_t* data, std::size_t size)
{
    kvx::fuzz::scratchRoot();
    // The switch is reached through a static call and outlives the handler, so it is turned off
    // before each one is built.
    GNSSHandler::ControlFileSwitch() = false;
    kvx::fuzz::Input in(data, size);
    kvx::gnsstest::FakeHost host;
    host.family = in.u8() % 2;
    GNSSHandler h(host, false);
    h.Start();
    h.SetEnableTimeRefAlign(true);
    h.SetFreqRefCorrectionMode(1);
    h.RunPass();
    std::uint64_t stamp = 1000;
    while (in.left() > 0) {
        const Bytes text = in.take(in.u8());
        h.AssembleNMEA(reinterpret_cast<const char*>(text.data()), text.size());
        const std::uint16_t jitter = in.u16();
        // Jitter is read as signed and scaled by 97, at most about 3.2 million either way, so the
        // stamp always advances. For 0xFFFF, which is -1, the step is 111999903; the unsigned wrap
        // of the negative term cancels in the addition.
        stamp += 112000000ull + static_cast<std::uint64_t>(static_cast<std::int16_t>(jitter) * 97);
        // A jitter of exactly zero is how the input passes false for this pulse.
        h.ProcessPPS(jitter != 0, stamp);
        h.Discipline();
        h.AlignReferenceTime();
        KVX_FUZZ_CHECK(h.Events().Used() <= GNSSHandler::kEventCapacity - 1);
        KVX_FUZZ_CHECK(h.PpsHistory().Used() <= 31);
        KVX_FUZZ_CHECK(host.dac <= host.dacMax);
    }
    // The host gathers the times over the whole run, and a run that set none passes.
    for (const auto& t : host.times) {
        KVX_FUZZ_CHECK(t.nanoseconds < 1000000000ull);
        KVX_FUZZ_CHECK(t.seconds > 946684800 && t.seconds < 4102444800);  // years 2000 to 2099
    }
    h.Stop();
    return 0;
}

// Builds input in the layout that run reads. A piece may hold at most 255 characters, because its
// length is stored in one byte and 256 would become 0.
Bytes chunks(std::initializer_list<std::string> pieces)
{
    // The leading 1 is the byte that selects the host family.
    Bytes b {1};
    for (const std::string& p : pieces) {
        b.push_back(static_cast<std::uint8_t>(p.size()));
        b.insert(b.end(), p.begin(), p.end());
        b.push_back(1);
        b.push_back(0);
    }
    return b;
}

// Besides whole sentences, the pieces include empty text between pulses, a sentence split after 30
// characters, one broken off by a new '$', and long runs with no line end.
std::vector<Bytes> seeds()
{
    using kvx::gnsstest::nmea;
    const std::string rmc = nmea("GPRMC,081530.00,A,5230.000,N,01320.000,E,0.0,0.0,150726,,");
    const std::string gga = nmea("GPGGA,081531.00,5230.000,N,01320.000,E,1,08,1.0,10.0,M,0.0,M,,");
    const std::string zda = nmea("GPZDA,081531.00,15,07,2026,00,00");
    return {
        chunks({rmc, "", rmc, rmc}),
        chunks({gga, zda, gga, ""}),
        chunks({rmc.substr(0, 30), rmc.substr(30), "$GPRMC,0815$" + rmc}),
        chunks({std::string(200, '$'), std::string(250, 'A'), rmc}),
    };
}

}  // namespace gnss_sentences
}  // namespace

KVX_FUZZ_TARGET(gnss_sentences, gnss_sentences::run, gnss_sentences::seeds);
