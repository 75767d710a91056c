// Multipart uploads and renames over the observed transport and the fake
// object storage.
#include <gtest/gtest.h>

#include "base/json.h"
#include "orvel-drive/client/proxy/s3/store_test_util.h"
#include "orvel-drive/client/proxy/s3/writeparse.h"

namespace orveldrive::s3 {
namespace {

using testing::Req;
using testing::ReqH;
using testing::RequestSpec;
using testing::StoreWorld;

// Takes the text between the first "<name>" and the first "</name>". The opening tag must carry no
// attributes, or it is not found. A missing element and an empty one both give "", so a caller who
// must tell them apart has to look at the body itself.
std::string ElementOf(const std::string& body, const std::string& name) {
  auto a = body.find("<" + name + ">");
  auto b = body.find("</" + name + ">");
  if (a == std::string::npos || b == std::string::npos) return "";
  // Steps over the tag: for "Code" that is 4 + 2 characters, the two being the angle brackets.
  a += name.size() + 2;
  std::string text = body.substr(a, b - a);
  // Turns quote references back into quotes, 5 characters into 1. Each pass removes one reference
  // and adds none, so the loop ends. Other references stay escaped.
  for (size_t at; (at = text.find("&#34;")) != std::string::npos;) text.replace(at, 5, "\"");
  return text;
}

// Fills the first volume, which the tests reach through the bucket "docs". Both "b" and "b/"
// exist, so a rename of "b" has to choose between a plain object and a directory marker, and "a/"
// has an object below it that must not move along with it.
void SeedMultipart(StoreWorld& w) {
  w.Seed("vol1/src.txt", "0123456789");
  w.Seed("vol1/a/", "");
  w.Seed("vol1/a/below", "b");
  w.Seed("vol1/b", "plain b");
  w.Seed("vol1/b/", "");
  w.Seed("vol1/ro.txt", "r");
  w.Seed("vol1/mv.txt", "move me");
  auto& r = *w.front->resolver;
  r.readonly.insert("ro.txt");
  r.git_roots = {"repo"};
  // The key alias.txt leads to the stored object of mv.txt, giving one object two names, while
  // over.txt is stored under a quite different key. Tests on self-renames and on answered key
  // names depend on this.
  r.overrides["alias.txt"] = "mv.txt";
  r.overrides["over.txt"] = "stored/real.txt";
}

// Starts an upload and returns its id, or "" when the answer holds none. The status check is an
// EXPECT because a gtest ASSERT cannot be used in a function that returns a value, so the caller
// carries on after a failure.
std::string CreateUpload(StoreWorld& w, const std::string& path) {
  RecordingWriter created = w.Serve(Req("POST", path + "?uploads"));
  EXPECT_EQ(created.status(), 200) << created.body();
  return ElementOf(created.body(), "UploadId");
}

// One request and the refusal it must get. The name becomes the suffix of the gtest case, so it
// has to be unique within its suite and made of letters, digits or underscores.
struct RefusalCase {
  std::string name;
  RequestSpec req;
  std::string body;
  bool full;  // the volume's quota is used up
  int status;
  std::string code;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// Every refusal answers before any storage call.
TEST_P(Refusals, NoStorageCall) {
  const RefusalCase& c = GetParam();
  StoreWorld world;
  SeedMultipart(world);
  world.front->capacity->allowed = !c.full;
  // Read after seeding and the quota switch, so only the request under test can move the count.
  const size_t before = world.StorageCalls();
  RecordingWriter w = world.ServeBody(c.req, c.body);
  EXPECT_EQ(w.status(), c.status) << w.body();
  // The code is compared as well as the status, since a 403, 404 or 409 alone would not show which
  // rule refused the request.
  EXPECT_EQ(ElementOf(w.body(), "Code"), c.code) << w.body();
  EXPECT_EQ(world.StorageCalls(), before);
  EXPECT_TRUE(world.front->events->events().empty());
}

// The source is a seeded object, so a refusal of these cases cannot come from a missing source.
const std::vector<std::pair<std::string, std::string>> kCopyFromSrc = {{"X-Amz-Copy-Source", "/docs/src.txt"}};

// The upload id "u" was never created, so these cases hold only if the proxy refuses before it
// asks the store about the upload. CompleteFull sends "{}", which names no part, and still expects
// 507: the quota is judged ahead of the body. The copy cases also pin that a part's source must
// lie in the same volume and that "." and ".." segments are refused rather than resolved.
INSTANTIATE_TEST_SUITE_P(
    Multipart, Refusals,
    ::testing::Values(
        RefusalCase{"PartNumberZero", Req("PUT", "/docs/x?uploadId=u&partNumber=0"), "x", false, 400, "InvalidArgument"},
        RefusalCase{"PartNumberNegative", Req("PUT", "/docs/x?uploadId=u&partNumber=-1"), "x", false, 400,
                    "InvalidArgument"},
        RefusalCase{"PartNumberText", Req("PUT", "/docs/x?uploadId=u&partNumber=one"), "x", false, 400,
                    "InvalidArgument"},
        RefusalCase{"PartWithoutUploadId", Req("PUT", "/docs/x?uploadId=&partNumber=1"), "x", false, 400,
                    "InvalidArgument"},
        RefusalCase{"CompleteWhiteSpace", Req("POST", "/docs/x?uploadId=u"), " \n\t ", false, 400, "InvalidArgument"},
        RefusalCase{"CompleteWrongRoot", Req("POST", "/docs/x?uploadId=u"),
                    "<Complete><Part><PartNumber>1</PartNumber><ETag>e</ETag></Part></Complete>", false, 400,
                    "InvalidArgument"},
        RefusalCase{"CompleteWithoutUploadId", Req("POST", "/docs/x?uploadId="), "{\"Parts\":[]}", false, 400,
                    "InvalidArgument"},
        RefusalCase{"AbortWithoutUploadId", Req("DELETE", "/docs/x?uploadId="), "", false, 400, "InvalidArgument"},
        RefusalCase{"CopyPartWithoutUploadId", ReqH("PUT", "/docs/x?uploadId=&partNumber=1", kCopyFromSrc), "", false,
                    400, "InvalidArgument"},
        RefusalCase{"CopyPartBadNumber", ReqH("PUT", "/docs/x?uploadId=u&partNumber=0", kCopyFromSrc), "", false, 400,
                    "InvalidArgument"},
        RefusalCase{"CopyPartOtherVolume",
                    ReqH("PUT", "/work/x?uploadId=u&partNumber=1", {{"X-Amz-Copy-Source", "/docs/src.txt"}}), "", false,
                    400, "InvalidArgument"},
        RefusalCase{"CopyPartUnmountedBucket",
                    ReqH("PUT", "/docs/x?uploadId=u&partNumber=1", {{"X-Amz-Copy-Source", "/elsewhere/src.txt"}}), "",
                    false, 404, "NoSuchKey"},
        RefusalCase{"CopyPartDotDotSource",
                    ReqH("PUT", "/docs/x?uploadId=u&partNumber=1", {{"X-Amz-Copy-Source", "/docs/a/../src.txt"}}), "",
                    false, 400, "InvalidArgument"},
        RefusalCase{"CopyPartDotSource",
                    ReqH("PUT", "/docs/x?uploadId=u&partNumber=1", {{"X-Amz-Copy-Source", "/docs/./src.txt"}}), "",
                    false, 400, "InvalidArgument"},
        RefusalCase{"CreateFull", Req("POST", "/docs/x?uploads"), "", true, 507, "InsufficientStorage"},
        RefusalCase{"PartFull", Req("PUT", "/docs/x?uploadId=u&partNumber=1"), "x", true, 507, "InsufficientStorage"},
        RefusalCase{"CopyPartFull", ReqH("PUT", "/docs/x?uploadId=u&partNumber=1", kCopyFromSrc), "", true, 507,
                    "InsufficientStorage"},
        RefusalCase{"CompleteFull", Req("POST", "/docs/x?uploadId=u"), "{}", true, 507, "InsufficientStorage"},
        RefusalCase{"CreateReadOnly", Req("POST", "/docs/ro.txt?uploads"), "", false, 403, "AccessDenied"},
        RefusalCase{"CreateInGitRoot", Req("POST", "/docs/repo/x?uploads"), "", false, 409, "GitRootZORBWriteBlocked"}),
    [](const auto& info) { return info.param.name; });

// The name parameter holds bucket and key together, as in "docs/y". Every source here is seeded,
// so a 404 speaks about the target: an unmounted bucket, no bucket at all, or the trash directory.
// BlankName decodes to two spaces and counts as no name. DestinationFull stays inside one volume
// and is refused all the same.
INSTANTIATE_TEST_SUITE_P(
    Rename, Refusals,
    ::testing::Values(
        RefusalCase{"NoName", Req("PUT", "/docs/mv.txt?rename"), "", false, 400, "InvalidArgument"},
        RefusalCase{"BlankName", Req("PUT", "/docs/mv.txt?rename&name=%20%20"), "", false, 400, "InvalidArgument"},
        RefusalCase{"UnmountedBucket", Req("PUT", "/docs/mv.txt?rename&name=elsewhere/x"), "", false, 404, "NoSuchKey"},
        RefusalCase{"RoutesNowhere", Req("PUT", "/docs/mv.txt?rename&name=/"), "", false, 404, "NoSuchKey"},
        RefusalCase{"DotDotTarget", Req("PUT", "/docs/mv.txt?rename&name=docs/a/../x"), "", false, 400,
                    "InvalidArgument"},
        RefusalCase{"IntoTrash", Req("PUT", "/docs/mv.txt?rename&name=docs/.orvel_trash/x"), "", false, 404,
                    "NoSuchKey"},
        RefusalCase{"ReadOnlySource", Req("PUT", "/docs/ro.txt?rename&name=docs/y"), "", false, 403, "AccessDenied"},
        RefusalCase{"IntoGitRoot", Req("PUT", "/docs/a/?rename&name=docs/repo/a"), "", false, 409,
                    "GitRootZORBWriteBlocked"},
        RefusalCase{"DestinationFull", Req("PUT", "/docs/a/?rename&name=docs/y"), "", true, 507,
                    "InsufficientStorage"}),
    [](const auto& info) { return info.param.name; });

// Follows one upload from create through a single part to completion, then checks the answer, the
// stored bytes and the one event.
TEST(Multipart, UploadCompleteAndReport) {
  StoreWorld world;
  SeedMultipart(world);
  const std::string upload = CreateUpload(world, "/docs/big.bin");
  // An ASSERT, because the id goes into each later URL and an empty one would only produce
  // misleading refusals.
  ASSERT_FALSE(upload.empty());
  std::string data(1 << 16, 'q');
  RecordingWriter part = world.ServeBody(Req("PUT", "/docs/big.bin?uploadId=" + upload + "&partNumber=1"), data);
  ASSERT_EQ(part.status(), 200) << part.body();
  const std::string etag = part.sent_header().Get("ETag");
  EXPECT_FALSE(etag.empty());
  // The part answer carries the CRC-64 of the bytes sent, written as a decimal number.
  EXPECT_EQ(part.sent_header().Get("x-zorb-hash-crc64ecma"), std::to_string(base::Crc64Of(data)));
  // Quotes around the part's etag are taken off before the store sees them.
  const std::string bare = etag.substr(etag.front() == '"' ? 1 : 0, etag.size() - (etag.front() == '"' ? 2 : 0));
  // The etag gets two quotes in front and one behind, so taking off a single pair would leave one
  // over and the part would not match. The namespace on the root element must not keep it from
  // being recognised.
  const std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Part>"
                           "<PartNumber>1</PartNumber><ETag>\"\"" + bare + "\"</ETag></Part></CompleteMultipartUpload>";
  RecordingWriter done = world.ServeBody(Req("POST", "/docs/big.bin?uploadId=" + upload), body);
  ASSERT_EQ(done.status(), 200) << done.body();
  const std::string header_etag = done.sent_header().Get("ETag");
  // Guards the lines below: front() and back() need a character, and size() - 2 would wrap around
  // on a shorter value.
  ASSERT_GE(header_etag.size(), 2u);
  EXPECT_EQ(header_etag.front(), '"');
  EXPECT_EQ(header_etag.back(), '"');
  // The header has the etag in quotes, the document has it bare. ElementOf restores escaped
  // quotes, so quotes left in the body would fail this comparison.
  EXPECT_EQ(ElementOf(done.body(), "ETag"), header_etag.substr(1, header_etag.size() - 2));
  EXPECT_EQ(ElementOf(done.body(), "Bucket"), "docs");
  EXPECT_EQ(ElementOf(done.body(), "Key"), "big.bin");
  EXPECT_EQ(world.Stored("vol1/big.bin"), data);
  auto ev = world.front->events->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].EventType, 4);
  EXPECT_EQ(ev[0].ObjectKey, "vol1/big.bin");
  EXPECT_EQ(ev[0].ETag, ElementOf(done.body(), "ETag"));
  // 65536 bytes are stored, yet the completion event reports size 0.
  EXPECT_EQ(ev[0].Size, 0);
}

// Uploads to a key with an override, fills the part by a ranged copy and completes with JSON. The
// client must see its own key throughout, while the bytes land under the stored one.
TEST(Multipart, JSONBodyGetsJSONAnswerAndCopiedParts) {
  StoreWorld world;
  SeedMultipart(world);
  // The create answer names the key as sent, not the stored one.
  RecordingWriter created = world.Serve(Req("POST", "/docs/over.txt?uploads"));
  ASSERT_EQ(created.status(), 200) << created.body();
  EXPECT_EQ(ElementOf(created.body(), "Key"), "over.txt");
  const std::string upload = ElementOf(created.body(), "UploadId");
  // The range includes both ends: bytes 2 to 5 of "0123456789" are "2345", four bytes. The copy
  // source has no leading "/" here, unlike in the refusal cases, and must work too.
  RecordingWriter part = world.Serve(ReqH("PUT", "/docs/over.txt?uploadId=" + upload + "&partNumber=1",
                                          {{"X-Amz-Copy-Source", "docs/src.txt"},
                                           {"X-Amz-Copy-Source-Range", "bytes=2-5"}}));
  ASSERT_EQ(part.status(), 200) << part.body();
  EXPECT_NE(part.body().find("<CopyPartResult><ETag>"), std::string::npos) << part.body();
  const std::string etag = ElementOf(part.body(), "ETag");
  // The inner braces make one object and the braces around them a list of one. The field names are
  // in lower case on purpose of the check that matching ignores case.
  base::json body = {{"parts", {{{"partnumber", 1}, {"etag", etag}}}}};
  RecordingWriter done = world.ServeBody(Req("POST", "/docs/over.txt?uploadId=" + upload), body.dump());
  ASSERT_EQ(done.status(), 200) << done.body();
  EXPECT_EQ(done.sent_header().Get("Content-Type"), "application/json");
  auto answer = base::ParseJSON(done.body());
  ASSERT_TRUE(answer.ok()) << done.body();
  EXPECT_EQ((*answer)["Key"], "over.txt");
  // The field must be absent, not present with an empty value.
  EXPECT_FALSE(answer->contains("VersionId"));
  // The copied range is stored under the override's key, although both answers named over.txt.
  EXPECT_EQ(world.Stored("vol1/stored/real.txt"), "2345");
}

TEST(Multipart, AbortNeedsNoQuota) {
  StoreWorld world;
  SeedMultipart(world);
  const std::string upload = CreateUpload(world, "/docs/big.bin");
  // Switched off only after the create, which would itself be refused with 507 on a full volume.
  world.front->capacity->allowed = false;
  RecordingWriter aborted = world.Serve(Req("DELETE", "/docs/big.bin?uploadId=" + upload));
  EXPECT_EQ(aborted.status(), 204) << aborted.body();
  EXPECT_TRUE(world.front->events->events().empty());
}

// Checks ParseCompleteBody without a server. Parts keep the order of the body: the XML row lists 2
// before 1 and expects just that. Namespace prefixes, blanks around a number, quotes around an
// etag and the case of JSON names make no difference. An empty part list is refused in both forms,
// and a JSON part number must be a number, not the string "1".
TEST(MultipartParts, CompletionBodies) {
  struct Case {
    std::string name, body;
    bool ok, json;
    std::vector<std::pair<int, std::string>> parts;
  } cases[] = {
      {"XML", "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber><ETag>\"b\"</ETag></Part>"
              "<Part><PartNumber>1</PartNumber><ETag>a</ETag></Part></CompleteMultipartUpload>",
       true, false, {{2, "b"}, {1, "a"}}},
      {"Prefixed", "<s3:CompleteMultipartUpload xmlns:s3=\"urn:x\"><s3:Part><s3:PartNumber> 3 </s3:PartNumber>"
                   "<s3:ETag>c</s3:ETag></s3:Part></s3:CompleteMultipartUpload>",
       true, false, {{3, "c"}}},
      {"JSON", " {\"Parts\":[{\"PartNumber\":1,\"ETag\":\"\\\"x\\\"\"}]} ", true, true, {{1, "x"}}},
      {"JSONAnyCase", "{\"PARTS\":[{\"partNUMBER\":4,\"etag\":\"y\"}]}", true, true, {{4, "y"}}},
      {"Empty", "", false, false, {}},
      {"NoParts", "<CompleteMultipartUpload></CompleteMultipartUpload>", false, false, {}},
      {"JSONNoParts", "{\"Parts\":[]}", false, false, {}},
      {"WrongRoot", "<Other><Part><PartNumber>1</PartNumber></Part></Other>", false, false, {}},
      {"BadNumber", "<CompleteMultipartUpload><Part><PartNumber>x</PartNumber></Part></CompleteMultipartUpload>", false,
       false, {}},
      {"JSONStringNumber", "{\"Parts\":[{\"PartNumber\":\"1\"}]}", false, false, {}},
      {"Broken", "<CompleteMultipartUpload><Part>", false, false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseCompleteBody(c.body);
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    // A refused body has no value to look into, so the row ends here.
    if (!c.ok) continue;
    EXPECT_EQ(got->JSON, c.json) << c.name;
    std::vector<std::pair<int, std::string>> parts;
    // Copied into pairs so that one comparison covers count, order, numbers and etags.
    for (const auto& p : got->Parts) parts.emplace_back(p.PartNumber, p.ETag);
    EXPECT_EQ(parts, c.parts) << c.name;
  }
}

// The target is given as "docs/z" without a trailing "/", but a marker stays a marker and arrives
// as "z/". The object below the old directory keeps its key.
TEST(Rename, DirectoryMarkerMovesAlone) {
  StoreWorld world;
  SeedMultipart(world);
  RecordingWriter w = world.Serve(Req("PUT", "/docs/a/?rename&name=docs/z"));
  ASSERT_EQ(w.status(), 204) << w.body();
  // Stored gives "" for an empty object and nullopt for none, so this line also proves that the
  // new marker exists.
  EXPECT_EQ(world.Stored("vol1/z/"), "");
  EXPECT_EQ(world.Stored("vol1/a/"), std::nullopt);
  EXPECT_EQ(world.Stored("vol1/a/below"), "b");
  auto ev = world.front->events->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].EventType, 8);
  EXPECT_EQ(ev[0].ObjectKey, "vol1/z/");
  EXPECT_EQ(ev[0].OriginKey, "vol1/a/");
  EXPECT_EQ(ev[0].OriginVolumeID, 1);
  EXPECT_EQ(ev[0].Size, 0);
  EXPECT_EQ(ev[0].ETag, w.sent_header().Get("ETag"));
}

// With both "b" and "b/" stored, a request for "b" without the slash picks the marker. The plain
// object stays where it is, and no plain "c" appears.
TEST(Rename, NameWithMarkerMovesTheMarker) {
  StoreWorld world;
  SeedMultipart(world);
  RecordingWriter w = world.Serve(Req("PUT", "/docs/b?rename&name=docs/c"));
  ASSERT_EQ(w.status(), 204) << w.body();
  EXPECT_EQ(world.Stored("vol1/c/"), "");
  EXPECT_EQ(world.Stored("vol1/b/"), std::nullopt);
  EXPECT_EQ(world.Stored("vol1/b"), "plain b");
  EXPECT_EQ(world.Stored("vol1/c"), std::nullopt);
}

// The bucket "work" leads to the second volume under "team/", so work/moved.txt is stored as
// vol2/team/moved.txt. The source must be gone from the first volume afterwards.
TEST(Rename, AcrossVolumesCarriesSizeAndOrigin) {
  StoreWorld world;
  SeedMultipart(world);
  RecordingWriter w = world.Serve(Req("PUT", "/docs/mv.txt?rename&name=work/moved.txt"));
  ASSERT_EQ(w.status(), 204) << w.body();
  EXPECT_EQ(world.Stored("vol2/team/moved.txt"), "move me");
  EXPECT_EQ(world.Stored("vol1/mv.txt"), std::nullopt);
  // The write must be signed with the destination volume's key. Comparing the whole list also
  // rules out any other signer.
  EXPECT_EQ(world.SignersOf("PUT", "vol2/team/moved.txt"), std::vector<std::string>{"second-access-key"});
  auto ev = world.front->events->events();
  ASSERT_EQ(ev.size(), 1u);
  // The length of "move me". Unlike the marker's event, this one carries a real size.
  EXPECT_EQ(ev[0].Size, 7);
  EXPECT_EQ(ev[0].OriginVolumeID, 1);
  EXPECT_EQ(ev[0].VolumeID, 2);
  EXPECT_EQ(ev[0].OriginKey, "vol1/mv.txt");
}

// A rename is a copy followed by a delete. When the delete fails the copy is not taken back: the
// client gets the error, the object exists under both keys, and no event claims a move.
TEST(Rename, FailedDeleteLeavesBothAndNoEvent) {
  StoreWorld world;
  SeedMultipart(world);
  world.fake->faults().Add(fake_zorb::ErrorFault("DELETE", "vol1/mv.txt", 500, "InternalError", "", 10));
  RecordingWriter w = world.Serve(Req("PUT", "/docs/mv.txt?rename&name=docs/new.txt"));
  EXPECT_EQ(w.status(), 500) << w.body();
  EXPECT_EQ(world.Stored("vol1/mv.txt"), "move me");
  EXPECT_EQ(world.Stored("vol1/new.txt"), "move me");
  EXPECT_TRUE(world.front->events->events().empty());
}

// A destination that is the source's own stored object is answered from
// the object as it is: nothing is copied, deleted or reported.
TEST(Rename, OntoItsOwnStoredObjectKeepsIt) {
  // The targets reach one stored object by three routes: the same key, a key override and a second
  // mount. The last row shows that a rename onto itself still needs an existing source.
  struct Case {
    std::string name, target;
    int status;
  } cases[] = {
      {"SameKey", "/docs/mv.txt?rename&name=docs/mv.txt", 204},
      {"KeyOverrideOntoIt", "/docs/mv.txt?rename&name=docs/alias.txt", 204},
      {"SecondMountPrefix", "/docs/mv.txt?rename&name=pfx/mv.txt", 204},
      {"MissingSource", "/docs/none.txt?rename&name=docs/none.txt", 404},
  };
  for (const auto& c : cases) {
    // A new world for each row, so request counts and events start from zero.
    StoreWorld world;
    SeedMultipart(world);
    RecordingWriter w = world.Serve(Req("PUT", c.target));
    EXPECT_EQ(w.status(), c.status) << c.name << " " << w.body();
    // The client's own request is a PUT, so this counts what reached the storage, not what reached
    // the proxy.
    EXPECT_EQ(world.Received("PUT"), 0u) << c.name;
    EXPECT_EQ(world.Received("DELETE"), 0u) << c.name;
    EXPECT_TRUE(world.front->events->events().empty()) << c.name;
    if (c.status == 204) {
      EXPECT_EQ(world.Stored("vol1/mv.txt"), "move me") << c.name;
      EXPECT_FALSE(w.sent_header().Get("ETag").empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace orveldrive::s3
