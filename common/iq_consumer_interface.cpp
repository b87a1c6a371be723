#include "common/iq_consumer_interface.hpp"

namespace KVX_API {

IQConsumerInterface::~IQConsumerInterface() = default;
Status IQConsumerInterface::ReservedOperation() { return errorNotSupported; }

}  // namespace KVX_API
