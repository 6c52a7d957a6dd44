// The encoders of the methods, one line per method, apart from the table of rows: only
// Tlzrw1::Compress asks this one, so a program that never compresses (the installer) links
// no encoder when its link drops what it does not call.
#include <array>
#include <utility>

#include "LZRW1/method.h"

namespace lumetra::lzrw1 {

void EncodeLZRW1KH(TCoderCall& call);  // method_lzrw1kh.cpp
void EncodeLZH(TCoderCall& call);      // method_lzh.cpp

namespace {

const std::array<std::pair<std::int32_t, TEncode>, 2> kEncoders = {{
    {IdLZRW1KH, &EncodeLZRW1KH},
    {IdLZH, &EncodeLZH},
}};

}  // namespace

TEncode FindEncoder(std::int32_t id) {
  for (const auto& [method_id, encode] : kEncoders) {
    if (method_id == id) return encode;
  }
  return nullptr;
}

}  // namespace lumetra::lzrw1
