// The GNSS receiver's two-character words reassembled into lines, into buffers of every
// size: never written past, always terminated, the held character carried on.
#include <cstring>
#include <optional>

#include "rfcontrol/drivers/GPS_SL869v2.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace {
namespace gnss_lines {

using namespace KVX_API;
using kvx::fuzz::Bytes;

int run(const std::uint8_t* data, std::size_t size)
{
    kvx::fuzz::Input in(data, size);
    GnssLineAssembler lines;
    while (in.left() > 2) {
        // A buffer size, then words until the next size byte says stop.
        const std::size_t bufferSize = in.u8() % 40;
        const std::size_t words = in.u8() % 64;
        Bytes buffer(bufferSize + 8, 0xEE);
        if (bufferSize > 0)
            buffer[0] = '\0';
        std::size_t taken = 0;
        lines.Collect(reinterpret_cast<char*>(buffer.data()), static_cast<std::int32_t>(bufferSize),
                      [&]() -> std::optional<std::uint16_t> {
                          if (taken++ >= words || in.left() < 2)
                              return std::nullopt;
                          return in.u16();
                      });
        for (std::size_t i = bufferSize; i < buffer.size(); ++i)
            KVX_FUZZ_CHECK(buffer[i] == 0xEE);
        if (bufferSize > 0)
            KVX_FUZZ_CHECK(std::memchr(buffer.data(), 0, bufferSize) != nullptr);
    }
    return 0;
}

std::vector<Bytes> seeds()
{
    // Size 32, five words (A,B)(C,CR)(LF,D)(E,F)(CR,LF), each little-endian; then size 4
    // and a long line.
    Bytes one {32, 5, 'B', 'A', 13, 'C', 'D', 10, 'F', 'E', 10, 13};
    Bytes two {4, 20};
    for (int i = 0; i < 20; ++i)
        two.insert(two.end(), {'x', 'y'});
    Bytes three {1, 3, 'a', 'b', 13, 10, 0, 'c'};
    return {one, two, three};
}

}  // namespace gnss_lines
}  // namespace

KVX_FUZZ_TARGET(gnss_lines, gnss_lines::run, gnss_lines::seeds);
