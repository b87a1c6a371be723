/*
 * Raises the calling thread's priority by a number of steps: under FIFO or round-robin scheduling
 * it adds them to the real-time priority, otherwise it subtracts them from the nice value. A level
 * of zero or below succeeds without touching the scheduler.
 */
#include "platform/thread_priority.hpp"

#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kvx::platform {

namespace {
bool realTimePolicy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
}  // namespace

bool processIsRealTime()
{
    const int policy = sched_getscheduler(0);
    return policy >= 0 && realTimePolicy(policy);
}

bool raiseCurrentThreadPriority(ThreadPriority level)
{
    const int steps = static_cast<int>(level);
    if (steps <= 0)
        return true;
    int policy = 0;
    sched_param param {};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
        return false;
    if (realTimePolicy(policy)) {
        const int top = sched_get_priority_max(policy);
        if (top < 0)
            return false;
        sched_param raised {};
        // Capped at the policy's maximum: priority 98 plus 2 steps with a top of 99 gives 99.
        raised.sched_priority = std::min(param.sched_priority + steps, top);
        return pthread_setschedparam(pthread_self(), policy, &raised) == 0;
    }
    // Time-shared: nice values are per thread on Linux; lowering one needs CAP_SYS_NICE or
    // a nice limit that allows it.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    // A nice value of -1 is legitimate, so only errno, cleared beforehand, tells it from a
    // failure.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, tid);
    if (nice == -1 && errno != 0)
        return false;
    return setpriority(PRIO_PROCESS, tid, std::max(nice - steps, -20)) == 0;
}

}  // namespace kvx::platform
