// The compression component: turns one input (a named file or a stream) into one compressed
// stream and back, with the methods of its table (LZRW1/method.h: LZH, LZRW1/KH, LZMA), running
// byte counts published at every progress point, and advice on which method suits an input.
// Stream format: docs/formats/stream.md.
//
// Thread safety: one call at a time per component; each component reports its progress
// points to its own sink (OnProgress), whose default calls the process-wide ProgressCallback.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "LZRW1/stream_header.h"
#include "error/error.h"
#include "LZRW1/streams.h"
#include "LZRW1KH/lzrw1kh.h"
#include "lzh/lzh.h"

namespace lumetra::lzrw1 {

enum class TCompressMode : std::uint8_t { Good = 0, Fast = 1, Auto = 2 };

struct TMethod;    // a row of the method table (LZRW1/method.h)
class TCoderCall;  // what a method uses of the component during a call (LZRW1/method.h)

// The piece the component reads and codes at a time: one LZRW1/KH block (the LZH body is
// read in pieces of the same size).
inline constexpr std::int32_t kChunkSize = static_cast<std::int32_t>(lzrw1kh::kMaxBlockSize);
// The largest coded length an LZRW1/KH block can have: a chunk that does not get shorter is
// stored whole behind its flag byte. Only a damaged stream announces more.
inline constexpr std::int32_t kMaxCodedBlock = kChunkSize + 1;  // 32769
// Bytes of each of the two per-call block buffers: a whole chunk plus 16 bytes of slack, so
// that the LZRW1/KH coder's overshoot (it writes items before it falls back to the stored
// form: lzrw1kh::CompressBound) and a stored block both fit behind the chunk.
inline constexpr std::int32_t kBufferSize = kChunkSize + 16;  // 32784
static_assert(kBufferSize >= static_cast<std::int32_t>(lzrw1kh::CompressBound(kChunkSize)));
static_assert(kBufferSize >= kMaxCodedBlock);

// The advisor (Tlzrw1::Advise): Fast when the LZRW1/KH coder shrinks its samples below
// Threshold percent of their length, kDefaultThreshold unless the caller sets another.
inline constexpr std::int32_t kDefaultThreshold = 40;
// Inputs shorter than this are not sampled (Good); longer ones give two samples of
// kChunkSize bytes, at AdviseSamplePositions.
inline constexpr std::int64_t kSmallestSampledInput = 3 * std::int64_t{kChunkSize};  // 98304
// Where Advise takes its two samples in an input of size bytes (at least
// kSmallestSampledInput): whole chunks a third and two thirds of the way in. 64-bit
// arithmetic keeps 2 * size exact for every int32 size.
constexpr std::array<std::int64_t, 2> AdviseSamplePositions(std::int64_t size) {
  return {size / 3 / kChunkSize * kChunkSize, 2 * size / 3 / kChunkSize * kChunkSize};
}

// How a call of Compress or Decompress ended. Readable after every call, in both modes,
// through Tlzrw1::Outcome(); in stream mode it is the only sign of a failure of the coding
// phase, which the call otherwise drops.
enum class TOutcome : std::uint8_t {
  Ok = 0,          // the call coded its whole input
  NoCall,          // no Compress or Decompress has run yet
  SetupFailed,     // buffers, the input size, or opening/checking the two ends (thrown)
  BadId,           // the input does not begin with a known method id
  BadSize,         // the original size field is negative
  CorruptBlock,    // the body is damaged: an LZRW1/KH block, or LZMA properties or data
  SizeMismatch,    // the body decoded to another length than the original size
  InputEnded,      // the input (or the end it was given) ended before the stream did
  ReadFailed,      // the input failed a read
  WriteFailed,     // the output failed or refused a write
  CallbackThrew,   // the progress sink (ProgressCallback, by default) raised a failure
  Failed,          // anything else raised inside the coding phase
};

// A short English name of an outcome ("ok", "input ended", ...), for reports.
const char* OutcomeName(TOutcome outcome);

// How a call of Compress or Decompress ended, with what it had done by then and the facts a
// report needs, so that a caller can word its own message without reading the component's.
// The one result the library layers carry from where a failure happens to where it is
// reported: the component records it (Tlzrw1::Result), the archive keeps it per entry
// (ppacker::TEntryResult::Decoding), the tools word it.
struct TResult {
  TOutcome Outcome = TOutcome::NoCall;
  std::string Message;          // the component's own message; "" when Ok
  // File mode: the file the failure concerns (the output file for a write failure and for
  // opening or creating the output, else the input file). Stream mode: "".
  std::string FileName;
  std::int64_t Consumed = 0;    // bytes read from the input when the call ended
  std::int64_t Produced = 0;    // bytes written to the output when the call ended
  // BadSize and SizeMismatch: the original size the header declares.
  std::int32_t DeclaredSize = 0;
  // CorruptBlock: the coded length of the damaged LZRW1/KH block, and what the block
  // decoder found in it; Ok when the coded length itself is above kMaxCodedBlock.
  std::int32_t CodedLength = 0;
  lzrw1kh::DecodeStatus BlockStatus = lzrw1kh::DecodeStatus::Ok;
  // CorruptBlock (and SizeMismatch found by the decoder itself) of a method whose body is
  // not LZRW1/KH blocks: what its decoder found, in the method's own terms (LZMA: the value
  // of lzma::TDecodeStatus); 0 otherwise.
  std::uint8_t BodyStatus = 0;

  bool Ok() const { return Outcome == TOutcome::Ok; }
};

class ELzrw1Exception : public error::TError {
 public:
  explicit ELzrw1Exception(const std::string& message, TOutcome outcome = TOutcome::Failed)
      : error::TError(message), outcome_(outcome) {}
  // What kind of failure this is, in the terms of TOutcome.
  TOutcome Outcome() const { return outcome_; }

 private:
  TOutcome outcome_;
};

// What a progress point reports: the running totals of the call, as they were just
// published in Tlzrw1::BytesRead and Tlzrw1::BytesWritten.
struct TProgress {
  std::int32_t BytesRead = 0;
  std::int32_t BytesWritten = 0;
};

// Where one component reports its progress points: Report(User, progress) on the thread
// that called Compress or Decompress, right after BytesRead and BytesWritten were
// refreshed. User is the caller's pointer, handed back untouched. An exception thrown by
// Report is a failure of the callback (TOutcome::CallbackThrew). No Report: nothing is
// called.
struct TProgressSink {
  using TReport = void (*)(void* User, const TProgress& Progress);
  TReport Report = nullptr;
  void* User = nullptr;
};

// The parameterless procedure called at every progress point of every component whose
// OnProgress is ProcessProgressSink() (as every component's is until its caller sets
// another), right after BytesRead and BytesWritten were refreshed. Shared by all
// components; empty at start.
using TProgressProc = void (*)();
extern TProgressProc ProgressCallback;

// The sink that calls ProgressCallback (when it is set): the adapter for callers that
// read the totals from the component's BytesRead and BytesWritten.
TProgressSink ProcessProgressSink();

// Failure rules of Compress and Decompress. Set-up failures (buffers, input size, opening
// or checking the two ends, a missing stream in stream mode) throw in both modes. A failure
// in the coding phase (header, body, any coder or stream exception raised there):
//  - file mode: the output file is closed and deleted, and the exception passes on;
//  - stream mode: it is dropped and the call returns the bytes written so far; what was
//    written to OutputStream stays there.
// Files opened by the component are closed and its buffers freed on every path.
class Tlzrw1 {
 public:
  // Creates the two coders. Throws ELzrw1KHCompressor when the LZRW1/KH hash table cannot
  // be allocated.
  Tlzrw1();
  ~Tlzrw1();
  Tlzrw1(const Tlzrw1&) = delete;
  Tlzrw1& operator=(const Tlzrw1&) = delete;

  // Published properties.
  bool UseStream = false;        // false: InputFile/OutputFile; true: InputStream/OutputStream
  std::string InputFile;
  std::string OutputFile;        // created (replaced) by each call
  TCompressMode CompressMode = TCompressMode::Good;  // method for Compress
  // A method of the table (LZRW1/method.h) for Compress, whatever CompressMode says; null:
  // the method that CompressMode selects (Auto: the one Advise selects).
  const TMethod* Method = nullptr;
  std::int32_t Threshold = kDefaultThreshold;  // percentage used by Advise
  std::int32_t BytesRead = 0;    // copies of the running totals, made at progress points
  std::int32_t BytesWritten = 0;
  // Where the progress points go. A caller that wants them with its own context sets a
  // sink of its own (and may pass them on to the one it replaced).
  TProgressSink OnProgress = ProcessProgressSink();

  // Caller-owned streams for stream mode, positioned where reading/writing begins. The
  // component never frees them.
  TStream* InputStream = nullptr;
  TStream* OutputStream = nullptr;

  // Where the compressed data ends: an absolute position in the input (stream mode: in
  // InputStream; file mode: in InputFile), or negative when it runs to the input's end.
  // Decompress ends as InputEnded when an LZRW1/KH block or the header would reach past
  // it, or when the LZH decoder asks for more than its one byte of look-ahead beyond it.
  // Block reads still go on past it, so progress points fall where they always did.
  // Either way, the LZH decoder never takes more than that one look-ahead byte past the
  // input's real end: a stream whose size field asks for more than its body codes ends as
  // InputEnded instead of decoding zero bits.
  std::int64_t InputEnd = -1;

  // LZH Compress of an input of kSearchAheadFrom bytes or more runs the encoder's match
  // search on a second thread, ahead of the coding on the caller's thread. The stream, the
  // progress points (each with the same totals, in the same order, all on the caller's
  // thread) and the outcome are the same either way; only the input is read ahead of the
  // coding (after a write failure it may stand up to a few blocks further on). False keeps
  // the whole call on the caller's thread (e.g. when every core already runs a call).
  bool SearchAhead = true;
  static constexpr std::int64_t kSearchAheadFrom = 65536;

  // LZMA Compress: whether the body may carry a filter (the x86 filter for an input that
  // begins like an x86 PE image). False codes it without one whatever the input holds: a
  // solid block's members carry their own filters, and the block's stream must not add one.
  bool BodyFilter = true;

  // How the last Compress or Decompress ended: its outcome, the component's message ("" when
  // Ok) and the detail (TResult). A set-up failure that passed out of the call is recorded too.
  const TResult& Result() const { return Result_; }
  TOutcome Outcome() const { return Result_.Outcome; }
  const std::string& OutcomeMessage() const { return Result_.Message; }
  // Decompress: the length of the compressed stream that the call decoded, header
  // included, as far as the decoder took it (for LZH: every byte of the bitstream, not the
  // look-ahead byte). Bytes from the starting position plus this length on belong to
  // whatever follows the stream. Valid when Outcome() is Ok; 0 before a call.
  std::int64_t StreamLength() const { return StreamLength_; }

  // Compresses the input into a compressed stream; returns its length (header included).
  // The header records the number of input bytes from the starting position to the end of
  // the input (in stream mode the stream's total size when it starts at 0). Inputs of 2^31
  // bytes or more are refused with the size message.
  int32_t Compress();
  // Decompresses a compressed stream; returns the number of decompressed bytes written.
  // The method comes from the stream's id, whatever CompressMode says. A stream-mode call
  // that fails on the id returns the previous call's total (0 on a new component).
  int32_t Decompress();
  // Recommends Good or Fast for the current input by compressing two kChunkSize-byte
  // samples (AdviseSamplePositions) with the LZRW1/KH coder; sets CompressMode to Good for
  // inputs shorter than kSmallestSampledInput bytes. Leaves a stream input at the position it found it, and closes the file it
  // opened. Changes neither BytesRead nor BytesWritten and writes nothing.
  TCompressMode Advise();

  // Throw ELzrw1Exception when the count transferred differs from the count requested.
  void CheckWrite(std::int32_t written, std::int32_t requested);
  void CheckRead(std::int32_t read, std::int32_t requested);

 private:
  class CallBuffers;   // owns InBuffer/OutBuffer for the length of one call
  class CallHandles;   // closes InHandle/OutHandle when a call ends

  TStream* Input() const { return UseStream ? InputStream : InHandle.get(); }
  TStream* Output() const { return UseStream ? OutputStream : OutHandle.get(); }
  // Input()->Read / Output()->Write; a count outside 0..count counts as a failure (-1).
  std::int32_t ReadInput(void* buffer, std::int32_t count);
  std::int32_t WriteOutput(const void* buffer, std::int32_t count);
  // Reads a stream's 4-byte original size; a negative one fails with prefix's message.
  std::int32_t ReadOriginalSize(const char* prefix);
  void ProgressPoint();
  // Starts the outcome of a call; Finish records success.
  void BeginCall();
  // Records how a call ended from the exception that ended it; fallback is the kind of a
  // failure that does not carry its own.
  void RecordFailure(std::exception_ptr failure, TOutcome fallback);
  void RecordTotals();  // the running totals into Result_
  // Fails as InputEnded when count more bytes from the current input position would reach
  // past InputEnd.
  void RequireInput(std::int64_t count, const std::string& prefix) const;
  int32_t CompressCall();
  int32_t DecompressCall();
  void RequireStreams() const;
  // Checks (stream mode) or opens (file mode) both ends; returns the input's position.
  std::int64_t OpenEnds();
  // Runs the coding phase under the failure rules; false when a failure was dropped.
  template <class Phase>
  bool RunPhase(Phase&& phase);

  friend class TCoderCall;  // the methods' access to the buffers, ends and totals of a call

  std::unique_ptr<lzrw1kh::TLZR> LZR;   // owned coder, alive as long as the component

  std::unique_ptr<std::uint8_t[]> InBuffer;   // kBufferSize bytes each, one call long
  std::unique_ptr<std::uint8_t[]> OutBuffer;
  std::unique_ptr<TFileStream> InHandle;      // file mode; null = not open
  std::unique_ptr<TFileStream> OutHandle;

  std::int32_t LastCount = 0;    // count of the last single read or write
  std::int32_t IdRead = 0;       // method id read by Decompress
  std::int32_t IdWrite = 0;      // method id written by Compress
  // Running totals of the current call. 64-bit so that no input, however long or damaged,
  // can overflow them; BytesRead/BytesWritten and the results publish them capped at
  // INT32_MAX.
  std::int64_t ReadTotal = 0;
  std::int64_t WrittenTotal = 0;
  std::int32_t OriginalSize = 0;  // size Compress writes into the header; Advise's input size

  TResult Result_;  // of the current or last call
  bool FailureOnOutput = false;  // file mode: the set-up failure being raised concerns OutputFile
  std::int64_t StreamLength_ = 0;
  std::int64_t InputStart = 0;    // position of the input when the call began
  // Kind of the failure being raised by a stream or the callback, for RecordFailure.
  TOutcome PendingOutcome = TOutcome::Failed;
};

}  // namespace lumetra::lzrw1
