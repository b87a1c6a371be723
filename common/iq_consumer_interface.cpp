/*
 * Gives the optional operations of the interface do-nothing bodies, so an implementer must supply
 * just the three pure virtual ones.
 */
#include "common/iq_consumer_interface.hpp"

namespace KVX_API {

IQConsumerInterface::~IQConsumerInterface() = default;
Status IQConsumerInterface::ReservedOperation() { return errorNotSupported; }

void IQConsumerInterface::SetFrameIdCheck(bool) {}
std::uint64_t IQConsumerInterface::SamplesOffered() const { return 0; }

}  // namespace KVX_API
