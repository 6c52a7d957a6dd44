/*
 * Keeps a TError's message in one heap block: an atomic owner count, then the characters with a
 * terminating zero. Only construction allocates; copying and assignment just add an owner, and
 * Release frees the block along with its last owner.
 */
#include "error/error.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

namespace lumetra::error {

// The shared message: its count of owners, then the characters and a terminating zero.
struct TError::Text {
  std::atomic<long> owners{1};
  char chars[1];
};

TError::TError(std::string_view message) {
  void* const block = ::operator new(offsetof(Text, chars) + message.size() + 1);
  text_ = new (block) Text;
  if (!message.empty()) std::memcpy(text_->chars, message.data(), message.size());
  text_->chars[message.size()] = '\0';
}

TError::TError(const TError& other) noexcept : std::exception(other), text_(other.text_) {
  text_->owners.fetch_add(1, std::memory_order_relaxed);
}

TError& TError::operator=(const TError& other) noexcept {
  if (text_ != other.text_) {
    other.text_->owners.fetch_add(1, std::memory_order_relaxed);
    Release(text_);
    text_ = other.text_;
  }
  return *this;
}

TError::~TError() { Release(text_); }

void TError::Release(Text* text) noexcept {
  // The owner that takes the count from 1 to 0 destroys and frees the block; acq_rel orders the
  // other owners' reads of the text before that free.
  if (text->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    text->~Text();
    ::operator delete(text);
  }
}

const char* TError::what() const noexcept { return text_->chars; }

}  // namespace lumetra::error
