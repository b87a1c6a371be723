#include "consumers/iqstream/IQStreamConsumer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "api/frames/SimulatedFeed.hpp"
#include "toolbelt/Log.hpp"
#include "kvx_status.h"
#include "numa/TargetLib.hpp"
#include "platform/clock.hpp"
#include "platform/thread_priority.hpp"

namespace KVX_API {

namespace {

// Both times are shared by all consumers in the process. A new value counts when AllocateBuffers
// next works out its ring sizes, so a running stream keeps the rings it has.
std::atomic<double> gInputBufferTime {IQStreamConsumer::kDefaultInputBufferTime};
std::atomic<double> gOutputBufferTime {IQStreamConsumer::kDefaultOutputBufferTime};

Status storeBufferTime(std::atomic<double>& slot, double seconds, double fallback)
{
    // NaN would fail every comparison below and end up stored, so it is turned away first and the
    // slot keeps its old value.
    if (std::isnan(seconds))
        return errorParameter;
    // A negative time is the request for the default and counts as success.
    if (seconds < 0.0) {
        slot = fallback;
        return 0;
    }
    // Out of range, the nearest limit is stored and an error returned as well, so a caller cannot
    // take errorParameter to mean that nothing changed.
    if (seconds < IQStreamConsumer::kMinBufferTime) {
        slot = IQStreamConsumer::kMinBufferTime;
        return errorParameter;
    }
    if (seconds > IQStreamConsumer::kMaxBufferTime) {
        slot = IQStreamConsumer::kMaxBufferTime;
        return errorParameter;
    }
    slot = seconds;
    return 0;
}

constexpr std::uint16_t kRecordStatusMask = 0x3F;  // footer status bits 0 to 5 a block record keeps
constexpr std::uint16_t kFirstTrigger = kStatusTimeTrigger;  // bit 7: first trigger slot
constexpr std::uint16_t kSecondTrigger = kStatusEvent8;  // bit 8: second trigger slot
// Headroom of the input ring: CopyFrame refuses a frame once less than two frames' room is left.
constexpr std::int32_t kTwoFrames = 2 * static_cast<std::int32_t>(kFrameSamples);
// 500 rounds of 10 ms bound the client-paced wait to about 5 seconds; after that CopyFrame carries
// on with the frame instead of holding the feeding thread for good.
constexpr int kPacedRounds = 500;
constexpr auto kPacedRound = std::chrono::milliseconds(10);

void atomicMax(std::atomic<std::int32_t>& a, std::int32_t v)
{
    // A failed exchange reloads cur, so the loop ends either with v stored or with another
    // thread's value that is at least as large. The stored peak therefore never goes down here.
    std::int32_t cur = a.load();
    while (v > cur && !a.compare_exchange_weak(cur, v)) {
    }
}

}  // namespace

// --- process-wide buffer times --------------------------------------------------------

Status IQStreamConsumer::SetInputBufferTime(double seconds)
{
    return storeBufferTime(gInputBufferTime, seconds, kDefaultInputBufferTime);
}
Status IQStreamConsumer::SetOutputBufferTime(double seconds)
{
    return storeBufferTime(gOutputBufferTime, seconds, kDefaultOutputBufferTime);
}
double IQStreamConsumer::InputBufferTime() { return gInputBufferTime.load(); }
double IQStreamConsumer::OutputBufferTime() { return gOutputBufferTime.load(); }

void IQStreamConsumer::ExecStats::Add(double us)
{
    // Times count in whole microseconds, so 12.7 is added as 12. The three updates are separate
    // atomics: a reader in between can see the new count with the old sum.
    const double whole = std::floor(us);
    count.fetch_add(1);
    sumUs.fetch_add(whole);
    double cur = maxUs.load();
    while (whole > cur && !maxUs.compare_exchange_weak(cur, whole)) {
    }
}

// --- construction ---------------------------------------------------------------------

IQStreamConsumer::IQStreamConsumer(ConsumerContext* context, bool processRealTime)
    : Consumer(context), ddc_(std::make_unique<IQStreamDDC>()), processRealTime_(processRealTime)
{
    plan_ = ddc_->Plan();
    // Also gives the client read sizes their defaults, since SetAcqBandwidth ends in
    // SetIQDataBufferSize(0, 0).
    SetAcqBandwidth(IQStreamPlan::kMaxBandwidth);
    std::fill(clientTriggers_.begin(), clientTriggers_.end(), -1);
    clientInfo_.triggerIndices = clientTriggers_.data();
    // A thread of its own for automatic stops, alive as long as the consumer: StopStream joins the
    // workers, so a worker that reaches the limit cannot call it itself.
    autoStop_ = std::thread([this] { AutoStopMain(); });
}

IQStreamConsumer::~IQStreamConsumer()
{
    {
        // The flag changes under the mutex the thread waits with; set outside it, the change could
        // fall between the thread's test and its wait, and the join below would hang.
        std::lock_guard lock(autoStopMutex_);
        autoStopQuit_ = true;
    }
    autoStopCv_.notify_all();
    if (autoStop_.joinable())
        autoStop_.join();
    // Comes after the join, so no automatic stop can be under way while the buffers are freed.
    Stop();
    FreeBuffers();
}

// --- settings -------------------------------------------------------------------------

void IQStreamConsumer::SetAcquisition(const IQStreamAcquisition& acq)
{
    // Stores the values only. The plan follows when SetRunBandwidth, GetAcqParameters or Configure
    // next computes it from acq_.
    std::lock_guard lock(settingsMutex_);
    acq_ = acq;
}

IQStreamAcquisition IQStreamConsumer::Acquisition() const
{
    std::lock_guard lock(settingsMutex_);
    return acq_;
}

IQStreamPlan IQStreamConsumer::Plan() const
{
    std::lock_guard lock(settingsMutex_);
    return plan_;
}

Status IQStreamConsumer::SetAcqBandwidth(double bandwidth)
{
    // Changes the client read sizes too: the block unit depends on the new plan's decimation, so
    // sizes set earlier are replaced by the defaults. SetRunBandwidth alone leaves them as they
    // are.
    const Status st = SetRunBandwidth(bandwidth);
    SetIQDataBufferSize(0, 0);
    return st;
}

Status IQStreamConsumer::SetRunBandwidth(double bandwidth)
{
    // Only a bandwidth above the maximum is reported. The clamped value is used all the same,
    // while one that is too small, or NaN, becomes the minimum and returns 0.
    const bool tooWide = bandwidth > IQStreamPlan::kMaxBandwidth;
    {
        std::lock_guard lock(settingsMutex_);
        requestedBandwidth_ = std::clamp(std::isnan(bandwidth) ? IQStreamPlan::kMinBandwidth : bandwidth,
                                         IQStreamPlan::kMinBandwidth, IQStreamPlan::kMaxBandwidth);
        // A plan of its own: a running stream keeps the one it started with.
        plan_ = IQStreamPlan::Make(acq_.centerFreqAtIF, acq_.adcSampleRate, requestedBandwidth_, acq_.pathGain,
                                   kInputBlockSize);
    }
    return tooWide ? errorIQStreamBandwidthOutOfRange : 0;
}

void IQStreamConsumer::GetAcqParameters(double* bandwidth, double* sampleRate)
{
    IQStreamPlan p;
    {
        std::lock_guard lock(settingsMutex_);
        // A running stream delivers the plan it started with, whatever was set since.
        if (running_.load()) {
            p = startedPlan_;
        } else {
            // With no stream running the plan is made afresh, because SetAcquisition may have
            // changed acq_ since the last one.
            plan_ = IQStreamPlan::Make(acq_.centerFreqAtIF, acq_.adcSampleRate, requestedBandwidth_, acq_.pathGain,
                                       kInputBlockSize);
            p = plan_;
        }
    }
    if (bandwidth != nullptr)
        *bandwidth = p.bandwidth;
    if (sampleRate != nullptr)
        *sampleRate = p.sampleRate;
}

void IQStreamConsumer::SetCorrection(ChannelCorrectionBase* correction)
{
    std::lock_guard lock(settingsMutex_);
    correction_ = correction;
}

void IQStreamConsumer::SetEQEnabled(bool on) { eqRequested_ = on; }

void IQStreamConsumer::GetEQCoefficients(std::uint32_t* length, void** taps)
{
    // The pointer handed out refers to eqCoefficients_, which the next call overwrites, so the
    // caller has to copy the taps before asking again. Either argument may be null.
    ChannelCorrectionBase* cc = nullptr;
    {
        std::lock_guard lock(settingsMutex_);
        cc = correction_;
    }
    // Designed apart from the stream's equaliser, which a running stream is using.
    const EQDesign d = EQDesign::Make(cc);
    std::lock_guard lock(eqMutex_);
    eqCoefficients_.assign(d.taps.begin(), d.taps.end());
    if (length != nullptr)
        *length = static_cast<std::uint32_t>(eqCoefficients_.size());
    if (taps != nullptr)
        *taps = eqCoefficients_.empty() ? nullptr : eqCoefficients_.data();
}

void IQStreamConsumer::ApplyEQExternalData(std::uint32_t count, void* data, bool flush, double* delay)
{
    // With the stream's own equaliser requested, the caller's data is left as it is and the delay
    // reported as zero, so that the correction is not applied twice.
    if (eqRequested_.load()) {
        if (delay != nullptr)
            *delay = 0.0;
        return;
    }
    ChannelCorrectionBase* cc = nullptr;
    {
        // The pointer is copied and the lock dropped before the design, so settingsMutex_ and
        // eqMutex_ are never held together here.
        std::lock_guard lock(settingsMutex_);
        cc = correction_;
    }
    const EQDesign d = EQDesign::Make(cc);
    std::lock_guard lock(eqMutex_);
    // The caller's filter is its own: its history never mixes with the stream's.
    const bool same = d.taps.GetSize() == eqExternalTaps_.GetSize() &&
        std::equal(d.taps.begin(), d.taps.end(), eqExternalTaps_.begin());
    // Taps are loaded only when the design differs. With the same design the filter keeps its
    // history, so a long signal can be passed in successive pieces and come out without seams.
    if (!same) {
        eqExternalTaps_ = d.taps;
        if (eqExternalTaps_.GetSize() > 1)
            eqExternal_.SetTaps(eqExternalTaps_);
    }
    eqExternalDelay_ = d.delay;
    if (delay != nullptr)
        *delay = d.delay;
    // A call without data is still of use: by now it has reported the delay. With no taps there is
    // nothing to apply and the data stays unchanged.
    if (data == nullptr || count == 0 || eqExternalTaps_.GetSize() == 0)
        return;
    auto* z = static_cast<Numa::Cplx32*>(data);
    // A single tap is a plain gain and needs no history, so flush has no effect on this path.
    if (eqExternalTaps_.GetSize() == 1) {
        for (std::uint32_t k = 0; k < count; ++k)
            z[k] *= eqExternalTaps_[0];
        return;
    }
    if (flush)
        eqExternal_.Reset();
    // The filter works on separate real and imaginary arrays, so the interleaved samples are
    // split, filtered and joined again in the caller's buffer.
    eqExtRe_.resize(count);
    eqExtIm_.resize(count);
    eqExtOutRe_.resize(count);
    eqExtOutIm_.resize(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        eqExtRe_[k] = z[k].real();
        eqExtIm_[k] = z[k].imag();
    }
    eqExternal_.Apply(eqExtOutRe_.data(), eqExtOutIm_.data(), eqExtRe_.data(), eqExtIm_.data(), count);
    for (std::uint32_t k = 0; k < count; ++k)
        z[k] = Numa::Cplx32(eqExtOutRe_[k], eqExtOutIm_[k]);
}

Status IQStreamConsumer::SetOutputConfiguration(std::uint32_t destination, std::uint32_t dataType)
{
    // Clears every flag first, so that exactly one destination remains from an earlier call's mix.
    // The choice counts from the next Configure, which takes its own copies for the stream.
    std::lock_guard lock(settingsMutex_);
    clientOutput_ = false;
    fileSIQ_ = fileWIQ_ = fileMidas_ = fileSplit_ = false;
    typeFloat32_ = typeFloat32Scaled_ = typeInt32_ = typeInt16_ = false;
    Status result = 0;
    destination_ = destination;
    dataType_ = dataType;
    switch (destination) {
    case kClient:
        clientOutput_ = true;
        break;
    case kWiq:
        fileWIQ_ = true;
        break;
    case kSiq:
        fileSIQ_ = true;
        break;
    case kSiqSplit:
        fileSIQ_ = true;
        fileSplit_ = true;
        break;
    case kMidas:
        fileMidas_ = true;
        break;
    case kMidasSplit:
        fileMidas_ = true;
        fileSplit_ = true;
        break;
    default:
        // An unknown destination falls back to the client, so that no file is opened by mistake,
        // and the error is returned.
        clientOutput_ = true;
        destination_ = kClient;
        result = errorParameter;
        break;
    }
    // Bytes of one complex sample: two 32-bit values make 8, two 16-bit values make 4.
    bytesPerSample_ = 8;
    switch (dataType) {
    case kFloat32:
        typeFloat32_ = true;
        break;
    case kInt32:
        typeInt32_ = true;
        break;
    case kInt16:
        typeInt16_ = true;
        bytesPerSample_ = 4;
        break;
    case kFloat32Scaled:
        // Scaled float sets both flags: it is float for the file checks, while Configure gives it
        // the same scale as int32.
        typeFloat32_ = true;
        typeFloat32Scaled_ = true;
        break;
    default:
        // No type flag: a file would hold none of the samples asked for.
        bytesPerSample_ = 4;
        result = errorParameter;
        break;
    }
    fileOutput_ = !clientOutput_;
    // The flags stay set although the pair is refused, so Configure turns the same combination
    // down again until another one is chosen. This result also takes precedence over
    // errorParameter.
    if (fileWIQ_ && typeFloat32_)
        return errorIQStreamInvalidFileDataType;
    return result;
}

void IQStreamConsumer::SetIQDataBufferSize(std::int32_t minimum, std::int32_t maximum)
{
    std::int32_t decimation = 0;
    {
        std::lock_guard lock(settingsMutex_);
        decimation = plan_.decimation;
    }
    // Read sizes go in units that shrink with the decimation: up to 16 the unit is a whole input
    // block, at 64 it is a quarter of one. That keeps the time one read spans from growing with
    // the decimation.
    const std::int32_t unit = decimation <= 16 ? kInputBlockSize : kInputBlockSize / std::max(decimation / 16, 1);
    const std::int32_t lower = unit, upper = 8 * unit, deflt = 2 * unit;
    // Returns the size to use for a value below one or outside the limits, and -1 for a value in
    // range, which the caller then rounds itself.
    auto bound = [&](std::int32_t v) -> std::int32_t {
        if (v < 1)
            return deflt;
        if (v < lower)
            return lower;
        if (v > upper)
            return upper;
        return -1;
    };
    std::int32_t maxOut = bound(maximum);
    if (maxOut < 0)
        maxOut = maximum / unit * unit;
    std::int32_t minOut = bound(minimum);
    if (minOut < 0) {
        // The smallest value maximum - k x unit (k >= 0) that is not below the minimum.
        const std::int64_t k = (static_cast<std::int64_t>(maximum) - minimum) / unit;
        minOut = static_cast<std::int32_t>(k >= 0 ? maximum - k * unit : maximum);
    }
    clientMaxSamples_ = maxOut;
    // A read waits for the minimum, so a minimum above the maximum could never be met; it is cut
    // to the maximum.
    clientMinSamples_ = std::min(minOut, maxOut);
}

void IQStreamConsumer::SetClientOutputLength(double ms)
{
    // Length and sample count exclude each other: the later call wins and clears the other. The
    // sign matters in Configure: a positive length serves one start, a negative one stays for
    // later starts. NaN and infinity count as no limit.
    std::lock_guard lock(settingsMutex_);
    clientOutputSamples_ = 0;
    clientOutputLengthMs_ = std::isfinite(ms) ? ms : 0.0;
}

void IQStreamConsumer::SetClientOutputSamples(std::uint64_t samples)
{
    // Unlike a positive length, a sample count is not used up by a start; zero removes the limit.
    std::lock_guard lock(settingsMutex_);
    clientOutputSamples_ = samples;
    clientOutputLengthMs_ = 0.0;
}

void IQStreamConsumer::SetProcessingEnabled(bool on)
{
    // The flag goes first: CopyFrame then takes no new frames, and the clear drops what the rings
    // already hold.
    processingEnabled_ = on;
    if (!on && running_.load())
        ClearAllBuffers();
}

void IQStreamConsumer::ClearAllBuffers()
{
    // Without a stream there is no worker to answer the request, and the next start empties the
    // rings anyway.
    if (!running_.load())
        return;
    // A new request counts its acknowledgements afresh: a worker still waiting out the
    // last one sees the serial change and acknowledges this one.
    std::lock_guard lock(clearMutex_);
    // Serial, count and request change under one lock, so an acknowledgement can never be credited
    // to the wrong request.
    ++clearSerial_;
    clearAcks_ = 0;
    clearRequest_ = true;
}

void IQStreamConsumer::ForceInputOverflow()
{
    // Under the intake's lock, as the producer sets them: an idle worker clearing the full
    // flag in between would leave the overflow set for good.
    std::lock_guard in(inputLock_);
    bufferFull_ = true;
    inputOverflow_ = true;
    // A mark of its own for GetInputBlock, which puts it on a block even when inputOverflow_ has
    // already been cleared by then.
    forcedOverflow_ = true;
}

void IQStreamConsumer::SetDeviceTextSource(std::function<DeviceText()> source)
{
    std::lock_guard lock(deviceTextMutex_);
    deviceText_ = std::move(source);
}

// --- buffers --------------------------------------------------------------------------

Status IQStreamConsumer::AllocateBuffers()
{
    // Held throughout, so a client read can never meet rings that are half replaced.
    std::lock_guard out(outputLock_);
    // Rounded down to whole footer blocks, so that the sample ring and the record ring cover the
    // same stretch. At 0.5 s the product is 56,000,000 samples before the rounding.
    const std::int64_t inputCapacity =
        static_cast<std::int64_t>(std::floor((InputBufferTime() * 112e6 + 0.1) / kFooterBlock)) * kFooterBlock;
    const std::int64_t obs = runPlan_.outputBlockSize;
    // Whole output blocks, from at least 32768 samples. At 10 kHz and 1 s the 10000 samples are
    // raised to 32768, which makes 32 blocks of 1024, and 37 places for their records.
    const std::int64_t outputBlocks =
        std::max<std::int64_t>(static_cast<std::int64_t>(OutputBufferTime() * runPlan_.sampleRate + 0.1), 32768) / obs;
    const std::int64_t outputCapacity = outputBlocks * obs;
    if ((inputRing_ && inputCapacity != inputCapacity_) || (outputRing_ && outputCapacity != outputCapacity_) ||
        (cascadeQueue_[0].ring && cascadeQueue_[0].ring->Capacity() != 64ll * runPlan_.inputBlockSize + 1) ||
        (mixerQueue_[0].ring && mixerQueue_[0].ring->Capacity() != 64 * obs + 1)) {
        // Sizes changed: start over (lock order: this is the only place holding both).
        std::lock_guard in(inputLock_);
        inputRing_.reset();
        footerRing_.reset();
        outputRing_.reset();
        infoRing_.reset();
        for (int b = 0; b < 2; ++b) {
            cascadeQueue_[b].ring.reset();
            mixerQueue_[b].ring.reset();
        }
        recordQueue_.ring.reset();
    }
    inputCapacity_ = inputCapacity;
    footerCapacity_ = inputCapacity / kFooterBlock;
    outputCapacity_ = outputCapacity;
    infoCapacity_ = outputBlocks + 5;
    bool ok = true;
    // Creates a ring only where none is left, and empties it in either case, so each start begins
    // without samples of the stream before. One failure leaves ok false for the whole set-up.
    auto make = [&ok](auto& ring, std::int64_t capacity) {
        using Ring = typename std::remove_reference_t<decltype(ring)>::element_type;
        if (!ring) {
            ring = std::make_unique<Ring>(capacity + 1);
            // A new ring's pages are paid here, before the samples flow: left to the first
            // writes, they would cost the producer and the workers the stream's first
            // seconds (a ring is kept, and stays resident, while its size holds).
            if (!ring->Valid())
                ok = false;
            else
                ring->Populate();
        }
        ring->Clear();
    };
    {
        std::lock_guard in(inputLock_);
        make(inputRing_, inputCapacity_);
        make(footerRing_, footerCapacity_);
    }
    make(outputRing_, outputCapacity_);
    make(infoRing_, infoCapacity_);
    for (int b = 0; b < 2; ++b) {
        make(cascadeQueue_[b].ring, 64ll * runPlan_.inputBlockSize);
        make(mixerQueue_[b].ring, 64 * obs);
    }
    make(recordQueue_.ring, 256);
    if (!ok)
        return errorBufferAllocFailed;
    // The reader's own copies, changed only under outputLock_. The rings outlive a stop, so a
    // client can still read what is left in them, by the settings that data was made with.
    readBlockSize_ = static_cast<std::int32_t>(obs);
    readClient_ = runClientOutput_;
    readInt32_ = runInt32_;
    readInt16_ = runInt16_;
    // Per-block scratch: sized here, never per block.
    const auto in = static_cast<std::size_t>(runPlan_.inputBlockSize);
    const auto half = in / 2;
    const auto outN = static_cast<std::size_t>(obs);
    stage1Block_.assign(in, 0);
    stage1Footers_.assign(kFootersPerBlock, DataFrameFooter {});
    stage1I_.assign(half, 0.0f);
    stage1Q_.assign(half, 0.0f);
    for (int b = 0; b < 2; ++b) {
        stage2In_[b].assign(half, 0.0f);
        stage2Out_[b].assign(outN, 0.0f);
    }
    mixI_.assign(outN, 0.0f);
    mixQ_.assign(outN, 0.0f);
    mixOut_.assign(outN, Numa::Cplx32 {});
    clientScratch_.assign(static_cast<std::size_t>(std::max(clientMaxSamples_.load(), 1)), Numa::Cplx32 {});
    // One record for each block a read can deliver, and at least one, because the file worker uses
    // the first entry too.
    clientInfos_.assign(static_cast<std::size_t>(std::max<std::int64_t>(clientMaxSamples_.load() / obs, 1)),
                        ProcBlockInfo {});
    fillHistory_.assign(kFillHistory, 0);
    discontinuityList_.clear();
    discontinuityList_.reserve(kDiscontinuityList);
    carry_.clear();
    // Reserved up front, so that carrying triggers over does not allocate while samples flow.
    carry_.reserve(kMaxTriggers);
    outputOverflow_ = false;
    return 0;
}

void IQStreamConsumer::FreeBuffers()
{
    // Takes the locks in the same order as AllocateBuffers, output before input; the reverse order
    // in one of them could deadlock the two.
    std::lock_guard out(outputLock_);
    std::lock_guard in(inputLock_);
    inputRing_.reset();
    footerRing_.reset();
    outputRing_.reset();
    infoRing_.reset();
    for (int b = 0; b < 2; ++b) {
        cascadeQueue_[b].ring.reset();
        mixerQueue_[b].ring.reset();
    }
    recordQueue_.ring.reset();
}

// --- start and stop -------------------------------------------------------------------

Status IQStreamConsumer::Configure()
{
    // Shared with StopStream, so a start waits until a stop has joined its workers. A stream that
    // is already running is left as it is and reported as success.
    std::lock_guard stop(stopLock_);
    if (running_.load())
        return 0;
    IQStreamAcquisition acq;
    double requested = 0.0;
    double scale = -1.0;
    ChannelCorrectionBase* cc = nullptr;
    {
        // Settings are copied in one go, so the stream starts from values that belong together
        // even if another thread changes them meanwhile.
        std::lock_guard lock(settingsMutex_);
        if (fileWIQ_ && typeFloat32_)
            return errorIQStreamInvalidFileDataType;
        // Plain float32 gives -1, which also keeps followGain_ off below.
        scale = (typeInt32_ || typeFloat32Scaled_) ? 256.0 : (typeInt16_ ? 1.0 : -1.0);
        acq = acq_;
        requested = requestedBandwidth_;
        cc = correction_;
        runClientOutput_ = clientOutput_;
        runInt32_ = typeInt32_;
        runInt16_ = typeInt16_;
    }
    if (!ddc_->Configure(acq.centerFreqAtIF, acq.adcSampleRate, requested, acq.pathGain, kInputBlockSize)) {
        KVX_LOG(LOG_ERROR, "IQStreamConsumer::Configure() - no plan for an ADC rate of %.3f Hz", acq.adcSampleRate);
        return errorParameter;
    }
    runPlan_ = ddc_->Plan();
    {
        std::lock_guard lock(settingsMutex_);
        plan_ = runPlan_;
        startedPlan_ = runPlan_;
    }
    ddc_->SetCorrection(cc);
    ddc_->SetEQEnabled(eqRequested_.load());
    double dataScale = 0.0, totalDelay = 0.0;
    ddc_->DesignFilters(scale, &dataScale, &totalDelay);
    dataScale_ = dataScale;
    // In input samples: GetInputBlock takes it off the block's time stamp and adds it to trigger
    // positions before dividing by the decimation.
    totalDelay_ = totalDelay;
    // Reference for the gains of later frames; a path gain that is not positive is replaced by 1.
    startScaling_ = acq.pathGain > 0.0 ? acq.pathGain : 1.0;
    gainRaised_ = false;
    startIF_ = runPlan_.centerFreqAtIF;
    // Volts and files keep the starting scale; the client's integer and scaled reads take
    // each block's, so that no change of the gains clips them.
    followGain_ = runClientOutput_ && scale > 0.0;
    // The first stage already halves the rate, so at a decimation of 2 its output is complete and
    // goes straight to the mixer queues.
    stage2Present_ = runPlan_.decimation > 2;

    if (const Status st = AllocateBuffers(); st != 0) {
        FreeBuffers();
        return st;
    }
    if (runClientOutput_ && clientMaxSamples_.load() < runPlan_.outputBlockSize)
        KVX_LOG(LOG_ERROR,
                "IQStreamConsumer::Configure() - the client's read size %d holds no output block of %d at %.3f Hz; "
                "reads deliver nothing until it is set again",
                static_cast<int>(clientMaxSamples_.load()), static_cast<int>(runPlan_.outputBlockSize),
                runPlan_.bandwidth);
    IQStreamFiles::StreamSetup setup;
    {
        std::lock_guard lock(settingsMutex_);
        std::uint64_t limit = 0;
        // A length of 50 ms at 1 MHz gives 50000 samples, and limits under 100 are raised to 100.
        // Clearing a positive length here makes it count for this start only, while a negative one
        // is kept and used by its absolute value.
        if ((clientOutput_ && clientOutputLengthMs_ != 0.0) || clientOutputSamples_ > 0) {
            limit = clientOutputSamples_ != 0 ? clientOutputSamples_
                                              : static_cast<std::uint64_t>(std::llround(
                                                    std::abs(clientOutputLengthMs_) * 0.001 * runPlan_.sampleRate));
            limit = std::max<std::uint64_t>(limit, 100);
            if (clientOutputLengthMs_ > 0.0)
                clientOutputLengthMs_ = 0.0;
        }
        clientSampleLimit_ = limit;
        clientSampleCount_ = 0;
        setup.destination = fileOutput_ ? destination_ : kClient;
        setup.dataType = dataType_;
    }
    setup.sampleRate = runPlan_.sampleRate;
    setup.acqBandwidth = runPlan_.bandwidth;
    setup.dataScale = dataScale;
    setup.decimation = static_cast<double>(runPlan_.decimation);
    setup.triggeredMode = triggeredMode_.load();
    if (const Status st = files_.Open(setup); st != 0)
        return st;
    // One output block of 8-byte complex values, which is room enough for the narrower file types
    // converted into it.
    fileBlock_.Set(Numa::Cplx32 {}, static_cast<std::size_t>(runPlan_.outputBlockSize));
    {
        // The intake's state starts over together with the rings: the next frame opens a new
        // record, and the frame counter has no predecessor.
        std::lock_guard in(inputLock_);
        framesAccepted_ = 0;
        framesMissing_ = 0;
        lastFrameCounter_ = 0;
        firstFrame_ = true;
        blockRecord_ = DataFrameFooter {};
        blockFill_ = 0;
        inputOverflow_ = false;
    }
    sticky_ = 0;
    clearRequest_ = false;
    clearAcks_ = 0;
    processingReady_ = false;
    StartThreads();
    return 0;
}

void IQStreamConsumer::StartThreads()
{
    // Marks the intake as full until Stage1Main has reset its state and clears the flag.
    bufferFull_ = true;
    {
        std::lock_guard lock(mutex_);
        recordComplete_.notify_all();
    }
    if (GetFramesRequired() != kFootersPerBlock) {
        Reset(true);
        framesRequired_ = kFootersPerBlock;
    }
    std::uint64_t generation = 0;
    {
        // Number and running flag change together, so StopStream can tell under the same lock
        // whether a request still concerns the stream that runs.
        std::lock_guard state(stateLock_);
        generation = generation_.fetch_add(1) + 1;
        running_ = true;
    }
    (void)generation;
    // The receiving workers start before the first stage that feeds them, and the simulated feed
    // joins last, when the whole chain is in place.
    if (stage2Present_) {
        stage2_[0] = std::thread([this] { Stage2Main(0); });
        stage2_[1] = std::thread([this] { Stage2Main(1); });
    }
    mix2_ = std::thread([this] { Mix2Main(); });
    if (files_.Active())
        fileOut_ = std::thread([this] { FileOutMain(); });
    stage1_ = std::thread([this] { Stage1Main(); });
    if (feed_ != nullptr)
        feed_->Register(this);
}

void IQStreamConsumer::Stop() { StopStream(0); }

void IQStreamConsumer::StopStream(std::uint64_t generation)
{
    // Generation 0 means whichever stream is running. A late request from stream 3 finds
    // generation 4 and returns, and a second stop finds running_ already false. Stops and starts
    // wait for each other on stopLock_.
    std::lock_guard stop(stopLock_);
    {
        std::lock_guard state(stateLock_);
        if (!running_.load() || (generation != 0 && generation != generation_.load()))
            return;
    }
    // Off the simulated feed first: it may be handing this consumer a frame.
    if (feed_ != nullptr)
        feed_->Unregister(this);
    {
        // CopyFrame holds this lock while it writes a frame, so the flag changes between two
        // frames and never in the middle of one.
        std::lock_guard state(stateLock_);
        running_ = false;
    }
    bufferFull_ = true;
    {
        std::lock_guard lock(mutex_);
        recordComplete_.notify_all();
    }
    if (GetFramesRequired() != 0) {
        Reset(true);
        framesRequired_ = 0;
    }
    processingReady_ = false;
    // The workers leave their loops once they see running_ false, including the loops that wait
    // for room in a full queue.
    if (stage1_.joinable())
        stage1_.join();
    for (auto& t : stage2_)
        if (t.joinable())
            t.join();
    if (mix2_.joinable())
        mix2_.join();
    if (fileOut_.joinable())
        fileOut_.join();
    // Only after the file worker has been joined, so that nothing is still writing. The rings are
    // not freed, which leaves the remaining output to the client.
    files_.Close();
    clearRequest_ = false;
    clearAcks_ = 0;
    DumpStatus();
}

void IQStreamConsumer::InitiateInternalStop(std::uint64_t generation)
{
    {
        // Past the limit Mix2Main asks again with each further block; autoStopDone_ lets through
        // one request per stream. The call only leaves a note for the auto-stop thread and
        // returns, so the worker is free to end.
        std::lock_guard lock(autoStopMutex_);
        if (autoStopDone_ == generation)
            return;  // this stream already asked
        autoStopDone_ = generation;
        autoStopRequested_ = generation;
    }
    KVX_LOG(LOG_IQSTREAMCONSUMER, "IQStreamConsumer::_InitiateInternalStop() - AutoStop");
    autoStopCv_.notify_all();
}

void IQStreamConsumer::AutoStopMain()
{
    std::unique_lock lock(autoStopMutex_);
    for (;;) {
        autoStopCv_.wait(lock, [this] { return autoStopQuit_ || autoStopRequested_ != 0; });
        if (autoStopQuit_)
            return;
        const std::uint64_t generation = autoStopRequested_;
        autoStopRequested_ = 0;
        // Unlocked for the stop: StopStream joins workers that may be waiting for this very mutex
        // in InitiateInternalStop, and keeping it would deadlock both.
        lock.unlock();
        // Stops only the stream that asked; a newer one keeps running.
        StopStream(generation);
        lock.lock();
    }
}

// --- workers --------------------------------------------------------------------------

void IQStreamConsumer::Pause() const
{
    // Positive values sleep that many milliseconds, zero only yields, and a negative value returns
    // at once, so the workers then poll without a break.
    const std::int32_t ms = threadSleepMs_.load();
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    else if (ms == 0)
        std::this_thread::yield();
}

double IQStreamConsumer::NowUs()
{
    // The steady clock does not jump when the system time is set, so differences of two readings
    // are usable as run times.
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::uint64_t IQStreamConsumer::Acknowledge()
{
    // The count and the serial it belongs to are taken under the lock of ClearAllBuffers, so the
    // caller knows exactly which request it has answered.
    std::lock_guard lock(clearMutex_);
    clearAcks_.fetch_add(1);
    return clearSerial_.load();
}

void IQStreamConsumer::AcknowledgeClear()
{
    // Parks a worker until the first stage has done the clear, since the queues must not be used
    // while they are emptied. A newer serial also ends the wait; the worker's loop then
    // acknowledges that request in turn.
    const std::uint64_t serial = Acknowledge();
    while (clearRequest_.load() && running_.load() && clearSerial_.load() == serial)
        Pause();
}

void IQStreamConsumer::PerformClear()
{
    const std::uint64_t serial = Acknowledge();
    // Counts this thread and the mixer, plus the two decimation workers if they run. The file
    // worker is left out: it touches the output rings only under outputLock_.
    const std::uint32_t expected = stage2Present_ ? 4 : 2;
    while (clearRequest_.load() && running_.load() && clearSerial_.load() == serial && clearAcks_.load() < expected)
        Pause();
    if (!running_.load() || !clearRequest_.load() || clearSerial_.load() != serial)
        return;  // stopping, or a newer request: acknowledged afresh from the loop
    {
        std::lock_guard in(inputLock_);
        inputRing_->Clear();
        footerRing_->Clear();
        inputOverflow_ = false;
        // Restarts the record with the next frame. CopyFrame refuses frames while the request
        // stands, so no new samples come in between the steps of the clear.
        firstFrame_ = true;
        blockRecord_ = DataFrameFooter {};
        blockFill_ = 0;
    }
    for (int b = 0; b < 2; ++b) {
        cascadeQueue_[b].Clear();
        mixerQueue_[b].Clear();
    }
    recordQueue_.Clear();
    // Zero stands for no block before, so the gap the clear leaves is not counted as a
    // discontinuity.
    previousLastTimeStamp_ = 0;
    carry_.clear();
    {
        std::lock_guard out(outputLock_);
        outputRing_->Clear();
        infoRing_->Clear();
        outputOverflow_ = false;
    }
    sticky_ = 0;
    std::lock_guard lock(clearMutex_);
    // If another request came during the clear, its flag and count must stand; the loop then
    // performs it as well.
    if (clearSerial_.load() == serial) {
        clearAcks_ = 0;
        clearRequest_ = false;
    }
}

bool IQStreamConsumer::GetInputBlock(ProcBlockInfo& info)
{
    std::int64_t fill = 0;
    {
        // The full mark goes on in CopyFrame near the ring's end and off only below half, so it
        // does not flicker around one fill level. This runs even when there is no block to take,
        // because an idle worker has to clear it too.
        std::lock_guard in(inputLock_);
        fill = inputRing_->Used();
        if (bufferFull_.load() && fill < inputCapacity_ / 2) {
            bufferFull_ = false;
            inputOverflow_ = false;
        }
    }
    if (!running_.load() || fill < runPlan_.inputBlockSize)
        return false;
    // Fill before the read, cut to 32 bits, for the peak, the history of the first blocks and the
    // block's own record.
    const auto fill32 = static_cast<std::int32_t>(std::min<std::int64_t>(fill, INT32_MAX));
    atomicMax(peakInputFill_, fill32);
    const std::int64_t taken = blocksTaken_.load();
    if (taken < kFillHistory)
        fillHistory_[static_cast<std::size_t>(taken)] = fill32;
    bool signal = false;
    std::int64_t inUsed = 0;
    {
        std::lock_guard in(inputLock_);
        if (!inputRing_->Read(stage1Block_.data(), runPlan_.inputBlockSize))
            return false;
        if (!footerRing_->Read(stage1Footers_.data(), kFootersPerBlock)) {
            // Samples without their records cannot be placed in time: start over.
            inputRing_->Clear();
            footerRing_->Clear();
            firstFrame_ = true;
            blockRecord_ = DataFrameFooter {};
            blockFill_ = 0;
            return false;
        }
        inUsed = inputRing_->Used();
    }
    {
        // Not under inputLock_: the buffer set-up takes the output lock first.
        std::lock_guard out(outputLock_);
        // Both rings have to be under a third; the signal itself is given after the locks are
        // released.
        signal = inUsed < inputCapacity_ / 3 && outputRing_->Used() < outputCapacity_ / 3;
    }
    if (signal)
        SignalReady();

    const DataFrameFooter& first = stage1Footers_.front();
    const DataFrameFooter& last = stage1Footers_.back();
    info = ProcBlockInfo {};
    info.blockIndex = taken;
    info.inSamples = runPlan_.inputBlockSize;
    info.outSamples = runPlan_.outputBlockSize;
    // Time stamps count input samples, so consecutive records differ by kFooterBlock. The
    // subtraction is unsigned, which makes a step backwards show up as a difference too.
    info.discontinuityBefore =
        taken > 0 && previousLastTimeStamp_ != 0 && first.timeStamp - previousLastTimeStamp_ != kFooterBlock;
    // Compares only the first and last records, which is enough to see a jump anywhere between
    // them unless jumps cancel out.
    info.discontinuityWithin =
        last.timeStamp - first.timeStamp != static_cast<std::uint64_t>(kFootersPerBlock - 1) * kFooterBlock;
    if (info.discontinuityBefore || info.discontinuityWithin) {
        if (discontinuityList_.size() < kDiscontinuityList)
            discontinuityList_.push_back(taken);
        discontinuities_.fetch_add(1);
    }
    previousLastTimeStamp_ = last.timeStamp;
    std::int32_t raw[kMaxTriggers];
    int rawCount = 0;
    for (int r = 0; r < kFootersPerBlock; ++r) {
        const DataFrameFooter& rec = stage1Footers_[static_cast<std::size_t>(r)];
        if (rec.status & kStatusEvent0)
            ++info.overrangeCount;
        if (rec.status & kStatusDiscontinuity)
            ++info.statusBit5Count;
        // Record positions become positions in the input block, and each record can add up to two
        // triggers.
        const std::int32_t offset = r * kFooterBlock;
        if ((rec.status & kFirstTrigger) && rawCount < kMaxTriggers)
            raw[rawCount++] = offset + rec.timeTriggerIndex;
        if ((rec.status & kSecondTrigger) && rawCount < kMaxTriggers)
            raw[rawCount++] = offset + rec.event8Index;
    }
    info.inputFill = fill32;
    // The forced mark is taken only when the ordinary one is not set; otherwise it waits for a
    // later block.
    info.inputOverflow = inputOverflow_.load() || forcedOverflow_.exchange(false);
    blocksTaken_.fetch_add(1);

    const double delay = totalDelay_.load();
    // The filters hold samples back, so the first output sample belongs to an earlier input
    // sample: with a delay of 300, a block starting at 100000 is stamped 99700.
    info.timeStamp = first.timeStamp - static_cast<std::uint64_t>(std::llround(delay));
    const std::int32_t obs = runPlan_.outputBlockSize;
    // Triggers carried from earlier blocks first, then this block's.
    std::size_t kept = 0;
    // Carried positions count from the start of the block that carried them, so each new block
    // takes off one block length. Those still beyond the end move to the front of the list for the
    // next round.
    for (std::int32_t& c : carry_) {
        c -= obs;
        if (c < obs) {
            if (info.triggerCount < kMaxTriggers)
                info.triggerIndices[info.triggerCount++] = std::max(c, 0);
        } else {
            carry_[kept++] = c;
        }
    }
    carry_.resize(kept);
    for (int k = 0; k < rawCount; ++k) {
        // At decimation 8 and a delay of 400, a trigger at input sample 8000 lands at 8400 / 8 =
        // 1050. With output blocks of 1024 that is past the end, so it is carried and appears at
        // 26 in the next block.
        const auto p = static_cast<std::int32_t>(std::llround((raw[k] + delay) / runPlan_.decimation));
        if (p < obs) {
            if (info.triggerCount < kMaxTriggers)
                info.triggerIndices[info.triggerCount++] = p;
        } else if (carry_.size() < kMaxTriggers) {
            carry_.push_back(p);
        }
    }
    // Slots without a trigger read -1, as a position of 0 is a valid one.
    for (int k = info.triggerCount; k < kMaxTriggers; ++k)
        info.triggerIndices[k] = -1;
    return true;
}

void IQStreamConsumer::Stage1Main()
{
    kvx::platform::raiseCurrentThreadPriority(kvx::platform::streamingWorkerPriority(processRealTime_));
    for (auto& e : exec_)
        e.Reset();
    // Seconds one input block lasts at 112e6 samples per second.
    availableTime_ = static_cast<double>(kInputBlockSize) / 112e6;
    blocksTaken_ = 0;
    discontinuities_ = 0;
    peakInputFill_ = 0;
    previousLastTimeStamp_ = 0;
    carry_.clear();
    gainChanges_.clear();
    // No descriptor seen yet, so the first block looks up its IF.
    stage1Descriptor_ = -1;
    stage1IF_ = startIF_;
    {
        // The rings are empty: the intake opens before the stream says it is ready, so every
        // frame handed over from then on is taken.
        std::lock_guard in(inputLock_);
        if (running_.load()) {
            bufferFull_ = false;
            inputOverflow_ = false;
        }
    }
    processingReady_ = true;
    const std::int32_t n = runPlan_.inputBlockSize;
    const std::int64_t half = n / 2;
    // Without a second stage the first feeds the mixer queues directly, and nothing downstream has
    // to know the difference.
    Queue<float>* toI = stage2Present_ ? &cascadeQueue_[0] : &mixerQueue_[0];
    Queue<float>* toQ = stage2Present_ ? &cascadeQueue_[1] : &mixerQueue_[1];
    ProcBlockInfo info;
    while (running_.load()) {
        if (clearRequest_.load()) {
            PerformClear();
            continue;
        }
        if (!GetInputBlock(info)) {
            Pause();
            continue;
        }
        const double t0 = NowUs();
        FollowDigitalIF(info);
        ddc_->Stage1(stage1Block_.data(), n, stage1I_.data(), stage1Q_.data());
        ApplyFrameScales(info);
        exec_[0].Add(NowUs() - t0);
        bool iIn = false, qIn = false;
        while (running_.load() && !clearRequest_.load()) {
            if (!iIn)
                iIn = toI->Push(stage1I_.data(), half);
            if (!qIn)
                qIn = toQ->Push(stage1Q_.data(), half);
            if (iIn && qIn)
                break;
            Pause();
        }
        if (iIn && qIn)
            recordQueue_.Push(&info, 1);
        // A clear that came meanwhile drops the block with the rest.
    }
    processingReady_ = false;
}

double IQStreamConsumer::GainAt(std::int64_t position) const
{
    // Finds the gain in force at an input position: the last change at or before it. With 1.0 from
    // 0 and 2.0 from 5000, position 4999 gives 1.0 and 5000 gives 2.0; a position before the first
    // entry takes that entry's gain. The list has to stay in ascending order, as ApplyFrameScales
    // appends it.
    double gain = gainChanges_.empty() ? 1.0 : gainChanges_.front().gain;
    for (const GainChange& c : gainChanges_) {
        if (c.position > position)
            break;
        gain = c.gain;
    }
    return gain;
}

void IQStreamConsumer::FollowDigitalIF(ProcBlockInfo& info)
{
    // The block's newest frames decide: the instrument drops the frames around a change, so
    // a block holds the frames of two settings only where they are lost anyway.
    const std::uint16_t d = stage1Footers_.back().frameDescriptor;
    if (context_ != nullptr && d != stage1Descriptor_) {
        stage1Descriptor_ = d;
        stage1IF_ = context_->frameScales.DigitalIFOf(d, stage1IF_);
        ddc_->TuneStage1(stage1IF_);
    }
    // The IF travels with the block, because the mixer handles it later, when the first stage may
    // already be tuned to another one.
    info.digitalIF = stage1IF_;
}

void IQStreamConsumer::ApplyFrameScales(ProcBlockInfo& info)
{
    constexpr std::size_t kKeptChanges = 16;
    const std::int64_t n = runPlan_.inputBlockSize;
    const std::int64_t base = info.blockIndex * n;
    // One gain per record, and a list entry only where it differs from the one before, placed at
    // the start of that record.
    double gains[kFootersPerBlock];
    for (int r = 0; r < kFootersPerBlock; ++r) {
        const double g = context_ != nullptr
            ? context_->frameScales.GainOf(stage1Footers_[static_cast<std::size_t>(r)].frameDescriptor, startScaling_)
            : 1.0;
        gains[r] = g;
        if (gainChanges_.empty() || gainChanges_.back().gain != g) {
            // Beyond 16 changes the oldest goes, and GainAt then answers earlier positions with
            // the oldest gain still held.
            if (gainChanges_.size() == kKeptChanges)
                gainChanges_.erase(gainChanges_.begin());
            gainChanges_.push_back({base + r * kFooterBlock, g});
        }
    }
    if (gainChanges_.size() == 1 && gainChanges_.front().gain == 1.0)
        return;  // the stream's gains have not changed: nothing to do
    // Output block j holds the input from j * n - delay on. This block's samples go to at
    // most two output blocks, split at `split`; each keeps the scale of its first sample.
    const std::int64_t delay = std::llround(totalDelay_.load());
    // With n = 1000, a delay of 300 and block 2, base is 2000, first is 2300 / 1000 = 2 and split
    // is 3000 - 300 - 2000 = 700. Samples 0 to 699 thus go to output block 2 and the rest to block
    // 3, whose labels are the gains at positions 1700 and 2700.
    const std::int64_t first = (base + delay) / n;
    const std::int64_t split = std::min(n, (first + 1) * n - delay - base);
    const double labels[2] = {followGain_ ? GainAt(first * n - delay) : 1.0, followGain_ ? GainAt(base + split) : 1.0};
    info.gain = followGain_ ? GainAt(info.blockIndex * n - delay) : 1.0;
    for (int r = 0; r < kFootersPerBlock; ++r) {
        const std::int64_t lo = r * kFooterBlock, hi = lo + kFooterBlock;
        for (int part = 0; part < 2; ++part) {
            const std::int64_t from = std::max(lo, part == 0 ? std::int64_t {0} : split);
            const std::int64_t to = std::min(hi, part == 0 ? split : n);
            // Samples are scaled only by how far they differ from their output block's label. If
            // the gain goes from 1 to 2 inside a block labelled 1, the later samples are doubled;
            // the next block is labelled 2 and needs no change. Without followGain_ the labels are
            // 1, which brings everything to the starting scale.
            const double factor = gains[r] / labels[part];
            if (from >= to || factor == 1.0)
                continue;
            // A factor above one can push samples past an integer file type's range, which
            // ReadOutputForFile then looks for. The plain read first avoids storing the same value
            // again for every record.
            if (factor > 1.0 && !gainRaised_.load(std::memory_order_relaxed))
                gainRaised_ = true;
            // Stage1 halves the rate: input sample x is output sample x / 2.
            const auto f = static_cast<float>(factor);
            // An odd split leaves neither gap nor overlap: at 701 the first part ends at output
            // sample 350 and the second starts there.
            for (std::int64_t k = from / 2; k < to / 2; ++k) {
                stage1I_[static_cast<std::size_t>(k)] *= f;
                stage1Q_[static_cast<std::size_t>(k)] *= f;
            }
        }
    }
}

void IQStreamConsumer::Stage2Main(int branch)
{
    kvx::platform::raiseCurrentThreadPriority(kvx::platform::streamingWorkerPriority(processRealTime_));
    const std::int64_t half = runPlan_.inputBlockSize / 2;
    const std::int64_t obs = runPlan_.outputBlockSize;
    std::vector<float>& in = stage2In_[branch];
    std::vector<float>& out = stage2Out_[branch];
    while (running_.load()) {
        if (clearRequest_.load()) {
            AcknowledgeClear();
            continue;
        }
        if (!cascadeQueue_[branch].Pop(in.data(), half)) {
            Pause();
            continue;
        }
        const double t0 = NowUs();
        ddc_->Stage2Decimate(branch, in.data(), static_cast<std::int32_t>(half), out.data());
        exec_[1 + branch].Add(NowUs() - t0);
        // A full queue makes the worker wait with its block, which in turn fills the queue before
        // it; samples are not dropped at this stage.
        while (running_.load()) {
            if (clearRequest_.load()) {
                AcknowledgeClear();  // the block in hand goes with the clear
                break;
            }
            if (mixerQueue_[branch].Push(out.data(), obs))
                break;
            Pause();
        }
    }
}

void IQStreamConsumer::Mix2Main()
{
    kvx::platform::raiseCurrentThreadPriority(kvx::platform::streamingWorkerPriority(processRealTime_));
    peakOutputFill_ = 0;
    outputWriteTries_ = 0;
    outputWriteFailures_ = 0;
    const std::int64_t obs = runPlan_.outputBlockSize;
    const std::uint64_t generation = generation_.load();
    bool haveI = false, haveQ = false, haveRecord = false;
    ProcBlockInfo record;
    while (running_.load()) {
        if (clearRequest_.load()) {
            haveI = haveQ = haveRecord = false;
            AcknowledgeClear();
            continue;
        }
        if (!haveI)
            haveI = mixerQueue_[0].Pop(mixI_.data(), obs);
        if (!haveQ)
            haveQ = mixerQueue_[1].Pop(mixQ_.data(), obs);
        if (haveI && haveQ && !haveRecord)
            haveRecord = recordQueue_.Pop(&record, 1);
        if (!(haveI && haveQ && haveRecord)) {
            Pause();
            continue;
        }
        haveI = haveQ = haveRecord = false;
        const double t0 = NowUs();
        // The record's own IF is used, so a retuning takes effect at exactly the block it belongs
        // to.
        ddc_->TuneMix2(record.digitalIF);
        ddc_->Mix2AndEQ(mixI_.data(), mixQ_.data(), static_cast<std::int32_t>(obs), mixOut_.data());
        exec_[3].Add(NowUs() - t0);

        bool limitReached = false;
        std::int64_t fill = 0;
        {
            std::lock_guard out(outputLock_);
            if (clearOutputRequest_.exchange(false)) {
                outputRing_->Clear();
                infoRing_->Clear();
            }
            if (outputEnabled_.load()) {
                // Room for the samples and for their record is checked before either is written,
                // so the two rings never get out of step. A full ring costs the whole block; the
                // mixer does not wait, which keeps the input flowing.
                const bool stored =
                    outputRing_->Free() >= obs && infoRing_->Free() >= 1 && outputRing_->Write(mixOut_.data(), obs);
                if (stored) {
                    record.outputFill =
                        static_cast<std::int32_t>(std::min<std::int64_t>(outputRing_->Used(), INT32_MAX));
                    // Still the state left by the block before, so the mark sits on the first
                    // block stored after a loss and shows where the gap is.
                    record.outputOverflow = outputOverflow_;
                    infoRing_->Write(&record, 1);
                    // Counted in whole blocks: with a limit of 2500 and blocks of 1024 the counts
                    // run 1024, 2048, 3072, and the third block asks for the stop. Blocks that
                    // were dropped do not count.
                    const std::uint64_t count =
                        clientSampleCount_.fetch_add(static_cast<std::uint64_t>(obs)) + static_cast<std::uint64_t>(obs);
                    const std::uint64_t limit = clientSampleLimit_.load();
                    limitReached = limit != 0 && count >= limit;
                } else if (outputWriteFailures_.load() < 1000000) {
                    outputWriteFailures_.fetch_add(1);
                }
                outputOverflow_ = !stored;
            }
            fill = outputRing_->Used();
        }
        // Asked for after outputLock_ is released, so that the client's reads are not held up by
        // it.
        if (limitReached)
            InitiateInternalStop(generation);
        atomicMax(peakOutputFill_, static_cast<std::int32_t>(std::min<std::int64_t>(fill, INT32_MAX)));
        if (outputWriteTries_.load() < 1000000)
            outputWriteTries_.fetch_add(1);
    }
}

void IQStreamConsumer::FileOutMain()
{
    kvx::platform::raiseCurrentThreadPriority(kvx::platform::streamingWorkerPriority(processRealTime_));
    const std::uint64_t generation = generation_.load();
    files_.BeginWriting();
    ProcBlockInfo merged;
    while (running_.load()) {
        if (!ReadOutputForFile(merged)) {
            Pause();
            continue;
        }
        const double t0 = NowUs();
        IQStreamFiles::Block block;
        block.disposableSamples = fileBlock_.GetPtr();  // read again for every block
        block.inFileFormat = true;
        block.count = static_cast<std::int32_t>(fileBlock_.GetSize());
        block.timeStamp = merged.timeStamp;
        // Only the first trigger of the block is passed on, or -1 if there is none.
        block.firstTrigger = merged.triggerCount > 0 ? merged.triggerIndices[0] : -1;
        block.overrange = merged.overrangeCount >= 1;
        const IQStreamFiles::BlockResult r = files_.Write(block);
        // Status and run time are kept only for blocks that the file layer did not drop.
        if (r != IQStreamFiles::BlockResult::kDropped) {
            files_.SetLastAcqStatus(ComputeAcqStatus(merged));
            exec_[4].Add(NowUs() - t0);
        }
        // The limit and a failed write end the stream alike.
        if (r == IQStreamFiles::BlockResult::kLimitReached || r == IQStreamFiles::BlockResult::kWriteFailed)
            InitiateInternalStop(generation);
    }
    files_.EndWriting();
}

bool IQStreamConsumer::ReadOutputForFile(ProcBlockInfo& merged)
{
    std::lock_guard out(outputLock_);
    const std::int32_t obs = readBlockSize_;
    // Everything the read needs is checked before a sample leaves the ring: one full block, its
    // record and a large enough target.
    if (!outputRing_ || !infoRing_ || obs <= 0 || clientInfos_.empty() || outputRing_->Used() < obs ||
        infoRing_->Used() < 1 || fileBlock_.GetSize() < static_cast<std::size_t>(obs))
        return false;
    // Converted where the samples lie in the ring: int32 and int16 cost the one pass that
    // float's copy does.
    auto* to = reinterpret_cast<char*>(fileBlock_.GetPtr());
    const std::int64_t bytesPerSample = files_.BytesPerSample();
    const bool read = outputRing_->ReadRuns(obs, [&](const Numa::Cplx32* run, std::int64_t count, std::int64_t at) {
        // The block can lie in separate runs where the ring wraps, and at is the run's first
        // sample within the block. With 4 bytes per sample, a run at sample 600 is written from
        // byte 2400.
        files_.ToFileFormat(to + at * bytesPerSample, run, static_cast<std::int32_t>(count));
    });
    if (!read || !infoRing_->Read(clientInfos_.data(), 1))
        return false;
    MergeInfos(1, merged);
    // A sample raised past the file type's range is clipped: marked as the ADC's overrange is.
    if (gainRaised_.load() && files_.AnyAtFullScale(to, obs))
        ++merged.overrangeCount;
    return true;
}

// --- frame intake ---------------------------------------------------------------------

void IQStreamConsumer::CopyFrame(const std::uint8_t* frame)
{
    // Cheap refusals first, without a lock. While a clear is pending, frames are dropped here, so
    // that the first stage can empty the rings undisturbed.
    if (frame == nullptr || !processingEnabled_.load() || clearRequest_.load())
        return;
    if (!ValidateFrameHeader(frame))
        return;
    const std::uint32_t mode = context_ != nullptr ? context_->deliveryMode.load() : ConsumerContext::kLive;
    if (mode == ConsumerContext::kReplayClientPaced) {
        // Wait for the rings to drain without holding any lock the workers need.
        for (int round = 0; round < kPacedRounds; ++round) {
            if (!running_.load())
                return;
            std::int64_t inFill = 0, outFill = 0;
            {
                std::lock_guard in(inputLock_);
                if (!inputRing_)
                    return;
                inFill = inputRing_->Used();
            }
            {
                std::lock_guard out(outputLock_);
                if (!outputRing_)
                    return;
                outFill = outputRing_->Used();
            }
            // A nearly full input ring ends the wait too, provided the output has drained; the
            // test further down then decides whether the frame still fits.
            const bool overflow = inFill > inputCapacity_ - kTwoFrames;
            if (outFill <= outputCapacity_ / 3 && (inFill <= inputCapacity_ / 3 || overflow))
                break;
            // A cancelled wait gives the frame up, unlike the end of the rounds, after which it is
            // still offered to the ring.
            if (context_ != nullptr && context_->cancelWait.load())
                return;
            std::this_thread::sleep_for(kPacedRound);
        }
    }

    // Held to the end of the call, so StopStream cannot finish turning the stream off while a
    // frame is being written. The flag is read again because it may have changed during the wait.
    std::lock_guard state(stateLock_);
    if (!running_.load())
        return;
    {
        std::lock_guard in(inputLock_);
        if (!inputRing_ || !footerRing_)
            return;
        // Checked before anything changes: the frame goes in whole or not at all, and the free
        // record place makes sure the write of a finished record below succeeds.
        if (inputRing_->Used() > inputCapacity_ - kTwoFrames || footerRing_->Free() < 1) {
            bufferFull_ = true;
            inputOverflow_ = true;
            return;
        }
        const DataFrameFooter* f = FooterOf(frame);
        const auto frameSamples = static_cast<std::int32_t>(kFrameSamples);
        if (firstFrame_) {
            firstFrame_ = false;
            blockRecord_ = DataFrameFooter {};
            blockRecord_.timeStamp = f->timeStamp;
            blockRecord_.frameId = 0;
            blockRecord_.frameDescriptor = f->frameDescriptor;
            blockFill_ = 0;
        }
        // Frames need not end where records do. If records spanned 1000 samples and frames 400, a
        // fill of 800 would take 200 samples to finish the record and leave 200 for the next.
        const std::int32_t take = blockFill_ + frameSamples > kFooterBlock ? kFooterBlock - blockFill_ : frameSamples;
        const std::int32_t remainder = frameSamples - take;
        blockRecord_.status = static_cast<std::uint16_t>(blockRecord_.status | (f->status & kRecordStatusMask));

        // The second trigger bit alone also counts as a first trigger, so both indices of such a
        // frame are read.
        const bool hasFirst = (f->status & (kFirstTrigger | kSecondTrigger)) != 0;
        const bool hasSecond = (f->status & kSecondTrigger) != 0;
        std::int32_t pendingFirst = -1, pendingSecond = -1;
        if (hasFirst) {
            const std::int32_t idx = f->timeTriggerIndex;
            if (idx < take) {
                const auto at = static_cast<std::uint16_t>(blockFill_ + idx);
                // The record's slots fill in order of arrival: the first trigger takes one, a
                // trigger from a later frame the other, and further ones in the same record are
                // not kept.
                if (!(blockRecord_.status & kFirstTrigger)) {
                    blockRecord_.status |= kFirstTrigger;
                    blockRecord_.timeTriggerIndex = at;
                } else if (!(blockRecord_.status & kSecondTrigger)) {
                    blockRecord_.status |= kSecondTrigger;
                    blockRecord_.event8Index = at;
                }
            } else {
                // Belongs to the part of the frame after the record's end, so it waits until the
                // next record has been opened.
                pendingFirst = idx;
            }
        }
        if (hasSecond) {
            const std::int32_t idx = f->event8Index;
            if (idx < take) {
                if (!(blockRecord_.status & kSecondTrigger)) {
                    blockRecord_.status |= kSecondTrigger;
                    blockRecord_.event8Index = static_cast<std::uint16_t>(blockFill_ + idx);
                }
            } else {
                pendingSecond = idx;
            }
        }
        if (blockFill_ + take == kFooterBlock) {
            footerRing_->Write(&blockRecord_, 1);
            DataFrameFooter next {};
            // The next record starts at the frame's sample number take, so its stamp is the
            // frame's own plus take, which stays right even if frames were lost before this one.
            next.timeStamp = f->timeStamp + static_cast<std::uint64_t>(take);
            next.frameId = blockRecord_.frameId + 1;
            next.frameDescriptor = f->frameDescriptor;
            blockRecord_ = next;
            blockFill_ = remainder;
            if (remainder > 0) {
                // The status bits do not say which part of the frame they concern, so a frame that
                // spans two records marks both.
                blockRecord_.status = static_cast<std::uint16_t>(f->status & kRecordStatusMask);
                // Indices beyond the frame's samples are not the instrument's: dropped.
                if (pendingFirst >= take && pendingFirst - take < remainder) {
                    blockRecord_.status |= kFirstTrigger;
                    blockRecord_.timeTriggerIndex = static_cast<std::uint16_t>(pendingFirst - take);
                }
                if (pendingSecond >= take && pendingSecond - take < remainder) {
                    const auto at = static_cast<std::uint16_t>(pendingSecond - take);
                    // If the first trigger fell into the finished record, the second becomes the
                    // first of the new one: with take at 200, triggers at 150 and 250 end up in
                    // different records, the latter at index 50.
                    if (blockRecord_.status & kFirstTrigger) {
                        blockRecord_.status |= kSecondTrigger;
                        blockRecord_.event8Index = at;
                    } else {
                        blockRecord_.status |= kFirstTrigger;
                        blockRecord_.timeTriggerIndex = at;
                    }
                }
            }
        } else {
            blockFill_ += frameSamples;
        }
        // Samples and records are written under the same hold of inputLock_, so GetInputBlock
        // cannot see one without the other.
        inputRing_->WriteSamples(frame);
        framesAccepted_.fetch_add(1);
        const std::uint32_t counter = f->frameId;
        const std::uint32_t previous = lastFrameCounter_.load();
        // From 10 to 13 two frames are missing. Zero means no predecessor, and a counter that
        // falls back adds nothing. Frames refused above for lack of room are counted here as well,
        // since they never update the counter.
        if (previous != 0 && counter > previous + 1)
            framesMissing_.fetch_add(counter - previous - 1);
        lastFrameCounter_ = counter;
    }
    // GetInputBlock signals only after it has taken a whole block. In this mode the intake signals
    // too, so that less than a block in the ring does not leave the source waiting.
    if (mode == ConsumerContext::kReplayPasses) {
        std::int64_t inFill = 0, outFill = 0;
        {
            std::lock_guard in(inputLock_);
            inFill = inputRing_->Used();
        }
        {
            std::lock_guard out(outputLock_);
            outFill = outputRing_ ? outputRing_->Used() : 0;
        }
        if (inFill < inputCapacity_ / 3 && outFill < outputCapacity_ / 3)
            SignalReady();
    }
}

// --- client read ----------------------------------------------------------------------

void IQStreamConsumer::MergeInfos(std::int32_t blocks, ProcBlockInfo& m)
{
    // Joins the records of consecutive blocks into one, as if they were a single block. Position,
    // time stamp and gain come from the first block, fills are the largest seen, counts add up and
    // flags are combined.
    m = ProcBlockInfo {};
    const std::int32_t obs = readBlockSize_;
    for (std::int32_t k = 0; k < blocks; ++k) {
        const ProcBlockInfo& r = clientInfos_[static_cast<std::size_t>(k)];
        if (k == 0) {
            m.timeStamp = r.timeStamp;
            m.blockIndex = r.blockIndex;
            m.discontinuityBefore = r.discontinuityBefore;
            m.inputFill = r.inputFill;
            m.outputFill = r.outputFill;
            m.gain = r.gain;
        } else {
            const ProcBlockInfo& prev = clientInfos_[static_cast<std::size_t>(k - 1)];
            // A gap before a later block lies inside the merged one. Stamps are in input samples,
            // so neighbours must differ by the earlier block's inSamples, not by its output
            // length.
            if (r.discontinuityBefore || r.timeStamp - prev.timeStamp != static_cast<std::uint64_t>(prev.inSamples))
                m.discontinuityWithin = true;
            m.inputFill = std::max(m.inputFill, r.inputFill);
            m.outputFill = std::max(m.outputFill, r.outputFill);
        }
        m.discontinuityWithin = m.discontinuityWithin || r.discontinuityWithin;
        m.statusBit5Count += r.statusBit5Count;
        m.overrangeCount += r.overrangeCount;
        // Positions move by the blocks before them: index 26 in the second block of 1024 becomes
        // 1050. Triggers beyond kMaxTriggers are left out.
        for (std::int32_t t = 0; t < r.triggerCount && m.triggerCount < kMaxTriggers; ++t)
            m.triggerIndices[m.triggerCount++] = r.triggerIndices[t] + k * obs;
        m.inputOverflow = m.inputOverflow || r.inputOverflow;
        m.outputOverflow = m.outputOverflow || r.outputOverflow;
        m.inSamples += r.inSamples;
        m.outSamples += r.outSamples;
    }
}

// For callers that give no capacity: the read is then bounded by the client's size and the rings
// alone.
std::int32_t IQStreamConsumer::GetIQData(void* destination) { return GetIQData(destination, INT32_MAX); }

std::int32_t IQStreamConsumer::GetIQData(void* destination, std::int32_t capacity)
{
    // Held for the whole read, conversion included, so the mixer cannot store a block meanwhile. A
    // stream that writes to a file gives nothing here, which leaves the ring with one reader.
    std::lock_guard out(outputLock_);
    if (!readClient_ || !outputRing_ || !infoRing_)
        return 0;
    const std::int64_t fill = outputRing_->Used();
    const std::int32_t obs = readBlockSize_;
    if (obs <= 0)
        return 0;
    // Whole blocks within the client's size; a size set at another bandwidth than the
    // stream's may hold fewer blocks than the ring, or none.
    const std::int64_t largest =
        std::min<std::int64_t>({clientMaxSamples_.load(), capacity, outputCapacity_}) / obs * obs;
    // A reader that needs less than the smallest read gets what it needs.
    if (largest == 0 || fill < std::min<std::int64_t>(clientMinSamples_.load(), largest))
        return 0;
    // With a maximum of 5000 and blocks of 1024, largest is 4096; a fill of 3000 then yields 2
    // blocks, or 2048 samples. The count is also bound by the records at hand and by the places
    // for them.
    std::int64_t blocks = std::min(fill, largest) / obs;
    blocks = std::min<std::int64_t>({blocks, infoRing_->Used(), static_cast<std::int64_t>(clientInfos_.size())});
    const auto count = static_cast<std::int32_t>(blocks * obs);
    // A null destination asks how many samples a read would return now; nothing is taken from the
    // rings.
    if (destination == nullptr || count == 0)
        return count;
    const bool floatOut = !readInt32_ && !readInt16_;
    if (count > static_cast<std::int32_t>(clientScratch_.size()) && !floatOut)
        return 0;
    // Float samples go straight to the caller, while the integer types are read into scratch first
    // and converted from there.
    Numa::Cplx32* target = floatOut ? static_cast<Numa::Cplx32*>(destination) : clientScratch_.data();
    if (!outputRing_->Read(target, count))
        return 0;
    if (!infoRing_->Read(clientInfos_.data(), blocks))
        return 0;
    ProcBlockInfo merged;
    MergeInfos(static_cast<std::int32_t>(blocks), merged);
    // One scale per read: blocks of later gains are brought to the first block's.
    for (std::int64_t b = 1; b < blocks; ++b) {
        const double g = clientInfos_[static_cast<std::size_t>(b)].gain;
        if (g == merged.gain)
            continue;
        // If the first block has gain 1 and a later one gain 2, the later samples are doubled, so
        // the one scale factor reported below holds for the whole read.
        const auto f = static_cast<float>(g / merged.gain);
        Numa::Cplx32* block = target + b * obs;
        for (std::int32_t k = 0; k < obs; ++k)
            block[k] *= f;
    }
    const auto* flat = reinterpret_cast<const float*>(target);
    if (readInt32_)
        Numa::TargetLib::ConvertToInt32(static_cast<std::int32_t*>(destination), flat,
                                        2 * static_cast<std::size_t>(count), Numa::RoundingMode::Nearest);
    else if (readInt16_)
        Numa::TargetLib::ConvertToInt16(static_cast<std::int16_t*>(destination), flat,
                                        2 * static_cast<std::size_t>(count), Numa::RoundingMode::Nearest);
    // clientInfo_ and its trigger list belong to the consumer and describe the latest read; the
    // next successful read overwrites them.
    std::fill(clientTriggers_.begin(), clientTriggers_.end(), -1);
    std::copy(merged.triggerIndices, merged.triggerIndices + merged.triggerCount, clientTriggers_.begin());
    clientInfo_.timestamp = merged.timeStamp;
    clientInfo_.triggerCount = merged.triggerCount;
    clientInfo_.triggerIndices = clientTriggers_.data();
    // The gain left in the samples is folded into the factor, so reads before and after a gain
    // change come out on the same scale once multiplied by it.
    clientInfo_.scaleFactor = dataScale_.load() * merged.gain;
    clientInfo_.acqStatus = ComputeAcqStatus(merged);
    return count;
}

}  // namespace KVX_API
