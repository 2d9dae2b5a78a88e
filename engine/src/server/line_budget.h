// The memory that request lines on the agents' socket may hold while they
// are read, before anyone knows who sent them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

namespace pelk {

/// Bytes that all connections' lines together may hold past each line's
/// opening allowance. Thread-safe.
class LineBudget {
 public:
  explicit LineBudget(size_t bytes) : bytes_(bytes) {}
  /// Takes `n` bytes; false, taking none, when they would go over.
  bool take(size_t n);
  /// Gives back `n` bytes taken before.
  void give(size_t n);

 private:
  const size_t bytes_;
  std::atomic<size_t> held_{0};
};

/// A request line as it comes in: a buffer whose first `opening` bytes are
/// the connection's own and whose growth past them is drawn from the budget.
/// Used on one thread at a time.
class HeldLine {
 public:
  HeldLine(std::shared_ptr<LineBudget> budget, size_t opening) : budget_(std::move(budget)), opening_(opening) {}
  ~HeldLine() { release(); }
  HeldLine(const HeldLine&) = delete;
  HeldLine& operator=(const HeldLine&) = delete;

  /// Makes room for `capacity` bytes in all; false, changing nothing, when the budget has too little left.
  bool grow(size_t capacity);
  /// The free room after the bytes read so far.
  char* tail() { return buf_ + size_; }
  size_t room() const { return cap_ - size_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  /// Counts `n` bytes written at tail() as read.
  void commit(size_t n) { size_ += n; }
  /// Drops the bytes from `n` on.
  void truncate(size_t n) {
    if (n < size_) size_ = n;
  }
  std::string_view text() const { return {buf_, size_}; }
  /// Frees the buffer and gives its share of the budget back.
  void release();

 private:
  // Buffers past this are mapped pages rather than heap.
  static constexpr size_t kPagedLine = 1u << 20;
  size_t charge(size_t capacity) const { return capacity > opening_ ? capacity - opening_ : 0; }
  // The buffer at `capacity`, the bytes read kept; null when there is no memory.
  char* resize(size_t capacity);
  std::shared_ptr<LineBudget> budget_;
  const size_t opening_;
  char* buf_ = nullptr;
  size_t size_ = 0, cap_ = 0;
};

}  // namespace pelk
