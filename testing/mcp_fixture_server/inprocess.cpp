/*
 * Connects a client transport to the scripted server through two pipes, with the server on its own
 * thread. Lines the server receives and messages the client has finished writing go into two lists
 * under mu_, and each addition notifies cv_. The Wait methods sleep on cv_ until their list
 * matches; they have no timeout.
 */
#include "testing/mcp_fixture_server/inprocess.h"

#include <algorithm>
#include <cstdlib>

#include "testing/mcp_fixture_server/fixture.h"

namespace mcp_fixture {

namespace transport = orveldaemon::mcp::transport;
namespace sdk = orveldaemon::mcp::sdk;

InProcessServer::InProcessServer(std::string scenario, int64_t max_message_bytes, WrapWriter wrap) {
  auto a = platform::NewPipe();
  auto b = platform::NewPipe();
  if (!a.ok() || !b.ok()) abort();
  to_server_ = *a;
  from_server_ = *b;
  std::shared_ptr<base::ByteWriter> writer = to_server_.write;
  if (wrap) writer = wrap(writer);
  // The closer closes the pipe's own write end, not the wrapped writer, so the server sees end of
  // input whatever the wrapper does.
  transport::Stream s{from_server_.read, writer, [this] {
                        closes_++;
                        to_server_.write->Close();
                        return from_server_.read->Close();
                      }};
  transport::Options options;
  options.MaxMessageBytes = max_message_bytes;
  options.observe_write = [this](const base::Context&, const sdk::Message& m, const transport::WriteResult&) {
    auto text = sdk::EncodeMessage(m);
    std::lock_guard lock(mu_);
    // A message that cannot be encoded still adds an empty entry.
    written_.push_back(text.ok() ? *text : std::string());
    cv_.notify_all();
  };
  auto t = transport::Transport::New(std::move(s), std::move(options));
  if (!t.ok()) abort();
  transport_ = *t;
  // Started last, because the thread uses the pipes, and its log callback the lists, set up before
  // it.
  server_ = std::thread([this, scenario = std::move(scenario)] {
    (void)Serve(scenario, *to_server_.read, *from_server_.write, [this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
      cv_.notify_all();
    });
    // Gives the client end of input once serving has ended, as after an exit reply.
    from_server_.write->Close();
  });
}

// Closing both ends of the pipe to the server makes its read finish, so that the join can return.
InProcessServer::~InProcessServer() {
  (void)transport_->Close();
  to_server_.read->Close();
  server_.join();
}

std::vector<std::string> InProcessServer::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> InProcessServer::Methods() {
  std::vector<std::string> out;
  // Lines() returns a copy, so decoding runs without mu_ held.
  for (const auto& l : Lines()) {
    auto m = sdk::DecodeMessage(l);
    const sdk::Request* r = m.ok() ? std::get_if<sdk::Request>(&*m) : nullptr;
    // A line that does not decode also gives "-", which keeps positions equal to those in Lines().
    out.push_back(r ? r->method : "-");
  }
  return out;
}

std::string InProcessServer::WaitLine(std::string_view needle) {
  std::unique_lock lock(mu_);
  std::string found;
  cv_.wait(lock, [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) {
        // Copied while mu_ is held, since a later push_back may move the strings.
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

void InProcessServer::WaitWritten(std::string_view needle) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    return std::any_of(written_.begin(), written_.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  });
}

void InProcessServer::WaitLines(size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return lines_.size() >= n; });
}

}  // namespace mcp_fixture
