#pragma once
// The C library reads the local time zone on its first local-time conversion and keeps the
// zone's names from then on, under a lock of its own that ThreadSanitizer does not see: two tasks
// converting their first time stamps at once look like a race on those names.
namespace bp::os {

// Reads the time zone now. Call first thing at start, before any task exists.
void LoadTimeZone();

}  // namespace bp::os
