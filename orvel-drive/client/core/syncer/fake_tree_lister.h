// A remote tree lister for tests: pages over a fixed list of entries with
// numeric continuation cursors, scripted pages answered first (so a flat
// listing can put a file and a directory of one path on different pages, or
// a cursor can refuse to move), and a not-ready state.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "orvel-drive/client/core/syncer/tree_lister.h"

namespace orveldrive::syncer::testing {

class FakeTreeLister final : public TreeLister {
 public:
  base::Result<ListEffectiveTreeResult> ListEffectiveTree(const base::Context& ctx,
                                                          const ListEffectiveTreeInput& in) override {
    if (auto err = ctx.Err()) return err;
    std::lock_guard<std::mutex> lock(mu_);
    inputs_.push_back(in);
    if (not_ready_) return ErrTreeListerNotReady;
    if (!scripted_.empty()) {
      ListEffectiveTreeResult r = std::move(scripted_.front());
      scripted_.pop_front();
      return r;
    }
    size_t from = in.Cursor.empty() ? 0 : std::stoul(in.Cursor);
    size_t n = in.Limit > 0 ? static_cast<size_t>(in.Limit) : page_;
    ListEffectiveTreeResult r;
    for (size_t i = from; i < entries_.size() && i < from + n; ++i) r.Entries.push_back(entries_[i]);
    const size_t next = std::min(entries_.size(), from + n);
    r.HasMore = next < entries_.size();
    if (r.HasMore) r.NextCursor = std::to_string(next);
    return r;
  }

  void SetEntries(std::vector<TreeEntry> e) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_ = std::move(e);
  }
  void Script(ListEffectiveTreeResult page) {
    std::lock_guard<std::mutex> lock(mu_);
    scripted_.push_back(std::move(page));
  }
  void SetNotReady(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    not_ready_ = on;
  }
  std::vector<ListEffectiveTreeInput> Inputs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return inputs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<TreeEntry> entries_;
  std::deque<ListEffectiveTreeResult> scripted_;
  std::vector<ListEffectiveTreeInput> inputs_;
  size_t page_ = 500;
  bool not_ready_ = false;
};

}  // namespace orveldrive::syncer::testing
