#include "common/calkit/payload.hpp"

#include <new>

#include "numa/Interpolation.hpp"

namespace KVX_API::calkit {

namespace {

template <typename T, typename V> T twoPoint(T x0, T x1, T y0, T y1, T x)
{
    // The DSP library refuses a table that is not strictly increasing or holds a
    // non-finite value; such a pair gives the first value (or the plain formula's NaN)
    // rather than an exception.
    if (x1 > x0 && x0 - x0 == 0 && x1 - x1 == 0 && y0 - y0 == 0 && y1 - y1 == 0) {
        const V xs {x0, x1}, ys {y0, y1};
        return Numa::Interpolation::Interpolate(xs, ys, x);
    }
    if (x1 == x0)
        return y0;
    return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
}

}  // namespace

float InterpolateTwoPoint(float x0, float x1, float y0, float y1, float x)
{
    return twoPoint<float, Numa::VecReal32>(x0, x1, y0, y1, x);
}

double InterpolateTwoPoint(double x0, double x1, double y0, double y1, double x)
{
    return twoPoint<double, Numa::VecReal64>(x0, x1, y0, y1, x);
}

bool PayloadReader::Word(std::int64_t at, std::int32_t& out) const
{
    if (!Fits(at, 1, 4))
        return false;
    out = Get<std::int32_t>(at);
    return true;
}

Status PayloadWriter::Release(std::uint8_t** data, std::int32_t* size)
{
    if (data == nullptr || size == nullptr)
        return errorParameter;
    if (bytes_.size() > static_cast<std::size_t>(kMaxCalPayloadBytes))
        return errorCalConfigFileSize;
    auto* out = new (std::nothrow) std::uint8_t[bytes_.empty() ? 1 : bytes_.size()];
    if (out == nullptr)
        return errorFailed;
    if (!bytes_.empty())
        std::memcpy(out, bytes_.data(), bytes_.size());
    *data = out;
    *size = static_cast<std::int32_t>(bytes_.size());
    return noError;
}

}  // namespace KVX_API::calkit
