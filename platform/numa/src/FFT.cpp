/*
 * Computes discrete Fourier transforms through FFTW, with one plan cache shared by the whole
 * process. A call builds a key from length, precision, direction, in-place use and alignment, gets
 * the plan for that key and executes it on the caller's arrays. Plans are made on scratch arrays
 * and are not destroyed, so a pointer taken from the cache stays usable after the lock is
 * released. A plan is either made at once or handed out as a quick estimate while a background
 * thread measures its successor. The pointer entry points leave results unscaled, while the vector
 * wrappers divide an inverse by its length.
 */
#include "numa/FFT.hpp"

#include <fftw3.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/numa/src/fft_plans.hpp"

namespace Numa {

namespace {

// Read when a plan is made. The effort is not part of PlanKey, so a change leaves plans already in
// the cache as they are.
std::atomic<FFT::Effort> g_effort {FFT::Effort::Measure};

constexpr int kRealForward = 1;  // the plan kind of the real-to-complex transform

// FFTW lets a plan run on other arrays only if they match the planned ones in length, in-place use
// and alignment, so each of these is part of the key. The callers fill the struct by position, so
// the order of the fields matters.
struct PlanKey {
    std::size_t n;
    bool dbl, inverse, inplace, aligned;
    int real = 0;  // 0: complex; kRealForward: real to complex
    // Every field has to take part here: two keys that differ only in a field left out would share
    // one plan.
    bool operator<(const PlanKey& o) const
    {
        return std::tie(n, dbl, inverse, inplace, aligned, real) <
            std::tie(o.n, o.dbl, o.inverse, o.inplace, o.aligned, o.real);
    }
};

// Set on a thread that must not wait seconds for a measured plan (FFT::SetBackgroundMeasuring).
thread_local bool t_backgroundMeasuring = false;

class PlanCache {
public:
    static PlanCache& instance()
    {
        // Never destroyed: plans stay valid for objects that outlive static destruction.
        static PlanCache* c = new PlanCache;
        return *c;
    }

    // Looks the key up first and plans only on a miss. A miss on a background-measuring thread
    // returns an estimate; any other miss plans under planning_, waiting for whoever plans before
    // it.
    void* get(const PlanKey& key)
    {
        if (void* p = find(key))
            return p;
        const bool measure = g_effort.load() == FFT::Effort::Measure && key.n <= FFT::kLongestMeasured;
        // This branch does not take planning_, as that could mean waiting for another thread's
        // long measurement.
        if (measure && t_backgroundMeasuring) {
            // Milliseconds now; the measured plan takes its place once made.
            void* p = make(key, false);
            NUMA_REQUIRE(p != nullptr, NUMA_ERR_NUMERIC, "FFT: no plan for this length");
            std::lock_guard<std::mutex> lock(m_);
            auto [it, added] = plans_.emplace(key, p);
            // Two threads can miss the same key and both make an estimate. The first one stored
            // wins; the other goes to retired_ and its maker uses the winner, so the key is queued
            // for measuring once.
            if (!added) {
                retired_.push_back(p);
                return it->second;
            }
            pending_.push_back(key);
            // The new thread starts by locking m_, which is held here, so measuring_ is already
            // true when it first looks at the queue. One thread serves the whole queue.
            if (!measuring_) {
                try {
                    std::thread([this] { MeasurePending(); }).detach();
                    measuring_ = true;
                } catch (const std::system_error&) {
                    pending_.clear();  // the estimates stay
                }
            }
            return p;
        }
        // One planner at a time, so that threads wanting the same new length plan it once.
        // Transforms of lengths already planned go on meanwhile.
        std::lock_guard<std::mutex> planning(planning_);
        // Another thread may have planned this key while this one waited for planning_, hence the
        // second look.
        if (void* p = find(key))
            return p;
        void* p = make(key, measure);
        NUMA_REQUIRE(p != nullptr, NUMA_ERR_NUMERIC, "FFT: no plan for this length");
        std::lock_guard<std::mutex> lock(m_);
        plans_.emplace(key, p);
        return p;
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(m_);
        return plans_.size();
    }
    bool measuring()
    {
        std::lock_guard<std::mutex> lock(m_);
        return measuring_;
    }

private:
    void* find(const PlanKey& key)
    {
        std::lock_guard<std::mutex> lock(m_);
        auto it = plans_.find(key);
        return it != plans_.end() ? it->second : nullptr;
    }

    PlanCache()
    {
        // Other code in the process may plan too; FFTW then serialises its own planner.
        fftw_make_planner_thread_safe();
        fftwf_make_planner_thread_safe();
    }

    // Measures the plans handed out by estimate, one at a time, and puts each in place of
    // its estimate. The estimate is kept: a transform may be running on it.
    void MeasurePending()
    {
        std::unique_lock<std::mutex> lock(m_);
        while (!pending_.empty()) {
            // Copied, not referenced, since the erase below would leave a reference dangling and
            // the key is still needed after the lock is released.
            const PlanKey key = pending_.front();
            pending_.erase(pending_.begin());
            // Measuring can take seconds. With m_ released, other threads go on finding plans and
            // adding keys to pending_.
            lock.unlock();
            void* p = nullptr;
            try {
                p = make(key, true);
            } catch (const std::exception&) {
                // The estimate stays.
            }
            lock.lock();
            if (p == nullptr)
                continue;
            // The key is there for certain: get stores the estimate before it queues the key, and
            // nothing erases from plans_.
            auto it = plans_.find(key);
            retired_.push_back(it->second);
            it->second = p;
        }
        // Cleared under the same hold of m_ that saw the queue empty, so a key queued later finds
        // false and starts a new thread.
        measuring_ = false;
    }

    // Plans on scratch arrays because FFTW_MEASURE overwrites the arrays it is given. They can be
    // freed at once, since execution passes the real arrays; only their alignment and in-place use
    // count.
    static void* make(const PlanKey& k, bool measure)
    {
        // The bound also keeps the cast to int below from overflowing.
        NUMA_REQUIRE(k.n <= static_cast<std::size_t>(1) << 30, NUMA_ERR_ARGUMENT, "FFT: length too large");
        unsigned flags = measure ? FFTW_MEASURE : FFTW_ESTIMATE;
        if (!k.aligned)
            flags |= FFTW_UNALIGNED;
        const int n = static_cast<int>(k.n);
        const int sign = k.inverse ? FFTW_BACKWARD : FFTW_FORWARD;
        if (k.real == kRealForward) {
            auto* a = fftw_alloc_real(k.n);
            // The spectrum of real input is symmetric, so FFTW writes just n / 2 + 1 bins: 5 for n
            // = 8.
            auto* b = fftw_alloc_complex(k.n / 2 + 1);
            NUMA_REQUIRE(a && b, NUMA_ERR_MEMORY, "FFT: out of memory");
            fftw_plan p = fftw_plan_dft_r2c_1d(n, a, b, flags);
            fftw_free(b);
            fftw_free(a);
            return p;
        }
        if (k.dbl) {
            auto* a = fftw_alloc_complex(k.n);
            // For an in-place plan b is a itself, which is why the free below is skipped when they
            // are equal.
            auto* b = k.inplace ? a : fftw_alloc_complex(k.n);
            NUMA_REQUIRE(a && b, NUMA_ERR_MEMORY, "FFT: out of memory");
            fftw_plan p = fftw_plan_dft_1d(n, a, b, sign, flags);
            if (b != a)
                fftw_free(b);
            fftw_free(a);
            return p;
        }
        auto* a = fftwf_alloc_complex(k.n);
        auto* b = k.inplace ? a : fftwf_alloc_complex(k.n);
        NUMA_REQUIRE(a && b, NUMA_ERR_MEMORY, "FFT: out of memory");
        fftwf_plan p = fftwf_plan_dft_1d(n, a, b, sign, flags);
        if (b != a)
            fftwf_free(b);
        fftwf_free(a);
        return p;
    }

    std::mutex m_;  // the maps and lists below
    std::mutex planning_;  // held by a thread planning while others wait for the same length
    std::map<PlanKey, void*> plans_;
    std::vector<PlanKey> pending_;  // handed out by estimate, to be measured
    std::vector<void*> retired_;  // replaced plans, never destroyed
    bool measuring_ = false;  // the measuring thread runs
};

}  // namespace

namespace detail {

void fftExecute(const Cplx32* in, Cplx32* out, std::size_t n, bool inverse)
{
    // FFTW has no plan for length 0, so an empty transform ends before the cache is asked.
    if (n == 0)
        return;
    auto* i = reinterpret_cast<fftwf_complex*>(const_cast<Cplx32*>(in));
    auto* o = reinterpret_cast<fftwf_complex*>(out);
    // Both arrays must have FFTW's best alignment. If either lacks it, the key asks for a plan
    // made with FFTW_UNALIGNED, which accepts any address.
    const bool aligned =
        fftwf_alignment_of(reinterpret_cast<float*>(i)) == 0 && fftwf_alignment_of(reinterpret_cast<float*>(o)) == 0;
    auto p = static_cast<fftwf_plan>(PlanCache::instance().get({n, false, inverse, in == out, aligned}));
    fftwf_execute_dft(p, i, o);
}

void fftExecute(const Cplx64* in, Cplx64* out, std::size_t n, bool inverse)
{
    if (n == 0)
        return;
    auto* i = reinterpret_cast<fftw_complex*>(const_cast<Cplx64*>(in));
    auto* o = reinterpret_cast<fftw_complex*>(out);
    const bool aligned =
        fftw_alignment_of(reinterpret_cast<double*>(i)) == 0 && fftw_alignment_of(reinterpret_cast<double*>(o)) == 0;
    auto p = static_cast<fftw_plan>(PlanCache::instance().get({n, true, inverse, in == out, aligned}));
    fftw_execute_dft(p, i, o);
}

// Writes n / 2 + 1 bins to out. The key says out of place whatever the pointers are, so in and out
// must be separate arrays.
void realForward(const double* in, Cplx64* out, std::size_t n)
{
    if (n == 0)
        return;
    auto* i = const_cast<double*>(in);
    auto* o = reinterpret_cast<fftw_complex*>(out);
    const bool aligned = fftw_alignment_of(i) == 0 && fftw_alignment_of(reinterpret_cast<double*>(o)) == 0;
    auto p = static_cast<fftw_plan>(PlanCache::instance().get({n, true, false, false, aligned, kRealForward}));
    fftw_execute_dft_r2c(p, i, o);
}

}  // namespace detail

void FFT::SetPlanningEffort(Effort e) noexcept { g_effort.store(e); }
FFT::Effort FFT::GetPlanningEffort() noexcept { return g_effort.load(); }
std::size_t FFT::CachedPlanCount() noexcept { return PlanCache::instance().size(); }
// Affects the calling thread alone, as the flag is thread-local.
void FFT::SetBackgroundMeasuring(bool on) noexcept { t_backgroundMeasuring = on; }
bool FFT::MeasuringInBackground() noexcept { return PlanCache::instance().measuring(); }

void FFT::SetSize(std::size_t n) { n_ = n; }

// The inverse is unscaled here: a forward and an inverse transform in turn give n times the input.
// Null pointers pass only with n = 0.
void FFT::Transform(Cplx32* out, const Cplx32* in, std::size_t n, bool inverse)
{
    NUMA_REQUIRE(n == 0 || (in && out), NUMA_ERR_ARGUMENT, "FFT::Transform: null pointer");
    detail::fftExecute(in, out, n, inverse);
}
void FFT::Transform(Cplx64* out, const Cplx64* in, std::size_t n, bool inverse)
{
    NUMA_REQUIRE(n == 0 || (in && out), NUMA_ERR_ARGUMENT, "FFT::Transform: null pointer");
    detail::fftExecute(in, out, n, inverse);
}

namespace {
// Adds the length check, the resizing and the inverse's scaling to fftExecute. With n = 4 each
// inverse value is multiplied by 0.25, so Inverse undoes Forward.
template <typename C> void run(Vec<C>& out, const Vec<C>& in, std::size_t n, bool inverse)
{
    NUMA_REQUIRE(in.GetSize() == n, NUMA_ERR_SIZE, "FFT: input length differs from the transform length");
    if (&out != &in)
        out.Resize(n);
    detail::fftExecute(in.GetPtr(), out.GetPtr(), n, inverse);
    if (inverse && n) {
        const typename C::value_type s = typename C::value_type(1) / static_cast<typename C::value_type>(n);
        for (auto& v : out)
            v *= s;
    }
}
// Widens the real input to complex and transforms that in place, so out gets all n bins, not the n
// / 2 + 1 of realForward.
template <typename C, typename R> void runReal(Vec<C>& out, const Vec<R>& in, std::size_t n)
{
    NUMA_REQUIRE(in.GetSize() == n, NUMA_ERR_SIZE, "FFT: input length differs from the transform length");
    Vec<C> tmp(n);
    for (std::size_t k = 0; k < n; ++k)
        tmp[k] = C(in[k], 0);
    detail::fftExecute(tmp.GetPtr(), tmp.GetPtr(), n, false);
    out = std::move(tmp);
}
}  // namespace

void FFT::Forward(VecCplx32& out, const VecCplx32& in) const { run(out, in, n_, false); }
void FFT::Forward(VecCplx64& out, const VecCplx64& in) const { run(out, in, n_, false); }
void FFT::Inverse(VecCplx32& out, const VecCplx32& in) const { run(out, in, n_, true); }
void FFT::Inverse(VecCplx64& out, const VecCplx64& in) const { run(out, in, n_, true); }
void FFT::Forward(VecCplx32& out, const VecReal32& in) const { runReal(out, in, n_); }
void FFT::Forward(VecCplx64& out, const VecReal64& in) const { runReal(out, in, n_); }

// The FT versions take the length from the input, so the length check in run and runReal always
// holds for them.
void FT::Forward(VecCplx32& out, const VecCplx32& in) { run(out, in, in.GetSize(), false); }
void FT::Forward(VecCplx64& out, const VecCplx64& in) { run(out, in, in.GetSize(), false); }
void FT::Forward(VecCplx32& out, const VecReal32& in) { runReal(out, in, in.GetSize()); }
void FT::Forward(VecCplx64& out, const VecReal64& in) { runReal(out, in, in.GetSize()); }
void FT::Inverse(VecCplx32& out, const VecCplx32& in) { run(out, in, in.GetSize(), true); }
void FT::Inverse(VecCplx64& out, const VecCplx64& in) { run(out, in, in.GetSize(), true); }

}  // namespace Numa
