// Package install: a package is downloaded over HTTPS and installed into
// one of the two kinds of managed directory under the user's home, a plugin
// release directory (~/Orvel/.Plugins/<id>/releases/<version>) or a Drive
// skills directory (~/Orvel/Drive/.../.skills).
//
// A ZIP archive is extracted with strict path rules into a staging
// directory beside the target; any other download is installed as one
// file. The staged tree is then merged into the target file by file, each
// file replaced by a rename. Files of the target that the package does not
// hold are kept.
//
// The target is reached through descriptors from the link-resolved ~/Orvel
// down, never following a link below it, so that a link planted in a
// release by a sandboxed command cannot send a write elsewhere. A merge
// that fails half way is undone: the replaced files come back from hard
// links kept in the staging directory and what the install created is
// removed again.
//
//   packageinstall::Installer installer({});
//   auto r = installer.Install(ctx, {url, target, {}});
//   if (!r.ok()) reason = packageinstall::ReasonOf(r.error());
//
// Thread safety: one Installer serves concurrent installs; two whose
// targets are equal or nested (compared without regard to letter case,
// after link resolution) never run together, the second fails at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace orveldrive::httpclient {
class Client;
}

namespace orveldaemon::packageinstall {

inline constexpr std::string_view kReasonInvalidArgument = "INVALID_ARGUMENT";
inline constexpr std::string_view kReasonFilesystem = "FILESYSTEM_ERROR";
inline constexpr std::string_view kReasonDownloadFailed = "DOWNLOAD_FAILED";
inline constexpr std::string_view kReasonArchiveInvalid = "ARCHIVE_INVALID";
inline constexpr std::string_view kReasonCanceled = "CANCELED";

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(300);
inline constexpr int64_t kDefaultMaxDownloadBytes = int64_t{512} * 1024 * 1024;
inline constexpr int64_t kDefaultMaxArchiveEntries = 100'000;

struct Config {
  base::Duration timeout{};        // <= 0: 300 s
  int64_t max_download_bytes = 0;  // <= 0: 512 MiB
  // Null: a client of the installer's own, trusting SSL_CERT_FILE and
  // SSL_CERT_DIR when they are set (else the system store).
  std::shared_ptr<orveldrive::httpclient::Client> http_client;
  std::string home_dir;  // empty: the user's home directory
  // Extraction limits: bytes written, counted while copying (<= 0: four
  // times max_download_bytes), and archive entries (<= 0: 100,000).
  int64_t max_extracted_bytes = 0;
  int64_t max_archive_entries = 0;
};

struct Request {
  std::string package_url;
  std::string target_dir;
  base::Duration timeout{};  // below 1 ns: the configured one
};

struct Result {
  std::string installed_path;
};

// A failure with its reason code; its text is the cause's.
class InstallError : public base::ErrorNode {
 public:
  InstallError(std::string_view reason, const base::Error& cause);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// "CANCELED" when the chain holds a cancellation or a passed deadline, else
// the reason of the first InstallError in it, else "FILESYSTEM_ERROR".
std::string ReasonOf(const base::Error& err);

class Installer {
 public:
  explicit Installer(Config cfg);
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  base::Result<Result> Install(const base::Context& ctx, const Request& req);

 private:
  base::Result<std::string> Lock(const std::string& target);
  void Unlock(const std::string& key);

  Config cfg_;
  std::mutex mu_;
  std::set<std::string> active_;
};

}  // namespace orveldaemon::packageinstall
