/*
 * Loads the C library's local time zone by calling tzset.
 */
#include "platform/os/time_zone.h"

#include <time.h>

namespace bp::os {

void LoadTimeZone() { ::tzset(); }

}  // namespace bp::os
