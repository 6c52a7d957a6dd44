// The LZMA method: one LZMA body (filter byte, properties, range-coded data; the coder of
// src/LZMA, docs/formats/lzma.md) read and written in 32768-byte blocks, every block a
// progress point. Its reader stops where the range coder's data ends, so it knows the exact
// length of its stream; an empty input still has a body of 11 bytes, which it reads whole.
//
// This file holds the method's row and its decoder; the encoder, and how it chooses the x86
// filter, is method_lzma_encode.cpp, apart so that a program that only decodes links none of
// it (nor the LZMA unit's encoder).
#include <algorithm>
#include <cstring>
#include <string>

#include "LZMA/lzma.h"
#include "LZRW1/method.h"

namespace lumetra::lzrw1 {
namespace {

constexpr const char* kPrefix = "Lzrw1 (LZMA decompression) : ";

static_assert(lzma::kBlockSize == kChunkSize);
static_assert(lzma::IdLZMA == 0x4C5A4D41);

// The decoder's port. Reads go on in whole blocks, as with the other methods; of a block that
// reaches past InputEnd the decoder is handed only the bytes before it, so that it cannot
// decode what follows the entry.
class DecodePort final : public lzma::TBlockPort {
 public:
  explicit DecodePort(TCoderCall& call) : call_(call) {}

  std::int32_t ReadBlock(std::uint8_t* buffer, std::int32_t count) override {
    const std::int64_t start = call_.InputStart() + call_.ReadTotal();
    const std::int32_t got = call_.Read(buffer, count);
    if (got < 0) call_.FailRead();
    call_.CountRead(got);
    if (call_.InputEnd() < 0) return got;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(call_.InputEnd() - start, 0, got));
  }

  void WriteBlock(const std::uint8_t* data, std::int32_t count) override {
    const std::int32_t put = call_.Write(data, count);
    call_.CheckWrite(put, count);
    call_.CountWritten(put);
  }

  void Progress() override { call_.ProgressPoint(); }

 private:
  TCoderCall& call_;
};


std::int64_t Decode(TCoderCall& call, std::int32_t original_size) {
  DecodePort port(call);
  const lzma::TDecodeResult result = lzma::DecodeBody(original_size, port);
  switch (result.Status) {
    case lzma::TDecodeStatus::Ok:
      return kStreamHeaderSize + result.Consumed;
    case lzma::TDecodeStatus::InputEnded:
      call.Fail(kPrefix + std::string(lzma::DescribeStatus(result.Status)) + " !", TOutcome::InputEnded);
    case lzma::TDecodeStatus::SizeMismatch:
      // The data codes more than the size, or ends before it: the component's size message.
      call.Result().DeclaredSize = original_size;
      call.Result().BodyStatus = static_cast<std::uint8_t>(result.Status);
      call.Fail(kPrefix + std::string("Original and compressed sizes do not match !"),
                TOutcome::SizeMismatch);
    case lzma::TDecodeStatus::BadHeader:
      call.Result().DeclaredSize = original_size;
      call.Fail(kPrefix + std::string("invalid original size (") + std::to_string(original_size) + ") !",
                TOutcome::BadSize);
    case lzma::TDecodeStatus::BadFilter:
    case lzma::TDecodeStatus::BadProperties:
    case lzma::TDecodeStatus::DictionaryTooLarge:
    case lzma::TDecodeStatus::CorruptData:
    case lzma::TDecodeStatus::TrailingData:
      break;
  }
  call.Result().BodyStatus = static_cast<std::uint8_t>(result.Status);
  call.Fail(kPrefix + std::string("corrupt data (") + lzma::DescribeStatus(result.Status) + ") !",
            TOutcome::CorruptBlock);
}

std::int64_t MaxDecoded(std::int64_t body_length) { return lzma::MaxDecodedSize(body_length); }

const char* FailureKind(const std::exception& failure) {
  return dynamic_cast<const lzma::ELzmaException*>(&failure) != nullptr ? "ELzmaException" : nullptr;
}

std::string Corruption(const TResult& result) {
  const auto status = static_cast<lzma::TDecodeStatus>(result.BodyStatus);
  if (status == lzma::TDecodeStatus::SizeMismatch) {
    return "data does not end at the declared size of " + std::to_string(result.DeclaredSize) + " bytes";
  }
  return std::string("corrupt data (") +
         lzma::DescribeStatus(static_cast<lzma::TDecodeStatus>(result.BodyStatus)) + ")";
}

}  // namespace

extern const TMethod kMethodLZMA;
const TMethod kMethodLZMA = {
    .Id = lzma::IdLZMA,
    .Name = "LZMA",
    .Mode = TCompressMode::Auto,  // no CompressMode selects it: only Tlzrw1::Method
    .ModeName = "",
    .OptionName = "best",
    .Summary = "smallest output, slower to build",
    .DecodePrefix = kPrefix,
    .Decode = &Decode,
    .MaxDecodedSize = &MaxDecoded,
    .CoderFailureKind = &FailureKind,
    .InputEndedText = "compressed data ends before the original size is reached",
    .CorruptionText = &Corruption,
    .EmptyBodyUnread = false,
    .FastForIncompressible = true,
};

}  // namespace lumetra::lzrw1
