// The stream header, read field by field at its offsets, and the bound on a body's output.
#include "LZRW1/stream_header.h"

#include <algorithm>

#include "LZRW1/method.h"
#include "byteorder/byteorder.h"

namespace lumetra::lzrw1 {

bool IsMethodId(std::int32_t id) { return FindMethod(id) != nullptr; }

THeaderStatus ParseStreamHeader(std::span<const std::uint8_t> bytes, TStreamHeader& header) {
  // The method id ends where the size field starts, so fewer than 4 bytes leave nothing to read.
  if (bytes.size() < kOriginalSizeOffset) return THeaderStatus::TooShort;
  header.Id = byteorder::LoadLeInt32(bytes.data() + kMethodIdOffset);
  // The id is tested before the length, so a short stream with a foreign id reports UnknownId, not
  // Truncated; header.Id stays filled either way.
  if (!IsMethodId(header.Id)) return THeaderStatus::UnknownId;
  if (bytes.size() < static_cast<std::size_t>(kStreamHeaderSize)) return THeaderStatus::Truncated;
  header.OriginalSize = byteorder::LoadLeInt32(bytes.data() + kOriginalSizeOffset);
  if (header.OriginalSize < 0) return THeaderStatus::NegativeSize;
  return THeaderStatus::Ok;
}

std::int64_t MaxDecodedSize(std::int32_t id, std::int64_t stream_length) {
  // A stream shorter than the header counts as an empty body: a length of 5 gives 0, not -3.
  const std::int64_t body = std::max<std::int64_t>(0, stream_length - kStreamHeaderSize);
  const TMethod* const method = FindMethod(id);
  // An unknown id bounds the output at 0.
  return method != nullptr ? method->MaxDecodedSize(body) : 0;
}

}  // namespace lumetra::lzrw1
