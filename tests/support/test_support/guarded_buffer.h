// A buffer whose last byte sits right before an inaccessible page, so that one byte of
// over-read or over-write faults at once. Falls back to a plain vector where there are no
// memory mappings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "test_support/bytes.h"

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace lumetra::test_support {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size) : size_(size) {
#if defined(__unix__)
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    mapped_ = ((size + page - 1) / page + 1) * page;
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<std::uint8_t*>(p);
    mprotect(base_ + mapped_ - page, page, PROT_NONE);
    data_ = base_ + mapped_ - page - size;
#else
    fallback_.resize(size);
    data_ = fallback_.data();
#endif
  }
  GuardedBuffer(const Bytes& content) : GuardedBuffer(content.size()) {
    if (!content.empty()) std::memcpy(data_, content.data(), content.size());
  }
  ~GuardedBuffer() {
#if defined(__unix__)
    munmap(base_, mapped_);
#endif
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  std::span<std::uint8_t> span() { return {data_, size_}; }
  Bytes bytes() const { return Bytes(data_, data_ + size_); }

 private:
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
#if defined(__unix__)
  std::uint8_t* base_ = nullptr;
  std::size_t mapped_ = 0;
#else
  Bytes fallback_;
#endif
};

}  // namespace lumetra::test_support
