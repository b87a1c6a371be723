#pragma once
// Waiting for a condition on the injectable clock: a test's manual clock ends the wait
// without sleeping, the real clock paces it.
#include <chrono>
#include <type_traits>

#include "platform/clock.hpp"

namespace kvx::platform {

struct PollResult {
    bool met = false;
    // Time from the start to the last check's answer.
    std::chrono::nanoseconds elapsed {0};
};

// Asks `check` until it answers true or `timeout` has passed since the start, pausing
// `pause` on the platform clock between checks. The check always runs at least once, and
// once more after the last pause, so a condition met just at the deadline is seen.
// `check` takes no argument, or the time elapsed so far (for its progress log). A zero
// pause suits a check that paces itself (a register read is a bus round trip).
//
// Lock checks built on it share one contract: `Status Check(bool* locked, timeout)` polls
// the lock indicator until it reads locked or the timeout passes, and `*locked` (when not
// null) always holds the answer. The status and `*locked` are separate: some families
// answer a failed lock with an unlock status, others with 0 and `*locked` false, and that
// difference is kept (callers go by `*locked`, never by the status alone).
template <class Check>
PollResult pollUntil(Check&& check, std::chrono::nanoseconds timeout, std::chrono::nanoseconds pause)
{
    const Clock& clock = currentClock();
    const auto start = clock.steadyNow();
    PollResult r;
    for (;;) {
        if constexpr (std::is_invocable_v<Check&, std::chrono::nanoseconds>)
            r.met = check(std::chrono::nanoseconds(clock.steadyNow() - start));
        else
            r.met = check();
        r.elapsed = clock.steadyNow() - start;
        if (r.met || r.elapsed >= timeout)
            return r;
        if (pause > std::chrono::nanoseconds::zero())
            clock.sleepFor(pause);
    }
}

}  // namespace kvx::platform
