// The datetime module's C API for the files that make or test dates and
// times. It is read through datetime_api(), the capsule imported once per
// process (state.hpp); the PyDateTimeAPI variable that datetime.h gives each
// file that includes it, and the macros that read that variable, are not used.
#pragma once

#include "native/once.hpp"

#include <datetime.h>

namespace veltrane {

// The C API, imported at the first call (which may run Python code).
inline PyDateTime_CAPI& datetime_api() { return *static_cast<PyDateTime_CAPI*>(datetime_capi()); }

}  // namespace veltrane
