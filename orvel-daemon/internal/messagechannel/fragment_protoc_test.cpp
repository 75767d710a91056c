// A generic protobuf implementation reads our fragments with
// fragment.proto, and our decoder reads what it writes.
#include <gtest/gtest.h>

#include "orvel-daemon/internal/messagechannel/fragment.h"
#include "testing/protoc/protoc.h"

namespace orveldaemon::messagechannel {
namespace {

const std::string kProto = std::string(ORVEL_COMPONENT_DIR) + "/fragment.proto";

TEST(FragmentProtocTest, ProtocReadsOurBytes) {
  Fragment f;
  // These are 16 and 32 characters, the exact lengths of the arrays, because std::copy does not
  // check its target. Printable text also appears unescaped in the expected output.
  const std::string id = "0123456789abcdef", digest = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  std::copy(id.begin(), id.end(), f.message_id.begin());
  std::copy(digest.begin(), digest.end(), f.sha256.begin());
  f.index = 2;
  f.count = 3;
  f.total_bytes = 300;
  f.encoding = 1;
  f.message_bytes = 4096;
  f.data = "slice";
  f.return_kind = 2;
  f.return_key = "stream-7";
  f.has_return_kind = f.has_return_key = true;
  auto text = testing_protoc::Decode(kProto, "orvel.daemon.fragment.Fragment", EncodeFragment(f));
  ASSERT_TRUE(text) << text.error().text();
  // The enum values must print as names, which ties the numbers 1 and 2 to the schema's ZSTD and
  // STREAM_RETURN.
  EXPECT_EQ(*text,
            "message_id: \"0123456789abcdef\"\nindex: 2\ncount: 3\ntotal_bytes: 300\n"
            "sha256: \"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\"\ndata: \"slice\"\nmessage_encoding: MESSAGE_ENCODING_ZSTD\n"
            "message_bytes: 4096\nreturn_kind: RETURN_KIND_STREAM_RETURN\nreturn_key: \"stream-7\"\n");
}

TEST(FragmentProtocTest, WeReadProtocBytes) {
  // Fields out of order, zero values written explicitly (optional fields).
  const std::string text =
      "message_bytes: 3 data: \"abc\" index: 0 count: 1 total_bytes: 3 message_encoding: MESSAGE_ENCODING_IDENTITY "
      "message_id: \"0123456789abcdef\" sha256: \"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\" "
      "return_kind: RETURN_KIND_SYNC_RESPONSE return_key: \"42\"";
  auto bin = testing_protoc::Encode(kProto, "orvel.daemon.fragment.Fragment", text);
  ASSERT_TRUE(bin) << bin.error().text();
  // The data and return_key of f point into *bin, so bin must stay alive while f is used.
  auto f = DecodeFragment(*bin);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->data, "abc");
  EXPECT_EQ(f->total_bytes, 3u);
  EXPECT_EQ(f->count, 1u);
  EXPECT_EQ(f->return_kind, 1);
  EXPECT_EQ(f->return_key, "42");
  // False means a nil error: the pair is complete, and the route rules accept kind 1 with key 42.
  EXPECT_FALSE(ValidateReturnFields(*f));
  // 58 fixed bytes, five one-byte varints, one length byte and 3 bytes of data make 67; the return
  // fields add 2 tags, 1 byte for the kind, 1 for the key length and 2 for the key.
  EXPECT_EQ(FragmentExactEncodedSize(*f), 73);
  EXPECT_EQ(EncodeFragment(*f).size(), 73u);
}

}  // namespace
}  // namespace orveldaemon::messagechannel
