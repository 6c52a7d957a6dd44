// LZMA coder: the body of an LZMA stream, written and read through 32768-byte blocks.
//
// Body layout (docs/formats/lzma.md), behind the 8-byte stream header (method id IdLZMA,
// original size): one filter byte (TFilter), the 5 LZMA property bytes (lc/lp/pb byte,
// dictionary size as little-endian uint32), then raw LZMA data without an end marker. The
// data ends where the decoder has produced the original size and its range coder has
// finished (its code value is 0): that is the exact end of the stream, and DecodeBody
// reports it. An empty input still has a body (6 + 5 bytes) that a reader consumes whole.
//
// The coder knows nothing of files or streams: it pulls its input from, and pushes its
// output to, a TBlockPort, one block of at most kBlockSize bytes at a time, and calls the
// port's Progress after every block read and every block written. The encoder streams
// (it reads block by block as its match finder needs data; it does not hold the whole
// input), and so does the decoder. The encode and decode work is done by the LZMA SDK's
// C coder; its memory comes from the C++ heap.
//
// Memory: encoding about 11.5 times the dictionary plus 6 MiB (about 100 MiB with the
// largest dictionary). Decoding: the dictionary, cut to the original size when that is
// smaller (at most kMaxDictionary), plus about 30 KiB of model and 2 blocks (a process
// decoding an 8 MiB-dictionary entry peaked at 10.6 MiB resident, 2.5 MiB of it before).
//
// Exceptions thrown by the port are caught inside the C coder's callbacks, kept, and
// thrown again once the coder has returned: nothing unwinds through C frames.
//
// Thread safety: no state is shared between calls; distinct calls may run on distinct
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error/error.h"
#include "LZMA/x86_filter.h"

namespace lumetra::lzma {

inline constexpr std::int32_t IdLZMA = 0x4C5A4D41;  // "AMZL" as stored
inline constexpr std::int32_t kStreamHeaderSize = 8; // id and original size, as every method

inline constexpr std::int32_t kBlockSize = 32768;    // the block of input and output
inline constexpr std::int32_t kPropertiesSize = 5;
inline constexpr std::int32_t kBodyHeaderSize = 1 + kPropertiesSize;  // filter byte, properties
// The range coder's 5 bytes: the least data an (empty) stream has.
inline constexpr std::int32_t kMinDataSize = 5;

// Encoder parameters.
inline constexpr int kLevel = 9;
inline constexpr int kFastBytes = 273;
inline constexpr int kLiteralContextBits = 3;   // lc
inline constexpr int kLiteralPositionBits = 0;  // lp
inline constexpr int kPositionBits = 2;         // pb
inline constexpr std::uint32_t kMinDictionary = 1u << 12;  // 4 KiB
inline constexpr std::uint32_t kMaxDictionary = 1u << 23;  // 8 MiB

// Limits the decoder puts on the properties (the encoder's values are inside them): lc + lp
// at most 4 keeps the literal model at 24 KiB, pb at most 4, and a dictionary of at most
// kMaxDictionary, so that decoding any stream needs about 8 MiB.
inline constexpr int kMaxLiteralBits = 4;  // lc + lp
inline constexpr int kMaxPositionBits = 4;

enum class TFilter : std::uint8_t { None = 0, X86 = 1 };
inline constexpr std::uint8_t kLastFilter = 1;

// The dictionary the encoder uses for an input of size bytes: the smallest power of two at
// least size, at least kMinDictionary and at most kMaxDictionary.
std::uint32_t DictionaryFor(std::int64_t size);

// Raised when the coder cannot get its memory, and by the encoder for an input that does
// not match the size given. Failures of the port pass through as whatever it throws.
class ELzmaException : public error::TError {
 public:
  explicit ELzmaException(const std::string& message) : error::TError(message) {}
};

// Where a body is read from and written to.
class TBlockPort {
 public:
  virtual ~TBlockPort() = default;
  // Reads up to count (<= kBlockSize) bytes into buffer; returns the number read, 0 only at
  // the end of the input. Throws on a failure.
  virtual std::int32_t ReadBlock(std::uint8_t* buffer, std::int32_t count) = 0;
  // Takes count (1..kBlockSize) bytes, or throws.
  virtual void WriteBlock(const std::uint8_t* data, std::int32_t count) = 0;
  // A progress point: called after every ReadBlock (also one that returned 0) and every
  // WriteBlock, and once more when the encoder has written its last block. May throw,
  // which ends the call.
  virtual void Progress() = 0;
};

enum class TDecodeStatus : std::uint8_t {
  Ok,
  BadHeader,           // DecodeStream only: another method id, or a negative original size
  BadFilter,           // the filter byte is not a known filter
  BadProperties,       // lc, lp or pb out of range
  DictionaryTooLarge,  // the properties ask for more than kMaxDictionary
  InputEnded,          // the input ended before the stream did (truncated, or a size too large)
  CorruptData,         // the LZMA data is damaged (the decoder found an impossible value)
  SizeMismatch,        // the data does not end at the original size (it codes more, or less)
  TrailingData,        // DecodeStream only: bytes follow the end of the range coder's data
};
inline constexpr TDecodeStatus kLastDecodeStatus = TDecodeStatus::TrailingData;

// A short English description of a status ("corrupt data", ...), for messages.
const char* DescribeStatus(TDecodeStatus status);

struct TDecodeResult {
  TDecodeStatus Status = TDecodeStatus::Ok;
  // Bytes of the body taken from the input: with Ok, the exact length of the body (what
  // follows belongs to whatever comes after the stream); otherwise how far the decoder got.
  // The port may have been read further: the rest of the last block.
  std::int64_t Consumed = 0;
  std::int64_t Produced = 0;  // bytes written to the port
  // The properties as read (valid from BadProperties on).
  std::uint8_t PropertiesByte = 0;
  std::uint32_t Dictionary = 0;
};

// The most bytes a body of body_length bytes can decode to, so that a reader can refuse a
// size field that the body cannot back before it writes anything. A byte of range-coded
// data carries at most 8 / log2(2048 / 2017) < 364 binary decisions (a probability never
// rises above 2017/2048), and the cheapest output is a repeated 273-byte match for 14
// decisions, under 20 bytes a decision: below 7300 bytes per byte; 32768 leaves room.
std::int64_t MaxDecodedSize(std::int64_t body_length);

// Encodes exactly size bytes from port (an input that ends earlier or goes on longer throws
// ELzmaException; the body is then incomplete) into one body; returns its length.
std::int64_t EncodeBody(std::int32_t size, TFilter filter, TBlockPort& port);

// Decodes one body of original size `size` from port. Never reads outside the blocks the
// port gave it nor writes more than size bytes, whatever the body holds. Throws
// ELzmaException when it cannot get its memory.
TDecodeResult DecodeBody(std::int32_t size, TBlockPort& port);

// Whole streams in memory (header included), for callers that hold the data anyway.
std::vector<std::uint8_t> EncodeStream(std::span<const std::uint8_t> input, TFilter filter);
// Decodes a whole stream into output (cleared first). Consumed counts the header too. Beyond
// the body statuses: InputEnded for a header cut short, BadHeader, and TrailingData when
// bytes follow the body (Consumed then says where the body ended).
TDecodeResult DecodeStream(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& output);

// The filter for an input: X86 when it looks like an x86 PE image (LooksLikeX86PE) and the
// filtered stream is shorter, else None. Encodes a PE image twice.
TFilter ChooseFilter(std::span<const std::uint8_t> input);

}  // namespace lumetra::lzma
