/*
 * libplainlog: compressed, optionally encrypted, page-structured log files.
 *
 * A writer appends records to "<name>-<index>-<year>-<month>-<day>.quelmlog"
 * in an existing directory (dates in UTC). Every page of a file holds one raw
 * DEFLATE stream; with a key id and a recipient X25519 public key each page
 * is encrypted with its own key (ephemeral X25519, SHAKE128, ChaCha20).
 *
 * Result codes of the functions that return int32_t:
 *   0   success
 *   1   operating-system error; errno holds its number
 *   2   invalid argument
 *   3   the ten candidate files of the day are locked by other writers
 *   4   the file passed its maximum size (80 MiB)
 *   255 any other failure
 *
 * A handle must not be used from two threads at the same time; distinct
 * handles may. Two writers of one name never share a file: the later one
 * moves on to the next index.
 */
#ifndef PLAINLOG_PLAINLOG_H_
#define PLAINLOG_PLAINLOG_H_

#include <stddef.h>
#include <stdint.h>

#if defined(PLAINLOG_BUILDING)
#define PLAINLOG_EXPORT __attribute__((visibility("default")))
#else
#define PLAINLOG_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens an unencrypted writer; same as tavi_plainlog_encrypted_new with no
 * key id and no public key. `app_version` may be NULL ("0.0"). */
PLAINLOG_EXPORT int32_t tavi_plainlog_new(const char* dir, const char* name, const char* app_version,
                                          void** out_handle);

/* Opens a writer. `key_id` (1 to 16 bytes) and `public_key` (standard base64
 * of a 32-byte X25519 public key) are both given or both NULL. On success
 * stores the handle in *out_handle; on failure leaves it untouched. */
PLAINLOG_EXPORT int32_t tavi_plainlog_encrypted_new(const char* dir, const char* name, const char* app_version,
                                                    const char* key_id, const char* public_key, void** out_handle);

/* Writes one record (at most its first 16384 bytes are kept) dated
 * `unix_seconds` and flushes it into the file. */
PLAINLOG_EXPORT int32_t tavi_plainlog_write(void* handle, int64_t unix_seconds, const uint8_t* data, size_t len);

/* Like tavi_plainlog_write, but the record may stay in the compressor until
 * a later write, flush or page change. */
PLAINLOG_EXPORT int32_t tavi_plainlog_write2(void* handle, int64_t unix_seconds, const uint8_t* data, size_t len);

/* Pushes everything pending into the file. */
PLAINLOG_EXPORT int32_t tavi_plainlog_flush(void* handle);

/* Releases the writer and its file lock. Does not flush. */
PLAINLOG_EXPORT void tavi_plainlog_close(void* handle);

/* Masks sensitive spans of data[0..len) in place with '*'; the length never
 * changes. */
PLAINLOG_EXPORT void tavi_plainlog_desensitize_str(uint8_t* data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* PLAINLOG_PLAINLOG_H_ */
