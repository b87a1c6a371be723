#pragma once
// A benchmark's connection through the C exports: the simulated instrument, or one emulated
// instrument installed on the USB bus for the connection's lifetime.
#include <functional>

#include "emulator/kvx_emulator.h"
#include "kvx_api.h"

namespace kvx::bench {

class InstrumentSession {
public:
    // family < 0: the simulated instrument; else the emulated one of that family (0 or 1),
    // given to prepare after its installation and before the connect.
    InstrumentSession(int family, const char* serial, const char* model, const std::function<void()>& prepare = {})
        : emulated_(family >= 0)
    {
        if (!emulated_) {
            ok_ = SetSimMode() == 0;
            return;
        }
        kvx_emulator_install(family, serial, model, 1);
        if (prepare)
            prepare();
        int count = 0;
        int ids[DEVSRCH_MAX_NUM_DEVICES];
        char serials[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN];
        char types[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN];
        ok_ = DEVICE_Search(&count, ids, serials, types) == 0 && count == 1 && DEVICE_Connect(ids[0]) == 0;
    }
    ~InstrumentSession()
    {
        DEVICE_Stop();
        DEVICE_Disconnect();
        if (emulated_)
            kvx_emulator_uninstall();
    }
    InstrumentSession(const InstrumentSession&) = delete;
    InstrumentSession& operator=(const InstrumentSession&) = delete;
    bool Ok() const { return ok_; }

private:
    bool emulated_;
    bool ok_ = false;
};

}  // namespace kvx::bench
