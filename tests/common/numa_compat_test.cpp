// The family interfaces name the DSP layer's vector and matrix types without its
// headers; with the headers present the names must be the very same types.
#include <gtest/gtest.h>

#include <type_traits>

#include "common/calibration_base.hpp"
#include "common/channel_correction_base.hpp"
#include "common/channel_correction_filter_base.hpp"
#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "common/iq_consumer_interface.hpp"
#include "numa/FIRFilter.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace {

static_assert(std::is_same_v<Numa::VecReal32, Numa::Vec<float>>);
static_assert(std::is_same_v<Numa::VecCplx32, Numa::Vec<std::complex<float>>>);
static_assert(std::is_same_v<Numa::MatReal64, Numa::Mat<double>>);

TEST(NumaTypes, RealVectorsPassThroughTheInterfaces)
{
    kvx::fakes::FakeIQConsumer iq;
    KVX_API::IQConsumerInterface& consumer = iq;
    Numa::VecReal32 samples;
    EXPECT_EQ(consumer.GetADCData(samples, 16, 1.0f, nullptr), 0);
    iq.powerdBm = -42.5;
    double power = 0.0;
    EXPECT_EQ(consumer.GetPowerdBm(&power, samples), 0);
    EXPECT_EQ(power, -42.5);
}

}  // namespace
