// The installer's pieces, for its own files, tests and fuzz targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace orveldrive::httpclient {
class Client;
}

namespace orveldaemon::packageinstall::internal {

// The URL trimmed of white space when it is https with a host and without
// user information or a fragment; else "packageinstall: invalid package
// URL: ..." (unparsable) or "packageinstall: package URL must be an HTTPS
// URL without credentials or fragment".
base::Result<std::string> CheckPackageURL(std::string_view url);

// ref (a Location value) resolved against base; nullopt when either does
// not parse.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& ref);

// The "filename" parameter of a Content-Disposition value (filename*
// in UTF-8 preferred), trimmed of white space, when the value parses and
// the name is a portable path part.
std::optional<std::string> DispositionFilename(std::string_view header);

// The last element of a URL's path, decoded, when it is a portable path
// part.
std::optional<std::string> URLFilename(const std::string& url);

// An archive entry's path made safe: one trailing "/" dropped, every part a
// portable path part; nullopt when refused (empty, NUL, backslash, leading
// "/", bad parts).
std::optional<std::string> SafeArchivePath(std::string_view name);

struct Download {
  std::string file_name;  // empty when none was found
};

// GET url into a new file ".download" in stage_dir (mode 0600), following
// redirects itself so that every hop passes CheckPackageURL, with at most
// max_bytes read.
base::Result<Download> DownloadPackage(const base::Context& ctx, orveldrive::httpclient::Client& client,
                                       const std::string& url, int stage_dir, int64_t max_bytes);

struct ExtractLimits {
  int64_t max_bytes = 0;
  int64_t max_entries = 0;
};

// Whether the file at fd (positioned anywhere) is a ZIP archive libzip can
// open; when it is, every entry is extracted into content_dir. The first
// value says whether it was an archive.
std::pair<bool, base::Error> ExtractIfArchive(const base::Context& ctx, int archive_fd, int content_dir,
                                              const ExtractLimits& limits);

}  // namespace orveldaemon::packageinstall::internal
