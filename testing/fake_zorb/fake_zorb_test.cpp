#include "testing/fake_zorb/fake_zorb.h"

#include <gtest/gtest.h>

TEST(FakeZorbTest, Starts) {
  auto s = fake_zorb::Server::Start({});
  ASSERT_TRUE(s.ok());
}
