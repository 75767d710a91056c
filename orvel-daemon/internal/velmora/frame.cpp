#include "orvel-daemon/internal/velmora/frame.h"

#include <fmt/format.h>

#include <limits>

#include "base/protowire.h"
#include "base/sentinel.h"

namespace orveldaemon::velmora {

namespace pw = base::protowire;

const base::Error ErrTruncatedFrame = base::NewSentinel("pbbp2: truncated frame");

FrameTooLargeError::FrameTooLargeError(int64_t size, int64_t limit)
    : base::ErrorNode(fmt::format("velmora: outbound frame too large: {} > {}", size, limit), "", {}),
      size_(size),
      limit_(limit) {}

Envelope DaemonEnvelope() { return Envelope{kVelmoraServiceID, 1, "application/protobuf", "none"}; }

namespace {

// Signed 32-bit fields go on the wire sign-extended to 64 bits.
uint64_t SignExtend(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

int64_t BytesFieldSize(size_t n) { return 1 + pw::VarintSize(n) + static_cast<int64_t>(n); }

int64_t HeaderBodySize(const Header& h) { return BytesFieldSize(h.key.size()) + BytesFieldSize(h.value.size()); }

void PutTag(std::string& out, char tag) { out.push_back(tag); }

void PutBytesField(std::string& out, char tag, std::string_view b) {
  out.push_back(tag);
  pw::AppendBytes(out, b);
}

base::Error UnsupportedWireType(uint64_t wt) { return base::NewError(fmt::format("pbbp2: unsupported wire type {}", wt)); }

// Skips one field of wire type wt; a reserved wire type fails.
base::Error SkipField(std::string_view& in, uint64_t wt) {
  switch (wt) {
    case 0: {
      uint64_t v;
      return pw::ReadVarint(in, v) == pw::ReadFault::kNone ? base::Error() : ErrTruncatedFrame;
    }
    case 1:
      if (in.size() < 8) return ErrTruncatedFrame;
      in.remove_prefix(8);
      return {};
    case 2: {
      std::string_view b;
      return pw::ReadBytes(in, b) == pw::ReadFault::kNone ? base::Error() : ErrTruncatedFrame;
    }
    case 5:
      if (in.size() < 4) return ErrTruncatedFrame;
      in.remove_prefix(4);
      return {};
    default:
      return UnsupportedWireType(wt);
  }
}

base::Error DecodeHeader(std::string_view in, Header& h) {
  while (!in.empty()) {
    uint64_t tag;
    if (pw::ReadVarint(in, tag) != pw::ReadFault::kNone) return ErrTruncatedFrame;
    const uint64_t field = tag >> 3, wt = tag & 7;
    if (wt == 2) {
      std::string_view b;
      if (pw::ReadBytes(in, b) != pw::ReadFault::kNone) return ErrTruncatedFrame;
      if (field == 1) h.key.assign(b);
      if (field == 2) h.value.assign(b);
      continue;
    }
    if (base::Error err = SkipField(in, wt)) return err;
  }
  return {};
}

// Encodes f into out; with tail given, the payload's bytes are left out
// and the fields after it go into *tail.
void MarshalInto(const Frame& f, std::string& out, std::string* tail) {
  PutTag(out, 0x08);
  pw::AppendVarint(out, f.seq_id);
  PutTag(out, 0x10);
  pw::AppendVarint(out, f.log_id);
  PutTag(out, 0x18);
  pw::AppendVarint(out, SignExtend(f.service));
  PutTag(out, 0x20);
  pw::AppendVarint(out, SignExtend(f.method));
  for (const Header& h : f.headers) {
    PutTag(out, 0x2A);
    pw::AppendVarint(out, static_cast<uint64_t>(HeaderBodySize(h)));
    PutBytesField(out, 0x0A, h.key);
    PutBytesField(out, 0x12, h.value);
  }
  PutBytesField(out, 0x32, f.payload_encoding);
  PutBytesField(out, 0x3A, f.payload_type);
  if (f.has_payload) {
    PutTag(out, 0x42);
    pw::AppendVarint(out, f.payload.size());
    if (tail == nullptr) out.append(f.payload);
  }
  std::string& rest = tail != nullptr ? *tail : out;
  PutBytesField(rest, 0x4A, f.log_id_new);
  if (!f.server_timing.empty()) PutBytesField(rest, 0x52, f.server_timing);
  if (!f.msg_id.empty()) PutBytesField(rest, 0x5A, f.msg_id);
  if (f.frame_type != 0) {
    PutTag(rest, 0x60);
    pw::AppendVarint(rest, SignExtend(f.frame_type));
  }
}

}  // namespace

int64_t MarshaledSize(const Frame& f) {
  int64_t n = 1 + pw::VarintSize(f.seq_id) + 1 + pw::VarintSize(f.log_id) + 1 + pw::VarintSize(SignExtend(f.service)) + 1 +
              pw::VarintSize(SignExtend(f.method));
  for (const Header& h : f.headers) n += BytesFieldSize(static_cast<size_t>(HeaderBodySize(h)));
  n += BytesFieldSize(f.payload_encoding.size()) + BytesFieldSize(f.payload_type.size());
  if (f.has_payload) n += BytesFieldSize(f.payload.size());
  n += BytesFieldSize(f.log_id_new.size());
  if (!f.server_timing.empty()) n += BytesFieldSize(f.server_timing.size());
  if (!f.msg_id.empty()) n += BytesFieldSize(f.msg_id.size());
  if (f.frame_type != 0) n += 1 + pw::VarintSize(SignExtend(f.frame_type));
  return n;
}

std::string Marshal(const Frame& f) {
  std::string out;
  out.reserve(static_cast<size_t>(MarshaledSize(f)));
  MarshalInto(f, out, nullptr);
  return out;
}

base::Error Unmarshal(std::string_view in, Frame* f) {
  *f = Frame{};
  while (!in.empty()) {
    uint64_t tag;
    if (pw::ReadVarint(in, tag) != pw::ReadFault::kNone) return ErrTruncatedFrame;
    const uint64_t field = tag >> 3, wt = tag & 7;
    const bool varint_field = field == 1 || field == 2 || field == 3 || field == 4 || field == 12;
    const bool bytes_field = field >= 5 && field <= 11;
    if (varint_field && wt == 0) {
      uint64_t v;
      if (pw::ReadVarint(in, v) != pw::ReadFault::kNone) return ErrTruncatedFrame;
      const auto low32 = static_cast<int32_t>(static_cast<uint32_t>(v));
      switch (field) {
        case 1: f->seq_id = v; break;
        case 2: f->log_id = v; break;
        case 3: f->service = low32; break;
        case 4: f->method = low32; break;
        default: f->frame_type = low32; break;
      }
      continue;
    }
    if (bytes_field && wt == 2) {
      std::string_view b;
      if (pw::ReadBytes(in, b) != pw::ReadFault::kNone) return ErrTruncatedFrame;
      switch (field) {
        case 5: {
          Header h;
          if (base::Error err = DecodeHeader(b, h)) return err;
          f->headers.push_back(std::move(h));
          break;
        }
        case 6: f->payload_encoding.assign(b); break;
        case 7: f->payload_type.assign(b); break;
        case 8:
          f->has_payload = true;
          f->payload = b;
          break;
        case 9: f->log_id_new.assign(b); break;
        case 10: f->server_timing.assign(b); break;
        default: f->msg_id.assign(b); break;
      }
      continue;
    }
    if (base::Error err = SkipField(in, wt)) return err;
  }
  return {};
}

std::optional<int64_t> OutboundPayloadSize(const Envelope& env, int64_t payload_len) {
  if (payload_len < 0) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const auto bytes = [](int64_t n) -> std::optional<int64_t> {
    const int64_t head = 1 + pw::VarintSize(static_cast<uint64_t>(n));
    if (n > kMax - head) return std::nullopt;
    return head + n;
  };
  int64_t total = (1 + 10) * 2 + 1 + pw::VarintSize(SignExtend(env.service)) + 1 + pw::VarintSize(SignExtend(env.method));
  for (int64_t part : {static_cast<int64_t>(env.payload_encoding.size()), static_cast<int64_t>(env.payload_type.size()),
                       payload_len, int64_t{0}}) {
    auto s = bytes(part);
    if (!s || *s > kMax - total) return std::nullopt;
    total += *s;
  }
  return total;
}

std::optional<int64_t> MaxPayloadBytes(const Envelope& env, int64_t frame_limit) {
  if (frame_limit <= 0) return std::nullopt;
  int64_t low = 0, high = frame_limit;
  while (low <= high) {
    const int64_t mid = low + (high - low) / 2;
    auto size = OutboundPayloadSize(env, mid);
    if (size && *size <= frame_limit) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  if (low - 1 < 0) return std::nullopt;
  return low - 1;
}

base::Result<MarshaledFrame> MarshalFrame(const Frame& f, int64_t frame_limit) {
  if (frame_limit == 0) frame_limit = kDefaultFrameLimit;
  const int64_t size = MarshaledSize(f);
  if (frame_limit > 0 && size > frame_limit) return base::MakeError<FrameTooLargeError>(size, frame_limit);
  MarshaledFrame out;
  out.head.reserve(static_cast<size_t>(size) - f.payload.size());
  MarshalInto(f, out.head, &out.tail);
  out.payload = f.payload;
  return out;
}

}  // namespace orveldaemon::velmora
