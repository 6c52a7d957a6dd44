// The LZMA stream body through 32768-byte blocks, the encoding half (apart from the decoder
// in lzma.cpp, so that a program that only decodes links no encoder): the SDK's encoder
// driven by callbacks that read and write the caller's blocks, the x86 filter between the
// blocks and the encoder, and the choice of the filter. See lzma.h.
//
// The SDK is C: an exception must not pass through its frames. Every callback catches what
// the port throws, keeps it and returns an error code; the coder then returns, and the
// kept exception is thrown again from here.
#include "LZMA/lzma.h"
#include "LZMA/lzma_internal.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "LzmaEnc.h"

namespace lumetra::lzma {

using namespace coder;

namespace {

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

}  // namespace

std::int64_t EncodeBody(std::int32_t size, TFilter filter, TBlockPort& port) {
  if (size < 0 || static_cast<std::uint8_t>(filter) > kLastFilter) {
    throw ELzmaException(kEncoderFailed);
  }
  Encoder encoder(size, filter, port);
  return encoder.Run();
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

TFilter ChooseFilter(std::span<const std::uint8_t> input) {
  if (!LooksLikeX86PE(input.first(std::min<std::size_t>(input.size(), 4096)))) {
    return TFilter::None;
  }
  const std::size_t plain = EncodeStream(input, TFilter::None).size();
  const std::size_t filtered = EncodeStream(input, TFilter::X86).size();
  return filtered < plain ? TFilter::X86 : TFilter::None;
}

}  // namespace lumetra::lzma
