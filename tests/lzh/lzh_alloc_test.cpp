// Allocation failure of the coder's tables: with the n-th table refused, Decode and Encode
// raise ElzhException with the documented message before touching the source or sink, and
// free the tables they got (the leak checker of the asan-ubsan preset watches that).
// A separate program, because it replaces the nothrow array allocation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "lzh/lzh.h"

namespace {

int g_refuse_at = 0;  // 1-based count of the nothrow array allocation to refuse; 0: none
int g_count = 0;

}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (g_refuse_at != 0 && ++g_count == g_refuse_at) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace lumetra::lzh {
namespace {

struct CountingEnds {
  int calls = 0;
  void Get(void*, std::uint16_t, std::uint16_t& actual) {
    ++calls;
    actual = 0;
  }
  void Put(const void*, std::uint16_t, std::uint16_t&) { ++calls; }
};

TEST(LzhAllocation, EachRefusedTableRaisesBeforeAnyInputOrOutput) {
  TLZH coder;
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    for (bool encode : {false, true}) {
      CountingEnds ends;
      g_count = 0;
      g_refuse_at = n;
      try {
        if (encode) {
          std::int32_t count = -3;
          coder.Encode(count, TLZHGetBytes::Bind<&CountingEnds::Get>(ends),
                       TLZHPutBytes::Bind<&CountingEnds::Put>(ends));
          ADD_FAILURE() << "Encode did not raise";
        } else {
          coder.Decode(10, TLZHGetBytes::Bind<&CountingEnds::Get>(ends),
                       TLZHPutBytes::Bind<&CountingEnds::Put>(ends));
          ADD_FAILURE() << "Decode did not raise";
        }
      } catch (const ElzhException& e) {
        EXPECT_STREQ(e.what(), "LZH : Cannot get memory for dictionary tables");
      }
      g_refuse_at = 0;
      EXPECT_EQ(ends.calls, 0);
    }
  }
  // With memory back, the same object works: the empty input codes to C6 00.
  struct Collect {
    std::vector<std::uint8_t> bytes;
    void Get(void*, std::uint16_t, std::uint16_t& actual) { actual = 0; }
    void Put(const void* b, std::uint16_t, std::uint16_t&) {
      bytes.push_back(*static_cast<const std::uint8_t*>(b));
    }
  } collect;
  std::int32_t count = -1;
  coder.Encode(count, TLZHGetBytes::Bind<&Collect::Get>(collect),
               TLZHPutBytes::Bind<&Collect::Put>(collect));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(collect.bytes, (std::vector<std::uint8_t>{0xC6, 0x00}));
}

}  // namespace
}  // namespace lumetra::lzh
