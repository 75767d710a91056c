// Values agreed with the backend that the drive core puts on the wire.
#pragma once

#include <string_view>

namespace orveldrive::backendreq {

// The operating system the backend knows the drive core by: the product
// ships for macOS, so every build reports "darwin".
inline constexpr std::string_view kWireOS = "darwin";

// The processor architecture of this build, in the backend's names.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kWireArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kWireArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr std::string_view kWireArch = "386";
#elif defined(__arm__)
inline constexpr std::string_view kWireArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kWireArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr std::string_view kWireArch = "ppc64le";
#elif defined(__s390x__)
inline constexpr std::string_view kWireArch = "s390x";
#else
#error "unknown processor architecture: add its backend name"
#endif

// Device command kinds the backend may send.
inline constexpr std::string_view kRuntimeSnapshotKind = "collect_runtime_snapshot";
inline constexpr std::string_view kTaskStackProfileKind = "collect_task_stack_profile";
inline constexpr std::string_view kApplyLatencyProfileKind = "collect_apply_latency_profile";
inline constexpr std::string_view kSyncPipelineProfileKind = "collect_sync_pipeline_profile";

// The summary of a task-stack dump and the tag of its log line.
inline constexpr std::string_view kTaskStackCountKey = "task_stack_count";
inline constexpr std::string_view kTaskStackBytesKey = "task_stack_bytes";
inline constexpr std::string_view kTaskStackTruncatedKey = "task_stack_truncated";
inline constexpr std::string_view kTaskStackLogTag = "[device-command-task-stack-profile]";

}  // namespace orveldrive::backendreq
