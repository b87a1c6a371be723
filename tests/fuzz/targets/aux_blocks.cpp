// Auxiliary blocks from the instrument, as 16-bit words, through every decoder of the
// monitor: records that lie about their lengths must never be read past, and what is
// queued must hold what the rules allow.
#include <cstring>

#include "consumers/auxdata/AuxMonitor.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace {
namespace aux_blocks {

using namespace KVX_API;
using kvx::fuzz::Bytes;

int run(const std::uint8_t* data, std::size_t size)
{
    // Copied into a buffer of exactly the block's size, so a read past it is seen.
    std::vector<std::uint16_t> block(size / 2);
    if (!block.empty())
        std::memcpy(block.data(), data, block.size() * 2);
    AuxMonitor m(nullptr);
    m.DecodeBlock(block);
    m.DecodeBlock(block);
    AUX_DATA_GNSSMessage text;
    while (ReadAuxData(m, kAuxGnssMessage, &text) == 0)
        KVX_FUZZ_CHECK(strnlen(text.text, sizeof text.text) <= sizeof text.text);
    AUX_DATA_ADCDataBlock adc;
    if (ReadAuxData(m, kAuxADC, &adc) == 0)
        KVX_FUZZ_CHECK(adc.count == 20);
    AUX_DATA_GNSSTimeStamp stamp;
    int stamps = 0;
    while (ReadAuxData(m, kAuxGnssTimeStampStream2, &stamp) == 0) {
        KVX_FUZZ_CHECK(stamp.valid == 1);
        ++stamps;
    }
    KVX_FUZZ_CHECK(stamps <= 1);  // the same block twice: one stamp
    return 0;
}

Bytes bytesOf(const std::vector<std::uint16_t>& words)
{
    Bytes b(words.size() * 2);
    std::memcpy(b.data(), words.data(), b.size());
    return b;
}

std::vector<Bytes> seeds()
{
    std::vector<std::uint16_t> all {0,  0, 25,    0, 0, 0, 0x1F, 0, 2, 0x4142, 0x4300, 1, 7, 3,
                                    87, 1, 0xB80, 0, 0, 0, 2,    4, 1, 2,      3,      4, 3, 20};
    for (int i = 0; i < 20; ++i)
        all.push_back(static_cast<std::uint16_t>(i));
    all.insert(all.end(), {4, 5, 0, 1, 2, 3, 4});
    std::vector<std::uint16_t> lying {0, 0, 25, 0, 0, 0, 0x06, 1, 500, 1, 2, 2, 4, 1, 2, 3, 4};
    std::vector<std::uint16_t> longText {0, 0, 25, 0, 0, 0, 0x01, 0, 520};
    longText.resize(longText.size() + 520, 0x5A5A);
    return {bytesOf(all), bytesOf(lying), bytesOf(longText)};
}

}  // namespace aux_blocks
}  // namespace

KVX_FUZZ_TARGET(aux_blocks, aux_blocks::run, aux_blocks::seeds);
