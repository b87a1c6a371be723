/*
 * Builds the object behind a client handle in layers: a holder that owns the socket connection, a
 * common class that stores the supports and finds them by key, and one final class per family that
 * implements the callback interfaces. Outgoing values go through Send to the support of the named
 * unit. Incoming units arrive at the OnUnit overrides, which pass them to the host's table
 * together with its context pointer. Both directions rely on the final class's constructor having
 * registered the supports before it starts the link.
 */
#pragma once
// The narrowband and wideband client logics: the units each service exchanges, one support
// per unit, and the hand-over of every received unit to the host's table of C callbacks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logic_base.hpp"
#include "owl_k5200.h"

namespace owl_k5200 {

// Keeps the connection object (and with it the I/O context of the socket) alive for the
// instance's whole life; a base so that it is built before the link and outlives it.
class cConnectionHolder {
protected:
    // Only creates the connection object; Connect() is called later, while cClientLogicCommon
    // initialises its second base.
    cConnectionHolder(eFamily family, const std::string& host)
        : connection_(std::make_unique<cSocketConnection>(family, host))
    {}
    // Sole owner. Bases are destroyed in reverse order, so the connection goes only after
    // cLogicBase, which was built from the result of Connect().
    std::unique_ptr<cSocketConnection> connection_;
};

// Shared by both client logics: the supports they own, in registration order.
class cClientLogicCommon : private cConnectionHolder, public cLogicBase {
public:
    // Bases are built in the order of the class head, not of this list. cConnectionHolder has to
    // stay first there, or connection_ would be used before it exists. An exception thrown during
    // this step ends the construction, and Create in exports.cpp reports it and returns null.
    cClientLogicCommon(eFamily family, const std::string& host)
        : cConnectionHolder(family, host), cLogicBase(connection_->Connect())
    {}

    // Picks the support at run time by U::kKey and then calls the SendUnit of that unit's own
    // type, so the argument types are checked by the compiler. Throws std::logic_error if this
    // client has not registered U.
    template <class U, class... A> void Send(const A&... a)
    {
        // The cast is unchecked. It is right because AddSupports creates a U::cSupport for each
        // unit, which requires kKey to equal that support's group * 256 + id.
        static_cast<const typename U::cSupport&>(*FindSupport(U::kKey)).SendUnit(a...);
    }

protected:
    // The fold over the comma operator runs left to right, so units are registered in the order
    // they are listed, and the destructors can undo that in reverse. In this scope `this` is a
    // cClientLogicCommon pointer, not one to the final class, so each cSupport constructor has to
    // accept that type.
    template <class... U> void AddSupports()
    {
        (AddSupport(std::make_shared<typename U::cSupport>(this, this, true)), ...);
    }
    void AddSupport(const std::shared_ptr<cUnitSupportBase>& support);
    // Returns a reference to an element of supports_, valid only until the vector changes. An
    // unknown key throws instead of giving null.
    const std::shared_ptr<cUnitSupportBase>& FindSupport(std::uint16_t key) const;

    // Filled by the constructors and emptied by the destructors. Send reads it without a lock, so
    // it must not change while the link runs.
    std::vector<std::shared_ptr<cUnitSupportBase>> supports_;
};

// Has one callback interface as a base for each unit it reports. Units that are only sent, such as
// cUnit_28_1 and cUnit_33_36, appear just in the constructor's AddSupports list. To report a
// further unit, add its base and override here, its support in that list and an entry in the
// host's table.
class cOwl_k5200NBClientLogic final : public cClientLogicCommon,
                                      public cUnit_20_0::cCallbackInterface,
                                      public cUnit_20_4::cCallbackInterface,
                                      public cUnit_20_8::cCallbackInterface,
                                      public cUnit_27_2::cCallbackInterface,
                                      public cUnit_27_9::cCallbackInterface,
                                      public cUnit_27_19::cCallbackInterface,
                                      public cUnit_27_22::cCallbackInterface,
                                      public cUnit_27_24::cCallbackInterface,
                                      public cUnit_27_26::cCallbackInterface,
                                      public cUnit_27_32::cCallbackInterface,
                                      public cUnit_27_34::cCallbackInterface,
                                      public cUnit_27_68::cCallbackInterface,
                                      public cUnit_27_71::cCallbackInterface,
                                      public cUnit_27_162::cCallbackInterface,
                                      public cUnit_33_35::cCallbackInterface,
                                      public cUnit_34_7::cCallbackInterface,
                                      public cUnit_34_18::cCallbackInterface {
public:
    // The registry in exports.cpp stores this tag beside each handle and compares it before
    // casting, so the two families must keep different values.
    static constexpr std::uint64_t kTypeTag = 0x1529DD1757944EBFull;

    // Stores the table pointer without copying the table, so the host must keep the table alive as
    // long as the instance. It must not be null: the overrides use it unchecked, and Create
    // refuses a null one beforehand.
    cOwl_k5200NBClientLogic(const std::string& host, const cOwl_k5200NBClientCallbackInterface* table, void* context);
    ~cOwl_k5200NBClientLogic() override;

    // Stream request, wait for the stream identifier, then the switch. Throws if the link
    // ends during the wait.
    void SetKTVFStreamingActive(bool active);

    void OnConnectionGranted(const std::string& text) override;
    void OnConnectionRefused(const std::string& text) override;
    void OnUnit_20_0(std::uint8_t, const std::string&) override;
    void OnUnit_20_4(const std::string&, std::uint8_t, const std::string&) override;
    void OnUnit_20_8(const std::string&, const std::string&, const std::string&) override;
    void OnUnit_27_2(std::uint8_t) override;
    void OnUnit_27_9(std::uint64_t, std::uint64_t, std::uint64_t) override;
    void OnUnit_27_19(const cRecordList27&) override;
    void OnUnit_27_22(std::uint16_t, const std::string&) override;
    void OnUnit_27_24(std::uint16_t, const std::string&) override;
    void OnUnit_27_26(const cRecordList27&) override;
    void OnUnit_27_32(const std::string&, std::uint64_t) override;
    void OnUnit_27_34(const std::vector<cRecord27_34>&) override;
    void OnUnit_27_68(std::uint64_t) override;
    void OnUnit_27_71(std::uint64_t) override;
    void OnUnit_27_162(std::uint8_t, const std::string&) override;
    void OnUnit_33_35(std::uint8_t, std::uint8_t) override;
    void OnUnit_34_7(std::uint16_t, std::uint8_t) override;
    // Besides reporting to the host, this one supplies the identifier that SetKTVFStreamingActive
    // waits for.
    void OnUnit_34_18(std::uint8_t, std::uint32_t, const std::string&) override;

private:
    // Borrowed, and read anew for each received unit.
    const cOwl_k5200NBClientCallbackInterface* table_;
    // Has a meaning only once streamIdKnown_ is true. The separate flag means that 0 can be a real
    // identifier.
    std::atomic<std::uint32_t> streamId_ {0};
    // Never set back to false, so one identifier is enough for all later switches; a newer one
    // just replaces the value.
    std::atomic<bool> streamIdKnown_ {false};
    // Opaque to this class, which only passes it back as the first argument of each callback.
    void* context_;
};

// Built like the narrowband class but with no state beyond the table and the context, so no method
// here waits for an answer. Its overrides convert their arguments, skip empty table entries and
// call the host. The same steps apply when a unit is added.
class cOwl_k5200WBClientLogic final : public cClientLogicCommon,
                                      public cUnit_20_0::cCallbackInterface,
                                      public cUnit_20_4::cCallbackInterface,
                                      public cUnit_20_8::cCallbackInterface,
                                      public cUnit_21_1::cCallbackInterface,
                                      public cUnit_21_3::cCallbackInterface,
                                      public cUnit_21_5::cCallbackInterface,
                                      public cUnit_21_11::cCallbackInterface,
                                      public cUnit_21_20::cCallbackInterface,
                                      public cUnit_22_1::cCallbackInterface,
                                      public cUnit_22_3::cCallbackInterface,
                                      public cUnit_22_5::cCallbackInterface,
                                      public cUnit_22_8::cCallbackInterface,
                                      public cUnit_22_10::cCallbackInterface,
                                      public cUnit_22_13::cCallbackInterface,
                                      public cUnit_22_15::cCallbackInterface,
                                      public cUnit_22_18::cCallbackInterface,
                                      public cUnit_24_1::cCallbackInterface,
                                      public cUnit_24_3::cCallbackInterface,
                                      public cUnit_24_5::cCallbackInterface,
                                      public cUnit_24_8::cCallbackInterface,
                                      public cUnit_27_2::cCallbackInterface,
                                      public cUnit_27_17::cCallbackInterface,
                                      public cUnit_27_19::cCallbackInterface,
                                      public cUnit_27_22::cCallbackInterface,
                                      public cUnit_27_111::cCallbackInterface,
                                      public cUnit_27_158::cCallbackInterface,
                                      public cUnit_27_161::cCallbackInterface,
                                      public cUnit_28_2::cCallbackInterface,
                                      public cUnit_28_14::cCallbackInterface,
                                      public cUnit_28_17::cCallbackInterface {
public:
    static constexpr std::uint64_t kTypeTag = 0xCEEE7E11D4737633ull;

    cOwl_k5200WBClientLogic(const std::string& host, const cOwl_k5200WBClientCallbackInterface* table, void* context);
    ~cOwl_k5200WBClientLogic() override;

    void OnConnectionGranted(const std::string& text) override;
    void OnConnectionRefused(const std::string& text) override;
    void OnUnit_20_0(std::uint8_t, const std::string&) override;
    void OnUnit_20_4(const std::string&, std::uint8_t, const std::string&) override;
    void OnUnit_20_8(const std::string&, const std::string&, const std::string&) override;
    void OnUnit_21_1(std::uint8_t) override;
    void OnUnit_21_3(std::uint64_t, std::uint16_t, std::uint64_t, std::uint64_t, std::uint16_t, std::uint16_t,
                     const std::vector<std::uint16_t>&) override;
    void OnUnit_21_5(std::uint64_t, std::uint64_t, std::uint64_t) override;
    void OnUnit_21_11(std::uint64_t) override;
    void OnUnit_21_20(std::uint32_t) override;
    void OnUnit_22_1(std::uint8_t) override;
    void OnUnit_22_3(std::uint64_t, std::uint16_t, std::uint64_t, std::uint64_t, std::uint16_t, std::uint16_t,
                     const std::vector<std::uint16_t>&) override;
    void OnUnit_22_5(std::uint64_t, std::uint64_t, std::uint64_t) override;
    void OnUnit_22_8(std::uint64_t) override;
    void OnUnit_22_10(const std::vector<std::string>&) override;
    void OnUnit_22_13(const std::string&) override;
    void OnUnit_22_15(const cRecordList22_15&) override;
    void OnUnit_22_18(std::uint16_t, const std::string&) override;
    void OnUnit_24_1(std::uint8_t) override;
    void OnUnit_24_3(std::uint64_t, std::uint16_t, std::uint64_t, std::uint64_t, std::uint16_t, std::uint16_t,
                     const std::vector<std::uint16_t>&) override;
    void OnUnit_24_5(std::uint64_t, std::uint64_t, std::uint64_t) override;
    void OnUnit_24_8(std::uint64_t) override;
    void OnUnit_27_2(std::uint8_t) override;
    void OnUnit_27_17(std::uint64_t, std::uint64_t, std::uint64_t) override;
    void OnUnit_27_19(const cRecordList27&) override;
    void OnUnit_27_22(std::uint16_t, const std::string&) override;
    void OnUnit_27_111(std::uint64_t, std::uint64_t) override;
    void OnUnit_27_158(const std::vector<std::string>&) override;
    void OnUnit_27_161(const std::string&) override;
    void OnUnit_28_2(std::uint8_t) override;
    void OnUnit_28_14(std::uint64_t, std::uint64_t, std::uint64_t) override;
    void OnUnit_28_17(std::uint64_t) override;

private:
    const cOwl_k5200WBClientCallbackInterface* table_;
    void* context_;
};

}  // namespace owl_k5200
