// A generic protobuf implementation reads our frames, and our decoder
// reads what it writes.
#include <gtest/gtest.h>

#include "orvel-daemon/internal/velmora/frame.h"
#include "testing/protoc/protoc.h"

namespace orveldaemon::velmora {
namespace {

const std::string kProto = std::string(ORVEL_COMPONENT_DIR) + "/testdata/frame.proto";

TEST(FrameProtocTest, ProtocReadsOurBytes) {
  Frame f;
  f.seq_id = 7;
  f.log_id = 1700000000000000000;
  f.service = kVelmoraServiceID;
  f.method = -2;
  f.headers = {{"k", "v"}, {"k", ""}};
  f.payload_encoding = "none";
  f.payload_type = "application/protobuf";
  f.has_payload = true;
  f.payload = "abc";
  f.msg_id = "m1";
  f.frame_type = 16;
  auto text = testing_protoc::Decode(kProto, "orvel.daemon.velmora.Frame", Marshal(f));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            "seq_id: 7\nlog_id: 1700000000000000000\nservice: 33555757\nmethod: -2\n"
            "headers {\n  key: \"k\"\n  value: \"v\"\n}\nheaders {\n  key: \"k\"\n}\n"
            "payload_encoding: \"none\"\npayload_type: \"application/protobuf\"\npayload: \"abc\"\n"
            "msg_id: \"m1\"\nframe_type: 16\n");
}

TEST(FrameProtocTest, WeReadProtocBytes) {
  auto bin = testing_protoc::Encode(kProto, "orvel.daemon.velmora.Frame",
                                    "frame_type: -1 payload: \"\" service: -1 headers { value: \"x\" } seq_id: 9");
  ASSERT_TRUE(bin) << bin.error().text();
  Frame f;
  ASSERT_FALSE(Unmarshal(*bin, &f));
  EXPECT_EQ(f.seq_id, 9u);
  EXPECT_EQ(f.service, -1);
  EXPECT_EQ(f.frame_type, -1);
  EXPECT_TRUE(f.has_payload);
  EXPECT_TRUE(f.payload.empty());
  ASSERT_EQ(f.headers.size(), 1u);
  EXPECT_EQ(f.headers[0], (Header{"", "x"}));
}

}  // namespace
}  // namespace orveldaemon::velmora
