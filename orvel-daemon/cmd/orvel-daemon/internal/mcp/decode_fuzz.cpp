// Fuzz entry point: the parameter decoding and checks of the seven MCP
// methods, and the decoding of a frame's MCP message. The first byte picks
// the method (or, from 7 on, the frame message decoder); the rest is the
// "params" value. No input may crash a handler, and no request without a
// connection generation may reach the pool or the stream manager.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/request_service.h"
#include "orvel-daemon/cmd/orvel-daemon/internal/mcp/stream_service.h"

namespace {

using namespace orveldaemon;
namespace rp = plugin::requestpool;

// abort is what the fuzzer records as a crash, together with the input. Because of noreturn, the
// overrides below can end in Fail without returning a value.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Stands in for the pool: the three calls a request could lead to abort the process, while Close
// and GetStats give empty answers because reaching them breaks no rule.
class NoPool final : public mcpservice::RequestPool {
 public:
  base::Error Close(const base::Context&) override { return {}; }
  std::pair<rp::EnsureResult, base::Error> Ensure(const base::Context&, const plugin::StdioLaunch&,
                                                  const rp::EnsureOptions&) override {
    Fail("ensure reached the pool");
  }
  base::Result<rp::ProfileSelection> SelectProfile(const base::Context&, const rp::CallTarget&,
                                                   const rp::ProfileOptions&) override {
    Fail("list_tools reached the pool");
  }
  base::Result<std::shared_ptr<mcpservice::PoolCall>> StartCallTool(const base::Context&, const rp::CallTarget&,
                                                                    const rp::CallParams&,
                                                                    const rp::CallOptions&) override {
    Fail("call_tool reached the pool");
  }
  rp::Stats GetStats() override { return {}; }
};

// The counterpart for streams: closing the owner as a whole is allowed, but opening, closing or
// writing to a single stream aborts.
class NoOwner final : public mcpservice::StreamOwner {
 public:
  base::Error Close(const base::Context&) override { return {}; }
  base::Error CloseStream(const base::Context&, const std::string&) override { Fail("close reached the owner"); }
  base::Result<bool> Open(const base::Context&, const std::string&, const plugin::StdioLaunch&,
                          const plugin::StreamOpenOptions&) override {
    Fail("open reached the owner");
  }
  base::Error WriteMessage(const base::Context&, const std::string&, const jsonrpc2::Message&) override {
    Fail("frame reached the owner");
  }
};

struct Services {
  Services() {
    mcpservice::RequestServiceOptions ro;
    ro.pool = std::make_shared<NoPool>();
    ro.home_dir = "";
    ro.load_package = [](const std::string&) -> base::Result<std::shared_ptr<const mcpservice::PackagePreparer>> {
      Fail("a package was loaded");
    };
    requests = *mcpservice::RequestService::New(std::move(ro));
    mcpservice::StreamServiceOptions so;
    so.owner = std::make_shared<NoOwner>();
    so.home_dir = "";
    so.load_package = ro.load_package;
    streams = mcpservice::StreamService::New(std::move(so));
  }
  std::shared_ptr<mcpservice::RequestService> requests;
  std::shared_ptr<mcpservice::StreamService> streams;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built with the first input and kept for the life of the process, so the services are shared by
  // all inputs and their destructors do not run.
  static Services* s = new Services();
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder keeps each byte value usable: 0 to 6 index kMethods, 7 selects the message
  // decoder, and 9 is mcp/call_tool again.
  const uint8_t pick = data[0] % 8;
  if (pick == 7) {
    // Rejecting the input is a fine outcome. The rule concerns acceptance: a decoded message must
    // be non-empty and free of CR and LF, so "{}" may pass but "{}" followed by a newline may not.
    auto m = mcpservice::DecodeMCPMessage(rest);
    if (m.ok() && (rest.empty() || rest.find_first_of("\r\n") != std::string_view::npos)) {
      Fail("a message that is empty or not one line was accepted");
    }
    return 0;
  }
  static const char* const kMethods[] = {"mcp/ensure", "mcp/call_tool", "mcp/cancel_call", "mcp/list_tools",
                                         "mcp/open", "mcp/frame", "mcp/close"};
  // The input is spliced in unescaped, so it can also reach past params: {},"id":7 yields a
  // message with a second id.
  auto request = jsonrpc::DecodeMessage(std::string(R"({"jsonrpc":"2.0","id":"f","method":")") + kMethods[pick] +
                                        R"(","params":)" + std::string(rest) + "}");
  // Input that does not form a message ends here and is no finding.
  if (!request.ok()) return 0;
  const base::Context bg = base::Context::Background();
  // Starts out as a success, so a case that forgot to assign its answer would trip the check after
  // the switch.
  base::Result<dispatch::Value> answer = dispatch::Value();
  // The order of the cases must match kMethods, or a message would go to the handler of another
  // method.
  switch (pick) {
    case 0: answer = s->requests->Ensure(bg, *request); break;
    case 1: answer = s->requests->CallTool(bg, *request); break;
    case 2: answer = s->requests->CancelCall(bg, *request); break;
    case 3: answer = s->requests->ListTools(bg, *request); break;
    case 4: answer = s->streams->Open(bg, *request); break;
    case 5: answer = s->streams->Frame(bg, *request); break;
    default: answer = s->streams->CloseRequest(bg, *request); break;
  }
  // Without a connection generation nothing succeeds.
  if (answer.ok()) Fail("a request without a generation was answered with a result");
  return 0;
}
