#include "orvel-daemon/cmd/orvel-daemon/internal/run/flags.h"

#include <gtest/gtest.h>

namespace orveldaemon::run {
namespace {

class FlagSink final : public base::Writer {
 public:
  base::Error Write(std::string_view p) override {
    data.append(p);
    return {};
  }
  std::string data;
};

struct Values {
  bool b = false;
  std::string s = "dflt";
  int64_t n = 5;
  base::Duration d = std::chrono::seconds(10);
};

void DefineAll(FlagSet& fs, Values& v) {
  fs.Bool("b", &v.b, "a bool");
  fs.String("s", &v.s, "a string");
  fs.Int("n", &v.n, "an int");
  fs.Duration("d", &v.d, "a duration");
  fs.SetUsage([&fs] { (void)fs.output().Write("USAGE\n"); });
}

TEST(DaemonFlagsTest, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
    bool b;
    std::string s;
    int64_t n;
    base::Duration d;
    std::vector<std::string> rest;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {{}, "", false, "dflt", 5, seconds(10), {}},
      {{"-b", "-s", "x", "-n=7", "-d", "1m30s"}, "", true, "x", 7, seconds(90), {}},
      {{"--b=false", "--s=", "--n", "-3", "--d=0s"}, "", false, "", -3, seconds(0), {}},
      {{"-s", "--n", "rest"}, "", false, "--n", 5, seconds(10), {"rest"}},
      {{"-b", "false"}, "", true, "dflt", 5, seconds(10), {"false"}},
      {{"-s=a=b"}, "", false, "a=b", 5, seconds(10), {}},
      {{"cmd", "-b"}, "", false, "dflt", 5, seconds(10), {"cmd", "-b"}},
      {{"-", "-b"}, "", false, "dflt", 5, seconds(10), {"-", "-b"}},
      {{"--", "-b"}, "", false, "dflt", 5, seconds(10), {"-b"}},
      {{"-s", "1", "-s", "2"}, "", false, "2", 5, seconds(10), {}},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--version"}, "flag provided but not defined: -version"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-n", "0x10"}, "invalid value \"0x10\" for flag -n: parse error"},
      {{"-d", "10"}, "invalid value \"10\" for flag -d: parse error"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    FlagSink out;
    Values v;
    FlagSet fs("t", out);
    DefineAll(fs, v);
    base::Error err = fs.Parse(c.args);
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), c.error);
      EXPECT_EQ(out.data, c.error + "\nUSAGE\n");
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(out.data, "");
    EXPECT_EQ(v.b, c.b);
    EXPECT_EQ(v.s, c.s);
    EXPECT_EQ(v.n, c.n);
    EXPECT_EQ(v.d, c.d);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(DaemonFlagsTest, HelpAndVisited) {
  for (std::string h : {"-h", "-help", "--help", "--h", "-help=1"}) {
    FlagSink out;
    Values v;
    FlagSet fs("t", out);
    DefineAll(fs, v);
    EXPECT_EQ(fs.Parse({"-b", h, "-x"}), ErrHelp) << h;
    EXPECT_EQ(out.data, "USAGE\n");
  }
  FlagSink out;
  Values v;
  FlagSet fs("t", out);
  DefineAll(fs, v);
  ASSERT_FALSE(fs.Parse({"--s=", "-n", "5"}));
  EXPECT_TRUE(fs.Visited("s"));
  EXPECT_TRUE(fs.Visited("n"));
  EXPECT_FALSE(fs.Visited("b"));
}

TEST(DaemonFlagsTest, PrintDefaults) {
  FlagSink out;
  Values v;
  v.n = 0;
  FlagSet fs("t", out);
  DefineAll(fs, v);
  fs.PrintDefaults();
  EXPECT_EQ(out.data,
            "  --b\n    \ta bool\n"
            "  --s string\n    \ta string (default \"dflt\")\n"
            "  --n int\n    \tan int\n"
            "  --d duration\n    \ta duration (default 10s)\n");
}

}  // namespace
}  // namespace orveldaemon::run
