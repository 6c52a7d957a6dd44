// The LZMA stream body through 32768-byte blocks, the decoding half (the encoding half is
// lzma_encode.cpp): the SDK's decoder driven by callbacks that read and write the caller's
// blocks, the x86 filter between the blocks and the decoder, and the checks on the body's
// first 6 bytes. See lzma.h.
//
// The SDK is C: an exception must not pass through its frames. Every callback catches what
// the port throws, keeps it and returns an error code; the coder then returns, and the
// kept exception is thrown again from here.
#include "LZMA/lzma.h"
#include "LZMA/lzma_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "LzmaDec.h"

namespace lumetra::lzma {

using namespace coder;

namespace {

// ---------------------------------------------------------------------------------------
// Decoder

class Decoder {
 public:
  Decoder(std::int32_t size, TBlockPort& port)
      : size_(size), port_(port), input_(new std::uint8_t[kBlockSize]),
        output_(new std::uint8_t[kBlockSize + 4]) {
    LzmaDec_Construct(&dec_);
  }
  ~Decoder() { LzmaDec_Free(&dec_, &g_alloc); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  TDecodeResult Run() {
    TDecodeResult result;
    std::uint8_t head[kBodyHeaderSize];
    for (int i = 0; i < kBodyHeaderSize; ++i) {
      if (!NextByte(head[i])) return Finish(result, TDecodeStatus::InputEnded);
    }
    if (head[0] > kLastFilter) return Finish(result, TDecodeStatus::BadFilter);
    filter_ = static_cast<TFilter>(head[0]);
    const std::uint8_t* const props = head + 1;
    result.PropertiesByte = props[0];
    result.Dictionary = LoadLe32(props + 1);
    const unsigned d = props[0];
    if (d >= 9 * 5 * 5) return Finish(result, TDecodeStatus::BadProperties);
    const unsigned lc = d % 9;
    const unsigned lp = d / 9 % 5;
    if (lc + lp > static_cast<unsigned>(kMaxLiteralBits)) {
      return Finish(result, TDecodeStatus::BadProperties);
    }
    if (result.Dictionary > kMaxDictionary) {
      return Finish(result, TDecodeStatus::DictionaryTooLarge);
    }
    // No distance can reach further back than the output's start: a dictionary of the
    // original size serves as well as a larger one.
    std::uint8_t used[kPropertiesSize];
    std::memcpy(used, props, kPropertiesSize);
    // (The SDK takes a dictionary below 4 KiB as 4 KiB.)
    const std::uint32_t declared = std::max(result.Dictionary, kMinDictionary);
    StoreLe32(used + 1, std::clamp<std::uint32_t>(static_cast<std::uint32_t>(size_),
                                                  kMinDictionary, declared));
    const SRes res = LzmaDec_Allocate(&dec_, used, kPropertiesSize, &g_alloc);
    if (res == SZ_ERROR_MEM) throw ELzmaException(kNoMemoryDecoder);
    if (res != SZ_OK) return Finish(result, TDecodeStatus::BadProperties);
    LzmaDec_Init(&dec_);
    return Finish(result, Decode());
  }

 private:
  bool NextByte(std::uint8_t& byte) {
    if (pos_ == count_ && !ReadMore()) return false;
    byte = input_[pos_++];
    ++consumed_;
    return true;
  }

  bool ReadMore() {
    if (ended_) return false;
    const std::int32_t got = port_.ReadBlock(input_.get(), kBlockSize);
    port_.Progress();
    count_ = std::clamp(got, 0, kBlockSize);
    pos_ = 0;
    ended_ = count_ == 0;
    return !ended_;
  }

  TDecodeStatus Decode() {
    for (;;) {
      const std::int64_t room = std::min<std::int64_t>(
          static_cast<std::int64_t>(Capacity() - fill_), size_ - decoded_);
      SizeT src_len = static_cast<SizeT>(count_ - pos_);
      SizeT dest_len = static_cast<SizeT>(room);
      ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
      const SRes res = LzmaDec_DecodeToBuf(&dec_, output_.get() + fill_, &dest_len,
                                           input_.get() + pos_, &src_len, LZMA_FINISH_ANY,
                                           &status);
      pos_ += static_cast<std::int32_t>(src_len);
      consumed_ += static_cast<std::int64_t>(src_len);
      fill_ += dest_len;
      decoded_ += static_cast<std::int64_t>(dest_len);
      if (res != SZ_OK) return TDecodeStatus::CorruptData;
      if (decoded_ == size_) {
        if (status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK) {
          Emit(true);
          return TDecodeStatus::Ok;
        }
        // The data goes on past the original size (or its coder holds more).
        if (status == LZMA_STATUS_NOT_FINISHED) return TDecodeStatus::SizeMismatch;
      } else if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
        return TDecodeStatus::SizeMismatch;  // an end marker before the original size
      }
      if (fill_ == Capacity()) Emit(false);
      if (dest_len == 0 && pos_ == count_ && !ReadMore()) return TDecodeStatus::InputEnded;
    }
  }

  // With the filter the buffer holds a block and the filter's unfinished rest.
  std::size_t Capacity() const {
    return filter_ == TFilter::X86 ? kBlockSize + 4 : kBlockSize;
  }

  // Writes the finished bytes of the output buffer: a whole block, or at the end all.
  void Emit(bool last) {
    if (filter_ == TFilter::X86) {
      converted_ += ConvertX86(std::span<std::uint8_t>(output_.get() + converted_,
                                                       fill_ - converted_),
                               position_ + static_cast<std::uint32_t>(converted_),
                               TX86Direction::Decode, last);
    } else {
      converted_ = fill_;
    }
    do {
      const std::size_t out = std::min<std::size_t>(converted_, kBlockSize);
      if (out == 0) break;
      port_.WriteBlock(output_.get(), static_cast<std::int32_t>(out));
      produced_ += static_cast<std::int64_t>(out);
      port_.Progress();
      std::memmove(output_.get(), output_.get() + out, fill_ - out);
      fill_ -= out;
      converted_ -= out;
      position_ += static_cast<std::uint32_t>(out);
    } while (last);
  }

  TDecodeResult& Finish(TDecodeResult& result, TDecodeStatus status) {
    result.Status = status;
    result.Consumed = consumed_;
    result.Produced = produced_;
    return result;
  }

  const std::int64_t size_;
  TBlockPort& port_;
  CLzmaDec dec_;
  TFilter filter_ = TFilter::None;

  std::unique_ptr<std::uint8_t[]> input_;
  std::int32_t pos_ = 0;
  std::int32_t count_ = 0;
  bool ended_ = false;
  std::int64_t consumed_ = 0;

  std::unique_ptr<std::uint8_t[]> output_;
  std::size_t fill_ = 0;       // bytes decoded into output_
  std::size_t converted_ = 0;  // of those, the ones the filter has finished
  std::uint32_t position_ = 0; // offset of output_[0] in the output, for the filter
  std::int64_t decoded_ = 0;
  std::int64_t produced_ = 0;
};

}  // namespace

std::uint32_t DictionaryFor(std::int64_t size) {
  std::uint32_t dictionary = kMinDictionary;
  while (dictionary < kMaxDictionary && dictionary < size) dictionary <<= 1;
  return dictionary;
}

std::int64_t MaxDecodedSize(std::int64_t body_length) {
  const std::int64_t data = std::max<std::int64_t>(0, body_length - kBodyHeaderSize);
  return data * 32768;
}

const char* DescribeStatus(TDecodeStatus status) {
  switch (status) {
    case TDecodeStatus::Ok: return "ok";
    case TDecodeStatus::BadHeader: return "not an LZMA stream";
    case TDecodeStatus::BadFilter: return "unknown filter";
    case TDecodeStatus::BadProperties: return "invalid LZMA properties";
    case TDecodeStatus::DictionaryTooLarge: return "dictionary larger than 8 MiB";
    case TDecodeStatus::InputEnded: return "compressed data ends before the original size is reached";
    case TDecodeStatus::CorruptData: return "corrupt data";
    case TDecodeStatus::SizeMismatch: return "data does not end at the original size";
    case TDecodeStatus::TrailingData: return "data after the end of the stream";
  }
  return "corrupt data";
}

TDecodeResult DecodeBody(std::int32_t size, TBlockPort& port) {
  TDecodeResult result;
  if (size < 0) {
    result.Status = TDecodeStatus::BadHeader;
    return result;
  }
  Decoder decoder(size, port);
  return decoder.Run();
}

TDecodeResult DecodeStream(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& output) {
  output.clear();
  TDecodeResult result;
  if (stream.size() >= 4 && static_cast<std::int32_t>(LoadLe32(stream.data())) != IdLZMA) {
    result.Status = TDecodeStatus::BadHeader;
    return result;
  }
  if (stream.size() < static_cast<std::size_t>(kStreamHeaderSize)) {
    result.Status = TDecodeStatus::InputEnded;
    result.Consumed = static_cast<std::int64_t>(stream.size());
    return result;
  }
  const auto size = static_cast<std::int32_t>(LoadLe32(stream.data() + 4));
  if (size < 0) {
    result.Status = TDecodeStatus::BadHeader;
    return result;
  }
  MemoryPort port(stream.subspan(kStreamHeaderSize), output);
  result = DecodeBody(size, port);
  result.Consumed += kStreamHeaderSize;
  if (result.Status == TDecodeStatus::Ok &&
      result.Consumed < static_cast<std::int64_t>(stream.size())) {
    result.Status = TDecodeStatus::TrailingData;
  }
  return result;
}


}  // namespace lumetra::lzma
