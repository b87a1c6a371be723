/*
 * Corrects one complex record with FIR taps and a level gain, or only copies and scales it when
 * filtering is off. The constructors fix the settings and Apply only reads them; the FIR object
 * belongs to the caller and is given this filter's taps on each filtered call. Both paths start
 * the output at input sample delay, so switching the filter off does not shift the signal in time.
 */
#include "common/channel_correction_filter.hpp"

#include <algorithm>

#include "numa/FIRFilter.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

ChannelCorrectionFilter::ChannelCorrectionFilter(bool enabled, std::uint32_t delay, float gain,
                                                 const Numa::VecCplx32& taps)
    : enabled_(enabled), delay_(delay), gain_(gain), taps_(taps)
{
    checkTaps();
}

ChannelCorrectionFilter::ChannelCorrectionFilter(bool enabled, std::uint32_t delay, float gain)
    : enabled_(enabled), delay_(delay), gain_(gain)
{
    checkTaps();
}

// Does not run checkTaps, so cloning an enabled filter without taps does not log the error a
// second time.
ChannelCorrectionFilter::ChannelCorrectionFilter(const ChannelCorrectionFilter& other)
    : ChannelCorrectionFilterBase(other), enabled_(other.enabled_), delay_(other.delay_), gain_(other.gain_)
{
    if (!other.taps_.IsEmpty())
        taps_ = other.taps_;
}

ChannelCorrectionFilter::~ChannelCorrectionFilter() = default;

void ChannelCorrectionFilter::checkTaps() const
{
    if (enabled_ && taps_.IsEmpty())
        KVX_LOG(LOG_ERROR,
                "ChannelCorrectionFilter::ChannelCorrectionFilter() : Empty channel correction filter, "
                "unable to perform channel correction!");
}

ChannelCorrectionFilterBase* ChannelCorrectionFilter::Clone() { return new ChannelCorrectionFilter(*this); }

Status ChannelCorrectionFilter::Apply(Numa::VecCplx32& out, const Numa::VecCplx32& in,
                                      std::unique_ptr<Numa::SFIRFilter>& fir)
{
    const std::size_t length = GetFilterLength();
    // Without taps there is nothing to filter with: the record is copied like a
    // disabled filter's, so it still starts at input sample delay.
    const bool filter = enabled_ && !taps_.IsEmpty() && !LogOption(OPT_BYPASS_CHANNEL_CORR);
    // Also keeps the unsigned subtractions further down from wrapping around on a short record.
    if (in.GetSize() < (filter ? length : std::size_t {delay_})) {
        out.Resize(0);
        return errorParameter;
    }
    if (filter) {
        if (!fir)
            fir = std::make_unique<Numa::SFIRFilter>(taps_);
        else
            fir->SetTaps(taps_);
        // Taps centred on the middle one lag by half their span, so that lag is added to the
        // delay: 65 taps with delay 32 give 32 + 32 = 64.
        const std::size_t start = delay_ + (taps_.GetSize() - 1) / 2;
        if (start > in.GetSize()) {  // taps longer than the delay allows for
            out.Resize(0);
            return errorParameter;
        }
        fir->Apply(out, in, false);
        // With 1064 input samples, delay 32 and 65 taps, both bounds are 1000. With 101 taps start
        // is 82, and the second bound limits the count to 982.
        out.Truncate(start, std::min(in.GetSize() - length, in.GetSize() - start));
    } else {
        Numa::VecCplx32 copy(in.GetPtr() + delay_, in.GetSize() - delay_);
        out = std::move(copy);
    }
    if (static_cast<double>(gain_) != 1.0)
        out *= Numa::Cplx32(gain_, 0.0f);
    return 0;
}

}  // namespace KVX_API
