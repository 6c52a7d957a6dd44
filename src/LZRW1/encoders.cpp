// The encoders of the methods, one line per method, apart from the table of rows: only
// Tlzrw1::Compress asks this one, so a program that never compresses (the installer) links
// no encoder when its link drops what it does not call. And what compressing nothing gives.
#include <array>
#include <map>
#include <utility>

#include "LZRW1/method.h"
#include "threads/threads.h"

namespace lumetra::lzrw1 {

void EncodeLZRW1KH(TCoderCall& call);  // method_lzrw1kh_encode.cpp
void EncodeLZH(TCoderCall& call);      // method_lzh_encode.cpp
void EncodeLZMA(TCoderCall& call);     // method_lzma_encode.cpp

namespace {

const std::array<std::pair<std::int32_t, TEncode>, 3> kEncoders = {{
    {IdLZRW1KH, &EncodeLZRW1KH},
    {IdLZH, &EncodeLZH},
    {IdLZMA, &EncodeLZMA},
}};

}  // namespace

TEncode FindEncoder(std::int32_t id) {
  for (const auto& [method_id, encode] : kEncoders) {
    if (method_id == id) return encode;
  }
  return nullptr;
}

const std::string& EmptyStream(const TMethod& method) {
  static threads::Mutex lock;
  static std::map<std::int32_t, std::string> streams;
  const threads::Lock guard(lock);
  auto found = streams.find(method.Id);
  if (found == streams.end()) {
    TMemoryStream in;
    TMemoryStream out;
    Tlzrw1 component;
    component.UseStream = true;
    component.Method = &method;
    component.InputStream = &in;
    component.OutputStream = &out;
    component.OnProgress = {};  // no progress to report
    component.Compress();
    const std::vector<std::uint8_t>& bytes = out.Bytes();
    found = streams.emplace(method.Id, std::string(bytes.begin(), bytes.end())).first;
  }
  return found->second;
}

}  // namespace lumetra::lzrw1
