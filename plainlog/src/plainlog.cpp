// The C interface of libplainlog over the quelmlog writer.
#define PLAINLOG_BUILDING 1
#include "plainlog/src/plainlog.h"

#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/io.h"
#include "base/text.h"
#include "plainlog/quelmlog/core/src/writer.h"
#include "plainlog/src/desensitization.h"
#include "plainlog/src/result_code.h"

namespace {

namespace ql = plainlog::quelmlog;

using plainlog::ResultCode;
constexpr std::int32_t kOk = plainlog::kResultOk;
constexpr std::int32_t kInvalid = plainlog::kResultInvalid;
constexpr std::int32_t kOther = plainlog::kResultOther;

constexpr std::uint32_t kMaxFileSize = 83886080;  // 80 MiB
// Both bounds are inclusive: 253402300799 is accepted and 253402300800 is refused.
constexpr std::int64_t kMinTime = -377705116800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kMaxTime = 253402300799;   // 9999-12-31T23:59:59Z

// Checks the arguments before the writer is created, so a bad one answers kInvalid without a file
// appearing in the directory. *out_handle is assigned at the very end, and from then on the caller
// owns the writer until tavi_plainlog_close deletes it. Allocations in here can throw, so the call
// belongs inside a try block.
std::int32_t Open(const char* dir, const char* name, const char* app_version, const char* key_id,
                  const char* public_key, void** out_handle) {
  if (dir == nullptr || name == nullptr || out_handle == nullptr) return kInvalid;
  std::string_view name_text(name);
  if (!base::ValidUTF8(name_text)) return kInvalid;
  auto valid_name = ql::Name::New(name_text);
  if (!valid_name) return kInvalid;

  std::optional<plainlog::encrypt::EncryptScheme> scheme;
  std::string version = app_version ? std::string(app_version) : std::string("0.0");
  // One of the two without the other is refused, so a forgotten key cannot quietly lead to an
  // unencrypted log.
  if (key_id != nullptr || public_key != nullptr) {
    if (key_id == nullptr || public_key == nullptr) return kInvalid;
    std::string_view id(key_id);
    if (id.empty() || id.size() > 16) return kInvalid;
    auto key = base::Base64Decode(public_key);
    if (!key || key->size() != 32) return kInvalid;
    auto s = plainlog::encrypt::x25519sha3chacha20::Scheme(
        {reinterpret_cast<const std::uint8_t*>(key->data()), key->size()});
    if (!s) return kInvalid;  // a low-order point would make every page key predictable
    scheme = std::move(*s);
    version += "/";
    version += id;
  }
  // Checked after the key id has been added, so the length limit covers both: version "2.0" with
  // id "k1" is stored as "2.0/k1", and 250 + 1 + 5 = 256 bytes is refused where 255 still fits.
  auto stored_version = ql::AppVersion::New(version);
  if (!stored_version) return kInvalid;

  ql::Config config(std::string(dir), std::move(*valid_name));
  config.app_version = std::move(*stored_version);
  config.compressor = std::make_unique<plainlog::compress::Encoder>();
  config.scheme = std::move(scheme);
  config.flush_on_write = true;
  config.max_size = kMaxFileSize;
  config.exclusive_lock = true;
  // Together with the exclusive lock, this sends a second writer of the same name on to the next
  // index instead of failing at the first locked file.
  config.next_file_when_locked = true;
  config.synchronise = false;
  config.index = 0;

  auto writer = ql::Writer::New(std::move(config));
  if (!writer) return ResultCode(writer.error());
  *out_handle = writer->release();
  return kOk;
}

// use_flush_flag separates the two exported writes: true follows the writer's flush_on_write,
// which Open turns on, and false lets the record stay pending.
std::int32_t Write(void* handle, std::int64_t t, const std::uint8_t* data, std::size_t len, bool use_flush_flag) {
  if (handle == nullptr || (data == nullptr && len != 0)) return kInvalid;
  if (t < kMinTime || t > kMaxTime) return kInvalid;
  auto* w = static_cast<ql::Writer*>(handle);
  bool flush = use_flush_flag && w->config().flush_on_write;
  // An empty record may come with a null pointer; this byte gives the writer a non-null address
  // for it, and with len 0 it is not part of the record.
  static const std::uint8_t kEmpty = 0;
  return ResultCode(w->WriteMaybeFlush(t, {data ? data : &kEmpty, len}, flush));
}

}  // namespace

extern "C" {

int32_t tavi_plainlog_new(const char* dir, const char* name, const char* app_version, void** out_handle) {
  return tavi_plainlog_encrypted_new(dir, name, app_version, nullptr, nullptr, out_handle);
}

int32_t tavi_plainlog_encrypted_new(const char* dir, const char* name, const char* app_version, const char* key_id,
                                    const char* public_key, void** out_handle) {
  // An exception must not unwind into a C caller, which has no way to catch it; a failed
  // allocation, for instance, comes back as kOther.
  try {
    return Open(dir, name, app_version, key_id, public_key, out_handle);
  } catch (...) {
    return kOther;
  }
}

int32_t tavi_plainlog_write(void* handle, int64_t unix_seconds, const uint8_t* data, size_t len) {
  try {
    return Write(handle, unix_seconds, data, len, true);
  } catch (...) {
    return kOther;
  }
}

int32_t tavi_plainlog_write2(void* handle, int64_t unix_seconds, const uint8_t* data, size_t len) {
  try {
    return Write(handle, unix_seconds, data, len, false);
  } catch (...) {
    return kOther;
  }
}

int32_t tavi_plainlog_flush(void* handle) {
  if (handle == nullptr) return kInvalid;
  try {
    return ResultCode(static_cast<ql::Writer*>(handle)->Flush());
  } catch (...) {
    return kOther;
  }
}

// Deleting a null handle does nothing. The cast has to name the type that Open released, since a
// void pointer carries none.
void tavi_plainlog_close(void* handle) { delete static_cast<ql::Writer*>(handle); }

void tavi_plainlog_desensitize_str(uint8_t* data, size_t len) {
  plainlog::desensitization::RemoveSensitiveLog(data, len);
}

}  // extern "C"
