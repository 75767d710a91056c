// The layers an operation wraps request and response bodies in: a body
// whose Close leaves the caller's stream open (`NopCloser`), a length limit
// over a file (`LimitedFileReader`) and the CRC-64 layer (`CrcReader`),
// always the outermost, which feeds a digest with every byte and, for a
// whole-object download, compares it with the service's value when the
// stream ends.
//
// A layer wraps a body it does not own unless told otherwise; the layers of
// one body belong to one call and are used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "zorb/crc64.h"

namespace zorb {

// "reader not support seek", "reader not support seek end action".
extern const base::Error NotSupportSeek;
extern const base::Error NotSupportSeekEnd;
// The message of the ZorbClientError a download fails with when its bytes
// do not match the service's CRC-64 (a new error for each failure).
inline constexpr std::string_view kCrcCheckFail = "crc check not equal";
bool IsCrcCheckFail(const base::Error& err);

// Reads, seeks and resets the inner body; Close does nothing.
class NopCloser final : public base::Body {
 public:
  explicit NopCloser(base::Body& inner) : inner_(inner) {}
  base::IOResult Read(char* p, size_t len) override { return inner_.Read(p, len); }
  base::Error Close() override { return {}; }
  bool CanSeek() const override { return inner_.CanSeek(); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  bool CanReset() const override { return inner_.CanReset(); }
  // "io Reader not support reset. " when the inner body cannot.
  base::Error Reset() override;
  int64_t Remaining() const override { return inner_.Remaining(); }

 private:
  base::Body& inner_;
};

// At most n bytes of a file body, counted again from n after a seek from
// the start. A seek from the end is refused. Close does nothing: the file
// stays the caller's.
class LimitedFileReader final : public base::Body {
 public:
  LimitedFileReader(base::Body& inner, int64_t n) : inner_(inner), raw_n_(n), n_(n) {}
  base::IOResult Read(char* p, size_t len) override;
  bool CanSeek() const override { return inner_.CanSeek(); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  int64_t Remaining() const override { return n_ > 0 ? n_ : 0; }

 private:
  base::Body& inner_;
  int64_t raw_n_;
  int64_t n_;
};

// Feeds digest() with every byte read. With a non-zero server_crc the read
// that meets the end of the inner body (its bytes still delivered) fails
// when the digest differs: a ZorbClientError kCrcCheckFail with the cause
// "expect crc: <server> , actual crc:<local>". A failed read's bytes are
// not fed. A seek other than from the current position and a reset start
// the digest over.
class CrcReader final : public base::Body {
 public:
  CrcReader(base::Body& inner, uint64_t server_crc) : inner_(&inner), server_crc_(server_crc) {}
  // Owns the inner body (a download's response body).
  CrcReader(std::unique_ptr<base::Body> inner, uint64_t server_crc)
      : owned_(std::move(inner)), inner_(owned_.get()), server_crc_(server_crc) {}
  base::IOResult Read(char* p, size_t len) override;
  base::Error Close() override { return inner_->Close(); }
  bool CanSeek() const override { return inner_->CanSeek(); }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  bool CanReset() const override { return inner_->CanReset(); }
  // "readCloserWithCRC not support Reset" when the inner body cannot.
  base::Error Reset() override;
  int64_t Remaining() const override { return inner_->Remaining(); }

  const Digest& digest() const { return digest_; }
  // The digest's Sum in padded standard base64 (12 characters): the value
  // of a checksum trailer.
  std::string TrailerValue() const;

 private:
  std::unique_ptr<base::Body> owned_;
  base::Body* inner_;
  uint64_t server_crc_;
  Digest digest_;
};

}  // namespace zorb
