// One compressed stream in, one out: compressing, decoding under guard, and the checks on
// a stream header that come before anything is written.
#pragma once

#include <cstdint>
#include <string>

#include "LZRW1/lzrw1.h"
#include "LZRW1/method.h"
#include "io/streams.h"
#include "watch.h"

namespace lumetra::lmpack {

// The stream header and the bound on what a body decodes to are the component's
// (LZRW1/stream_header.h); lmpack says what they mean in its messages.
using lzrw1::kStreamHeaderSize;
using StreamHeader = lzrw1::TStreamHeader;

// The name of the method of id ("LZH", "LZRW1/KH", ...: the table's), or "" for an id of none.
const char* MethodName(std::int32_t id);
// Whether four bytes as stored begin a compressed stream.
bool IsStreamId(const std::uint8_t* bytes, std::int32_t count);

// Parses the 8-byte header. Returns an empty string when it is usable, else the reason:
// too short, an unknown method, a negative size, or an original size that the coded bytes
// available cannot produce (lzrw1::MaxDecodedSize). coded_available: bytes from the stream's
// start to the end of what may belong to it (the file, or the archive entry); negative when
// unknown.
std::string CheckHeader(const std::uint8_t* bytes, std::int32_t count, std::int64_t coded_available,
                        StreamHeader& header);

// How lmpack's coding of one stream went, in its own words (the component's TResult worded
// by reasons.h, or a read or write error that the watched streams saw first).
struct StreamReport {
  bool ok = false;
  std::string reason;          // why it failed
  std::int64_t in_bytes = 0;   // input consumed (compress: bytes coded)
  std::int64_t out_bytes = 0;  // output produced
  std::int32_t id = 0;         // method id written or read
};

// Compresses in_size bytes of in (positioned at its start) into out with method (null: the
// one the advisor chooses with threshold). progress_label names the file on the progress bar.
StreamReport CompressStream(io::TStream& in, std::int64_t in_size, io::TStream& out,
                            const lzrw1::TMethod* method, std::int32_t threshold,
                            const std::string& progress_label);

// Decodes the stream that in (already past PeekHeader) holds into out (null: decode and
// count only), writing no more than header.OriginalSize bytes; the component stops the decoder
// when it runs past the end of in. progress_total: bytes of input for the progress bar.
StreamReport DecodeStream(lzrw1::Tlzrw1& component, CallWatch& watch, WatchedInput& in,
                          io::TStream* out, const StreamHeader& header,
                          const std::string& progress_label, std::int64_t progress_total);

// Why a decoding failed, in lmpack's words: a read or write error the watched streams saw
// first, else the component's result (DecodeReason). produced: bytes the decoder wrote.
std::string DecodeFailure(const lzrw1::TResult& result, const WatchedInput& in,
                          const std::string& output_failure, const StreamHeader& header,
                          std::int64_t produced);

}  // namespace lumetra::lmpack
