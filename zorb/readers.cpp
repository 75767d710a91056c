#include "zorb/readers.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "zorb/errors.h"
#include "base/sentinel.h"

namespace zorb {

const base::Error NotSupportSeek = base::KeepSentinel(NewZorbClientError("reader not support seek"));
const base::Error NotSupportSeekEnd = base::KeepSentinel(NewZorbClientError("reader not support seek end action"));

bool IsCrcCheckFail(const base::Error& err) {
  const auto* e = base::As<ZorbClientError>(err);
  return e && e->fields().message == kCrcCheckFail;
}

base::Result<int64_t> NopCloser::Seek(int64_t offset, base::Whence whence) {
  if (!inner_.CanSeek()) return NotSupportSeek;
  return inner_.Seek(offset, whence);
}

base::Error NopCloser::Reset() {
  if (!inner_.CanReset()) return base::NewError("io Reader not support reset. ");
  return inner_.Reset();
}

base::IOResult LimitedFileReader::Read(char* p, size_t len) {
  if (n_ <= 0) return {0, base::ErrEOF};
  base::IOResult r = inner_.Read(p, std::min<size_t>(len, size_t(n_)));
  n_ -= int64_t(r.n);
  return r;
}

base::Result<int64_t> LimitedFileReader::Seek(int64_t offset, base::Whence whence) {
  if (!inner_.CanSeek()) return NotSupportSeek;
  if (whence == base::Whence::kEnd) return NotSupportSeekEnd;
  if (whence == base::Whence::kStart) n_ = raw_n_;
  return inner_.Seek(offset, whence);
}

base::IOResult CrcReader::Read(char* p, size_t len) {
  base::IOResult r = inner_->Read(p, len);
  bool end = base::Is(r.err, base::ErrEOF);
  if (r.err && !end) return r;
  digest_.Write(std::string_view(p, r.n));
  if (end && server_crc_ != 0 && digest_.Sum64() != server_crc_) {
    r.err = NewZorbClientError(
        std::string(kCrcCheckFail),
        base::NewError(fmt::format("expect crc: {} , actual crc:{}", server_crc_, digest_.Sum64())));
  }
  return r;
}

base::Result<int64_t> CrcReader::Seek(int64_t offset, base::Whence whence) {
  if (!inner_->CanSeek()) return NotSupportSeek;
  if (whence != base::Whence::kCurrent) digest_.Reset();
  return inner_->Seek(offset, whence);
}

base::Error CrcReader::Reset() {
  digest_.Reset();
  if (!inner_->CanReset()) return base::NewError("readCloserWithCRC not support Reset");
  return inner_->Reset();
}

std::string CrcReader::TrailerValue() const { return base::Base64Encode(digest_.Sum()); }

}  // namespace zorb
