#pragma once
// Where the producer takes its blocks of frames from. The producer's thread is the only
// caller of GetFrames/ReleaseFrames; it takes one block and releases it before the next.
// The disconnected flag and code belong to the caller: a source only ever sets them.
#include <atomic>
#include <cstdint>

#include "api/frames/IFrame.hpp"

namespace KVX_API {

// The client's data-transfer event function: true tells a source to give up waiting on
// a transfer (skip a block) instead of declaring the instrument lost.
using DataTransferEventCallback = bool (*)();

class IFrameSource {
public:
    IFrameSource() = default;
    IFrameSource(const IFrameSource&) = delete;
    IFrameSource& operator=(const IFrameSource&) = delete;

    virtual ~IFrameSource() = default;
    virtual void Start(const std::atomic<bool>* running) = 0;
    virtual void Stop() = 0;
    virtual IFrame* GetFrames(bool* disconnected, std::int32_t* code, DataTransferEventCallback callback) = 0;
    virtual void ReleaseFrames(IFrame* block, bool* disconnected, std::int32_t* code,
                               DataTransferEventCallback callback) = 0;
};

}  // namespace KVX_API
