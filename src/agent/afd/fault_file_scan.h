#pragma once
// The reader's bookkeeping over the shared fault directory: which other agents' fault files are
// new, which are recent enough to hand on, and when each is deleted (on the first tick more than
// 5 s after it was first seen, handed on or not). Files whose name contains this agent's name,
// and names not ending in ".fault" (temporary files), are never touched. Owned by one task.
#include <functional>
#include <map>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace bp::afd {

// What became of a file offered to the hand-on step.
enum class HandOn {
  kDone,   // handed on, or unreadable: either way it is deleted in due course
  kRetry,  // the receiver was full: the file counts as new again on the next tick
};

class FaultFileScan {
 public:
  FaultFileScan(std::string dir, std::string agent_name, Duration interlude)
      : dir_(std::move(dir)), agent_name_(std::move(agent_name)), interlude_(interlude) {}

  struct Hooks {
    // Reads, decodes and offers one file (path in the directory, bare name).
    std::function<HandOn(const std::string& path, const std::string& name)> hand_on;
    // A deletion failed; the file counts as new on the next tick.
    std::function<void(const Error& err)> remove_failed;
  };

  // One tick at `now`: lists the directory and acts on each fault file of another agent.
  // Returns the listing error, when the directory could not be listed (nothing else happens).
  Error Tick(SysTime now, const Hooks& hooks);

  const std::map<std::string, SysTime>& seen() const { return seen_; }

 private:
  std::string dir_;
  std::string agent_name_;
  Duration interlude_;
  std::map<std::string, SysTime> seen_;  // name -> tick time of first sight
};

}  // namespace bp::afd
