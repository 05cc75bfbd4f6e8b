// One batch read from the adapter or the transport, grouped per peer: each
// peer with elements in the batch gets one container, in the order the
// peers first appear. Batches are small, so a linear search beats a map and
// the grouping never allocates once its capacity is reserved.
//
// Not thread-safe: one per routine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace orvane::device {

class Peer;

template <class Container>
class PeerBatches {
 public:
  explicit PeerBatches(size_t capacity) { entries_.reserve(capacity); }

  // `peer`'s container in this batch, taken from `newContainer` for the
  // peer's first element.
  template <class New>
  Container* For(const std::shared_ptr<Peer>& peer, New newContainer) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == peer; });
    if (it != entries_.end()) return it->second;
    entries_.emplace_back(peer, newContainer());
    return entries_.back().second;
  }

  // Hands every (peer, container) to `fn` in order, then forgets them.
  template <class Fn>
  void Drain(Fn fn) {
    for (auto& [peer, container] : entries_) fn(peer, container);
    entries_.clear();
  }

 private:
  std::vector<std::pair<std::shared_ptr<Peer>, Container*>> entries_;
};

}  // namespace orvane::device
