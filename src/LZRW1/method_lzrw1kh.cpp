// The LZRW1/KH method: one framed block per 32768-byte chunk of input, always ending with a
// short (possibly empty) chunk; every block read or written is a progress point. Its reader
// consumes exactly its stream. This file holds the row and the decoder; the encoder is
// method_lzrw1kh_encode.cpp, apart so that a program that only decodes links none of it.
#include <span>
#include <string>

#include "LZRW1/method.h"
#include "LZRW1KH/lzrw1kh.h"
#include "byteorder/byteorder.h"

namespace lumetra::lzrw1 {
namespace {

constexpr std::int64_t kMinBlock = 3;  // 2-byte length + 1 coded byte
constexpr const char* kPrefix = "Lzrw1 (decompression LZRW1/KH) : ";

std::int64_t Decode(TCoderCall& call, std::int32_t) {
  std::uint8_t* const in = call.InBuffer();
  std::uint8_t* const out = call.OutBuffer();
  std::int32_t chunk = kChunkSize;
  while (chunk == kChunkSize) {
    std::uint8_t length[2];
    call.RequireInput(2);
    call.CheckRead(call.Read(length, 2), 2);
    const std::int32_t coded = byteorder::LoadLe16(length);
    // Only a damaged stream holds more; reject it before it reaches the buffer.
    if (coded > kMaxCodedBlock) {
      call.Result().CodedLength = coded;
      call.Fail(kPrefix + std::string("corrupt block (coded length ") + std::to_string(coded) +
                    " above " + std::to_string(kMaxCodedBlock) + ") !",
                TOutcome::CorruptBlock);
    }
    call.RequireInput(2 + std::int64_t{coded});
    call.CheckRead(call.Read(in, coded), coded);
    call.CountRead(coded + 2);

    const lzrw1kh::DecodeResult result = lzrw1kh::TLZR::DecompressBlock(
        std::span<const std::uint8_t>(in, static_cast<std::size_t>(coded)),
        std::span<std::uint8_t>(out, kChunkSize));
    if (result.status != lzrw1kh::DecodeStatus::Ok) {
      call.Result().CodedLength = coded;
      call.Result().BlockStatus = result.status;
      call.Fail(kPrefix + std::string("corrupt block (") + lzrw1kh::DescribeStatus(result.status) +
                    ") !",
                TOutcome::CorruptBlock);
    }
    chunk = result.produced;

    const std::int32_t put = call.Write(out, chunk);
    call.CheckWrite(put, chunk);
    call.CountWritten(put);
    call.ProgressPoint();
  }
  return call.ReadTotal();
}

// Every block takes at least 3 bytes and decodes to at most 32768.
std::int64_t MaxDecoded(std::int64_t body_length) {
  return static_cast<std::int64_t>(lzrw1kh::kMaxBlockSize) * (body_length / kMinBlock);
}

const char* FailureKind(const std::exception& failure) {
  return dynamic_cast<const lzrw1kh::ELzrw1KHCompressor*>(&failure) != nullptr ? "ELzrw1KHCompressor"
                                                                              : nullptr;
}

std::string Corruption(const TResult& result) {
  if (result.BlockStatus == lzrw1kh::DecodeStatus::Ok) {
    return "corrupt block (coded length " + std::to_string(result.CodedLength) + " above " +
           std::to_string(kMaxCodedBlock) + ")";
  }
  return std::string("corrupt block (") + lzrw1kh::DescribeStatus(result.BlockStatus) + ")";
}

}  // namespace

extern const TMethod kMethodLZRW1KH;
const TMethod kMethodLZRW1KH = {
    .Id = IdLZRW1KH,
    .Name = "LZRW1/KH",
    .Mode = TCompressMode::Fast,
    .ModeName = "Fast",
    .OptionName = "fast",
    .Summary = "fast, larger output",
    .DecodePrefix = kPrefix,
    .Decode = &Decode,
    .MaxDecodedSize = &MaxDecoded,
    .CoderFailureKind = &FailureKind,
    .InputEndedText = "stream is truncated",
    .CorruptionText = &Corruption,
    .EmptyBodyUnread = false,
};

}  // namespace lumetra::lzrw1
