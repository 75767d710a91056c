/*
 * Appends log records to daily files in local time, moves to a numbered sibling when a record
 * would overfill the open one, and deletes old files by day and then by total size. No index is
 * stored: opening and cleanup both list the directory and read day and index back from the names.
 * Write chooses under mu_ between opening, rotating and carrying on, and a rotation ends in
 * OpenForNowLocked, which picks a path, opens it and cleans up. Methods ending in Locked need mu_
 * held, because they share the descriptor, path, day and byte counters.
 */
#include "orvel-drive/client/internal/logs/rotating_writer.h"
#include "base/sentinel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace orveldrive::logs {

const base::Error ErrInvalidRotationConfig = base::NewSentinel("logs: invalid rotation config");
const base::Error ErrClosedFile = base::NewSentinel("logs: write to closed log file");

namespace {
constexpr mode_t kDefaultDirMode = 0700;
constexpr mode_t kDefaultFileMode = 0644;

bool ValidDay(std::string_view day) {
  // "YYYY.MMDD"
  if (day.size() != 9 || day[4] != '.') return false;
  for (size_t i = 0; i < 9; ++i) {
    if (i != 4 && (day[i] < '0' || day[i] > '9')) return false;
  }
  int y = std::stoi(std::string(day.substr(0, 4)));
  int m = std::stoi(std::string(day.substr(5, 2)));
  int d = std::stoi(std::string(day.substr(7, 2)));
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes mdays. February allows 29 here, so 2026.0230 fails at
  // once while 2026.0229 gets through to the leap-year test below.
  if (m < 1 || m > 12 || d < 1 || d > mdays[m - 1]) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(m == 2 && d == 29 && !leap);
}

struct tm LocalTm(base::Time t) {
  time_t secs = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

// Zero padding gives four-digit years a fixed width, so comparing two day strings as text orders
// them by date; CleanupLocked relies on this.
std::string DayOf(const struct tm& tm) {
  return fmt::format("{:04d}.{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The day string of now moved back `days` calendar days.
std::string DayBefore(base::Time now, int days) {
  struct tm tm = LocalTm(now);
  // May drop to zero or below, which mktime normalizes: 3 March 2026 less 6 days is day -3 of
  // March, that is 25 February.
  tm.tm_mday -= days;
  tm.tm_hour = 12;  // away from DST edges
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  struct tm out {};
  localtime_r(&t, &out);
  return DayOf(out);
}
}  // namespace

RotationConfig DesktopCoreRotation(const std::string& cwd) {
  RotationConfig cfg;
  cfg.dir = cwd + "/logs/orvel-drive";
  cfg.prefix = "orveldrive-core";
  cfg.max_size = 10 * 1024 * 1024;
  cfg.max_age = 7;
  cfg.max_total = 100 * 1024 * 1024;
  cfg.dir_mode = 0700;
  cfg.file_mode = 0644;
  return cfg;
}

std::string LogDay(base::Time t) { return DayOf(LocalTm(t)); }

std::optional<ParsedLogName> ParseLogFileName(std::string_view prefix, std::string_view name) {
  std::string head = std::string(prefix) + "_";
  // The length test comes first so that prefix and suffix cannot overlap and the substr calls stay
  // in range.
  if (name.size() < head.size() + 4 || name.substr(0, head.size()) != head ||
      name.substr(name.size() - 4) != ".log") {
    return std::nullopt;
  }
  std::string_view mid = name.substr(head.size(), name.size() - head.size() - 4);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = mid.find('.', start);
    parts.push_back(mid.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The day itself holds a dot, so two parts mean a bare day and three a day with an index.
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  std::string day = std::string(parts[0]) + "." + std::string(parts[1]);
  if (!ValidDay(day)) return std::nullopt;
  ParsedLogName out{day, 0};
  if (parts.size() == 3) {
    std::string_view num = parts[2];
    // from_chars accepts a minus sign but not a plus, so the plus is removed by hand.
    if (!num.empty() && num[0] == '+') num.remove_prefix(1);
    int v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    // Index 0 belongs to the name without a number, so "00" is refused, as are trailing characters
    // and values that overflow int.
    if (num.empty() || ec != std::errc() || p != num.data() + num.size() || v == 0) return std::nullopt;
    out.index = v;
  }
  return out;
}

RotatingWriter::RotatingWriter(RotationConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.dir_mode == 0) cfg_.dir_mode = kDefaultDirMode;
  if (cfg_.file_mode == 0) cfg_.file_mode = kDefaultFileMode;
}

RotatingWriter::~RotatingWriter() { (void)Close(); }

base::Time RotatingWriter::Now() const { return (cfg_.clock ? *cfg_.clock : base::SystemClock()).Now(); }

base::Result<std::unique_ptr<RotatingWriter>> RotatingWriter::Create(RotationConfig cfg) {
  if (cfg.max_size <= 0 || cfg.max_total <= 0 || cfg.max_age <= 0 || cfg.prefix.empty() || cfg.dir.empty()) {
    return ErrInvalidRotationConfig;
  }
  std::unique_ptr<RotatingWriter> w(new RotatingWriter(std::move(cfg)));
  const std::string& dir = w->cfg_.dir;
  // Create every missing parent, then force the mode on the directory itself.
  for (size_t pos = 1;; ++pos) {
    // Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b" once find returns npos.
    pos = dir.find('/', pos);
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), w->cfg_.dir_mode) != 0 && errno != EEXIST) {
      return base::ErrnoError("mkdir " + part, errno);
    }
    if (pos == std::string::npos) break;
  }
  // mkdir's mode is reduced by the umask and does not touch a directory that already exists, hence
  // the explicit chmod.
  if (::chmod(dir.c_str(), w->cfg_.dir_mode) != 0) return base::ErrnoError("chmod " + dir, errno);
  // Declared after w, so on a failed open the lock is released before w is destroyed; the
  // destructor takes mu_ again through Close.
  std::lock_guard<std::mutex> lock(w->mu_);
  if (base::Error err = w->OpenForNowLocked(false)) return err;
  return w;
}

base::Result<std::vector<RotatingWriter::LogFile>> RotatingWriter::LogFilesLocked() {
  DIR* d = ::opendir(cfg_.dir.c_str());
  if (!d) return base::ErrnoError("open " + cfg_.dir, errno);
  std::vector<LogFile> out;
  base::Error err;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    auto parsed = ParseLogFileName(cfg_.prefix, name);
    if (!parsed) continue;
    std::string path = cfg_.dir + "/" + name;
    struct stat st {};
    // lstat judges a symbolic link as itself, so the regular-file test below drops it. A file that
    // vanished since readdir is skipped.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      // Kept and returned after the loop so that the directory handle is closed first.
      err = base::ErrnoError("stat " + path, errno);
      break;
    }
    if (!S_ISREG(st.st_mode)) continue;
    base::Time mod(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    out.push_back(LogFile{path, parsed->day, parsed->index, int64_t(st.st_size), mod});
  }
  ::closedir(d);
  if (err) return err;
  return out;
}

base::Result<std::string> RotatingWriter::NextPathLocked(const std::string& day, bool force_next, int64_t* size) {
  BASE_TRY(auto files, LogFilesLocked());
  std::vector<LogFile> today;
  for (auto& f : files) {
    if (f.day == day) today.push_back(f);
  }
  // Highest index first: the newest numbered file with room is preferred, and front() gives the
  // number to continue from. With indexes 0 and 3 both full, the next is 4; gaps are not filled.
  std::sort(today.begin(), today.end(), [](const LogFile& a, const LogFile& b) { return a.index > b.index; });
  if (!force_next) {
    for (const auto& f : today) {
      if (f.size < cfg_.max_size) {
        *size = f.size;
        return f.path;
      }
    }
  }
  int index = today.empty() ? 0 : today.front().index + 1;
  *size = 0;
  std::string name = cfg_.prefix + "_" + day;
  if (index > 0) name += fmt::format(".{:02d}", index);
  name += ".log";
  return cfg_.dir + "/" + name;
}

base::Error RotatingWriter::OpenForNowLocked(bool force_next) {
  base::Time now = Now();
  std::string day = LogDay(now);
  int64_t size = 0;
  BASE_TRY(std::string path, NextPathLocked(day, force_next, &size));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, cfg_.file_mode);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  // The mode passed to open is subject to the umask and ignored for an existing file, so it is set
  // again on the descriptor.
  if (::fchmod(fd, cfg_.file_mode) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("chmod " + path, e);
  }
  // The state is set before cleanup because CleanupLocked spares the file named by path_. If
  // cleanup fails, all of it is undone and the next Write tries to open again.
  fd_ = fd;
  path_ = path;
  day_ = day;
  size_ = size;
  if (base::Error err = CleanupLocked(now)) {
    ::close(fd_);
    fd_ = -1;
    path_.clear();
    day_.clear();
    size_ = 0;
    total_ = 0;
    return err;
  }
  return {};
}

base::Error RotatingWriter::RotateLocked(bool force_next) {
  if (fd_ >= 0) {
    int fd = fd_;
    // Cleared before the close is checked, so a failed close is not repeated on a descriptor
    // number that may have been reused.
    fd_ = -1;
    if (::close(fd) != 0) return base::ErrnoError("close " + path_, errno);
  }
  return OpenForNowLocked(force_next);
}

base::Error RotatingWriter::Write(std::string_view p) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrClosedFile;
  std::string day_now = LogDay(Now());
  if (fd_ < 0) {
    if (base::Error err = OpenForNowLocked(false)) return err;
  } else if (day_now != day_) {
    // A new day may continue a file already there for that day, so the next index is not forced.
    if (base::Error err = RotateLocked(false)) return err;
  } else if (size_ > 0 && size_ + int64_t(p.size()) > cfg_.max_size) {
    if (base::Error err = RotateLocked(true)) return err;
  }
  size_t done = 0;
  base::Error werr;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = base::ErrnoError("write " + path_, errno);
      break;
    }
    if (n == 0) {
      werr = base::ErrShortWrite;
      break;
    }
    done += size_t(n);
  }
  // Bytes that reached the file count even when a later part of the record failed.
  size_ += int64_t(done);
  total_ += int64_t(done);
  // The running total saves listing the directory on writes that stay within the limit.
  if (done > 0 && total_ > cfg_.max_total) {
    base::Error cerr = CleanupLocked(Now());
    if (!werr) werr = cerr;
  }
  return werr;
}

base::Error RotatingWriter::CleanupLocked(base::Time now) {
  BASE_TRY(auto files, LogFilesLocked());
  // Today is one of the max_age days: with 7 on 2026.0314 the cutoff is 2026.0308, and that day is
  // still kept.
  std::string cutoff = DayBefore(now, cfg_.max_age - 1);
  std::vector<LogFile> kept;
  for (auto& f : files) {
    if (f.path != path_ && f.day < cutoff) {
      if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove " + f.path, errno);
      continue;
    }
    kept.push_back(std::move(f));
  }
  // Oldest modification first, with the path settling ties so that the order of removal is fixed.
  std::sort(kept.begin(), kept.end(), [](const LogFile& a, const LogFile& b) {
    if (a.mod_time != b.mod_time) return a.mod_time < b.mod_time;
    return a.path < b.path;
  });
  int64_t total = 0;
  for (const auto& f : kept) total += f.size;
  for (const auto& f : kept) {
    if (total <= cfg_.max_total) break;
    if (f.path == path_) continue;  // the open file stays, and stays counted
    if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove " + f.path, errno);
    total -= f.size;
  }
  // Replaces the running count with the sizes just listed; it can stay above max_total when the
  // open file alone exceeds it.
  total_ = total;
  return {};
}

std::string RotatingWriter::Path() const {
  std::lock_guard<std::mutex> lock(mu_);
  return path_;
}

base::Error RotatingWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return {};
  // Set before closing, so the writer counts as closed even if close fails, and a second call
  // returns success.
  closed_ = true;
  if (fd_ >= 0) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::ErrnoError("close " + path_, errno);
  }
  return {};
}

DualWriter::DualWriter(base::Writer& err, std::shared_ptr<base::Writer> file) : err_(err), file_(std::move(file)) {}

base::Error DualWriter::Write(std::string_view p) {
  // Standard error goes first and outside mu_; if it fails, the file side is not tried.
  if (base::Error e = err_.Write(p)) return e;
  std::lock_guard<std::mutex> lock(mu_);
  if (!failed_ && file_) {
    if (base::Error e = file_->Write(p)) {
      // The file error is not passed to the caller; it only sets the flag that later writes check.
      failed_ = true;
      if (!warned_) {
        warned_ = true;
        (void)err_.Write("time=unknown level=WARN msg=\"[logs] local file logging disabled\"\n");
      }
    }
  }
  return {};
}

bool DualWriter::file_failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

}  // namespace orveldrive::logs
