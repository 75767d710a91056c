/*
 * Builds the upload stage from its collaborators, provides two uploaders that transfer nothing and
 * the default jitter source, and defers intents. Optional abilities of the collaborators are found
 * by dynamic_cast and kept as raw pointers into objects that the stage's shared pointers keep
 * alive. The With methods assign members without a lock, so they have to run before any worker
 * uses the stage.
 */
#include "orvel-drive/client/core/syncer/upload.h"

#include <cctype>
#include <cstring>
#include <random>

#include "base/crypto.h"
#include "base/text.h"
#include "orvel-drive/client/internal/logs/logs.h"

namespace orveldrive::syncer {

base::Result<UploadResult> NotReadyUploader::Upload(const base::Context&, const UploadSpec& spec) {
  logs::Warnf("[syncer] upload requested but proxy not ready: volume={} op={} path={}", spec.VolumeID, spec.Op,
              spec.LogicalPath);
  return ErrUploaderNotReady;
}

base::Result<UploadResult> FakeSuccessUploader::Upload(const base::Context&, const UploadSpec& spec) {
  auto uuid = base::NewUUIDv4();
  if (!uuid.ok()) return base::Errorf("syncer: fake upload version: {}", uuid.error());
  logs::Debugf("[syncer] FAKE upload success (test-only, NO real ZORB write): volume={} op={} path={}", spec.VolumeID, spec.Op, spec.LogicalPath);
  // The local hash fills the ETag field, so a spec without a hash yields a receipt with a blank
  // one.
  return UploadResult{"fake-" + *uuid, spec.Size, spec.LocalHash, 0, 0};
}

bool FakeUploadRequested(std::string_view value) {
  std::string v(base::TrimSpace(value));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed. " Yes " ends up as "yes" and counts as on.
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::shared_ptr<Uploader> FakeUploaderFromEnv(const char* env_value) {
  // Null is tested first, since a string_view must not be built from a null pointer.
  if (env_value == nullptr || !FakeUploadRequested(env_value)) return nullptr;
  logs::Warnf("[core] {} enabled (test-only: uploads are FAKED, NO real ZORB write)", kFakeUploadEnv);
  return std::make_shared<FakeSuccessUploader>();
}

// A null queue gives all-null capabilities, because dynamic_cast of null is null. The pointers are
// borrowed and hold only while the queue lives.
UploadQueueCaps CapsOf(UploadQueueSource* queue) {
  UploadQueueCaps caps;
  caps.get = dynamic_cast<UploadGetter*>(queue);
  caps.defer = dynamic_cast<UploadDeferrer*>(queue);
  caps.exists = dynamic_cast<UploadExistence*>(queue);
  caps.move_from = dynamic_cast<MoveSourceLookup*>(queue);
  caps.move_validation = dynamic_cast<MoveValidationUpdater*>(queue);
  caps.receipt = dynamic_cast<UploadReceiptMarker*>(queue);
  caps.discard = dynamic_cast<TerminalHistoryDiscarder*>(queue);
  return caps;
}

// Each thread seeds its own generator on its first call, so draws need no lock. The shift by 11
// leaves at most 2^53 - 1, which makes the largest result 1 - 2^-53.
double UniformRandom() {
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    if (auto bytes = base::RandomBytes(sizeof seed); bytes.ok()) {
      std::memcpy(&seed, bytes->data(), sizeof seed);
    } else {
      // No random source: the thread's own address and the time still
      // spread the retries of different threads.
      seed = std::random_device{}() ^ static_cast<uint64_t>(base::UnixNanos(base::SystemClock().Now()));
    }
    return std::mt19937_64(seed);
  }();
  // The top 53 bits as a fraction: never 1.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

// Members are initialised in the order the class declares them, not the order written here.
// uploads_ must stay declared before queue_caps_, and clock_ before started_ms_, because the later
// initialisers read the earlier members. db and clock are not owned and must outlive the stage.
UploadAdapter::UploadAdapter(UploadAdapterConfig cfg, std::shared_ptr<UploadQueueSource> uploads, store::DB* db,
                             std::shared_ptr<Uploader> up, std::shared_ptr<detector::FS> fs,
                             std::shared_ptr<UploadPathMapper> mapper, std::shared_ptr<PathLocker> locker,
                             std::shared_ptr<SyncHistorySink> history, base::Clock& clock)
    : volume_id_(std::move(cfg.VolumeID)),
      volume_name_(std::move(cfg.VolumeName)),
      batch_max_(cfg.BatchMax > 0 ? cfg.BatchMax : kUploadBatchMax),
      uploads_(std::move(uploads)),
      queue_caps_(CapsOf(uploads_.get())),
      db_(db),
      up_(std::move(up)),
      fs_(std::move(fs)),
      mapper_(std::move(mapper)),
      locker_(std::move(locker)),
      history_(std::move(history)),
      clock_(clock),
      jitter_frac_(cfg.JitterFrac),
      policy_(std::move(cfg.Policy)),
      limiter_(std::move(cfg.Limiter)),
      started_ms_(base::UnixMillis(clock_.Now())) {
  // Without a positive fraction rand_fn_ stays empty, which leaves retry delays without jitter.
  if (jitter_frac_ > 0) rand_fn_ = UniformRandom;
  // These lookups go through the members, since the parameters were moved from and are null by
  // now.
  receipt_recoverer_ = dynamic_cast<ReceiptRecoverer*>(up_.get());
  mapper_root_ = dynamic_cast<UploadRootProvider*>(mapper_.get());
  history_discarder_ = dynamic_cast<HistoryActiveDiscarder*>(history_.get());
  history_deleter_ = dynamic_cast<HistoryTaskDeleter*>(history_.get());
}

UploadAdapter& UploadAdapter::WithRootHealthGuard(std::function<base::Error()> check) {
  root_health_ = std::move(check);
  return *this;
}
UploadAdapter& UploadAdapter::WithFailures(std::shared_ptr<SyncFailureSink> failures) {
  failures_ = std::move(failures);
  // Looked up again with each new sink; otherwise the pointer would still refer to the sink just
  // released.
  failure_retry_updater_ = dynamic_cast<SyncFailureRetryUpdater*>(failures_.get());
  return *this;
}
UploadAdapter& UploadAdapter::WithSyncWorkMetrics(std::shared_ptr<syncwork::Tracker> tracker) {
  sync_work_metrics_ = std::move(tracker);
  return *this;
}
UploadAdapter& UploadAdapter::WithMetrics(std::shared_ptr<windowmetrics::Collector> metrics) {
  metrics_ = std::move(metrics);
  return *this;
}
UploadAdapter& UploadAdapter::WithConnectivity(std::shared_ptr<connectivity::Tracker> tracker) {
  connectivity_ = std::move(tracker);
  return *this;
}
UploadAdapter& UploadAdapter::WithDestructiveEventFence(std::shared_ptr<DestructiveEventFence> fence) {
  destructive_fence_ = std::move(fence);
  return *this;
}
UploadAdapter& UploadAdapter::WithExcludedPath(std::function<bool(std::string_view)> excluded) {
  excluded_ = std::move(excluded);
  return *this;
}
UploadAdapter& UploadAdapter::WithLocalRescan(LocalRescan rescan) {
  local_rescan_ = std::move(rescan);
  return *this;
}
UploadAdapter& UploadAdapter::WithRandomSource(RandomFunc rand) {
  if (jitter_frac_ > 0) rand_fn_ = std::move(rand);
  return *this;
}

base::Error UploadAdapter::DeferUpload(const model::PendingUpload& u, std::string_view reason) {
  // A queue without this capability keeps the row's due time as it was, and the call still
  // succeeds.
  if (queue_caps_.defer) {
    // A deferral at 10000 ms sets the next attempt to 13000 ms. A row changed meanwhile is left
    // alone without an error, so the line below is logged even when nothing was moved.
    if (base::Error err = queue_caps_.defer->DeferUnchanged(u, NowMs() + kUploadDeferMs)) return err;
  }
  logs::Debugf("[syncer] upload deferred volume={} path={} reason={}", volume_id_, base::Quote(u.LogicalPath),
               reason);
  return {};
}

}  // namespace orveldrive::syncer
