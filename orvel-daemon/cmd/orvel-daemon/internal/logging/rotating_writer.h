// A log file that rotates by size and by calendar day.
//
// The active file (`filename`) takes one record per Write. Before a record
// that would take a non-empty file past `max_size`, and before the first
// record of a new local calendar day, the active file is renamed to an
// archive "<stem>.<yyyymmdd>.<NN><ext>" (the day of its content, NN the next
// free index 01..99 of that day) and a fresh file is opened. After each
// write, archives older than `max_age` days are removed, then the oldest
// archives while all files together exceed `max_total`; the active file is
// never removed. Directories are created 0700, files 0600.
//
// When a rotation fails the record still goes into the file that is open,
// and the rotation is tried again with the next record: lines are not
// lost. LastRotationError reports the most recent failure.
//
// Thread safety: safe for concurrent use; writes, rotation and clean-up
// are serialised.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io.h"
#include "base/result.h"

namespace orveldaemon::logging {

// "logging: invalid rotation config"
extern const base::Error ErrInvalidRotationConfig;
// "logging: record exceeds maximum log file size"
extern const base::Error ErrRecordTooLarge;
// "logging: log file already closed"
extern const base::Error ErrClosed;

struct RotationConfig {
  std::string filename;
  int64_t max_size = 0;    // bytes of one file
  int max_age = 0;         // days
  int64_t max_total = 0;   // bytes of all files together
  base::Clock* clock = nullptr;  // not owned; nullptr: the system clock
};

// The daemon's settings: 10 MiB per file, 7 days, 100 MiB in total.
RotationConfig DaemonRotation(std::string filename);

class RotatingWriter final : public base::Writer {
 public:
  static base::Result<std::shared_ptr<RotatingWriter>> Open(RotationConfig cfg);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  base::Error Write(std::string_view p) override;
  // Closes the active file; a second call does nothing and succeeds.
  base::Error Close();
  base::Error LastRotationError() const;

  // The archive name of filename for a day and an index.
  static std::string ArchiveName(std::string_view filename, std::string_view day, int index);

 private:
  struct Archive {
    std::string path;
    std::string day;
    int index = 0;
    int64_t size = 0;
  };

  explicit RotatingWriter(RotationConfig cfg) : cfg_(std::move(cfg)) {}
  base::Time Now() const;
  base::Error RotateLocked(const std::string& today);
  base::Error ReopenLocked(const std::string& today);
  base::Error CleanupLocked(base::Time now);
  base::Result<std::vector<Archive>> ListArchivesLocked() const;

  RotationConfig cfg_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::string day_;
  int64_t size_ = 0;
  bool closed_ = false;
  // The open file is no longer the one named filename (a rotation renamed
  // it but could not open a fresh one); the next write tries to reopen.
  bool detached_ = false;
  base::Error last_rotation_error_;
};

// The local calendar day of t as "yyyymmdd".
std::string LocalDay(base::Time t);

}  // namespace orveldaemon::logging
