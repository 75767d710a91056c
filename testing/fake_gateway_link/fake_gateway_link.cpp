#include "testing/fake_gateway_link/fake_gateway_link.h"

#include "orvel-daemon/cmd/orvel-daemon/internal/jsonrpc/jsonrpc.h"
#include "orvel-daemon/internal/messagechannel/errors.h"
#include "orvel-daemon/internal/velmora/transport.h"
#include "base/sentinel.h"

namespace fake_gateway_link {

namespace jsonrpc = orveldaemon::jsonrpc;
namespace mc = orveldaemon::messagechannel;

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(60);

const base::Error ErrSendFailed = base::NewSentinel("fake gateway link: send failed");

class Generation;

class FrameSender final : public orveldaemon::dispatch::Sender {
 public:
  explicit FrameSender(std::weak_ptr<Generation> gen) : gen_(std::move(gen)) {}
  base::Error Send(const base::Context& ctx, const jsonrpc::Message& msg) override;

 private:
  std::weak_ptr<Generation> gen_;
};

class Generation final : public transport::ChannelGeneration, public std::enable_shared_from_this<Generation> {
 public:
  Generation(Link* link, transport::MessageChannelSource source, mc::Limits own, transport::FragmentSendFunc send,
             transport::MessageChannelHandleFunc handle)
      : link_(link), source_(std::move(source)), own_(own), send_(std::move(send)), handle_(std::move(handle)) {
    link_->AddLive(1);
  }
  ~Generation() override {
    std::lock_guard lock(mu_);
    if (!closed_) link_->AddLive(-1);
  }

  const transport::MessageChannelSource& Source() const override { return source_; }
  std::optional<mc::Limits> SendLimits() const override {
    std::lock_guard lock(mu_);
    if (!bound_) return std::nullopt;
    return limits_;
  }
  base::Error BindPeerReceiveLimits(const mc::Limits& peer, int protocol_version) override {
    BASE_RETURN_IF_ERROR(mc::Validate(peer));
    std::lock_guard lock(mu_);
    if (bound_) return transport::ErrMessageChannelHelloBound;
    limits_ = mc::Limits{std::min(own_.max_encoded_fragment_bytes, peer.max_encoded_fragment_bytes),
                         std::min(own_.max_fragment_data_bytes, peer.max_fragment_data_bytes),
                         std::min(own_.max_fragment_count, peer.max_fragment_count),
                         std::min(own_.max_message_bytes, peer.max_message_bytes)};
    version_ = std::clamp(protocol_version, 1, 2);
    bound_ = true;
    return {};
  }
  base::Error Receive(const base::Context& ctx, std::string_view payload) override {
    bool bound;
    {
      std::lock_guard lock(mu_);
      if (closed_) return transport::ErrMessageChannelClosed;
      bound = bound_;
    }
    if (!bound) {
      auto m = jsonrpc::DecodeMessage(payload);
      if (!m.ok() || !jsonrpc::IsResponse(*m)) {
        MarkClosed();
        return transport::ErrMessageChannelBootstrapFrame;
      }
    }
    return handle_(ctx, source_, payload);
  }
  base::Error Close(const base::Context&) override {
    MarkClosed();
    return {};
  }
  std::shared_ptr<orveldaemon::dispatch::Sender> FrameSender() override {
    return std::make_shared<fake_gateway_link::FrameSender>(weak_from_this());
  }

  base::Error SendMessage(const base::Context& ctx, const jsonrpc::Message& msg) {
    std::string text = jsonrpc::Encode(msg);
    {
      std::lock_guard lock(mu_);
      if (closed_) return transport::ErrMessageChannelClosed;
      if (!bound_) {
        auto method = msg.find("method");
        bool hello = jsonrpc::IsRequest(msg) && method != msg.end() && method->second.text() == "daemon/hello";
        if (!hello && !jsonrpc::IsResponse(msg)) return transport::ErrMessageChannelHelloPending;
      } else if (static_cast<int64_t>(text.size()) > limits_.max_message_bytes) {
        return mc::Errorf(mc::kFrameTooLarge, "rawData {} exceeds MaxMessageBytes {}", text.size(),
                          limits_.max_message_bytes);
      }
    }
    return send_(ctx, text);
  }

 private:
  void MarkClosed() {
    link_->Event("generation close");
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    link_->AddLive(-1);
  }

  Link* const link_;
  const transport::MessageChannelSource source_;
  const mc::Limits own_;
  const transport::FragmentSendFunc send_;
  const transport::MessageChannelHandleFunc handle_;
  mutable std::mutex mu_;
  bool bound_ = false;
  bool closed_ = false;
  mc::Limits limits_;
  int version_ = 0;
};

base::Error FrameSender::Send(const base::Context& ctx, const jsonrpc::Message& msg) {
  auto gen = gen_.lock();
  if (!gen) return transport::ErrMessageChannelClosed;
  return gen->SendMessage(ctx, msg);
}

class Deps final : public transport::ChannelDeps {
 public:
  Deps(Link* link, transport::MessageChannelConfig cfg) : link_(link), cfg_(std::move(cfg)) {}
  mc::ReceiveLimits ReceiveLimits() const override { return cfg_.receive_limits; }
  base::Result<std::shared_ptr<transport::ChannelGeneration>> NewGeneration(
      const transport::MessageChannelIdentity& id, transport::FragmentSendFunc send,
      transport::MessageChannelHandleFunc handle) override {
    if (!send || !handle) return base::NewError("fake gateway link: generation needs a send function and a handler");
    BASE_TRY(std::string scope, transport::NewMessageChannelScope(id));
    return std::shared_ptr<transport::ChannelGeneration>(std::make_shared<Generation>(
        link_, transport::MessageChannelSource(scope), cfg_.send_limits, std::move(send), std::move(handle)));
  }

 private:
  Link* const link_;
  const transport::MessageChannelConfig cfg_;
};

}  // namespace

base::json DefaultHelloResult(int64_t health_interval_ms, int64_t server_time_ms) {
  base::json r = {{"protocolVersion", 2},
                  {"gatewayVersion", "fake-gw-1"},
                  {"connectionId", "conn-1"},
                  {"transportCapabilities",
                   {{"messageChannelReceiveLimits",
                     {{"maxEncodedFragmentBytes", mc::kDefaultLimits.max_encoded_fragment_bytes},
                      {"maxFragmentDataBytes", mc::kDefaultLimits.max_fragment_data_bytes},
                      {"maxFragmentCount", mc::kDefaultLimits.max_fragment_count},
                      {"maxMessageBytes", mc::kDefaultLimits.max_message_bytes}}}}}};
  if (health_interval_ms != 0) r["healthIntervalMs"] = health_interval_ms;
  if (server_time_ms != 0) r["serverTimeMs"] = server_time_ms;
  return r;
}

// ---- Conn

Conn::Conn(Link* link, std::string device_id, HelloAnswer hello, std::set<size_t> failing_sends)
    : link_(link), device_id_(std::move(device_id)), hello_(std::move(hello)), failing_sends_(std::move(failing_sends)) {
  link_->AddLive(1);
  peer_ = std::thread([this] { Serve(); });
}

Conn::~Conn() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (peer_.joinable()) peer_.join();
}

bool Conn::Down() const {
  std::lock_guard lock(mu_);
  return down_;
}

void Conn::JoinPeer() {
  if (peer_.joinable()) peer_.join();
}

void Conn::Serve() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || down_ || (started_ && !inbound_.empty()); });
    if (stopping_ || down_) break;
    std::string msg = std::move(inbound_.front());
    inbound_.pop_front();
    FragmentHandler h = handler_;
    lock.unlock();
    base::Error err = h ? h(base::Context::Background(), msg) : base::Error();
    if (err) Disconnect(err.text());
    lock.lock();
  }
}

void Conn::OnMessageChannelFragment(FragmentHandler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void Conn::OnDisconnect(DisconnectCallback cb) {
  std::string reason;
  {
    std::lock_guard lock(mu_);
    if (!down_ || fired_) {
      on_disconnect_ = std::move(cb);
      return;
    }
    fired_ = true;
    reason = reason_;
  }
  cb(reason);
}

void Conn::Start() {
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  cv_.notify_all();
}

base::Error Conn::Close(std::string_view reason) {
  Disconnect(std::string(reason));
  return {};
}

void Conn::Disconnect(const std::string& reason) {
  DisconnectCallback cb;
  {
    std::lock_guard lock(mu_);
    if (down_) return;
    down_ = true;
    reason_ = reason;
    if (on_disconnect_) {
      fired_ = true;
      cb = std::move(on_disconnect_);
    }
  }
  cv_.notify_all();
  link_->AddLive(-1);
  if (cb) cb(reason);
}

void Conn::Drop(const std::string& reason) { Disconnect(reason); }

base::Error Conn::SendPayloadContext(const base::Context& ctx, std::string_view payload) {
  if (ctx.Done()) return ctx.Err();
  base::json msg = base::json::parse(payload, nullptr, false);
  std::lock_guard lock(mu_);
  ++sends_;
  cv_.notify_all();
  if (down_) return orveldaemon::velmora::ErrNotConnected;
  if (failing_sends_.count(sends_)) return ErrSendFailed;
  received_.push_back(Received{msg, link_->clock().Now()});
  if (msg.is_object() && msg.value("method", "") == "daemon/hello" && msg.contains("id")) {
    base::json answer = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    switch (hello_.kind) {
      case HelloAnswer::kResult:
        answer["result"] = hello_.result.is_null() ? DefaultHelloResult() : hello_.result;
        break;
      case HelloAnswer::kError: {
        base::json e = {{"code", hello_.code}, {"message", hello_.message}};
        if (hello_.data) e["data"] = *hello_.data;
        answer["error"] = e;
        break;
      }
      case HelloAnswer::kNone:
        return {};
    }
    inbound_.push_back(answer.dump());
  }
  return {};
}

std::vector<Received> Conn::Messages() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::optional<Received> Conn::WaitForID(const base::json& id) const {
  std::unique_lock lock(mu_);
  std::optional<Received> found;
  cv_.wait_for(lock, kWaitLimit, [&] {
    for (const Received& r : received_) {
      if (r.message.is_object() && r.message.value("id", base::json()) == id && !r.message.contains("method")) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Received> Conn::WithMethod(std::string_view method) const {
  std::vector<Received> out;
  for (Received& r : Messages()) {
    if (r.message.is_object() && r.message.value("method", "") == method) out.push_back(std::move(r));
  }
  return out;
}

std::optional<Received> Conn::WaitForMethod(std::string_view method, size_t n) const {
  std::unique_lock lock(mu_);
  std::optional<Received> found;
  cv_.wait_for(lock, kWaitLimit, [&] {
    size_t seen = 0;
    for (const Received& r : received_) {
      if (r.message.is_object() && r.message.value("method", "") == method && ++seen == n) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool Conn::WaitForSends(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kWaitLimit, [&] { return sends_ >= n; });
}

size_t Conn::Sends() const {
  std::lock_guard lock(mu_);
  return sends_;
}

void Conn::Push(const base::json& message) {
  {
    std::lock_guard lock(mu_);
    inbound_.push_back(message.dump());
  }
  cv_.notify_all();
}

std::string Conn::CloseReason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

bool Conn::WaitClosed() const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kWaitLimit, [&] { return down_; });
}

// ---- Link

Link::Link(base::Clock* clock) : clock_(clock) {}

Link::~Link() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) c->Drop("fake gateway link destroyed");
}

void Link::ScriptDials(std::vector<DialOutcome> outcomes, DialOutcome after) {
  std::lock_guard lock(mu_);
  dials_.assign(outcomes.begin(), outcomes.end());
  after_dial_ = std::move(after);
}

void Link::ScriptHellos(std::vector<HelloAnswer> answers, HelloAnswer after) {
  std::lock_guard lock(mu_);
  hellos_.assign(answers.begin(), answers.end());
  after_hello_ = std::move(after);
}

void Link::FailSends(std::set<size_t> sends) {
  std::lock_guard lock(mu_);
  failing_sends_ = std::move(sends);
}

void Link::OnEvent(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  on_event_ = std::move(fn);
}

void Link::Event(const std::string& e) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_event_;
  }
  if (fn) fn(e);
}

void Link::AddLive(int delta) {
  std::lock_guard lock(mu_);
  live_ += delta;
  cv_.notify_all();
}

size_t Link::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::vector<Link::DialRecord> Link::Dials() const {
  std::lock_guard lock(mu_);
  return dial_records_;
}

bool Link::WaitForDials(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kWaitLimit, [&] { return dial_records_.size() >= n; });
}

std::shared_ptr<Conn> Link::WaitForConn(size_t n) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kWaitLimit, [&] { return conns_.size() >= n; })) return nullptr;
  return conns_[n - 1];
}

base::Result<std::shared_ptr<transport::GatewayConn>> Link::Dial(const base::Context& ctx,
                                                                 const transport::Options& opts) {
  DialOutcome outcome;
  HelloAnswer hello;
  std::set<size_t> failing;
  {
    std::lock_guard lock(mu_);
    dial_records_.push_back(DialRecord{opts, clock_->Now()});
    if (!dials_.empty()) {
      outcome = dials_.front();
      dials_.pop_front();
    } else {
      outcome = after_dial_;
    }
    if (outcome.kind == DialOutcome::kConnected) {
      if (!hellos_.empty()) {
        hello = hellos_.front();
        hellos_.pop_front();
      } else {
        hello = after_hello_;
      }
    }
    failing = failing_sends_;
    cv_.notify_all();
  }
  switch (outcome.kind) {
    case DialOutcome::kRefused:
      return base::Wrap(base::MakeError<transport::HandshakeHTTPError>(outcome.status, "fake-log", ""),
                        "velmora handshake");
    case DialOutcome::kFailed:
      return base::NewError("dial tcp: connection refused");
    case DialOutcome::kBlocked: {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      base::WaitUntil(ctx, cv, lock, [] { return false; });
      return ctx.Err();
    }
    case DialOutcome::kConnected:
      break;
  }
  std::shared_ptr<Conn> conn(new Conn(this, outcome.device_id, std::move(hello), std::move(failing)));
  std::vector<std::shared_ptr<Conn>> ended;
  {
    std::lock_guard lock(mu_);
    conns_.push_back(conn);
    // Peer threads of connections that went down end at once; joining
    // them here keeps a long run from piling up finished threads.
    while (reaped_ + 1 < conns_.size() && conns_[reaped_]->Down()) ended.push_back(conns_[reaped_++]);
  }
  for (auto& c : ended) c->JoinPeer();
  cv_.notify_all();
  return std::shared_ptr<transport::GatewayConn>(conn);
}

bool Link::IsAuthenticationError(const base::Error& err) const { return transport::IsAuthenticationError(err); }

base::Result<std::shared_ptr<transport::ChannelDeps>> Link::NewChannelDeps(const transport::MessageChannelConfig& cfg) {
  BASE_RETURN_IF_ERROR(mc::Validate(cfg.receive_limits));
  return std::shared_ptr<transport::ChannelDeps>(std::make_shared<Deps>(this, cfg));
}

}  // namespace fake_gateway_link
