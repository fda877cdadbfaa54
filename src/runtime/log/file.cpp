/*
 * Appends log bytes to a file and rotates it by size. Write calls Prepare first, which checks the
 * file at the path, closes and rotates it when the new bytes would not fit, and opens it again.
 * Rotate prunes old backups and then renames the file to a UTC minute stamp. last_ carries the
 * newest stamp and number from one rotation to the next, so names within one minute stay distinct.
 */
#include "runtime/log/file.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/clock.h"
#include "core/text/ascii.h"
#include "platform/os/shared_dir_files.h"

namespace bp::log {
namespace {

// The rest after "<name>." must read ^\d{8}\.\d{4}(?:\.\d+)?$.
bool ParseBackupRest(std::string_view rest, Backup* out) {
  // The shortest rest, such as "20240131.0945", has 13 characters; "20240131.0945.2" adds sequence
  // number 2.
  if (rest.size() < 13 || rest[8] != '.') return false;
  if (!text::AllAsciiDigits(rest.substr(0, 8)) || !text::AllAsciiDigits(rest.substr(9, 4))) return false;
  uint64_t seq = 0;
  if (rest.size() > 13) {
    if (rest[13] != '.') return false;
    std::string_view digits = rest.substr(14);
    if (!text::AllAsciiDigits(digits)) return false;
    for (char c : digits) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      seq = seq > (UINT64_MAX - d) / 10 ? UINT64_MAX : seq * 10 + d;  // saturate, never wrap
    }
  }
  out->stamp = std::string(rest.substr(0, 13));
  out->seq = seq;
  return true;
}

std::string UtcStamp(SysTime t) {
  std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return buf;
}

}  // namespace

Writer::Writer(std::string path, Options options) : path_(std::move(path)), options_(options) {
  // "/a.log" splits into "/" and "a.log", and a bare "a.log" into "." and "a.log".
  size_t slash = path_.find_last_of('/');
  if (slash == std::string::npos) {
    dir_ = ".";
    base_ = path_;
  } else {
    dir_ = slash == 0 ? "/" : path_.substr(0, slash);
    base_ = path_.substr(slash + 1);
  }
}

Writer::~Writer() = default;

Result<std::unique_ptr<Writer>> Writer::New(std::string path, Options options) {
  std::unique_ptr<Writer> w(new Writer(std::move(path), options));
  // No file is open yet, so this only opens it; a file already over the limit is rotated by the
  // first write.
  if (Error err = w->Prepare(0)) return err;
  return w;
}

Error Writer::Prepare(size_t n) {
  if (file_) {
    // The size is asked of the path, not of the open file, which is how a file moved away is
    // noticed.
    std::optional<int64_t> size = os::FileSize(path_);
    if (!size) {
      // Moved or deleted by hand: start a fresh file of the same name, no backup.
      file_.reset();
    } else if (options_.MaxSize > 0 && *size + static_cast<int64_t>(n) > options_.MaxSize) {
      // With MaxSize 100 and 90 bytes present, a write of 10 still fits and one of 11 rotates
      // first.
      file_.reset();
      Rotate();
    }
  }
  if (!file_) {
    auto f = os::AppendFile::Open(path_, 0640);
    if (!f.ok()) return f.error();
    file_ = std::move(*f);
  }
  return Error();
}

Result<size_t> Writer::Write(std::string_view bytes) {
  if (Error err = Prepare(bytes.size())) return err;
  if (Error err = file_->Write(bytes)) return err;
  return bytes.size();
}

std::vector<Backup> Writer::ListBackups() const {
  std::vector<Backup> out;
  auto entries = os::ListDir(dir_);
  if (!entries.ok()) return out;
  const std::string prefix = base_ + ".";
  for (const os::DirEntry& e : *entries) {
    std::string_view name = e.name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    Backup b;
    if (!ParseBackupRest(name.substr(prefix.size()), &b)) continue;
    b.name = std::string(name);
    out.push_back(std::move(b));
  }
  // Stamps have a fixed width, so text order is time order; sequence numbers compare as numbers,
  // which puts 10 above 9.
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.seq > b.seq;
  });
  return out;
}

void Writer::Rotate() {
  std::vector<Backup> backups;
  bool listed = false;
  if (options_.MaxBackups > 0) {
    backups = ListBackups();
    listed = true;
    // One place is left for the file about to be renamed: with MaxBackups 3 and three found, the
    // oldest goes.
    size_t keep = static_cast<size_t>(options_.MaxBackups) - 1;
    if (backups.size() >= static_cast<size_t>(options_.MaxBackups)) {
      for (size_t i = keep; i < backups.size(); ++i) (void)os::RemoveFile(os::JoinPath(dir_, backups[i].name));
      backups.resize(keep);
    }
  }
  const std::string stamp = UtcStamp(Now());
  std::string target = path_ + "." + stamp;
  // The first rotation learns the newest backup from disk, so a restart within the same minute
  // carries on its numbering.
  if (!have_last_) {
    if (!listed) backups = ListBackups();
    if (!backups.empty()) last_ = backups.front();
    have_last_ = true;
  }
  if (stamp == last_.stamp) {
    // After "20240131.0945", a second rotation in that minute gets "20240131.0945.1".
    ++last_.seq;
    target += "." + std::to_string(last_.seq);
  } else {
    last_.stamp = stamp;
    last_.seq = 0;
  }
  // A failed rename leaves the file in place; the next open appends to it again.
  (void)os::RenameFile(path_, target);
}

}  // namespace bp::log
