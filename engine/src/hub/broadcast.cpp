/*
 * Sent texts sit in a deque numbered by sequence, and each subscription keeps the number it reads
 * next. send trims texts that are already read or over the bounds, then calls armed wakers after
 * releasing the lock; try_next indexes by sequence and reports any gap as Lagged.
 */
#include "hub/broadcast.h"

#include <algorithm>

namespace pelk {

std::shared_ptr<Broadcast> make_broadcast(size_t capacity, size_t max_bytes) {
  return std::make_shared<Broadcast>(capacity, max_bytes);
}

void Broadcast::drop_over_bounds() {
  // The newest event always stays, however long it is.
  while (ring_.size() > capacity_ || (bytes_ > max_bytes_ && ring_.size() > 1)) {
    bytes_ -= ring_.front()->size();
    ring_.pop_front();
    ++first_seq_;
  }
}

void Broadcast::drop_read() {
  // With every subscriber caught up, this drops the whole ring.
  uint64_t oldest_unread = next_seq_;
  for (const Subscription* s : subs_) oldest_unread = std::min(oldest_unread, s->next_);
  while (first_seq_ < oldest_unread && !ring_.empty()) {
    bytes_ -= ring_.front()->size();
    ring_.pop_front();
    ++first_seq_;
  }
}

void Broadcast::send(std::string text) {
  std::vector<std::shared_ptr<const std::function<void()>>> wake;
  {
    MutexLock g(m_);
    // With no subscriber nothing is kept, and sequence numbers do not advance.
    if (subs_.empty()) return;
    drop_read();
    bytes_ += text.size();
    ring_.push_back(std::make_shared<const std::string>(std::move(text)));
    ++next_seq_;
    drop_over_bounds();
    wake.reserve(armed_);
    for (Subscription* s : subs_) {
      if (!s->armed_) continue;
      s->armed_ = false;
      wake.push_back(s->waker_);
    }
    armed_ = 0;
  }
  // Each waker fires once; the subscriber must arm again to be woken by a later send.
  for (auto& w : wake) (*w)();
}

std::unique_ptr<Subscription> Broadcast::subscribe() {
  MutexLock g(m_);
  auto s = std::unique_ptr<Subscription>(new Subscription(shared_from_this(), next_seq_));
  subs_.push_back(s.get());
  return s;
}

std::pair<size_t, size_t> Broadcast::held() const {
  MutexLock g(m_);
  return {ring_.size(), bytes_};
}

Subscription::Item Subscription::try_next() {
  MutexLock g(b_->m_);
  if (next_ < b_->first_seq_) {
    uint64_t missed = b_->first_seq_ - next_;
    next_ = b_->first_seq_;
    return Lagged{missed};
  }
  if (next_ >= b_->next_seq_) {
    // Nothing new.
    return Empty{};
  }
  // Example: with first_seq_ 6 and next_ 7, this reads ring_[1].
  auto text = b_->ring_[static_cast<size_t>(next_ - b_->first_seq_)];
  ++next_;
  return text;
}

void Subscription::keep_waker(std::function<void()> wake) {
  auto kept = std::make_shared<const std::function<void()>>(std::move(wake));
  MutexLock g(b_->m_);
  waker_ = std::move(kept);
}

void Subscription::arm() {
  std::shared_ptr<const std::function<void()>> now;
  {
    MutexLock g(b_->m_);
    if (!waker_) return;
    // Nothing is waiting, so armed_ stays set, and the broadcast's count rises only once however
    // often arm is called.
    if (next_ >= b_->next_seq_) {
      if (!armed_) ++b_->armed_;
      armed_ = true;
      return;
    }
    if (armed_) --b_->armed_;
    armed_ = false;
    now = waker_;
  }
  (*now)();
}

Subscription::~Subscription() {
  MutexLock g(b_->m_);
  auto& subs = b_->subs_;
  subs.erase(std::remove(subs.begin(), subs.end(), this), subs.end());
  if (armed_) --b_->armed_;
  b_->drop_read();
}

}  // namespace pelk
