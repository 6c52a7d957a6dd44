// The compression component: turns one input (a named file or a stream) into one compressed
// stream and back, with two methods (LZH and LZRW1/KH), running byte counts published at
// every progress point, and advice on which method suits an input.
// Stream format: docs/formats/stream.md.
//
// Thread safety: one call at a time per component; ProgressCallback is process-wide.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "LZRW1/streams.h"
#include "LZRW1KH/lzrw1kh.h"
#include "lzh/lzh.h"

namespace lumetra::lzrw1 {

enum class TCompressMode : std::uint8_t { Good = 0, Fast = 1, Auto = 2 };

inline constexpr std::int32_t IdLZRW1KH = 0x4C5A5257;  // "WRZL" as stored
inline constexpr std::int32_t IdLZH = 0x4C5A4821;      // "!HZL" as stored
inline constexpr std::int32_t kChunkSize = 32768;
inline constexpr std::int32_t kBufferSize = 32784;
inline constexpr std::int32_t kMaxCodedBlock = 32769;  // largest LZRW1/KH coded length

class ELzrw1Exception : public std::runtime_error {
 public:
  explicit ELzrw1Exception(const std::string& message) : std::runtime_error(message) {}
};

// Called at every progress point, right after BytesRead and BytesWritten were refreshed.
// Shared by all components; empty at start.
using TProgressProc = void (*)();
extern TProgressProc ProgressCallback;

class Tlzrw1 {
 public:
  Tlzrw1();
  ~Tlzrw1();
  Tlzrw1(const Tlzrw1&) = delete;
  Tlzrw1& operator=(const Tlzrw1&) = delete;

  // Published properties.
  bool UseStream = false;        // false: InputFile/OutputFile; true: InputStream/OutputStream
  std::string InputFile;
  std::string OutputFile;
  TCompressMode CompressMode = TCompressMode::Good;
  std::int32_t Threshold = 40;   // percentage used by Advise
  std::int32_t BytesRead = 0;    // copies of the running totals, made at progress points
  std::int32_t BytesWritten = 0;

  // Caller-owned streams for stream mode, positioned where reading/writing begins.
  TStream* InputStream = nullptr;
  TStream* OutputStream = nullptr;

  // Compresses the input into a compressed stream; returns its length (header included).
  int32_t Compress();
  // Decompresses a compressed stream; returns the number of decompressed bytes written.
  int32_t Decompress();
  // Recommends Good or Fast for the current input; sets CompressMode to Good for inputs
  // shorter than 98304 bytes.
  TCompressMode Advise();

  // Throw ELzrw1Exception when the count transferred differs from the count requested.
  void CheckWrite(std::int32_t written, std::int32_t requested);
  void CheckRead(std::int32_t read, std::int32_t requested);

 private:
  // (private operations: PackLZRW1KH, UnpackLZRW1KH, LZHReadBytes, LZHWriteBytes, PackLZH,
  //  UnpackLZH, and the state they share)
};

}  // namespace lumetra::lzrw1
