// What the component's two halves share: lzrw1.cpp (the framing, TCoderCall, Decompress)
// and lzrw1_compress.cpp (Compress and the advisor, kept apart so that a program that only
// decodes links no encoder). Private to the component.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "LZRW1/lzrw1.h"
#include "byteorder/byteorder.h"

namespace lumetra::lzrw1 {
namespace component {

inline constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

using byteorder::LoadLeInt32;
using byteorder::StoreLe32;

// Totals are kept in 64 bits; the published Integers stop at INT32_MAX.
inline std::int32_t Published(std::int64_t total) {
  return static_cast<std::int32_t>(std::min(total, kMaxInt32));
}

// Raises the component's exception. Without an outcome the failure is one of the set-up.
[[noreturn]] inline void Fail(const std::string& message, TOutcome outcome = TOutcome::SetupFailed) {
  throw ELzrw1Exception(message, outcome);
}

// Messages of the component.
inline constexpr const char* kNoBuffers = "Lzrw1 (de)compression : Failed to get memory for I/O buffers !";
inline constexpr const char* kNoSizeStream = "Lzrw1 compression : Failed to obtain the size of the input stream !";
inline constexpr const char* kNoSizeFile = "Lzrw1 compression : Failed to obtain the size of : ";
inline constexpr const char* kInitInput = "Lzrw1 (de)compression : Failed to initialize input stream !";
inline constexpr const char* kInitOutput = "Lzrw1 (de)compression : Failed to initialize output stream !";
inline constexpr const char* kOpenInput = "Lzrw1 (de)compression : Failed to open input file : ";
inline constexpr const char* kOpenOutput = "Lzrw1 (de)compression : Failed to open output file : ";
inline constexpr const char* kSameFile =
    "Lzrw1 (de)compression : input and output are the same file : ";
inline constexpr const char* kNoInputStream = "Lzrw1 (de)compression : no input stream !";
inline constexpr const char* kNoOutputStream = "Lzrw1 (de)compression : no output stream !";
inline constexpr const char* kWriteStream = "Compression Error, writing to output stream !";
inline constexpr const char* kWriteFile = "Compression Error, writing to output file : ";
inline constexpr const char* kReadStream = "Compression Error, reading from input stream !";
inline constexpr const char* kReadFile = "Compression Error, reading from input file : ";
// Messages of the stream format.
inline constexpr const char* kBadHeaderStream = "Lzrw1 decompression : input stream contains no valid header !";
inline constexpr const char* kBadHeaderFile = " : Lzrw1 decompression : this file has no valid header !";
// Behind a method's DecodePrefix.
inline constexpr const char* kSizeMismatch = "Original and compressed sizes do not match !";
inline constexpr const char* kNoEncoder = "Lzrw1 compression : no encoder for the method ";
inline constexpr const char* kInputChanged =
    "Lzrw1 compression : the input changed size while it was compressed !";
inline constexpr const char* kHeaderPrefix = "Lzrw1 decompression : ";
inline constexpr const char* kInputEnded = "compressed data ends before the original size is reached !";
// Messages of the advisor.
inline constexpr const char* kAdviseBuffers = "Lzrw1 advise : Error getting I/O buffers";
inline constexpr const char* kAdviseSizeStream = "Lzrw1 advise : can not get size of inputstream !";
inline constexpr const char* kAdviseSizeFile = "Lzrw1 advise : can not get the size of : ";
inline constexpr const char* kAdviseInitStream = "Lzrw1 edvise : can not initialize the input stream!";
inline constexpr const char* kAdviseOpenFile = "Lzrw1 advise : can open input file : ";
inline constexpr const char* kAdviseReadStream = "Lzrw1 advise : input stream read error !";
inline constexpr const char* kAdviseReadFile = "Lzrw1 advise : read error on input file : ";
inline constexpr const char* kAdviseNoStream = "Lzrw1 advise : no input stream !";

}  // namespace component

// The two block buffers of one call; freed however the call ends.
class Tlzrw1::CallBuffers {
 public:
  CallBuffers(Tlzrw1& owner, const char* failure_message) : owner_(owner) {
    try {
      owner_.InBuffer = std::make_unique<std::uint8_t[]>(kBufferSize);
      owner_.OutBuffer = std::make_unique<std::uint8_t[]>(kBufferSize);
    } catch (...) {
      Release();
      component::Fail(failure_message);
    }
  }
  ~CallBuffers() { Release(); }
  CallBuffers(const CallBuffers&) = delete;
  CallBuffers& operator=(const CallBuffers&) = delete;

 private:
  void Release() {
    owner_.InBuffer.reset();
    owner_.OutBuffer.reset();
  }
  Tlzrw1& owner_;
};

// Closes the files of one call however it ends.
class Tlzrw1::CallHandles {
 public:
  explicit CallHandles(Tlzrw1& owner) : owner_(owner) {
    owner_.InHandle.reset();
    owner_.OutHandle.reset();
  }
  ~CallHandles() {
    owner_.InHandle.reset();
    owner_.OutHandle.reset();
  }
  CallHandles(const CallHandles&) = delete;
  CallHandles& operator=(const CallHandles&) = delete;

 private:
  Tlzrw1& owner_;
};

// Runs the coding phase under the failure rules; false when a failure was dropped.
template <class Phase>
bool Tlzrw1::RunPhase(Phase&& phase) {
  try {
    phase();
    Result_.Outcome = TOutcome::Ok;
    RecordTotals();
    return true;
  } catch (...) {
    RecordFailure(std::current_exception(), TOutcome::Failed);
    if (UseStream) return false;  // dropped; the caller returns what was written so far
    OutHandle.reset();
    DeleteFileByName(OutputFile);  // the result does not matter
    throw;
  }
}

}  // namespace lumetra::lzrw1
