#pragma once
// A peer that goes away (a closed standard-error reader, a dropped socket) must not end the
// process: with SIGPIPE ignored, such a write fails with EPIPE and the writer carries on.
namespace bp::os {

// Ignores SIGPIPE for the whole process. Call first thing at start, before any task exists.
void IgnoreSigpipe();

}  // namespace bp::os
