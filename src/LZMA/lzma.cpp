// The LZMA stream body through 32768-byte blocks: the SDK's coder driven by callbacks that
// read and write the caller's blocks, the x86 filter between the blocks and the coder, and
// the checks on the body's first 6 bytes. See lzma.h.
//
// The SDK is C: an exception must not pass through its frames. Every callback catches what
// the port throws, keeps it and returns an error code; the coder then returns, and the
// kept exception is thrown again from here.
#include "LZMA/lzma.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "LzmaDec.h"
#include "LzmaEnc.h"

namespace lumetra::lzma {
namespace {

void* SdkAlloc(void*, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void SdkFree(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {&SdkAlloc, &SdkFree};

constexpr const char* kNoMemoryEncoder = "LZMA compression : not enough memory for the encoder !";
constexpr const char* kNoMemoryDecoder = "LZMA decompression : not enough memory for the decoder !";
constexpr const char* kSizeChanged =
    "LZMA compression : the input changed size while it was compressed !";
constexpr const char* kEncoderFailed = "LZMA compression : the encoder failed !";

std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The body's output side, shared by both directions: whole blocks of kBlockSize bytes to
// the port, the last one shorter.
class BlockWriter {
 public:
  explicit BlockWriter(TBlockPort& port) : port_(port), block_(new std::uint8_t[kBlockSize]) {}

  void Put(const std::uint8_t* data, std::size_t count) {
    while (count > 0) {
      const std::size_t take = std::min<std::size_t>(count, kBlockSize - fill_);
      std::memcpy(block_.get() + fill_, data, take);
      fill_ += take;
      data += take;
      count -= take;
      if (fill_ == kBlockSize) Flush();
    }
  }
  void Flush() {
    if (fill_ == 0) return;
    port_.WriteBlock(block_.get(), static_cast<std::int32_t>(fill_));
    written_ += static_cast<std::int64_t>(fill_);
    fill_ = 0;
    port_.Progress();
  }
  std::int64_t Written() const { return written_ + static_cast<std::int64_t>(fill_); }

 private:
  TBlockPort& port_;
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t fill_ = 0;
  std::int64_t written_ = 0;
};

// ---------------------------------------------------------------------------------------
// Encoder

class Encoder {
 public:
  Encoder(std::int32_t size, TFilter filter, TBlockPort& port)
      : size_(size), filter_(filter), port_(port), writer_(port),
        input_(new std::uint8_t[kBlockSize + 4]) {
    in_.self = this;
    in_.base.Read = &Encoder::ReadThunk;
    out_.self = this;
    out_.base.Write = &Encoder::WriteThunk;
  }

  std::int64_t Run() {
    CLzmaEncHandle handle = LzmaEnc_Create(&g_alloc);
    if (handle == nullptr) throw ELzmaException(kNoMemoryEncoder);
    struct Destroy {
      CLzmaEncHandle h;
      ~Destroy() { LzmaEnc_Destroy(h, &g_alloc, &g_alloc); }
    } destroy{handle};

    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = kLevel;
    props.dictSize = DictionaryFor(size_);
    props.lc = kLiteralContextBits;
    props.lp = kLiteralPositionBits;
    props.pb = kPositionBits;
    props.fb = kFastBytes;
    props.writeEndMark = 0;
    props.numThreads = 1;
    if (LzmaEnc_SetProps(handle, &props) != SZ_OK) throw ELzmaException(kEncoderFailed);

    std::uint8_t head[kBodyHeaderSize];
    head[0] = static_cast<std::uint8_t>(filter_);
    SizeT props_size = kPropertiesSize;
    if (LzmaEnc_WriteProperties(handle, head + 1, &props_size) != SZ_OK ||
        props_size != kPropertiesSize) {
      throw ELzmaException(kEncoderFailed);
    }
    writer_.Put(head, sizeof head);

    const SRes res = LzmaEnc_Encode(handle, &out_.base, &in_.base, nullptr, &g_alloc, &g_alloc);
    if (failure_) std::rethrow_exception(failure_);
    if (res == SZ_ERROR_MEM) throw ELzmaException(kNoMemoryEncoder);
    if (res != SZ_OK) throw ELzmaException(kEncoderFailed);
    writer_.Flush();
    port_.Progress();
    return writer_.Written();
  }

 private:
  struct InStream {
    ISeqInStream base;
    Encoder* self;
  };
  struct OutStream {
    ISeqOutStream base;
    Encoder* self;
  };

  static SRes ReadThunk(void* p, void* buf, size_t* size) {
    Encoder* const self = static_cast<InStream*>(p)->self;
    try {
      *size = self->Read(static_cast<std::uint8_t*>(buf), *size);
      return SZ_OK;
    } catch (...) {
      self->failure_ = std::current_exception();
      *size = 0;
      return SZ_ERROR_READ;
    }
  }
  static size_t WriteThunk(void* p, const void* buf, size_t size) {
    Encoder* const self = static_cast<OutStream*>(p)->self;
    if (self->failure_) return 0;
    try {
      self->writer_.Put(static_cast<const std::uint8_t*>(buf), size);
      return size;
    } catch (...) {
      self->failure_ = std::current_exception();
      return 0;
    }
  }

  // Hands out up to want bytes of (filtered) input; 0 at its end.
  std::size_t Read(std::uint8_t* buf, std::size_t want) {
    // A read of 0 bytes is the end for the encoder: read on while the filter holds back
    // everything that came in.
    while (head_ == final_ && !ended_) Refill();
    const std::size_t take = std::min(want, final_ - head_);
    std::memcpy(buf, input_.get() + head_, take);
    head_ += take;
    return take;
  }

  // The next block behind the bytes that the filter has not finished (at most 4).
  void Refill() {
    const std::size_t rest = fill_ - final_;
    std::memmove(input_.get(), input_.get() + final_, rest);
    position_ += static_cast<std::uint32_t>(final_);
    head_ = 0;
    final_ = 0;
    fill_ = rest;
    const std::int32_t got = port_.ReadBlock(input_.get() + rest, kBlockSize);
    if (got < 0 || got > kBlockSize) throw ELzmaException(kSizeChanged);
    port_.Progress();
    read_ += got;
    fill_ += static_cast<std::size_t>(got);
    if (read_ > size_) throw ELzmaException(kSizeChanged);
    ended_ = got == 0;
    if (ended_ && read_ != size_) throw ELzmaException(kSizeChanged);
    if (filter_ == TFilter::X86) {
      final_ = ConvertX86(std::span<std::uint8_t>(input_.get(), fill_), position_,
                          TX86Direction::Encode, ended_);
    } else {
      final_ = fill_;
    }
  }

  const std::int64_t size_;
  const TFilter filter_;
  TBlockPort& port_;
  BlockWriter writer_;
  InStream in_{};
  OutStream out_{};
  std::exception_ptr failure_;

  std::unique_ptr<std::uint8_t[]> input_;  // a block and the filter's unfinished rest
  std::size_t head_ = 0;   // next byte to hand out
  std::size_t final_ = 0;  // end of the bytes the filter has finished
  std::size_t fill_ = 0;   // end of the bytes read
  std::uint32_t position_ = 0;  // offset of input_[0] in the input, for the filter
  std::int64_t read_ = 0;
  bool ended_ = false;
};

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

// ---------------------------------------------------------------------------------------
// Memory ports

class MemoryPort final : public TBlockPort {
 public:
  MemoryPort(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output)
      : input_(input), output_(output) {}
  std::int32_t ReadBlock(std::uint8_t* buffer, std::int32_t count) override {
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(count),
                                                   input_.size() - pos_);
    if (take > 0) std::memcpy(buffer, input_.data() + pos_, take);  // an empty span has no data
    pos_ += take;
    return static_cast<std::int32_t>(take);
  }
  void WriteBlock(const std::uint8_t* data, std::int32_t count) override {
    output_.insert(output_.end(), data, data + count);
  }
  void Progress() override {}

 private:
  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t>& output_;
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

std::int64_t EncodeBody(std::int32_t size, TFilter filter, TBlockPort& port) {
  if (size < 0 || static_cast<std::uint8_t>(filter) > kLastFilter) {
    throw ELzmaException(kEncoderFailed);
  }
  Encoder encoder(size, filter, port);
  return encoder.Run();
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

std::vector<std::uint8_t> EncodeStream(std::span<const std::uint8_t> input, TFilter filter) {
  if (input.size() > static_cast<std::size_t>(INT32_MAX)) throw ELzmaException(kEncoderFailed);
  const auto size = static_cast<std::int32_t>(input.size());
  std::vector<std::uint8_t> stream(kStreamHeaderSize);
  StoreLe32(stream.data(), static_cast<std::uint32_t>(IdLZMA));
  StoreLe32(stream.data() + 4, static_cast<std::uint32_t>(size));
  MemoryPort port(input, stream);
  EncodeBody(size, filter, port);
  return stream;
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

TFilter ChooseFilter(std::span<const std::uint8_t> input) {
  if (!LooksLikeX86PE(input.first(std::min<std::size_t>(input.size(), 4096)))) {
    return TFilter::None;
  }
  const std::size_t plain = EncodeStream(input, TFilter::None).size();
  const std::size_t filtered = EncodeStream(input, TFilter::X86).size();
  return filtered < plain ? TFilter::X86 : TFilter::None;
}

}  // namespace lumetra::lzma
