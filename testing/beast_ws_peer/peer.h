// An in-process websocket server on Boost.Beast for tests and benchmarks
// of websocket clients: it listens on 127.0.0.1, accepts the upgrade with
// the subprotocol named at start, and then, per connection, either drains
// every message (kSink, counting bytes) or reads one message and drops the
// TCP connection without a close frame (kDropAfterFirst). A plain HTTP
// request (no upgrade) is answered with the body set by AnswerHttp, or 404,
// and its connection closed: enough for a client's key exchange before its
// websocket.
//
// Thread safety: safe for concurrent use. Shutdown and the destructor wait
// for every connection to be closed by its client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace beast_ws_peer {

enum class Mode { kSink, kDropAfterFirst };

class Peer {
 public:
  Peer(Mode mode, std::string subprotocol);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Stops accepting and waits until every connection has been closed by its
  // client; the counts are final afterwards. Also done by the destructor.
  void Shutdown();

  // The JSON body of the answer (200) to plain HTTP requests, any path.
  void AnswerHttp(std::string json_body);

  uint16_t port() const;
  // "ws://127.0.0.1:<port>/ws"
  std::string Url() const;
  // Payload bytes of the messages read so far.
  uint64_t BytesRead() const;
  uint64_t MessagesRead() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace beast_ws_peer
