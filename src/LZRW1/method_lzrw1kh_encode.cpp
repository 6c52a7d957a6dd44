// The LZRW1/KH method's encoder: one framed block per 32768-byte chunk of input (the row and
// the decoder are method_lzrw1kh.cpp; apart so that a program that only decodes links no
// encoder).
#include <cstdint>
#include <span>

#include "LZRW1/method.h"
#include "LZRW1KH/lzrw1kh.h"
#include "byteorder/byteorder.h"

namespace lumetra::lzrw1 {

// The encoder (listed in encoders.cpp).
void EncodeLZRW1KH(TCoderCall& call) {
  std::uint8_t* const in = call.InBuffer();
  std::uint8_t* const out = call.OutBuffer();
  std::int32_t got = kChunkSize;
  while (got == kChunkSize) {
    got = call.Read(in, kChunkSize);
    if (got < 0) call.FailRead();
    call.CountRead(got);

    const std::int32_t coded = call.BlockCoder().CompressBlock(
        std::span<const std::uint8_t>(in, static_cast<std::size_t>(got)),
        std::span<std::uint8_t>(out, kBufferSize));

    std::uint8_t length[2];
    byteorder::StoreLe16(length, static_cast<std::uint16_t>(coded));
    std::int32_t put = call.Write(length, 2);
    call.CheckWrite(put, 2);
    call.CountWritten(put);
    put = call.Write(out, coded);
    call.CheckWrite(put, coded);
    call.CountWritten(put);

    call.ProgressPoint();
  }
}

}  // namespace lumetra::lzrw1
