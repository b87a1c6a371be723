#include "common/iq_consumer_interface.hpp"

namespace KVX_API {

IQConsumerInterface::~IQConsumerInterface() = default;
Status IQConsumerInterface::ReservedOperation() { return errorNotSupported; }

void IQConsumerInterface::SetFrameIdCheck(bool) {}

}  // namespace KVX_API
