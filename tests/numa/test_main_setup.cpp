// Every case runs in its own process: quick FFT planning keeps them fast.
#include "numa/FFT.hpp"

namespace {
const bool kQuickPlans = (Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate), true);
}
