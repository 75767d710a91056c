// Machine codes of sync failures.
//
// A code is attached where a failure is classified (WithCode, e.g. by the
// object service's remote error classifier) or derived from the cause by
// CodeOf (local disk, permission and network failures). An empty code means
// "no code". Codes survive any wrapping: CodeOf walks the whole chain.
//
// The error types here are immutable and safe to share between threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/neterror.h"

namespace orveldrive::syncerror {

inline constexpr std::string_view kLocalDiskFull = "local_disk_full";
inline constexpr std::string_view kLocalPermissionDenied = "local_permission_denied";
inline constexpr std::string_view kNetworkUnavailable = "network_unavailable";
inline constexpr std::string_view kRequestTimeout = "request_timeout";
inline constexpr std::string_view kCloudStorageFull = "cloud_storage_full";

// A coded failure: its message is the cause's message ("sync failure"
// without a cause); the code is never part of it. The cause stays in the
// chain for identity tests.
class Error : public base::ErrorNode {
 public:
  Error(std::string code, base::Error cause);
  const std::string& Code() const { return code_; }
  const base::Error& Cause() const { return cause_; }

 private:
  std::string code_;
  base::Error cause_;
};

// nil for a nil err; otherwise err wrapped in an Error with the code.
base::Error WithCode(const base::Error& err, std::string_view code);

// The failure code of err; "" when none applies (and for nil):
//  1. the code of the outermost syncerror::Error, when not empty;
//  2. "local_disk_full" when the chain holds ENOSPC;
//  3. "local_permission_denied" for EACCES or EPERM;
//  4. "network_unavailable" for a network operation error, a name
//     resolution error, a URL request error whose cause timed out, or
//     ENETDOWN, ENETUNREACH, EHOSTUNREACH, ECONNREFUSED, ECONNRESET.
std::string CodeOf(const base::Error& err);

// The failure kinds the network clients report (base/neterror.h), named
// here as well for the drive's callers.
using base::DNSError;
using base::IsTimeout;
using base::NetOpError;
using base::NewDNSError;
using base::NewNetOpError;
using base::NewTimeoutError;
using base::NewURLError;
using base::TimeoutError;
using base::URLError;

}  // namespace orveldrive::syncerror
