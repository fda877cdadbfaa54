#include "runtime/log/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/clock.h"
#include "platform/os/errno_text.h"

namespace bp::log {
namespace {

// Go's *PathError text: "open /x/y.log: no such file or directory".
Error PathError(std::string_view op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + os::ErrnoText(err));
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The rest after "<name>." must read ^\d{8}\.\d{4}(?:\.\d+)?$.
bool ParseBackupRest(std::string_view rest, Backup* out) {
  if (rest.size() < 13 || rest[8] != '.') return false;
  if (!AllDigits(rest.substr(0, 8)) || !AllDigits(rest.substr(9, 4))) return false;
  uint64_t seq = 0;
  if (rest.size() > 13) {
    if (rest[13] != '.') return false;
    std::string_view digits = rest.substr(14);
    if (!AllDigits(digits)) return false;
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
  size_t slash = path_.find_last_of('/');
  if (slash == std::string::npos) {
    dir_ = ".";
    base_ = path_;
  } else {
    dir_ = slash == 0 ? "/" : path_.substr(0, slash);
    base_ = path_.substr(slash + 1);
  }
}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Writer>> Writer::New(std::string path, Options options) {
  std::unique_ptr<Writer> w(new Writer(std::move(path), options));
  if (Error err = w->Prepare(0)) return err;
  return w;
}

Error Writer::Prepare(size_t n) {
  if (fd_ >= 0) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      // Moved or deleted by hand: start a fresh file of the same name, no backup.
      ::close(fd_);
      fd_ = -1;
    } else if (options_.MaxSize > 0 && static_cast<int64_t>(st.st_size) + static_cast<int64_t>(n) > options_.MaxSize) {
      ::close(fd_);
      fd_ = -1;
      Rotate();
    }
  }
  if (fd_ < 0) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return PathError("open", path_, errno);
    fd_ = fd;
  }
  return Error();
}

Result<size_t> Writer::Write(std::string_view bytes) {
  if (Error err = Prepare(bytes.size())) return err;
  // O_APPEND makes one write one append; loop only for the rare short write.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    done += static_cast<size_t>(r);
  }
  return done;
}

std::vector<Backup> Writer::ListBackups() const {
  std::vector<Backup> out;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return out;
  const std::string prefix = base_ + ".";
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    Backup b;
    if (!ParseBackupRest(name.substr(prefix.size()), &b)) continue;
    b.name = std::string(name);
    out.push_back(std::move(b));
  }
  ::closedir(d);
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
    size_t keep = static_cast<size_t>(options_.MaxBackups) - 1;
    if (backups.size() >= static_cast<size_t>(options_.MaxBackups)) {
      for (size_t i = keep; i < backups.size(); ++i) ::unlink((dir_ + "/" + backups[i].name).c_str());
      backups.resize(keep);
    }
  }
  const std::string stamp = UtcStamp(Now());
  std::string target = path_ + "." + stamp;
  if (!have_last_) {
    if (!listed) backups = ListBackups();
    if (!backups.empty()) last_ = backups.front();
    have_last_ = true;
  }
  if (stamp == last_.stamp) {
    ++last_.seq;
    target += "." + std::to_string(last_.seq);
  } else {
    last_.stamp = stamp;
    last_.seq = 0;
  }
  // A failed rename leaves the file in place; the next open appends to it again.
  (void)::rename(path_.c_str(), target.c_str());
}

}  // namespace bp::log
