// The pbbp2 gateway frame: the protocol-buffers envelope around every
// binary websocket message between the daemon and the velmora gateway.
//
// The codec is written by hand. Encoding computes the exact size first and
// fills one buffer of that size (the send path's encoding leaves the
// payload where it is and writes what surrounds it); decoding walks the
// input once, and the
// decoded payload is a view into the input (strings and headers are
// copies), so the input must outlive every use of `Frame::payload`.
//
// Thread safety: pure functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace orveldaemon::velmora {

struct Header {
  std::string key;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Frame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = 0;
  std::vector<Header> headers;
  std::string payload_encoding;
  std::string payload_type;
  // Absent and present-but-empty payloads differ on the wire.
  bool has_payload = false;
  std::string_view payload;
  std::string log_id_new;
  std::string server_timing;
  std::string msg_id;
  int32_t frame_type = 0;
};

// What a transport stamps on every outbound data frame.
struct Envelope {
  int32_t service = 0;
  int32_t method = 0;
  std::string payload_type;
  std::string payload_encoding;
};

inline constexpr int32_t kVelmoraServiceID = 33555757;
// The daemon's envelope: service 33555757, method 1,
// "application/protobuf", "none".
Envelope DaemonEnvelope();

// Frame-type flags; the daemon never acts on them.
inline constexpr int32_t kFrameTypeAckRequested = 1;
inline constexpr int32_t kFrameTypeAck = 2;

// "pbbp2: truncated frame": every truncated or malformed varint or
// length-delimited field.
extern const base::Error ErrTruncatedFrame;

// An outbound frame above the frame limit:
// "velmora: outbound frame too large: <size> > <limit>".
class FrameTooLargeError : public base::ErrorNode {
 public:
  FrameTooLargeError(int64_t size, int64_t limit);
  int64_t size() const { return size_; }
  int64_t limit() const { return limit_; }

 private:
  int64_t size_;
  int64_t limit_;
};

// The exact number of bytes Marshal produces.
int64_t MarshaledSize(const Frame& f);
// Encodes into one buffer of exactly MarshaledSize(f) bytes.
std::string Marshal(const Frame& f);
// Resets *f and decodes data into it. On error *f must not be used.
base::Error Unmarshal(std::string_view data, Frame* f);

// Encoded size of the frame the send path builds around a payload of
// payload_len bytes, counting SeqID and LogID at 10 bytes each; nullopt for
// a negative length or an overflowing sum.
std::optional<int64_t> OutboundPayloadSize(const Envelope& env, int64_t payload_len);
// The largest payload whose outbound frame fits frame_limit; nullopt when
// the limit is not positive or not even an empty payload fits.
std::optional<int64_t> MaxPayloadBytes(const Envelope& env, int64_t frame_limit);

// An encoded frame in pieces, its payload not copied: Marshal(f) is head,
// then the payload (a view of f.payload), then tail.
struct MarshaledFrame {
  std::string head;
  std::string_view payload;
  std::string tail;
  size_t size() const { return head.size() + payload.size() + tail.size(); }
};

// Frame-limit check of the send path: a limit below 0 means none, 0 means
// 16 MiB. A frame above it is refused with FrameTooLargeError before
// anything is encoded.
inline constexpr int64_t kDefaultFrameLimit = 16 * 1024 * 1024;
base::Result<MarshaledFrame> MarshalFrame(const Frame& f, int64_t frame_limit);

}  // namespace orveldaemon::velmora
