#pragma once
// What the producer needs of the connection object that owns it: the consumers' shared
// context, the connection check, the reference time and the replay notifications.
// The connection object implements it beside DataManagerBase.
#include <cstdint>

namespace KVX_API {

struct ConsumerContext;

class ProducerHost {
public:
    virtual ~ProducerHost() = default;
    virtual ConsumerContext* GetConsumerContext() = 0;
    // The connection object's connection check passes (a connection, a simulation or a replay).
    virtual bool ConnectionCheckPasses() = 0;
    // The instrument's time now, from the reference time.
    virtual bool InstrumentTimeNow(std::int64_t* seconds, std::uint64_t* nanoseconds) = 0;
    // The instrument time stamp (112 MHz ticks) of an instant, from the reference time.
    virtual std::uint64_t TimeStampOf(std::int64_t seconds, std::uint64_t nanoseconds) = 0;
    // A replay reached its end without looping: mark it finished and tell the client.
    virtual void ReplayCompleted() = 0;
    // The replay position changed (percent of the file).
    virtual void ReplayPosition(std::uint32_t percent) = 0;
};

}  // namespace KVX_API
