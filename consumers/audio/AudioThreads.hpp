#pragma once
// The audio workers keep up with the instrument's stream: they ask for more of the
// processor than ordinary threads (where the process may raise them).
namespace KVX_API {

// Raises the calling thread as a streaming worker; a refusal leaves it as it was.
void RaiseAudioWorkerPriority();

}  // namespace KVX_API
