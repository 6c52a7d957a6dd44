// The component's Decompress in stream mode, on a memory stream with arbitrary content.
//
// Input: a selector byte, then the stream. Selector 0 and 1 put the LZH or the LZRW1/KH
// method id in front of the rest, so both decoders are reached at once; any other selector
// uses the rest as it is (ids, truncations and wrong ids come from the fuzzer).
//
// A declared original size of up to 2 GB drives the LZH decoder over zero bits for as long
// as it likes, so the output stream takes at most kOutputCap bytes: a write beyond it comes
// up short, which the component treats as a write failure that ends the decoding.
//
// Properties: Decompress raises nothing in stream mode (the streams are valid, so there is
// no set-up failure); its result is the number of bytes the output stream received (a call
// that fails on the method id writes nothing and returns the previous call's total); the
// counters published at the progress points never decrease and never run ahead of the
// streams (BytesWritten within the output, BytesRead within the input); and a second call on
// the same component over the same bytes gives the same output.
#include <cstddef>
#include <cstdint>

#include "LZRW1/lzrw1.h"
#include "fuzz_support.h"

namespace {

using lumetra::fuzz::Bytes;
using lumetra::fuzz::CappedStream;
using lumetra::fuzz::Input;
using namespace lumetra::lzrw1;

constexpr std::size_t kOutputCap = 40 * 1024;  // more than one output block

Tlzrw1* Watched = nullptr;
std::int32_t LastRead = 0;
std::int32_t LastWritten = 0;

void WatchProgress() {
  FUZZ_CHECK(Watched->BytesRead >= LastRead);
  FUZZ_CHECK(Watched->BytesWritten >= LastWritten);
  LastRead = Watched->BytesRead;
  LastWritten = Watched->BytesWritten;
}

std::int32_t PreviousResult = 0;

bool ValidId(const Bytes& stream) {
  if (stream.size() < 4) return false;
  const auto id = static_cast<std::int32_t>(std::uint32_t{stream[0]} | std::uint32_t{stream[1]} << 8 |
                                            std::uint32_t{stream[2]} << 16 |
                                            std::uint32_t{stream[3]} << 24);
  return id == IdLZH || id == IdLZRW1KH;
}

Bytes Run(Tlzrw1& component, const Bytes& stream, std::int64_t start = 0) {
  TMemoryStream in(stream);
  in.Seek(start, SeekOrigin::Begin);
  CappedStream out(kOutputCap);
  component.UseStream = true;
  component.InputStream = &in;
  component.OutputStream = &out;
  Watched = &component;
  LastRead = LastWritten = 0;
  ProgressCallback = &WatchProgress;

  std::int32_t result = -1;
  try {
    result = component.Decompress();
  } catch (...) {
    FUZZ_CHECK(!"Decompress raised in stream mode");
  }
  ProgressCallback = nullptr;

  FUZZ_CHECK(result >= 0);
  if (start > 0) {
    // Only the joined check starts inside the input; the rest applies to whole inputs.
    PreviousResult = result;
    return out.Contents();
  }
  if (ValidId(stream)) {
    FUZZ_CHECK(static_cast<std::size_t>(result) == out.Contents().size());
  } else {
    FUZZ_CHECK(out.Contents().empty());
    FUZZ_CHECK(result == PreviousResult);
  }
  PreviousResult = result;
  FUZZ_CHECK(out.Contents().size() <= kOutputCap);
  // The counters published during this call (a call that fails before its first progress
  // point leaves the previous call's values) never run ahead of the streams.
  FUZZ_CHECK(LastWritten <= result);
  FUZZ_CHECK(LastRead <= in.Size());
  FUZZ_CHECK(in.Position() <= in.Size());
  return out.Contents();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  const std::uint8_t selector = input.Byte();
  Bytes stream;
  if (selector == 0 || selector == 1) {
    const std::uint32_t id = static_cast<std::uint32_t>(selector == 0 ? IdLZH : IdLZRW1KH);
    for (int i = 0; i < 4; ++i) stream.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  }
  const Bytes rest = input.Rest();
  stream.insert(stream.end(), rest.begin(), rest.end());

  static Tlzrw1 component;  // one component for every input, as the installer keeps one
  const Bytes first = Run(component, stream);
  FUZZ_CHECK(Run(component, stream) == first);

  if (component.Outcome() == TOutcome::Ok) {
    const std::int64_t length = component.StreamLength();
    FUZZ_CHECK(length >= 8);
    FUZZ_CHECK(length <= static_cast<std::int64_t>(stream.size()));
    Bytes joined(stream.begin(), stream.begin() + length);
    joined.insert(joined.end(), stream.begin(), stream.end());
    FUZZ_CHECK(Run(component, joined) == first);
    FUZZ_CHECK(component.Outcome() == TOutcome::Ok);
    FUZZ_CHECK(component.StreamLength() == length);
    FUZZ_CHECK(Run(component, joined, length) == first);
    FUZZ_CHECK(component.Outcome() == TOutcome::Ok);
    FUZZ_CHECK(component.StreamLength() == length);
  }
  return 0;
}
