#pragma once

// A call status as the extension hands one in: success, no error buffer.

#include "vesk_ffi.h"

inline FfiCallStatus fresh() { return FfiCallStatus{0, FfiBuffer{0, 0, nullptr}}; }
