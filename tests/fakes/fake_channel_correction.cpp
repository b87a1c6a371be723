/*
 * Replays a channel correction as a finite convolution of the input with the test's taps, or as a
 * plain copy when there are none.
 */
#include "tests/fakes/fake_channel_correction.hpp"

namespace kvx::fakes {

KVX_API::Status FakeChannelCorrection::ApplyToIQ(Numa::VecCplx32& out, const Numa::VecCplx32& in)
{
    ++applyCalls;
    const std::size_t n = in.GetSize();
    // Built apart from out and moved in at the end, so out and in may be the same vector.
    Numa::VecCplx32 r(n);
    if (kernel.empty()) {
        for (std::size_t i = 0; i < n; ++i)
            r[i] = in[i];
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            Numa::Cplx32 acc {};
            for (std::size_t k = 0; k < kernel.size(); ++k) {
                // out[i] = sum kernel[k] in[i - k + centre]
                const auto j = static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(k) +
                    static_cast<std::ptrdiff_t>(centre);
                // Input beyond either end counts as zero. With centre 1 and i 0, tap 0 reads
                // in[1], tap 1 reads in[0] and tap 2 would read in[-1], so it is skipped.
                if (j >= 0 && j < static_cast<std::ptrdiff_t>(n))
                    acc += kernel[k] * in[static_cast<std::size_t>(j)];
            }
            r[i] = acc;
        }
    }
    out = std::move(r);
    return 0;
}

}  // namespace kvx::fakes
