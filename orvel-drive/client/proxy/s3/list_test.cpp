// Listing over the observed transport and the fake object storage, and the
// listing's pure parts.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "orvel-drive/client/proxy/s3/listing.h"
#include "orvel-drive/client/proxy/s3/store_test_util.h"

namespace orveldrive::s3 {
namespace {

using testing::Req;
using testing::RequestSpec;
using testing::StoreWorld;

struct Listed {
  int status = 0;
  std::string code;
  std::vector<std::string> keys, prefixes;
  bool truncated = false;
  std::string next;
  std::string body;
};

std::string Child(const pugi::xml_node& n, const char* name) { return n.child(name).child_value(); }

Listed Parse(const RecordingWriter& w) {
  Listed out;
  out.status = w.status();
  out.body = w.body();
  pugi::xml_document doc;
  const std::string& body = w.body();
  if (!doc.load_buffer(body.data(), body.size())) return out;
  pugi::xml_node root = doc.document_element();
  if (std::string(root.name()) == "Error") {
    out.code = Child(root, "Code");
    return out;
  }
  for (auto c : root.children("Contents")) out.keys.push_back(Child(c, "Key"));
  for (auto c : root.children("CommonPrefixes")) out.prefixes.push_back(Child(c, "Prefix"));
  out.truncated = Child(root, "IsTruncated") == "true";
  out.next = Child(root, "NextContinuationToken");
  return out;
}

// Every object below and every route the cases use.
void SeedTree(StoreWorld& world) {
  for (const char* k : {"vol1/a/b/c", "vol1/a/x", "vol1/a//y", "vol1/a/z", "vol1/dir/f1", "vol1/dir/f2",
                        "vol1/L2/dir/secret", "vol1/p1/one", "vol1/p1/two", "vol1/p2/three", "vol1/.orvel_trash/t"}) {
    world.Seed(k, "x");
  }
  auto& r = *world.front->resolver;
  r.dir_prefixes["two"] = {"p1", "p2"};
  r.dir_prefixes["guarded"] = {"L2/dir", "dir"};
  r.dir_prefixes["none"] = {"/L2"};
  r.overlay["p1/"] = "two/";
  r.overlay["p2/"] = "two/";
  r.hidden.insert("secret");
  r.git_roots = {"repo"};
}

std::string Q(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

struct ListCase {
  std::string name;
  RequestSpec req;
  int status;
  std::string code;
  std::vector<std::string> keys, prefixes;
  bool truncated;
  size_t storage_calls;
  std::string listed_prefix;  // the store's prefix of the one listing; "" when none
};

class ListTable : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListTable, Answer) {
  const ListCase& c = GetParam();
  StoreWorld world;
  SeedTree(world);
  const size_t before = world.StorageCalls();
  Listed got = Parse(world.Serve(c.req));
  EXPECT_EQ(got.status, c.status) << got.body;
  EXPECT_EQ(got.code, c.code) << got.body;
  EXPECT_EQ(got.keys, c.keys) << got.body;
  EXPECT_EQ(got.prefixes, c.prefixes) << got.body;
  EXPECT_EQ(got.truncated, c.truncated) << got.body;
  auto requests = world.fake->Requests();
  ASSERT_EQ(requests.size() - before, c.storage_calls);
  if (!c.listed_prefix.empty()) {
    EXPECT_NE(requests.back().target.find("prefix=" + Q(c.listed_prefix)), std::string::npos)
        << requests.back().target;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ListTable,
    ::testing::Values(
        ListCase{"DotDotPrefix", Req("GET", "/docs?list-type=2&prefix=a/../b"), 400, "InvalidArgument", {}, {}, false,
                 0, ""},
        ListCase{"DotPrefix", Req("GET", "/docs?list-type=2&prefix=./a"), 400, "InvalidArgument", {}, {}, false, 0, ""},
        ListCase{"NulPrefix", Req("GET", "/docs?list-type=2&prefix=a%00b"), 400, "InvalidArgument", {}, {}, false, 0,
                 ""},
        // A bucket-routed "dir/" lists what lies below it, not only itself.
        ListCase{"BucketRouteDirectory", Req("GET", "/docs?list-type=2&prefix=dir/&delimiter=/"), 200, "",
                 {"dir/f1", "dir/f2"}, {}, false, 1, "vol1/dir/"},
        ListCase{"CollapseAndSkipSelf", Req("GET", "/docs?list-type=2&prefix=a/&delimiter=/"), 200, "",
                 {"a/x", "a/z"}, {"a/b/"}, false, 1, "vol1/a/"},
        ListCase{"NoDelimiterListsFlat", Req("GET", "/docs?list-type=2&prefix=a/"), 200, "",
                 {"a//y", "a/b/c", "a/x", "a/z"}, {}, false, 1, "vol1/a/"},
        ListCase{"StartAfterExcludesKey", Req("GET", "/docs?list-type=2&prefix=a/&delimiter=/&start-after=a/x"), 200,
                 "", {"a/z"}, {}, false, 1, ""},
        ListCase{"VolumePrefixEncoder", Req("GET", "/mnt?list-type=2&prefix=mnt/docs/a/&delimiter=/"), 200, "",
                 {"mnt/docs/a/x", "mnt/docs/a/z"}, {"mnt/docs/a/b/"}, false, 1, "vol1/a/"},
        ListCase{"KeyPrefixRoute", Req("GET", "/pfx?list-type=2&prefix=pfx/dir/"), 200, "", {"pfx/dir/f1", "pfx/dir/f2"},
                 {}, false, 1, "vol1/dir/"},
        ListCase{"StartAfterSortsEncodedKeys",
                 Req("GET", "/mnt?list-type=2&prefix=mnt/docs/a/&delimiter=/&start-after=mnt/docs/a/b/"), 200, "",
                 {"mnt/docs/a/x", "mnt/docs/a/z"}, {}, false, 1, ""},
        ListCase{"L2PrefixNeverListed", Req("GET", "/docs?list-type=2&prefix=guarded/"), 200, "",
                 {"dir/f1", "dir/f2"}, {}, false, 1, "vol1/dir/"},
        ListCase{"TrashDirectoryEmpty", Req("GET", "/docs?list-type=2&prefix=.orvel_trash/"), 200, "", {}, {}, false,
                 0, ""},
        ListCase{"TrashEntriesLeftOut", Req("GET", "/docs?list-type=2"), 200, "",
                 {"L2/dir/secret", "a//y", "a/b/c", "a/x", "a/z", "dir/f1", "dir/f2", "two/one", "two/three",
                  "two/two"},
                 {}, false, 1, "vol1/"},
        ListCase{"TrashPrefixesLeftOut", Req("GET", "/docs?list-type=2&delimiter=/"), 200, "", {},
                 {"L2/", "a/", "dir/", "two/"}, false, 1, "vol1/"},
        ListCase{"HiddenDirectory", Req("GET", "/docs?list-type=2&prefix=secret/"), 404, "NoSuchKey", {}, {}, false, 0,
                 ""},
        ListCase{"GitRoot", Req("GET", "/docs?list-type=2&prefix=repo/src/"), 409, "GitRootZORBWriteBlocked", {}, {},
                 false, 0, ""},
        ListCase{"NoRuntime", Req("GET", "/nowhere?list-type=2&prefix=x/"), 200, "", {}, {}, false, 0, ""},
        ListCase{"RawTokenRefusedForTwoPrefixes",
                 Req("GET", "/docs?list-type=2&prefix=two/&continuation-token=abc"), 400, "InvalidArgument", {}, {},
                 false, 0, ""},
        ListCase{"TokenWithoutPrefixes", Req("GET", "/docs?list-type=2&prefix=none/&continuation-token=abc"), 400,
                 "InvalidArgument", {}, {}, false, 0, ""}),
    [](const auto& info) { return info.param.name; });

// A directory of two physical prefixes pages one prefix at a time, one
// storage listing per request, and the pages together hold both.
TEST(List, PagesTwoPrefixesOneAtATime) {
  StoreWorld world;
  SeedTree(world);
  std::vector<std::vector<std::string>> pages;
  std::string token;
  std::vector<std::string> tokens;
  for (int i = 0; i < 10; ++i) {
    const size_t before = world.Received("GET");
    std::string target = "/docs?list-type=2&prefix=two/&delimiter=/&max-keys=1";
    if (!token.empty()) target += "&continuation-token=" + token;
    Listed got = Parse(world.Serve(Req("GET", target)));
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(world.Received("GET") - before, 1u);
    pages.push_back(got.keys);
    EXPECT_EQ(got.truncated, !got.next.empty());
    if (!got.truncated) break;
    token = got.next;
    tokens.push_back(token);
  }
  // The store may or may not see that the first prefix ends with its last
  // key; an empty page between the prefixes is allowed, a mixed one is not.
  std::vector<std::vector<std::string>> nonempty;
  for (auto& p : pages) {
    if (!p.empty()) nonempty.push_back(p);
  }
  EXPECT_EQ(nonempty, (std::vector<std::vector<std::string>>{{"two/one"}, {"two/two"}, {"two/three"}}));
  // The token that moves to the second prefix carries index 1 and no store
  // cursor.
  bool moved = false;
  for (const auto& t : tokens) {
    auto raw = base::Base64URLDecode(t.substr(3));
    ASSERT_TRUE(raw.ok());
    auto j = base::ParseJSON(*raw);
    ASSERT_TRUE(j.ok());
    if ((*j)["i"] == 1) {
      EXPECT_FALSE(j->contains("c")) << *raw;
      moved = true;
    }
  }
  EXPECT_TRUE(moved);
}

TEST(List, TokensAreBoundToTheirScope) {
  StoreWorld world;
  SeedTree(world);
  Listed first = Parse(world.Serve(Req("GET", "/docs?list-type=2&prefix=two/&delimiter=/")));
  ASSERT_TRUE(first.truncated);
  const std::vector<std::string> prefixes = {"vol1/p1/", "vol1/p2/"};
  auto token_of = [&](const std::string& json) { return "v1." + base::Base64URLEncode(json); };
  const std::string scope = ListCursorScope(prefixes, "/");
  struct Case {
    std::string name, target;
    int status;
  } cases[] = {
      {"OtherDelimiter", "/docs?list-type=2&prefix=two/&delimiter=-&continuation-token=" + first.next, 400},
      {"SameDelimiter", "/docs?list-type=2&prefix=two/&delimiter=/&continuation-token=" + first.next, 200},
      {"Version2", "/docs?list-type=2&prefix=two/&delimiter=/&continuation-token=" +
                       token_of(R"({"v":2,"i":1,"s":")" + scope + R"("})"),
       400},
      {"NegativeIndex", "/docs?list-type=2&prefix=two/&delimiter=/&continuation-token=" +
                            token_of(R"({"v":1,"i":-1,"s":")" + scope + R"("})"),
       400},
      {"IndexPastEnd", "/docs?list-type=2&prefix=two/&delimiter=/&continuation-token=" +
                           token_of(R"({"v":1,"i":2,"s":")" + scope + R"("})"),
       400},
      {"ForgedIndexOne", "/docs?list-type=2&prefix=two/&delimiter=/&continuation-token=" +
                             token_of(R"({"v":1,"i":1,"s":")" + scope + R"("})"),
       200},
      {"NotBase64", "/docs?list-type=2&prefix=two/&delimiter=/&continuation-token=v1.***", 400},
  };
  for (const auto& c : cases) {
    const size_t before = world.StorageCalls();
    Listed got = Parse(world.Serve(Req("GET", c.target)));
    EXPECT_EQ(got.status, c.status) << c.name << " " << got.body;
    if (c.status == 400) {
      EXPECT_EQ(got.code, "InvalidArgument") << c.name;
      EXPECT_EQ(world.StorageCalls(), before) << c.name;
    }
  }
}

TEST(List, RawStoreTokenTakenForOnePrefix) {
  StoreWorld world;
  SeedTree(world);
  Listed first = Parse(world.Serve(Req("GET", "/docs?list-type=2&prefix=dir/&max-keys=1")));
  ASSERT_TRUE(first.truncated) << first.body;
  ASSERT_EQ(first.keys, std::vector<std::string>{"dir/f1"});
  auto raw = base::Base64URLDecode(first.next.substr(3));
  ASSERT_TRUE(raw.ok());
  std::string store_cursor = (*base::ParseJSON(*raw))["c"];
  std::string escaped;
  for (unsigned char c : store_cursor) {
    if (isalnum(c)) {
      escaped += static_cast<char>(c);
    } else {
      escaped += fmt::format("%{:02X}", c);
    }
  }
  Listed second =
      Parse(world.Serve(Req("GET", "/docs?list-type=2&prefix=dir/&max-keys=1&continuation-token=" + escaped)));
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.keys, std::vector<std::string>{"dir/f2"});
}

TEST(List, AggregateMaxKeysPagesMountNames) {
  StoreWorld world;
  for (auto [id, name] : std::vector<std::pair<int64_t, std::string>>{{4, "alpha"}, {5, "beta"}, {6, "gamma"}}) {
    world.front->Add(id, name, "vol" + std::to_string(id), "", false);
  }
  Listed first = Parse(world.Serve(Req("GET", "/mnt?list-type=2&prefix=mnt/&max-keys=2")));
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.prefixes, (std::vector<std::string>{"mnt/alpha/", "mnt/beta/"}));
  EXPECT_TRUE(first.truncated);
  EXPECT_NE(first.body.find("<KeyCount>2</KeyCount><MaxKeys>2</MaxKeys>"), std::string::npos) << first.body;
  Listed second =
      Parse(world.Serve(Req("GET", "/mnt?list-type=2&prefix=mnt/&max-keys=2&continuation-token=" + first.next)));
  EXPECT_EQ(second.prefixes, (std::vector<std::string>{"mnt/docs/", "mnt/gamma/"}));
  Listed third =
      Parse(world.Serve(Req("GET", "/mnt?list-type=2&prefix=mnt/&max-keys=2&continuation-token=" + second.next)));
  // "shared" is never listed in the local view.
  EXPECT_EQ(third.prefixes, (std::vector<std::string>{"mnt/work/"}));
  EXPECT_FALSE(third.truncated);
  EXPECT_EQ(world.StorageCalls(), 0u);
}

TEST(List, GoldenXMLAndJSONAnswers) {
  StoreWorld world;
  world.Seed("vol1/g/a<b>.txt", "hello", {{"color", "red"}, {"author", "device-9"}});
  world.Seed("vol1/g/sub/x", "x");
  RecordingWriter xml = world.Serve(Req("GET", "/docs?list-type=2&prefix=g/&delimiter=/&max-keys=5"));
  ASSERT_EQ(xml.status(), 200) << xml.body();
  EXPECT_EQ(xml.sent_header().Get("Content-Type"), "application/xml");
  // The fake's etag and time differ per run: cut them out.
  std::string body = xml.body();
  const auto etag_at = body.find("<ETag>");
  const auto etag_end = body.find("</ETag>");
  ASSERT_NE(etag_at, std::string::npos);
  body.replace(etag_at, etag_end + 7 - etag_at, "<ETag>E</ETag>");
  const auto lm_at = body.find("<LastModified>");
  const auto lm_end = body.find("</LastModified>");
  body.replace(lm_at, lm_end + 15 - lm_at, "<LastModified>T</LastModified>");
  EXPECT_EQ(body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ListBucketResult><Name>docs</Name><Prefix>g/</Prefix><KeyCount>2</KeyCount><MaxKeys>5</MaxKeys>"
            "<Delimiter>/</Delimiter><IsTruncated>false</IsTruncated><Contents><Key>g/a&lt;b&gt;.txt</Key>"
            "<LastModified>T</LastModified><ETag>E</ETag><Size>5</Size><StorageClass>STANDARD</StorageClass>"
            "</Contents><CommonPrefixes><Prefix>g/sub/</Prefix><LastModified>1970-01-01T00:00:00Z</LastModified>"
            "</CommonPrefixes></ListBucketResult>");

  RecordingWriter json = world.Serve(Req("GET", "/docs?list-type=2&prefix=g/&delimiter=/&fetch-meta"));
  ASSERT_EQ(json.status(), 200) << json.body();
  EXPECT_EQ(json.sent_header().Get("Content-Type"), "application/json");
  EXPECT_NE(json.body().find(R"("Key":"g/a\u003cb\u003e.txt")"), std::string::npos) << json.body();
  auto doc = base::ParseJSON(json.body());
  ASSERT_TRUE(doc.ok());
  const auto& entry = (*doc)["Contents"][0];
  EXPECT_EQ(entry["UserMeta"], base::json::parse(R"([{"Key":"color","Value":"red"}])")) << json.body();
  EXPECT_EQ(entry["Type"], "Normal");
  EXPECT_EQ((*doc)["CommonPrefixes"], base::json::parse(R"([{"Prefix":"g/sub/","LastModified":"1970-01-01T00:00:00Z"}])"));
  EXPECT_EQ(json.body().back(), '\n');
}

TEST(ListDocuments, JSONEntryWithoutCrcOwnerOrMeta) {
  ListBucketResult r;
  r.Name = "docs";
  r.IsTruncated = false;
  r.Contents.push_back({.Key = "a&b", .ETag = "\"e\"", .Size = 0, .UserMeta = {{"Author", "device-1"}}});
  r.CommonPrefixes.push_back({"d/", ListTimestamp(0)});
  EXPECT_EQ(base::MarshalJSON(ToZORBListResult(r)),
            R"({"Name":"docs","KeyCount":2,"IsTruncated":false,"Contents":[{"Key":"a\u0026b","ETag":"\"e\"",)"
            R"("Owner":{},"StorageClass":"STANDARD","Type":"Normal"}],)"
            R"("CommonPrefixes":[{"Prefix":"d/","LastModified":"1970-01-01T00:00:00Z"}]})");
  r.Contents[0].HashCrc64ecma = 18446744073709551615ull;
  r.Contents[0].OwnerID = "7";
  r.Contents[0].UserMeta = {{"b", "2"}, {"a", "1"}, {"AUTHOR", "x"}};
  EXPECT_NE(base::MarshalJSON(ToZORBListResult(r))
                .find(R"("Owner":{"ID":"7"},"StorageClass":"STANDARD","Type":"Normal",)"
                      R"("HashCrc64Ecma":"18446744073709551615","UserMeta":[{"Key":"a","Value":"1"},)"
                      R"({"Key":"b","Value":"2"}]})"),
            std::string::npos);
  EXPECT_EQ(ListBucketResultXML({.Name = "n", .ContinuationToken = "t", .NextContinuationToken = "u"}),
            "<ListBucketResult><Name>n</Name><Prefix></Prefix><ContinuationToken>t</ContinuationToken>"
            "<KeyCount>0</KeyCount><IsTruncated>false</IsTruncated><NextContinuationToken>u</NextContinuationToken>"
            "</ListBucketResult>");
}

TEST(ListParts, CollapseTable) {
  struct Case {
    std::string path, prefix, delimiter;
    Collapsed want;
  } cases[] = {
      {"a/b/c", "a/", "/", {"a/b/", true, true}},
      {"a/x", "a/", "/", {"a/x", false, true}},
      {"a//x", "a/", "/", {"", false, false}},
      {"a/", "a/", "/", {"a/", true, true}},
      {"a/b/c", "a", "/", {"a/b/", true, true}},
      {"/a/b/c", "/a/", "/", {"a/b/", true, true}},
      {"b/c", "a/", "/", {"", false, false}},
      {"a/b/c", "a/", "", {"a/b/c", false, true}},
      {"x-y-z", "", "-", {"x-", true, true}},
      {"abc", "", "/", {"abc", false, true}},
  };
  for (const auto& c : cases) {
    Collapsed got = CollapseListEntry(c.path, c.prefix, c.delimiter);
    EXPECT_EQ(got.Ok, c.want.Ok) << c.path << " under " << c.prefix;
    if (!c.want.Ok) continue;
    EXPECT_EQ(got.Path, c.want.Path) << c.path << " under " << c.prefix;
    EXPECT_EQ(got.Directory, c.want.Directory) << c.path << " under " << c.prefix;
  }
  EXPECT_TRUE(SameListDirPrefix("/a/b/", "a/b"));
  EXPECT_FALSE(SameListDirPrefix("/", ""));
  EXPECT_FALSE(SameListDirPrefix("a", "a/b"));
}

TEST(ListParts, TimestampsAndScope) {
  EXPECT_EQ(ListTimestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(ListTimestamp(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(ListTimestamp(1773475200000), "2026-03-14T08:00:00Z");
  EXPECT_EQ(ListTimestamp(1773475200120), "2026-03-14T08:00:00.12Z");
  // The scope is the digest of "/", NUL, "p1", NUL, "p2", NUL.
  const std::string stream("/\0p1\0p2\0", 8);
  const base::Sha256Digest d = base::Sha256(stream);
  EXPECT_EQ(ListCursorScope({"p1", "p2"}, "/"),
            base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
  const std::string token = EncodeListCursor(1, "abc", {"p1", "p2"}, "/");
  EXPECT_EQ(token.find('='), std::string::npos);
  auto back = DecodeListCursor(token, {"p1", "p2"}, "/");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Index, 1);
  EXPECT_EQ(back->Cursor, "abc");
  EXPECT_FALSE(DecodeListCursor(token, {"p2", "p1"}, "/").ok());
  EXPECT_EQ(DecodeListCursor("raw", {"p1"}, "/")->Cursor, "raw");
}

}  // namespace
}  // namespace orveldrive::s3
