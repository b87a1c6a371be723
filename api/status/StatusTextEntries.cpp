// The C entries of the status texts. A C caller may pass any int as a ReturnStatus; held
// as a ReturnStatus in C++, a value outside the enumeration's range is undefined, so these
// take the int itself and this file must not see the declarations of kvx_status.h (nor
// share a unity batch with a file that does).
#include "api/status/StatusText.hpp"

#define KVX_STATUS_C_ENTRY extern "C" __attribute__((visibility("default")))

KVX_STATUS_C_ENTRY const char* GetErrorString(int status) { return KVX_API::statusText(status); }
KVX_STATUS_C_ENTRY const char* DEVICE_GetErrorString(int status) { return KVX_API::statusText(status); }
