#pragma once
// Runs a benchmark row on a given number of cores: the first `cores` processors the process
// may use, for the calling thread and every thread it starts from then on (the library's
// threads start at the connect). A thread spinning on a lock shows on two cores and hides
// on one, so the rows that drive an instrument are measured on both.
#include <sched.h>

#include <string>

#include <benchmark/benchmark.h>

namespace kvx::bench {

class ScopedCores {
public:
    // cores 0: as the process was started.
    ScopedCores(benchmark::State& state, long cores)
    {
        if (cores <= 0)
            return;
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
            fail(state, "no affinity");
            return;
        }
        cpu_set_t chosen;
        CPU_ZERO(&chosen);
        long taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &chosen);
                ++taken;
            }
        if (taken < cores) {
            fail(state, "fewer than " + std::to_string(cores) + " cores");
            return;
        }
        pinned_ = sched_setaffinity(0, sizeof chosen, &chosen) == 0;
        if (!pinned_)
            fail(state, "no affinity");
    }
    ~ScopedCores()
    {
        if (pinned_)
            sched_setaffinity(0, sizeof saved_, &saved_);
    }
    ScopedCores(const ScopedCores&) = delete;
    ScopedCores& operator=(const ScopedCores&) = delete;
    // False when the row was skipped.
    bool Ok() const { return ok_; }

private:
    void fail(benchmark::State& state, const std::string& why)
    {
        ok_ = false;
        state.SkipWithError(why.c_str());
    }

    cpu_set_t saved_ {};
    bool pinned_ = false;
    bool ok_ = true;
};

}  // namespace kvx::bench
