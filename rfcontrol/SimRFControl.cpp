/*
 * Defines the destructor out of line, giving it one home.
 */
#include "rfcontrol/SimRFControl.hpp"

namespace KVX_API {

SimRFControl::~SimRFControl() = default;

}  // namespace KVX_API
