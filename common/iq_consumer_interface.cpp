#include "iq_consumer_interface.hpp"

namespace KVX_API {

IQConsumerInterface::~IQConsumerInterface() = default;
Status IQConsumerInterface::ReservedOperation() { return kStatusNotSupported; }

}  // namespace KVX_API
