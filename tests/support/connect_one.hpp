#pragma once
// Searches the bus and connects to the one instrument on it (the emulated one a test put
// there): the connect's code, or -1 when the search fails or finds other than one.
#include "kvx_api.h"

namespace kvx::test {

inline int connectTheOnlyInstrument()
{
    int count = 0;
    int ids[DEVSRCH_MAX_NUM_DEVICES];
    char serial[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_SERIAL_MAX_STRLEN];
    char type[DEVSRCH_MAX_NUM_DEVICES][DEVSRCH_TYPE_MAX_STRLEN];
    if (DEVICE_Search(&count, ids, serial, type) != noError || count != 1)
        return -1;
    return DEVICE_Connect(ids[0]);
}

}  // namespace kvx::test
