// A compressed stream decoded in memory by the component in stream mode, as the installer
// and lmpack drive it. Needs the component: link lumetra_test_codec.
#pragma once

#include <cstdint>

#include "LZRW1/lzrw1.h"
#include "io/streams.h"
#include "test_support/bytes.h"

namespace lumetra::test_support {

struct Decoded {
  Bytes bytes;            // what the component wrote
  lzrw1::TResult result;  // its outcome and counts
  std::int64_t taken;     // bytes of the input the stream took (valid when the outcome is Ok)
};

inline Decoded DecodeInMemory(const Bytes& stream) {
  io::TMemoryStream in(stream);
  io::TMemoryStream out;
  lzrw1::Tlzrw1 component;
  component.UseStream = true;
  component.InputStream = &in;
  component.OutputStream = &out;
  component.Decompress();
  return {out.Bytes(), component.Result(), component.StreamLength()};
}

}  // namespace lumetra::test_support
