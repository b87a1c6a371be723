#include "audio/AudioThreads.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace KVX_API {

void RaiseAudioWorkerPriority()
{
    // Two nice steps above the thread's own; without the privilege nothing changes.
    const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), now - 2);
}

}  // namespace KVX_API
