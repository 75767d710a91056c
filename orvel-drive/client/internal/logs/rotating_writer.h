// The writers behind the logger: redaction, the standard-error/file split
// and the rotating daily log files. Used by logs.cpp; public for tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "base/result.h"

namespace orveldrive::logs {

// "logs: invalid rotation config"
extern const base::Error ErrInvalidRotationConfig;
// The error of a write to a closed rotating writer.
extern const base::Error ErrClosedFile;

struct RotationConfig {
  std::string dir;
  std::string prefix;
  int64_t max_size = 0;   // bytes per file
  int max_age = 0;        // days
  int64_t max_total = 0;  // bytes of all files together
  base::Clock* clock = nullptr;  // nullptr: the system clock
  mode_t dir_mode = 0;    // 0: 0700
  mode_t file_mode = 0;   // 0: 0644
};

// The drive core's configuration for <cwd>/logs/orvel-drive.
RotationConfig DesktopCoreRotation(const std::string& cwd);

// The local date of t as "2026.0314".
std::string LogDay(base::Time t);

struct ParsedLogName {
  std::string day;
  int index = 0;
};
// Accepts "<prefix>_<day>.log" (index 0) and "<prefix>_<day>.<n>.log" with
// n a non-zero decimal (optional sign); anything else is not a log file.
std::optional<ParsedLogName> ParseLogFileName(std::string_view prefix, std::string_view name);

// Writes lines into daily files of at most max_size bytes, keeping the
// files of the last max_age days and at most max_total bytes in all (the
// open file is never removed). Safe for concurrent use.
class RotatingWriter final : public base::Writer {
 public:
  static base::Result<std::unique_ptr<RotatingWriter>> Create(RotationConfig cfg);
  ~RotatingWriter() override;

  base::Error Write(std::string_view p) override;
  std::string Path() const;
  base::Error Close();

 private:
  struct LogFile {
    std::string path;
    std::string day;
    int index = 0;
    int64_t size = 0;
    base::Time mod_time;
  };

  explicit RotatingWriter(RotationConfig cfg);
  base::Error OpenForNowLocked(bool force_next);
  base::Error RotateLocked(bool force_next);
  base::Result<std::string> NextPathLocked(const std::string& day, bool force_next, int64_t* size);
  base::Error CleanupLocked(base::Time now);
  base::Result<std::vector<LogFile>> LogFilesLocked();
  base::Time Now() const;

  RotationConfig cfg_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  std::string day_;
  int64_t size_ = 0;
  int64_t total_ = 0;
  bool closed_ = false;
};

// Writes to standard error, then to the file side until the file side
// fails once; that failure switches it off for good with one warning line
// on standard error. Reports success whenever standard error took the line.
class DualWriter final : public base::Writer {
 public:
  DualWriter(base::Writer& err, std::shared_ptr<base::Writer> file);
  base::Error Write(std::string_view p) override;
  bool file_failed() const;

 private:
  base::Writer& err_;
  std::shared_ptr<base::Writer> file_;
  mutable std::mutex mu_;
  bool failed_ = false;
  bool warned_ = false;
};

// Applies the redaction rules to each line and passes it on.
class RedactingWriter final : public base::Writer {
 public:
  explicit RedactingWriter(std::shared_ptr<base::Writer> next) : next_(std::move(next)) {}
  base::Error Write(std::string_view p) override;

 private:
  std::shared_ptr<base::Writer> next_;
};

}  // namespace orveldrive::logs
