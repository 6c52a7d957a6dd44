// The stream header, read field by field at its offsets, and the bound on a body's output.
#include "LZRW1/stream_header.h"

#include <algorithm>

#include "LZRW1KH/lzrw1kh.h"
#include "byteorder/byteorder.h"
#include "lzh/lzh.h"

namespace lumetra::lzrw1 {
namespace {

constexpr std::int64_t kLzhBytesPerCodedByte = 48;  // 6 bytes per bit
constexpr std::int64_t kKhMinBlock = 3;             // 2-byte length + 1 coded byte

}  // namespace

THeaderStatus ParseStreamHeader(std::span<const std::uint8_t> bytes, TStreamHeader& header) {
  if (bytes.size() < kOriginalSizeOffset) return THeaderStatus::TooShort;
  header.Id = byteorder::LoadLeInt32(bytes.data() + kMethodIdOffset);
  if (!IsMethodId(header.Id)) return THeaderStatus::UnknownId;
  if (bytes.size() < static_cast<std::size_t>(kStreamHeaderSize)) return THeaderStatus::Truncated;
  header.OriginalSize = byteorder::LoadLeInt32(bytes.data() + kOriginalSizeOffset);
  if (header.OriginalSize < 0) return THeaderStatus::NegativeSize;
  return THeaderStatus::Ok;
}

std::int64_t MaxDecodedSize(std::int32_t id, std::int64_t stream_length) {
  const std::int64_t body = std::max<std::int64_t>(0, stream_length - kStreamHeaderSize);
  if (id == IdLZH) return kLzhBytesPerCodedByte * (body + 1) + lzh::MaxOvershoot;
  return static_cast<std::int64_t>(lzrw1kh::kMaxBlockSize) * (body / kKhMinBlock);
}

}  // namespace lumetra::lzrw1
