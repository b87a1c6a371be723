#include "SimRFControl.hpp"

namespace KVX_API {

SimRFControl::~SimRFControl() = default;

}  // namespace KVX_API
