/*
 * Appends log records to one active file and renames it to a dated, numbered archive when the
 * local day changes or the next record would exceed the size limit. Open prepares the directory
 * and file and runs a first cleanup; Write then rotates if needed, appends, and removes archives
 * that are too old or exceed the total. The descriptor, size, day and detached flag belong
 * together and are guarded by mu_, which the methods ending in Locked expect to be held. A failed
 * rotation does not stop logging: it is remembered for LastRotationError while records go on to
 * the open descriptor.
 */
#include "orvel-daemon/cmd/orvel-daemon/internal/logging/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/sentinel.h"

namespace orveldaemon::logging {

const base::Error ErrInvalidRotationConfig = base::NewSentinel("logging: invalid rotation config");
const base::Error ErrRecordTooLarge = base::NewSentinel("logging: record exceeds maximum log file size");
const base::Error ErrClosed = base::NewSentinel("logging: log file already closed");

namespace {

// Archive names have exactly two index digits, and ListArchivesLocked finds them by that fixed
// width.
constexpr int kMaxIndex = 99;

struct NameParts {
  std::string dir;   // with trailing slash, or empty
  std::string stem;  // last element without extension
  std::string ext;   // from the last '.' of the last element, or empty
};

// Joining dir, stem and ext gives the filename back: "logs/d.log" becomes "logs/", "d" and ".log".
// The dot is searched after the last slash, so a dot in a directory name does not count.
NameParts SplitName(std::string_view filename) {
  NameParts p;
  size_t slash = filename.rfind('/');
  std::string_view base = filename;
  if (slash != std::string_view::npos) {
    p.dir = std::string(filename.substr(0, slash + 1));
    base = filename.substr(slash + 1);
  }
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) {
    p.stem = std::string(base);
  } else {
    p.stem = std::string(base.substr(0, dot));
    p.ext = std::string(base.substr(dot));
  }
  return p;
}

// Gives a name that can be opened as a directory: "." for "d.log", "/" for "/d.log" and "logs" for
// "logs/d.log".
std::string DirOf(std::string_view filename) {
  size_t slash = filename.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(filename.substr(0, slash));
}

struct tm LocalTm(time_t secs) {
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

time_t Seconds(base::Time t) {
  // Floor rounds down before 1970 as well, so half a second before the epoch is second -1, not 0.
  return static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The fixed width and year-first order make plain string comparison follow the calendar, which the
// cleanup and its sort depend on.
std::string DayOf(const struct tm& tm) {
  return fmt::format("{:04d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The day `days` calendar days before t.
std::string DayBefore(base::Time t, int days) {
  struct tm tm = LocalTm(Seconds(t));
  // The day may drop to zero or below; mktime carries it into the month before. March 2, 2026
  // minus 6 gives day -4, which becomes February 24.
  tm.tm_mday -= days;
  tm.tm_hour = 12;  // away from daylight-saving edges
  tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out whether daylight saving applies on the target day instead of keeping the
  // setting of t.
  tm.tm_isdst = -1;
  time_t moved = mktime(&tm);
  return DayOf(LocalTm(moved));
}

// Digits are checked before std::stoi, which therefore cannot throw. February is allowed 29 days
// by the table and then checked for a leap year: 20000229 passes, 19000229 does not.
bool ValidDay(std::string_view d) {
  if (d.size() != 8) return false;
  for (char c : d) {
    if (c < '0' || c > '9') return false;
  }
  int y = std::stoi(std::string(d.substr(0, 4)));
  int m = std::stoi(std::string(d.substr(4, 2)));
  int day = std::stoi(std::string(d.substr(6, 2)));
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || day < 1 || day > kDays[m - 1]) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(m == 2 && day == 29 && !leap);
}

// Works upwards until it meets an existing directory, then creates the missing ones on the way
// back. A path that exists but is no directory gives ENOTDIR.
base::Error MkdirAll(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("logging: mkdir " + dir, ENOTDIR);
  }
  std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (base::Error err = MkdirAll(parent)) return err;
  }
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::ErrnoError("logging: mkdir " + dir, errno);
  return {};
}

base::Result<int> OpenActive(const std::string& filename) {
  // Append mode puts each write at the current end of the file, and existing content is kept.
  // Close-on-exec keeps the descriptor out of programs started by the daemon.
  int fd = open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("logging: open " + filename, errno);
  return fd;
}

// Writes all of p; returns the bytes written and the error that stopped it.
base::Error WriteAll(int fd, std::string_view p, size_t* written) {
  *written = 0;
  // The count stays correct when an error ends the loop, so the caller can add a partly written
  // record to the file size.
  while (*written < p.size()) {
    ssize_t n = ::write(fd, p.data() + *written, p.size() - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("logging: write", errno);
    }
    // Without this exit a write that makes no progress would repeat forever.
    if (n == 0) return base::ErrShortWrite;
    *written += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

RotationConfig DaemonRotation(std::string filename) {
  return RotationConfig{std::move(filename), 10 * 1024 * 1024, 7, 100 * 1024 * 1024, nullptr};
}

std::string LocalDay(base::Time t) { return DayOf(LocalTm(Seconds(t))); }

// For "logs/d.log", day 20261214 and index 3 the result is "logs/d.20261214.03.log".
// ListArchivesLocked parses this same layout, so the two must change together.
std::string RotatingWriter::ArchiveName(std::string_view filename, std::string_view day, int index) {
  NameParts p = SplitName(filename);
  return fmt::format("{}{}.{}.{:02d}{}", p.dir, p.stem, day, index, p.ext);
}

base::Result<std::shared_ptr<RotatingWriter>> RotatingWriter::Open(RotationConfig cfg) {
  // Zero is refused along with negative limits. A max_age of 1 is the smallest accepted and keeps
  // today's archives only.
  if (cfg.filename.empty() || cfg.max_size <= 0 || cfg.max_age <= 0 || cfg.max_total <= 0) {
    return ErrInvalidRotationConfig;
  }
  BASE_RETURN_IF_ERROR(MkdirAll(DirOf(cfg.filename)));
  std::shared_ptr<RotatingWriter> w(new RotatingWriter(std::move(cfg)));
  BASE_TRY(int fd, OpenActive(w->cfg_.filename));
  // From here the writer owns the descriptor, and its destructor closes it on an early return.
  w->fd_ = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    base::Error err = base::ErrnoError("logging: stat " + w->cfg_.filename, errno);
    w->Close();
    return err;
  }
  base::Time now = w->Now();
  w->size_ = st.st_size;
  // Existing content keeps the day of its last modification, so a daemon restarted after midnight
  // still archives yesterday's records under yesterday's date. An empty file has no such day and
  // takes today's.
  w->day_ = st.st_size > 0 ? DayOf(LocalTm(st.st_mtime)) : LocalDay(now);
  std::lock_guard<std::mutex> lock(w->mu_);
  if (base::Error err = w->CleanupLocked(now)) {
    ::close(w->fd_);
    // Close() would lock mu_ a second time here, so the state is set by hand. With closed_ set,
    // the destructor's later Close() does nothing.
    w->fd_ = -1;
    w->closed_ = true;
    return err;
  }
  return w;
}

RotatingWriter::~RotatingWriter() { Close(); }

base::Time RotatingWriter::Now() const { return cfg_.clock ? cfg_.clock->Now() : base::SystemClock().Now(); }

base::Error RotatingWriter::LastRotationError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_rotation_error_;
}

// May be called repeatedly; later calls return no error. The descriptor is forgotten before it is
// closed, so it is not closed twice even if closing fails.
base::Error RotatingWriter::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::ErrnoError("logging: close " + cfg_.filename, errno);
  return {};
}

base::Error RotatingWriter::Write(std::string_view p) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return ErrClosed;
  // Such a record would not fit even into an empty file, so it is refused before any rotation. A
  // record of exactly max_size is accepted.
  if (static_cast<int64_t>(p.size()) > cfg_.max_size) return ErrRecordTooLarge;
  base::Time now = Now();
  std::string today = LocalDay(now);
  if (detached_) {
    // A rotation has already archived the open file; start the fresh one.
    if (ReopenLocked(today)) {
      // Still impossible: keep appending to the archived file.
    }
  } else if (size_ > 0 && (today != day_ || size_ + static_cast<int64_t>(p.size()) > cfg_.max_size)) {
    // With a limit of 100 and a size of 90, a record of 10 bytes still fits and one of 11 rotates
    // first. An empty file is not archived. The result is stored rather than returned, so a
    // success also clears an earlier error.
    last_rotation_error_ = RotateLocked(today);
  }
  // An empty file belongs to the day of its first record, even if it was opened on an earlier day.
  if (size_ == 0) day_ = today;
  size_t written = 0;
  base::Error err = WriteAll(fd_, p, &written);
  size_ += static_cast<int64_t>(written);
  // Cleanup also follows a partial write, since those bytes count towards the total. A write error
  // takes precedence over a cleanup error.
  if (written > 0) {
    base::Error cleanup = CleanupLocked(now);
    if (!err) err = cleanup;
  }
  return err;
}

// The old descriptor is closed only once the new file is open, and day_ and size_ change last. A
// failure on the way therefore leaves fd_ usable and the old values in place.
base::Error RotatingWriter::RotateLocked(const std::string& today) {
  BASE_TRY(std::vector<Archive> archives, ListArchivesLocked());
  // Continues after the highest index of the day and does not fill gaps: with 01 and 03 present
  // the next is 04.
  int index = 0;
  for (const Archive& a : archives) {
    if (a.day == day_) index = std::max(index, a.index);
  }
  if (index >= kMaxIndex) {
    return base::NewError(fmt::format("logging: no archive index left for day {}", day_));
  }
  std::string archive = ArchiveName(cfg_.filename, day_, index + 1);
  struct stat st {};
  // rename would silently replace an existing file. The listing skips entries that are not regular
  // files, so a symbolic link under this name is noticed only here.
  if (lstat(archive.c_str(), &st) == 0) {
    return base::NewError(fmt::format("logging: archive {} already exists", archive));
  }
  // The open descriptor follows the file through the rename, so a failure
  // below still leaves a file to write to.
  if (::rename(cfg_.filename.c_str(), archive.c_str()) != 0) {
    return base::ErrnoError("logging: rename " + cfg_.filename, errno);
  }
  base::Result<int> fresh = OpenActive(cfg_.filename);
  if (!fresh.ok()) {
    // The rename is undone so that the active name exists again. If that fails too, the open file
    // stays archived, and detached_ makes later writes try to reopen instead of renaming a file
    // that is no longer there.
    if (::rename(archive.c_str(), cfg_.filename.c_str()) != 0) detached_ = true;
    return fresh.error();
  }
  ::close(fd_);
  fd_ = *fresh;
  day_ = today;
  size_ = 0;
  return {};
}

// On failure the old descriptor and detached_ remain, so the record goes to the archived file and
// the next Write tries again.
base::Error RotatingWriter::ReopenLocked(const std::string& today) {
  base::Result<int> fresh = OpenActive(cfg_.filename);
  if (!fresh.ok()) {
    last_rotation_error_ = fresh.error();
    return fresh.error();
  }
  ::close(fd_);
  fd_ = *fresh;
  detached_ = false;
  struct stat st {};
  // The file under the active name may already hold data, so its size is read instead of taken as
  // zero.
  size_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
  day_ = today;
  last_rotation_error_ = {};
  return {};
}

base::Result<std::vector<RotatingWriter::Archive>> RotatingWriter::ListArchivesLocked() const {
  NameParts parts = SplitName(cfg_.filename);
  std::string dir = DirOf(cfg_.filename);
  DIR* d = opendir(dir.c_str());
  if (!d) return base::ErrnoError("logging: read dir " + dir, errno);
  std::vector<Archive> out;
  base::Error err;
  // <stem>.<8 digits>.<2 digits><ext>
  const size_t want_len = parts.stem.size() + 1 + 8 + 1 + 2 + parts.ext.size();
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // Equal length makes the fixed positions below valid. After the stem, ".20261214.03.log" has
    // dots at 0 and 9, the day at 1, the index at 10 and the extension from 12.
    if (name.size() != want_len) continue;
    if (name.substr(0, parts.stem.size()) != parts.stem) continue;
    std::string_view rest = name.substr(parts.stem.size());
    if (rest[0] != '.' || rest[9] != '.') continue;
    if (rest.substr(12) != parts.ext) continue;
    std::string_view day = rest.substr(1, 8);
    std::string_view idx = rest.substr(10, 2);
    if (!ValidDay(day)) continue;
    if (idx[0] < '0' || idx[0] > '9' || idx[1] < '0' || idx[1] > '9') continue;
    int index = (idx[0] - '0') * 10 + (idx[1] - '0');
    // Rotation numbers archives from 01, so a file with index 00 is not one of its own and is left
    // alone.
    if (index <= 0) continue;
    std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      err = base::ErrnoError("logging: stat " + path, errno);
      // Leaves the loop instead of returning, so that the directory is closed first.
      break;
    }
    // lstat does not follow links, so a symbolic link with a matching name is skipped and never
    // counted or removed.
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(Archive{std::move(path), std::string(day), index, st.st_size});
  }
  closedir(d);
  if (err) return err;
  return out;
}

base::Error RotatingWriter::CleanupLocked(base::Time now) {
  BASE_TRY(std::vector<Archive> archives, ListArchivesLocked());
  // Today counts as one of the days: with max_age 7 on 20261214 the cutoff is 20261208, and that
  // day is still kept.
  std::string cutoff = DayBefore(now, cfg_.max_age - 1);
  std::vector<Archive> kept;
  for (Archive& a : archives) {
    if (a.day < cutoff) {
      // A file that is already gone counts as removed.
      if (::unlink(a.path.c_str()) != 0 && errno != ENOENT) {
        return base::ErrnoError("logging: remove " + a.path, errno);
      }
      continue;
    }
    kept.push_back(std::move(a));
  }
  // The active file's size counts towards the limit, but only archives are deleted, so the total
  // can stay above it once none are left.
  int64_t total = size_;
  for (const Archive& a : kept) total += a.size;
  // Directory order is arbitrary, so sorting by day and then index is what makes the next loop
  // drop the oldest first.
  std::sort(kept.begin(), kept.end(),
            [](const Archive& x, const Archive& y) { return x.day != y.day ? x.day < y.day : x.index < y.index; });
  for (const Archive& a : kept) {
    // With a limit of 100, an active size of 10 and archives of 40, 40 and 30, the total is 120;
    // removing the oldest gives 80 and ends the loop.
    if (total <= cfg_.max_total) break;
    if (::unlink(a.path.c_str()) != 0 && errno != ENOENT) {
      return base::ErrnoError("logging: remove " + a.path, errno);
    }
    total -= a.size;
  }
  return {};
}

}  // namespace orveldaemon::logging
