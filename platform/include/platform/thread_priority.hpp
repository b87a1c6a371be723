#pragma once
// Worker threads that must keep up with the instrument's stream (IQ and IF streams, audio,
// GLW) ask for more of the processor than ordinary threads. Raising a priority needs a
// privilege most processes lack; then the thread simply keeps the one it has.
namespace kvx::platform {

// Steps above an ordinary thread, mildest first.
enum class ThreadPriority { Normal = 0, AboveNormal = 1, Highest = 2 };

// True when the process runs under a real-time scheduling policy (round-robin or FIFO),
// the counterpart of a real-time priority class. Streaming consumers read it once.
bool processIsRealTime();

// Raises the calling thread by `level` steps: under a real-time policy that many steps
// above the process's real-time priority (capped at the policy's maximum), otherwise that
// many nice steps below the thread's own. Returns whether the change took effect; a
// refusal leaves the thread as it was and is not an error.
bool raiseCurrentThreadPriority(ThreadPriority level);

// The step a streaming worker asks for: one step when the whole process already runs in
// real time (its workers need not preempt the rest of it), else the highest.
inline ThreadPriority streamingWorkerPriority(bool processRealTime)
{
    return processRealTime ? ThreadPriority::AboveNormal : ThreadPriority::Highest;
}

}  // namespace kvx::platform
