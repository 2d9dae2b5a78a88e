#include "server/line_budget.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace pelk {

bool LineBudget::take(size_t n) {
  size_t now = held_.load(std::memory_order_relaxed);
  do {
    if (n > bytes_ || now > bytes_ - n) return false;
  } while (!held_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

void LineBudget::give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

bool HeldLine::grow(size_t capacity) {
  if (capacity <= cap_) return true;
  size_t more = charge(capacity) - charge(cap_);
  if (more > 0 && !budget_->take(more)) return false;
  char* grown = resize(capacity);
  if (grown == nullptr) {
    if (more > 0) budget_->give(more);
    return false;
  }
  buf_ = grown;
  cap_ = capacity;
  return true;
}

namespace {
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not follow mremap: pages it moves keep what the
// sanitizer knew of the place they land on (another line's mapping, made on
// another thread), which it then reports as a race. Such a build copies.
constexpr bool kRemap = false;
#else
constexpr bool kRemap = true;
#endif
}  // namespace

char* HeldLine::resize(size_t capacity) {
  if (capacity <= kPagedLine) return static_cast<char*>(std::realloc(buf_, capacity));
  // A long line has pages of its own: they grow where they are, those not
  // yet written take no memory, and all go back to the system with the line
  // (the heap would keep them).
  const bool paged = cap_ > kPagedLine;
  void* p = paged && kRemap
                ? ::mremap(buf_, cap_, capacity, MREMAP_MAYMOVE)
                : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (!paged || !kRemap) {
    if (size_ > 0) std::memcpy(p, buf_, size_);
    if (paged) ::munmap(buf_, cap_);
    else std::free(buf_);
  }
  return static_cast<char*>(p);
}

void HeldLine::release() {
  if (buf_ == nullptr) return;
  if (cap_ > kPagedLine) ::munmap(buf_, cap_);
  else std::free(buf_);
  budget_->give(charge(cap_));
  buf_ = nullptr;
  size_ = cap_ = 0;
}

}  // namespace pelk
