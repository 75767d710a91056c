// The query methods end to end: a populated ledger behind a listening
// endpoint, paged by a client that only sees the wire.
#include <gtest/gtest.h>

#include "base/json.h"
#include "orvel-drive/client/core/rpc/methods.h"
#include "orvel-drive/client/core/rpc/rpc.h"
#include "orvel-drive/client/core/rpc/rpc_test_util.h"
#include "orvel-drive/client/internal/query/query.h"
#include "orvel-drive/client/internal/store/dao/dao_test_util.h"

namespace orveldrive::query {
namespace {

// Gives each test its own running server over a ledger that holds one active volume, "v", shown as
// "Docs".
class QueryEndpointTest : public dao::testing::LedgerTest {
 protected:
  void SetUp() override {
    // Has to run first: the binding below is written through the base fixture's db_.
    LedgerTest::SetUp();
    model::VolumeBinding b;
    b.VolumeID = "v";
    b.VolumeName = "Docs";
    b.LocalRoot = "/s/v";
    b.Enabled = true;
    b.Status = "active";
    ASSERT_FALSE(dao::VolumeBindingDAO(db_.get()).Upsert(b));
    server_ =
        std::make_unique<rpc::Server>(rpc::Config{}, std::make_shared<rpc::StoreProbe>(clock_.Now(), nullptr), &clock_);
    rpc::DriveServices services;
    services.business = New(*db_);
    rpc::RegisterDriveMethods(*server_, services);
    ASSERT_FALSE(server_->Start());
    // The port is known only once the server has started. Taking the text after the last colon
    // also works for hosts that contain colons: "host:4321" gives 4321.
    port_ = std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1));
  }
  void TearDown() override { EXPECT_FALSE(server_->Shutdown(base::Context::Background())); }

  // Params and id are pasted in as raw JSON, so a string id must bring its own quotes, as the
  // paging test's does.
  std::string Body(const std::string& method, const std::string& params, const std::string& id = "1") {
    auto a = rpc::testutil::Post(
        port_, R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}");
    // Holds for failed calls too: a JSON-RPC error travels in the body of a 200 answer.
    EXPECT_EQ(a.status, 200);
    return a.body;
  }

  std::unique_ptr<rpc::Server> server_;
  int port_ = 0;
};

TEST_F(QueryEndpointTest, PagesHistoryByCursor) {
  // The times rise from 10 to 14, and the listing is expected to return the newest row first.
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(dao::SyncHistoryDAO(*db_).Upsert(
        History("upload:" + std::to_string(i), "v", "d/f" + std::to_string(i), "success", 10 + i)));
  }
  std::vector<std::string> ids;
  std::string cursor;
  int pages = 0;
  do {
    std::string params =
        R"({"volumeId":"v","limit":2)" + (cursor.empty() ? "" : R"(,"cursor":")" + cursor + "\"") + "}";
    auto body = base::ParseJSON(Body("drive.listSyncHistory", params, R"("p)" + std::to_string(pages) + "\""));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)["id"], "p" + std::to_string(pages));
    const auto& result = (*body)["result"];
    for (const auto& it : result["items"]) ids.push_back(it["historyId"]);
    // The last page leaves the key out; the empty default then ends the loop.
    cursor = result.value("nextCursor", "");
    // A row written between pages never shows up in this sequence.
    ASSERT_FALSE(dao::SyncHistoryDAO(*db_).Upsert(
        History("upload:late" + std::to_string(pages), "v", "d/x", "queued", 100 + pages)));
    // The bound of 10 in the loop condition keeps a cursor that never runs out from hanging the
    // test.
    ++pages;
  } while (!cursor.empty() && pages < 10);
  // Five rows at two a page make pages of 2, 2 and 1.
  EXPECT_EQ(pages, 3);
  // The late rows carry times from 100 up, so they would stand at the front if a later page read
  // the live table.
  EXPECT_EQ(ids, (std::vector<std::string>{"upload:4", "upload:3", "upload:2", "upload:1", "upload:0"}));
}

TEST_F(QueryEndpointTest, EmptyListsAndErrorsOnTheWire) {
  // Whole bodies are compared, so key order, the closing newline and the difference between null
  // and [] are all fixed here: an empty status listing has null items, the other two an empty
  // array.
  EXPECT_EQ(Body("drive.listSyncStatus", R"({"volumeId":"v"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"volumeStatus":"active","items":null,)"
            R"("counts":{"syncing":0,"failed":0,"conflict":0,"synced":0}}})"
            "\n");
  EXPECT_EQ(Body("drive.listSyncFailures", "{}"), R"({"jsonrpc":"2.0","id":1,"result":{"items":[],"totalCount":0}})"
                                                  "\n");
  // A path under the volume's root that has no rows is an empty result, not an error.
  EXPECT_EQ(Body("drive.listSyncHistory", R"({"localPath":"/s/v/none"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"items":[],)"
            R"("statusCounts":{"queued":0,"syncing":0,"success":0,"failed":0}}})"
            "\n");
  EXPECT_EQ(Body("drive.listSyncStatus", R"({"logicalPath":"a"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":)"
            R"("volumeId is required when logicalPath is specified"}})"
            "\n");
  // "@" is not in the base64url alphabet, so decoding fails before any snapshot is looked up.
  EXPECT_EQ(Body("drive.listSyncHistory", R"({"volumeId":"v","cursor":"@@"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid history cursor"}})"
            "\n");
  EXPECT_EQ(Body("drive.getVolumeStatus", R"({"volumeId":"v"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"volumeId":"v","status":"active","pendingUploads":0,)"
            R"("pendingApplies":0}})"
            "\n");
}

}  // namespace
}  // namespace orveldrive::query
