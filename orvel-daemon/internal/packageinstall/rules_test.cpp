// The installer's text rules: entry paths, package URLs, file names from
// Content-Disposition and URLs, and reasons.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/text.h"
#include "orvel-daemon/internal/packageinstall/internal.h"
#include "orvel-daemon/internal/packageinstall/packageinstall.h"

namespace orveldaemon::packageinstall {
namespace {

using internal::CheckPackageURL;
using internal::DispositionFilename;
using internal::SafeArchivePath;
using internal::URLFilename;

// One trailing slash is dropped, so "dir/" comes back as "dir", but "a/b//" still holds an empty
// part after that and is refused. The "sub/CON" and "com1.txt" rows show that reserved names are
// looked for in later parts too, whatever their case and despite an extension. The name with a NUL
// is built with an explicit length of 3, since a plain literal would end at the NUL and test "a"
// instead.
TEST(SafeArchivePathTest, Table) {
  const struct {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"a.txt", "a.txt"},
      {"dir/", "dir"},
      {"dir/sub/file.bin", "dir/sub/file.bin"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/abs", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"../x", std::nullopt},
      {"a/../x", std::nullopt},
      {"./a", std::nullopt},
      {"a//b", std::nullopt},
      {"a/b//", std::nullopt},
      {"a:b", std::nullopt},
      {"a?", std::nullopt},
      {"trailing.", std::nullopt},
      {"trailing ", std::nullopt},
      {"sub/CON", std::nullopt},
      {"com1.txt", std::nullopt},
      {"\xe4\xbd\xa0\xe5\xa5\xbd/x", "\xe4\xbd\xa0\xe5\xa5\xbd/x"},
  };
  for (const auto& c : cases) {
    // Names are printed quoted because the table holds a NUL, backslashes and trailing spaces,
    // which a raw message would hide.
    EXPECT_EQ(SafeArchivePath(c.name), c.want) << base::Quote(c.name);
  }
}

// Surrounding white space is trimmed and the scheme comes back in lower case, while the query is
// kept as given. Credentials are refused with or without a password.
TEST(PackageURLTest, Table) {
  const std::string kRefused = "packageinstall: package URL must be an HTTPS URL without credentials or fragment";
  const struct {
    std::string url;
    std::string want;  // the URL taken, or the error text
    bool ok;
  } cases[] = {
      {"https://example.com/p.zip", "https://example.com/p.zip", true},
      {"  https://example.com/p.zip\n", "https://example.com/p.zip", true},
      {"HTTPS://example.com/a?b=1", "https://example.com/a?b=1", true},
      {"http://example.com/p.zip", kRefused, false},
      {"https://user@example.com/p.zip", kRefused, false},
      {"https://user:pw@example.com/p.zip", kRefused, false},
      {"https://example.com/p.zip#frag", kRefused, false},
      {"ftp://example.com/p.zip", kRefused, false},
      {"file:///etc/passwd", kRefused, false},
  };
  for (const auto& c : cases) {
    auto got = CheckPackageURL(c.url);
    if (c.ok) {
      // ASSERT rather than EXPECT: *got below needs a value, and got.error() in the other branch
      // needs an error, so a wrong outcome has to end the test here.
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_EQ(got.error().text(), c.want) << c.url;
    }
  }
  // These inputs fix no more than the message's prefix; the detail after it may change without
  // breaking the test.
  for (const char* unparsable : {"not a url", "https://exa mple.com/", ""}) {
    auto got = CheckPackageURL(unparsable);
    ASSERT_FALSE(got.ok()) << unparsable;
    EXPECT_TRUE(got.error().text().starts_with("packageinstall: ")) << got.error().text();
  }
}

// A UTF-8 filename* wins over filename and is percent-decoded, while one in another charset gives
// way to the plain parameter. A name with a path in it is refused outright, not cut to its last
// element, and a repeated filename gives nothing instead of a pick between the two.
TEST(DispositionFilenameTest, Table) {
  const struct {
    std::string header;
    std::optional<std::string> want;
  } cases[] = {
      {"attachment; filename=\"tool.tar.gz\"", "tool.tar.gz"},
      {"attachment; filename=tool.tar.gz", "tool.tar.gz"},
      {"attachment;filename=\"  spaced.bin \"", "spaced.bin"},
      {"attachment; filename=\"a\\\"b.bin\"", std::nullopt},  // a double quote is not portable
      {"attachment; filename*=UTF-8''%E4%BD%A0.txt; filename=\"fallback.txt\"", "\xe4\xbd\xa0.txt"},
      {"attachment; filename*=ISO-8859-1''x.txt; filename=\"fallback.txt\"", "fallback.txt"},
      {"attachment; filename=\"../../etc/passwd\"", std::nullopt},
      {"attachment; filename=\"a/b\"", std::nullopt},
      {"attachment; filename=\"..\"", std::nullopt},
      {"attachment; filename=\"unterminated", std::nullopt},
      {"attachment; filename=a; filename=b", std::nullopt},
      {"attachment", std::nullopt},
      {"; filename=x", std::nullopt},
      {"attachment; filename=\"a.zip\";", "a.zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DispositionFilename(c.header), c.want) << c.header;
  }
}

TEST(URLFilenameTest, Table) {
  EXPECT_EQ(URLFilename("https://h/dl/tool.tgz?sig=1"), "tool.tgz");
  EXPECT_EQ(URLFilename("https://h/dl/my%20tool.bin"), "my tool.bin");
  EXPECT_EQ(URLFilename("https://h/dl/tool/"), "tool");
  EXPECT_EQ(URLFilename("https://h/"), std::nullopt);
  // "%2E%2E" has to be decoded before the name is judged; checked as written, it would pass as an
  // ordinary name.
  EXPECT_EQ(URLFilename("https://h/a/%2E%2E"), std::nullopt);
  EXPECT_EQ(URLFilename("https://h/a/b%2Fc"), "c");  // the decoded path's last element
}

// An error without an InstallError counts as a file system failure, and an InstallError's reason
// is still found below an outer wrapper.
TEST(ReasonOfTest, CancellationWinsOverTheInstallReason) {
  base::Error plain = base::NewError("x");
  EXPECT_EQ(ReasonOf(plain), "FILESYSTEM_ERROR");
  base::Error download = base::MakeError<InstallError>(kReasonDownloadFailed, plain);
  EXPECT_EQ(ReasonOf(download), "DOWNLOAD_FAILED");
  EXPECT_EQ(download.text(), "x");
  EXPECT_EQ(ReasonOf(base::Errorf("outer: {}", download)), "DOWNLOAD_FAILED");
  // The reason given here is a failed download, but the cause wraps a passed deadline, so the
  // cancellation further down the chain decides the result.
  base::Error late = base::MakeError<InstallError>(
      kReasonDownloadFailed, base::Errorf("packageinstall: download package: {}", base::DeadlineExceeded));
  EXPECT_EQ(ReasonOf(late), "CANCELED");
  EXPECT_EQ(ReasonOf(base::Canceled), "CANCELED");
}

}  // namespace
}  // namespace orveldaemon::packageinstall
