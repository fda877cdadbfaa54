/*
 * Compares each directory listing with the names remembered from earlier ticks: a new name is
 * stamped with the tick time and handed on if recent, and a known one is deleted once its stamp
 * has aged.
 */
#include "agent/afd/fault_file_scan.h"

#include "platform/os/shared_dir_files.h"

namespace bp::afd {

namespace {

constexpr auto kForgetAfter = std::chrono::seconds(5);

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Error FaultFileScan::Tick(SysTime now, const Hooks& hooks) {
  auto listing = os::ListDir(dir_);
  if (!listing.ok()) return listing.error();
  for (const os::DirEntry& e : *listing) {
    if (!EndsWith(e.name, ".fault") || e.name.find(agent_name_) != std::string::npos) continue;
    const std::string path = os::JoinPath(dir_, e.name);
    auto it = seen_.find(e.name);
    if (it == seen_.end()) {
      // Stamped before the age test, so that a file too old to hand on still gets a deletion time.
      seen_.emplace(e.name, now);
      if (e.modified < now - interlude_) continue;  // too old to count; deleted in due course
      if (hooks.hand_on(path, e.name) == HandOn::kRetry) seen_.erase(e.name);
      continue;
    }
    // Strictly more: a file first seen at 10 s survives a tick at 15 s and goes at 16 s.
    if (now - it->second > kForgetAfter) {
      Error err = os::RemoveFile(path);
      if (err && hooks.remove_failed) hooks.remove_failed(err);
      seen_.erase(it);
    }
  }
  return Error();
}

}  // namespace bp::afd
