// TLZH: the coding loops (lzh_internal.h) run with the caller's method references, which it
// calls once per byte. Apart from lzh.cpp, so that a program that instantiates the loops
// itself (the component) does not link these two instances too.
#include <cstdint>

#include "lzh/lzh.h"
#include "lzh/lzh_internal.h"

namespace lumetra::lzh {

namespace {

// Adapters from the caller's method references to the functors of the coding loops: one
// call per byte, Count = 1.
struct MethodSource {
  TLZHGetBytes get;
  bool operator()(std::uint8_t& byte) const {
    std::uint16_t actual = 0;
    get(&byte, 1, actual);
    return actual != 0;
  }
};

struct MethodSink {
  TLZHPutBytes put;
  void operator()(std::uint8_t byte) const {
    std::uint16_t actual = 0;
    put(&byte, 1, actual);
  }
};

}  // namespace

TLZH::~TLZH() = default;

void TLZH::Decode(std::int32_t Size, TLZHGetBytes Source, TLZHPutBytes Sink) {
  detail::Tables tables;  // freed on every way out
  MethodSource source{Source};
  MethodSink sink{Sink};
  detail::DecodeStream(tables, Size, source, sink);
}

void TLZH::Encode(std::int32_t& Count, TLZHGetBytes Source, TLZHPutBytes Sink) {
  detail::Tables tables;
  MethodSource source{Source};
  MethodSink sink{Sink};
  const std::uint32_t coded = detail::EncodeStream(tables, source, sink);
  Count = static_cast<std::int32_t>(coded);
}

}  // namespace lumetra::lzh
