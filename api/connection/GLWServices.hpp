#pragma once
// The connection object's GLW part: the persistence processing it owns, its feeding
// consumer (held in the connection object's GLW slot), the two configuration flags, and
// the operations the GLW exports call: enable, configure, run preparation, frame-buffer
// copy, availability test and wait.
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/family_types.hpp"
#include "numa/GLwProcessing.hpp"

namespace KVX_API {

class cDataManager;
class GLWConsumer;

class GLWServices {
public:
    // Time stamps of the instrument: 112e6 ticks per second.
    static constexpr double kTicksPerSecond = 1.12e8;
    static constexpr double kMaxRBW = 5e6;

    GLWServices(cDataManager& dm, GLWConsumer* consumer);
    ~GLWServices();
    GLWServices(const GLWServices&) = delete;
    GLWServices& operator=(const GLWServices&) = delete;

    Numa::GLwProcessing& Processing() { return processing_; }
    GLWConsumer* Consumer() const { return consumer_; }

    // Starts (enable) or stops the consumer. 0; 301 or 3004 when it cannot start.
    Status SetGLWEnabled(bool enable);
    Status GetGLWEnabled(bool* enabled);
    // Stops the consumer's worker when it runs (disconnect, destruction).
    void StopConsumer();
    // Re-applies the centre frequency for GLW when either product is wanted, then
    // configures the processing and keeps the flags.
    Status ConfigureGLw(bool spectrum, bool spectrogram);
    bool Configured() const;
    void ClearFlags();
    // The centre of the span in the digitised IF, after every tuning.
    void SetFcenter(double ifHz);
    // Inside the pre-run transaction: gain scaling and trace correction for the processing.
    void SetupBeforeRun(double sampleGainScaling);
    // After a run preparation that prepared GLW.
    void AfterRunPreparation();

    // The newest frame buffer and the array of its trace pointers (valid until the next
    // call or FinishFrameBuffer); false when none has been made yet.
    bool CopyFrameBuffer(Numa::GLwProcessing::FrameBuffer& out, const float* const** traces);
    Status IsFrameBufferAvailable(bool* available);
    // Polls every 0.1 ms; a time-out of 0 or less makes one test. The consumer's status
    // (a disconnect code after the instrument is lost) is returned.
    Status WaitForDataReady(int timeoutMs, bool* ready);

private:
    // The active channel correction's trace correction, a power ratio per trace point of
    // the processing (ones without a usable one). setGrid: the trace points are handed to
    // the correction first (the run preparation); otherwise those it last had are used.
    Numa::VecReal64 TracePowerRatios(bool setGrid);

    cDataManager& dm_;
    GLWConsumer* consumer_;
    Numa::GLwProcessing processing_ {kTicksPerSecond};
    mutable std::mutex m_;  // flags, trace-pointer array, replay gain
    bool spectrum_ = false;
    bool spectrogram_ = false;
    std::vector<const float*> traces_;
    Numa::GLwProcessing::FrameBuffer buffer_;
    double replayGain_ = 0.0;
};

}  // namespace KVX_API
