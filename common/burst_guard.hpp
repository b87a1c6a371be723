#pragma once
// A register burst held for the guard's lifetime: the one way code brackets writes that
// must reach the instrument together. burstBegin(bus) starts the burst and answers the
// state that burstEnd(bus, state) restores; each bus interface defines the pair
// (ChipBus::Burst for chip drivers, ScopedTransaction for holders of an RF control).
namespace KVX_API {

template <class Bus>
class BurstGuard {
public:
    explicit BurstGuard(Bus& bus) : bus_(bus), state_(burstBegin(bus)) {}
    ~BurstGuard() { burstEnd(bus_, state_); }
    BurstGuard(const BurstGuard&) = delete;
    BurstGuard& operator=(const BurstGuard&) = delete;

private:
    Bus& bus_;
    bool state_;
};

}  // namespace KVX_API
