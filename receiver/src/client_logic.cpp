/*
 * Turns method calls into units sent to the server, and received units into calls of the host's C
 * callbacks. Each constructor registers the supports of its family and then starts the link; each
 * destructor stops the link before it drops them. Between those points a received unit arrives at
 * an override, which converts strings and vectors to plain pointers with 16-bit counts and calls
 * the matching table entry. The narrowband side also stores a stream identifier, which lets a
 * sending thread wait for an answer that a callback brings.
 */
#include "client_logic.hpp"

#include <stdexcept>

namespace owl_k5200 {

namespace {

// The text arguments are c_str() pointers into the caller's strings. Nothing here keeps them alive
// after the callback returns, so a host that needs the text later must copy it.
template <class Fn, class... A> void Call(Fn fn, void* context, A... a)
{
    if (fn)
        fn(context, a...);  // a member the host left empty is skipped
}

// The result points into `texts`, which must stay alive and unchanged while the array is in use.
// The loop has to go by reference: with a copy, each pointer would dangle after its own pass.
std::vector<const char*> TextArray(const std::vector<std::string>& texts)
{
    std::vector<const char*> out;
    out.reserve(texts.size());
    for (const auto& t : texts)
        out.push_back(t.c_str());
    return out;
}

// Counts reach the host as 16 bits: 3 stays 3, but 65536 becomes 0 and 70000 becomes 4464.
std::uint16_t Low16(std::size_t n) { return static_cast<std::uint16_t>(n & 0xFFFF); }

// One count, taken from texts, serves all four arrays, so first, second and third need at least as
// many entries as texts.
template <class Fn> void CallRecordList27(Fn fn, void* context, const cRecordList27& r)
{
    if (!fn)
        return;
    const auto texts = TextArray(r.texts);
    fn(context, r.first.data(), r.second.data(), r.third.data(), texts.data(), Low16(r.texts.size()));
}

}  // namespace

// The same object is shared by supports_, where Send looks it up, and by RegisterSupport.
void cClientLogicCommon::AddSupport(const std::shared_ptr<cUnitSupportBase>& support)
{
    supports_.push_back(support);
    RegisterSupport(support);
}

const std::shared_ptr<cUnitSupportBase>& cClientLogicCommon::FindSupport(std::uint16_t key) const
{
    // The key packs group and id into one number: group 27 with id 21 gives 27 * 256 + 21 = 6933.
    // The search runs in registration order and the first match wins.
    for (const auto& s : supports_)
        if (s->GetGroup() * 256 + s->GetId() == key)
            return s;
    // Reached when Send names a unit that is absent from the AddSupports list of this client's
    // constructor.
    throw std::logic_error("unit not registered by this client");
}

// ---------------------------------------------------------------- narrowband

cOwl_k5200NBClientLogic::cOwl_k5200NBClientLogic(const std::string& host,
                                                 const cOwl_k5200NBClientCallbackInterface* table, void* context)
    : cClientLogicCommon(eFamily::NB, host), table_(table), context_(context)
{
    typeTag_ = kTypeTag;
    // Matches the 26 units listed below, so the vector does not reallocate while it fills. Change
    // both together.
    supports_.reserve(26);
    AddSupports<cUnit_20_0, cUnit_20_4, cUnit_20_7, cUnit_20_8, cUnit_27_1, cUnit_27_2, cUnit_27_9, cUnit_27_19,
                cUnit_27_21, cUnit_27_22, cUnit_27_24, cUnit_27_26, cUnit_27_31, cUnit_27_32, cUnit_27_34, cUnit_27_67,
                cUnit_27_68, cUnit_27_70, cUnit_27_71, cUnit_27_162, cUnit_28_1, cUnit_33_35, cUnit_33_36, cUnit_34_5,
                cUnit_34_7, cUnit_34_18>();
    // Last, because a unit may arrive as soon as the link runs and needs its support in place. It
    // is called here and not in a base constructor because the overrides of this class take effect
    // only once its bases and members are built.
    StartLink();
}

cOwl_k5200NBClientLogic::~cOwl_k5200NBClientLogic()
{
    // Must come first: the overrides and table_ are still valid here, but would be gone by the
    // time a base destructor ran.
    StopLink();
    // Drops the supports in reverse order of registration, an order the vector's own destructor
    // does not promise.
    while (!supports_.empty())
        supports_.pop_back();
}

// Sends the stream request, sleeps until OnUnit_34_18 has stored an identifier, then sends the
// switch with it. Once an identifier is known the wait condition already holds, so later calls use
// the stored value.
void cOwl_k5200NBClientLogic::SetKTVFStreamingActive(bool active)
{
    // Callbacks run on the dispatcher thread, so waiting there would block the very thread that
    // has to deliver the identifier. With the identifier already known there is nothing to wait
    // for, and the call is allowed from a callback too.
    if (OnDispatcherThread() && !streamIdKnown_.load(std::memory_order_acquire))
        throw std::logic_error("The streaming switch may not wait inside a callback.");
    Send<cUnit_33_36>(std::uint8_t {2}, std::uint8_t {2});
    if (!WaitOnLink([this] { return streamIdKnown_.load(std::memory_order_acquire); }))
        throw std::runtime_error("The link to the server has ended before a stream identifier came.");
    // The acquire load in the wait makes the identifier visible here. Only its low 16 bits go into
    // the unit: 0x12345 is sent as 0x2345.
    Send<cUnit_34_5>(Low16(streamId_.load()), static_cast<std::uint8_t>(active ? 1 : 0));
}

void cOwl_k5200NBClientLogic::OnConnectionGranted(const std::string& text)
{
    Call(table_->OnConnectionGranted, context_, text.c_str());
}
void cOwl_k5200NBClientLogic::OnConnectionRefused(const std::string& text)
{
    Call(table_->OnConnectionRefused, context_, text.c_str());
}
void cOwl_k5200NBClientLogic::OnUnit_20_0(std::uint8_t a, const std::string& b)
{
    Call(table_->OnUnit_20_0, context_, a, b.c_str());
}
void cOwl_k5200NBClientLogic::OnUnit_20_4(const std::string& a, std::uint8_t b, const std::string& c)
{
    Call(table_->OnUnit_20_4, context_, a.c_str(), b, c.c_str());
}
void cOwl_k5200NBClientLogic::OnUnit_20_8(const std::string& a, const std::string& b, const std::string& c)
{
    Call(table_->OnUnit_20_8, context_, a.c_str(), b.c_str(), c.c_str());
}
void cOwl_k5200NBClientLogic::OnUnit_27_2(std::uint8_t a) { Call(table_->OnUnit_27_2, context_, a); }
void cOwl_k5200NBClientLogic::OnUnit_27_9(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    Call(table_->OnUnit_27_9, context_, a, b, c);
}
void cOwl_k5200NBClientLogic::OnUnit_27_19(const cRecordList27& r)
{
    CallRecordList27(table_->OnUnit_27_19, context_, r);
}
void cOwl_k5200NBClientLogic::OnUnit_27_22(std::uint16_t a, const std::string& b)
{
    Call(table_->OnUnit_27_22, context_, a, b.c_str());
}
void cOwl_k5200NBClientLogic::OnUnit_27_24(std::uint16_t a, const std::string& b)
{
    Call(table_->OnUnit_27_24, context_, a, b.c_str());
}
void cOwl_k5200NBClientLogic::OnUnit_27_26(const cRecordList27& r)
{
    CallRecordList27(table_->OnUnit_27_26, context_, r);
}
void cOwl_k5200NBClientLogic::OnUnit_27_32(const std::string& a, std::uint64_t b)
{
    Call(table_->OnUnit_27_32, context_, a.c_str(), b);
}
// Splits the records into three parallel arrays, since a C callback cannot take the vector of
// structs. Records {"A", {1, 2}} and {"B", {}} give texts A and B, counts 2 and 0, and one value
// pointer for each. The arrays are locals and end with this call.
void cOwl_k5200NBClientLogic::OnUnit_27_34(const std::vector<cRecord27_34>& records)
{
    const auto fn = table_->OnUnit_27_34;
    if (!fn)
        return;
    std::vector<const char*> texts;
    std::vector<const std::uint32_t*> values;
    std::vector<std::uint16_t> counts;
    texts.reserve(records.size());
    values.reserve(records.size());
    counts.reserve(records.size());
    for (const auto& r : records) {
        texts.push_back(r.text.c_str());
        // For an empty vector data() may be null, so the host must look at the count before it
        // follows the pointer.
        values.push_back(r.values.data());
        counts.push_back(Low16(r.values.size()));
    }
    fn(context_, texts.data(), values.data(), counts.data(), Low16(records.size()));
}
void cOwl_k5200NBClientLogic::OnUnit_27_68(std::uint64_t a) { Call(table_->OnUnit_27_68, context_, a); }
void cOwl_k5200NBClientLogic::OnUnit_27_71(std::uint64_t a) { Call(table_->OnUnit_27_71, context_, a); }
void cOwl_k5200NBClientLogic::OnUnit_27_162(std::uint8_t a, const std::string& b)
{
    Call(table_->OnUnit_27_162, context_, a, b.c_str());
}
void cOwl_k5200NBClientLogic::OnUnit_33_35(std::uint8_t a, std::uint8_t b)
{
    Call(table_->OnUnit_33_35, context_, a, b);
}
void cOwl_k5200NBClientLogic::OnUnit_34_7(std::uint16_t a, std::uint8_t b)
{
    Call(table_->OnUnit_34_7, context_, a, b);
}
void cOwl_k5200NBClientLogic::OnUnit_34_18(std::uint8_t state, std::uint32_t id, const std::string& text)
{
    // Any other state is dropped whole: no identifier is stored and the host is not called.
    if (state != 2)
        return;
    // The identifier goes in before the flag, whose release store publishes it. In the other order
    // a waiter could see the flag and still read the old identifier.
    streamId_.store(id, std::memory_order_relaxed);
    streamIdKnown_.store(true, std::memory_order_release);
    // After the flag, so a woken waiter finds its condition true. The host is called last, which
    // lets its callback use SetKTVFStreamingActive without hitting the dispatcher check.
    NotifyWaiters();
    Call(table_->OnUnit_34_18, context_, state, id, text.c_str());
}

// ---------------------------------------------------------------- wideband

cOwl_k5200WBClientLogic::cOwl_k5200WBClientLogic(const std::string& host,
                                                 const cOwl_k5200WBClientCallbackInterface* table, void* context)
    : cClientLogicCommon(eFamily::WB, host), table_(table), context_(context)
{
    typeTag_ = kTypeTag;
    // One slot for each of the 47 units below.
    supports_.reserve(47);
    // The list mixes units that are sent, such as cUnit_21_2, with units that are received, such
    // as cUnit_21_3. A unit that is not listed makes Send throw.
    AddSupports<cUnit_20_0, cUnit_20_4, cUnit_20_7, cUnit_20_8, cUnit_21_1, cUnit_21_2, cUnit_21_3, cUnit_21_5,
                cUnit_21_10, cUnit_21_11, cUnit_21_20, cUnit_21_21, cUnit_22_1, cUnit_22_2, cUnit_22_3, cUnit_22_5,
                cUnit_22_7, cUnit_22_8, cUnit_22_10, cUnit_22_12, cUnit_22_13, cUnit_22_15, cUnit_22_17, cUnit_22_18,
                cUnit_24_1, cUnit_24_2, cUnit_24_3, cUnit_24_5, cUnit_24_7, cUnit_24_8, cUnit_27_1, cUnit_27_2,
                cUnit_27_16, cUnit_27_17, cUnit_27_19, cUnit_27_21, cUnit_27_22, cUnit_27_110, cUnit_27_111,
                cUnit_27_158, cUnit_27_160, cUnit_27_161, cUnit_28_1, cUnit_28_2, cUnit_28_14, cUnit_28_16,
                cUnit_28_17>();
    StartLink();
}

cOwl_k5200WBClientLogic::~cOwl_k5200WBClientLogic()
{
    StopLink();
    while (!supports_.empty())
        supports_.pop_back();
}

void cOwl_k5200WBClientLogic::OnConnectionGranted(const std::string& text)
{
    Call(table_->OnConnectionGranted, context_, text.c_str());
}
void cOwl_k5200WBClientLogic::OnConnectionRefused(const std::string& text)
{
    Call(table_->OnConnectionRefused, context_, text.c_str());
}
void cOwl_k5200WBClientLogic::OnUnit_20_0(std::uint8_t a, const std::string& b)
{
    Call(table_->OnUnit_20_0, context_, a, b.c_str());
}
void cOwl_k5200WBClientLogic::OnUnit_20_4(const std::string& a, std::uint8_t b, const std::string& c)
{
    Call(table_->OnUnit_20_4, context_, a.c_str(), b, c.c_str());
}
void cOwl_k5200WBClientLogic::OnUnit_20_8(const std::string& a, const std::string& b, const std::string& c)
{
    Call(table_->OnUnit_20_8, context_, a.c_str(), b.c_str(), c.c_str());
}
void cOwl_k5200WBClientLogic::OnUnit_21_1(std::uint8_t a) { Call(table_->OnUnit_21_1, context_, a); }
// The vector goes out as pointer and count and is readable only during the callback. Units 22_3
// and 24_3 follow the same pattern.
void cOwl_k5200WBClientLogic::OnUnit_21_3(std::uint64_t a, std::uint16_t b, std::uint64_t c, std::uint64_t d,
                                          std::uint16_t e, std::uint16_t f, const std::vector<std::uint16_t>& v)
{
    Call(table_->OnUnit_21_3, context_, a, b, c, d, e, f, v.data(), Low16(v.size()));
}
void cOwl_k5200WBClientLogic::OnUnit_21_5(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    Call(table_->OnUnit_21_5, context_, a, b, c);
}
void cOwl_k5200WBClientLogic::OnUnit_21_11(std::uint64_t a) { Call(table_->OnUnit_21_11, context_, a); }
void cOwl_k5200WBClientLogic::OnUnit_21_20(std::uint32_t a) { Call(table_->OnUnit_21_20, context_, a); }
void cOwl_k5200WBClientLogic::OnUnit_22_1(std::uint8_t a) { Call(table_->OnUnit_22_1, context_, a); }
void cOwl_k5200WBClientLogic::OnUnit_22_3(std::uint64_t a, std::uint16_t b, std::uint64_t c, std::uint64_t d,
                                          std::uint16_t e, std::uint16_t f, const std::vector<std::uint16_t>& v)
{
    Call(table_->OnUnit_22_3, context_, a, b, c, d, e, f, v.data(), Low16(v.size()));
}
void cOwl_k5200WBClientLogic::OnUnit_22_5(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    Call(table_->OnUnit_22_5, context_, a, b, c);
}
void cOwl_k5200WBClientLogic::OnUnit_22_8(std::uint64_t a) { Call(table_->OnUnit_22_8, context_, a); }
void cOwl_k5200WBClientLogic::OnUnit_22_10(const std::vector<std::string>& t)
{
    // Tested before TextArray, so no pointer array is built for an entry the host left empty.
    if (!table_->OnUnit_22_10)
        return;
    const auto texts = TextArray(t);
    table_->OnUnit_22_10(context_, texts.data(), Low16(t.size()));
}
void cOwl_k5200WBClientLogic::OnUnit_22_13(const std::string& a) { Call(table_->OnUnit_22_13, context_, a.c_str()); }
void cOwl_k5200WBClientLogic::OnUnit_22_15(const cRecordList22_15& r)
{
    if (!table_->OnUnit_22_15)
        return;
    const auto texts = TextArray(r.texts);
    // Here the texts come first among the arrays, while CallRecordList27 passes them fourth. The
    // count again comes from texts and applies to the other three arrays as well.
    table_->OnUnit_22_15(context_, texts.data(), r.first.data(), r.second.data(), r.third.data(),
                         Low16(r.texts.size()));
}
void cOwl_k5200WBClientLogic::OnUnit_22_18(std::uint16_t a, const std::string& b)
{
    Call(table_->OnUnit_22_18, context_, a, b.c_str());
}
void cOwl_k5200WBClientLogic::OnUnit_24_1(std::uint8_t a) { Call(table_->OnUnit_24_1, context_, a); }
void cOwl_k5200WBClientLogic::OnUnit_24_3(std::uint64_t a, std::uint16_t b, std::uint64_t c, std::uint64_t d,
                                          std::uint16_t e, std::uint16_t f, const std::vector<std::uint16_t>& v)
{
    Call(table_->OnUnit_24_3, context_, a, b, c, d, e, f, v.data(), Low16(v.size()));
}
void cOwl_k5200WBClientLogic::OnUnit_24_5(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    Call(table_->OnUnit_24_5, context_, a, b, c);
}
void cOwl_k5200WBClientLogic::OnUnit_24_8(std::uint64_t a) { Call(table_->OnUnit_24_8, context_, a); }
void cOwl_k5200WBClientLogic::OnUnit_27_2(std::uint8_t a) { Call(table_->OnUnit_27_2, context_, a); }
void cOwl_k5200WBClientLogic::OnUnit_27_17(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    Call(table_->OnUnit_27_17, context_, a, b, c);
}
void cOwl_k5200WBClientLogic::OnUnit_27_19(const cRecordList27& r)
{
    CallRecordList27(table_->OnUnit_27_19, context_, r);
}
void cOwl_k5200WBClientLogic::OnUnit_27_22(std::uint16_t a, const std::string& b)
{
    Call(table_->OnUnit_27_22, context_, a, b.c_str());
}
void cOwl_k5200WBClientLogic::OnUnit_27_111(std::uint64_t a, std::uint64_t b)
{
    Call(table_->OnUnit_27_111, context_, a, b);
}
void cOwl_k5200WBClientLogic::OnUnit_27_158(const std::vector<std::string>& t)
{
    if (!table_->OnUnit_27_158)
        return;
    // Held in a local so that the pointer array lasts until the callback has returned.
    const auto texts = TextArray(t);
    table_->OnUnit_27_158(context_, texts.data(), Low16(t.size()));
}
void cOwl_k5200WBClientLogic::OnUnit_27_161(const std::string& a) { Call(table_->OnUnit_27_161, context_, a.c_str()); }
void cOwl_k5200WBClientLogic::OnUnit_28_2(std::uint8_t a) { Call(table_->OnUnit_28_2, context_, a); }
void cOwl_k5200WBClientLogic::OnUnit_28_14(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    Call(table_->OnUnit_28_14, context_, a, b, c);
}
void cOwl_k5200WBClientLogic::OnUnit_28_17(std::uint64_t a) { Call(table_->OnUnit_28_17, context_, a); }

}  // namespace owl_k5200
