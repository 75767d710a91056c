// The fixed head of every sandbox profile: deny by default, then what any
// command needs to run. The daemon embeds it in front of the rules of a
// plan, and our sandbox-exec accepts a profile only when it starts with
// exactly this text.
#pragma once

#include <string_view>

namespace platform::sandbox_exec {

// Starts from a full denial and opens operations one group at a time, so whatever no rule names
// stays refused. The whole file tree is readable, but file writes are granted only under /dev, and
// outbound and inbound network are both open, so any tighter limit has to come from the rules
// placed after this text. The raw string begins with a newline before "(version 1)" and ends with
// one after the last rule, letting further rules follow directly. Those newlines, the spacing and
// the ";" headings are all part of the compared prefix, so changing even one makes profiles built
// with the earlier text unacceptable.
inline constexpr std::string_view kBasePolicy = R"SBPL(
(version 1)
(deny default)

; processes
(allow process-exec)
(allow process-fork)
(allow signal (target same-sandbox))
(allow process-info* (target same-sandbox))

; sysctl
(allow sysctl-read
  (sysctl-name-prefix "hw.")
  (sysctl-name-prefix "kern.os")
  (sysctl-name-prefix "kern.proc.pgrp.")
  (sysctl-name-prefix "kern.proc.pid.")
  (sysctl-name "kern.argmax")
  (sysctl-name "kern.hostname")
  (sysctl-name "kern.maxfilesperproc")
  (sysctl-name "kern.maxproc")
  (sysctl-name "kern.secure_kernel")
  (sysctl-name "kern.usrstack64")
  (sysctl-name "kern.version")
  (sysctl-name "machdep.cpu.brand_string")
  (sysctl-name "sysctl.proc_cputype")
  (sysctl-name "vm.loadavg"))
(allow sysctl-write (sysctl-name "kern.grade_cputype"))

; kernel interfaces
(allow iokit-open (iokit-registry-entry-class "RootDomainUserClient"))
(allow mac-syscall (mac-policy-name "vnguard"))
(allow mac-syscall (require-all (mac-policy-name "Sandbox") (mac-syscall-number 67)))

; files
(allow file-read* file-test-existence file-map-executable (subpath "/"))
(allow file-read-data file-write-data (literal "/dev/null") (literal "/dev/zero"))
(allow file-read-data (literal "/dev/autofs_nowait") (literal "/dev/random") (literal "/dev/urandom"))
(allow file-read-data file-write-data (subpath "/dev/fd"))
(allow pseudo-tty)
(allow file-read* file-write* file-ioctl (literal "/dev/ptmx"))
(allow file-read* file-write* (literal "/dev/tty"))
(allow file-read* file-write*
  (require-all (regex #"^/dev/ttys[0-9]+") (extension "com.apple.sandbox.pty")))
(allow file-ioctl (regex #"^/dev/ttys[0-9]+"))

; IPC
(allow ipc-posix-sem)
(allow ipc-posix-shm-read-data ipc-posix-shm-write-create ipc-posix-shm-write-unlink
  (ipc-posix-name-regex #"^/__KMP_REGISTERED_LIB_[0-9]+$"))
(allow ipc-posix-shm-read* (ipc-posix-name-prefix "apple.cfprefs."))
(allow ipc-posix-shm-read* (ipc-posix-name "apple.shm.notification_center"))

; system services
(allow mach-lookup
  (global-name "com.apple.PowerManagement.control")
  (global-name "com.apple.analyticsd")
  (global-name "com.apple.bsd.dirhelper")
  (global-name "com.apple.cfprefsd.agent")
  (global-name "com.apple.cfprefsd.daemon")
  (global-name "com.apple.logd")
  (global-name "com.apple.secinitd")
  (global-name "com.apple.system.DirectoryService.libinfo_v1")
  (global-name "com.apple.system.logger")
  (global-name "com.apple.system.opendirectoryd.libinfo")
  (global-name "com.apple.system.opendirectoryd.membership")
  (global-name "com.apple.trustd")
  (global-name "com.apple.trustd.agent")
  (local-name "com.apple.cfprefsd.agent"))
(allow user-preference-read)
(allow network-outbound (literal "/private/var/run/syslog"))

; network
(allow network-outbound)
(allow network-inbound)
(allow system-socket (require-all (socket-domain AF_SYSTEM) (socket-protocol 2)))
(allow mach-lookup
  (global-name "com.apple.SecurityServer")
  (global-name "com.apple.SystemConfiguration.DNSConfiguration")
  (global-name "com.apple.SystemConfiguration.configd")
  (global-name "com.apple.networkd")
  (global-name "com.apple.ocspd")
  (global-name "com.apple.trustd.agent"))
(allow sysctl-read (sysctl-name-regex #"^net.routetable"))
)SBPL";

}  // namespace platform::sandbox_exec
