// The compression component: stream framing, the LZRW1/KH block loops, the LZH block
// reader and writer, and the advisor.
//
// A compressed stream is an 8-byte header (method id, original size, both little-endian
// int32) and a body. The LZRW1/KH body is one framed block per 32768-byte chunk of input,
// always ending with a short (possibly empty) chunk; the LZH body is one bitstream that the
// LZH coding loops pull from and push to, one byte at a time (a match in one run where it
// fits the current block), through the block reader and writer (LZHGetByte, LZHPutByte,
// LZHRoom), which the loops are instantiated with directly. Those move the data in
// 32768-byte blocks through the two per-call buffers, so the input and output only ever
// see whole blocks and the last rest. Every
// block read or written is a progress point: the running totals are published in
// BytesRead/BytesWritten and handed to the component's sink (OnProgress; by default the
// adapter that calls the process-wide ProgressCallback).
//
// The LZH block reader does not know where the bitstream ends: it reads whole blocks as
// the decoder asks, and the decoder's bit reader runs one byte ahead, so after an LZH
// decode the input stands a whole number of blocks behind the header, usually past the
// stream's end. The LZRW1/KH reader consumes exactly its stream.
//
// Failure rules: see the class comment in lzrw1.h. Every message is kept exactly as the
// component has always written it, odd spelling and spacing included, because callers and
// users match on them.
#include "LZRW1/lzrw1.h"

#include "byteorder/byteorder.h"
#include "lzh/lzh_internal.h"
#include "lzh/lzh_pipeline.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <utility>

namespace lumetra::lzrw1 {

TProgressProc ProgressCallback = nullptr;

namespace {

void CallProgressCallback(void*, const TProgress&) {
  if (ProgressCallback != nullptr) ProgressCallback();
}

}  // namespace

TProgressSink ProcessProgressSink() { return TProgressSink{&CallProgressCallback, nullptr}; }

namespace {

constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

using byteorder::LoadLe16;
using byteorder::LoadLeInt32;
using byteorder::StoreLe16;
using byteorder::StoreLe32;

// Totals are kept in 64 bits; the published Integers stop at INT32_MAX.
std::int32_t Published(std::int64_t total) {
  return static_cast<std::int32_t>(std::min(total, kMaxInt32));
}

// Raises the component's exception. Without an outcome the failure is one of the set-up.
[[noreturn]] void Fail(const std::string& message, TOutcome outcome = TOutcome::SetupFailed) {
  throw ELzrw1Exception(message, outcome);
}

// Messages of the component.
constexpr const char* kNoBuffers = "Lzrw1 (de)compression : Failed to get memory for I/O buffers !";
constexpr const char* kNoSizeStream = "Lzrw1 compression : Failed to obtain the size of the input stream !";
constexpr const char* kNoSizeFile = "Lzrw1 compression : Failed to obtain the size of : ";
constexpr const char* kInitInput = "Lzrw1 (de)compression : Failed to initialize input stream !";
constexpr const char* kInitOutput = "Lzrw1 (de)compression : Failed to initialize output stream !";
constexpr const char* kOpenInput = "Lzrw1 (de)compression : Failed to open input file : ";
constexpr const char* kOpenOutput = "Lzrw1 (de)compression : Failed to open output file : ";
constexpr const char* kSameFile =
    "Lzrw1 (de)compression : input and output are the same file : ";
constexpr const char* kNoInputStream = "Lzrw1 (de)compression : no input stream !";
constexpr const char* kNoOutputStream = "Lzrw1 (de)compression : no output stream !";
constexpr const char* kWriteStream = "Compression Error, writing to output stream !";
constexpr const char* kWriteFile = "Compression Error, writing to output file : ";
constexpr const char* kReadStream = "Compression Error, reading from input stream !";
constexpr const char* kReadFile = "Compression Error, reading from input file : ";
// Messages of the stream format.
constexpr const char* kBadHeaderStream = "Lzrw1 decompression : input stream contains no valid header !";
constexpr const char* kBadHeaderFile = " : Lzrw1 decompression : this file has no valid header !";
constexpr const char* kKHPrefix = "Lzrw1 (decompression LZRW1/KH) : ";
constexpr const char* kKHSizeMismatch = "Lzrw1 (decompression LZRW1/KH) : Original and compressed sizes do not match !";
constexpr const char* kLZHPrefix = "Lzrw1 (LZH decompression) : ";
constexpr const char* kLZHSizeMismatch = "Lzrw1 (LZH decompression) : Original and compressed sizes do not match !";
constexpr const char* kKHReadStream = "Compression Error, reading from input stream ! (LZRW1/KH)";
constexpr const char* kLZHReadStream = "Compression Error, reading from input stream ! (LZH)";
constexpr const char* kInputChanged =
    "Lzrw1 compression : the input changed size while it was compressed !";
constexpr const char* kHeaderPrefix = "Lzrw1 decompression : ";
constexpr const char* kInputEnded = "compressed data ends before the original size is reached !";
// Messages of the advisor.
constexpr const char* kAdviseBuffers = "Lzrw1 advise : Error getting I/O buffers";
constexpr const char* kAdviseSizeStream = "Lzrw1 advise : can not get size of inputstream !";
constexpr const char* kAdviseSizeFile = "Lzrw1 advise : can not get the size of : ";
constexpr const char* kAdviseInitStream = "Lzrw1 edvise : can not initialize the input stream!";
constexpr const char* kAdviseOpenFile = "Lzrw1 advise : can open input file : ";
constexpr const char* kAdviseReadStream = "Lzrw1 advise : input stream read error !";
constexpr const char* kAdviseReadFile = "Lzrw1 advise : read error on input file : ";
constexpr const char* kAdviseNoStream = "Lzrw1 advise : no input stream !";

}  // namespace

// The two block buffers of one call; freed however the call ends.
class Tlzrw1::CallBuffers {
 public:
  CallBuffers(Tlzrw1& owner, const char* failure_message) : owner_(owner) {
    try {
      owner_.InBuffer = std::make_unique<std::uint8_t[]>(kBufferSize);
      owner_.OutBuffer = std::make_unique<std::uint8_t[]>(kBufferSize);
    } catch (...) {
      Release();
      Fail(failure_message);
    }
    owner_.LZHInBuffer = owner_.InBuffer.get();
    owner_.LZHOutBuffer = owner_.OutBuffer.get();
  }
  ~CallBuffers() { Release(); }
  CallBuffers(const CallBuffers&) = delete;
  CallBuffers& operator=(const CallBuffers&) = delete;

 private:
  void Release() {
    owner_.LZHInBuffer = nullptr;
    owner_.LZHOutBuffer = nullptr;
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

Tlzrw1::Tlzrw1()
    : LZR(std::make_unique<lzrw1kh::TLZR>()) {}

Tlzrw1::~Tlzrw1() = default;

const char* OutcomeName(TOutcome outcome) {
  switch (outcome) {
    case TOutcome::Ok: return "ok";
    case TOutcome::NoCall: return "no call";
    case TOutcome::SetupFailed: return "set-up failed";
    case TOutcome::BadId: return "not a compressed stream";
    case TOutcome::BadSize: return "invalid original size";
    case TOutcome::CorruptBlock: return "corrupt block";
    case TOutcome::SizeMismatch: return "size mismatch";
    case TOutcome::InputEnded: return "input ended";
    case TOutcome::ReadFailed: return "read failed";
    case TOutcome::WriteFailed: return "write failed";
    case TOutcome::CallbackThrew: return "progress callback failed";
    case TOutcome::Failed: return "failed";
  }
  return "failed";
}

void Tlzrw1::CheckWrite(std::int32_t written, std::int32_t requested) {
  if (written == requested) return;
  if (UseStream) Fail(kWriteStream, TOutcome::WriteFailed);
  Fail(kWriteFile + OutputFile, TOutcome::WriteFailed);
}

void Tlzrw1::CheckRead(std::int32_t read, std::int32_t requested) {
  if (read == requested) return;
  // A short count is the input's end; a negative one a failure of the input.
  const TOutcome outcome =
      read >= 0 && read < requested ? TOutcome::InputEnded : TOutcome::ReadFailed;
  if (UseStream) Fail(kReadStream, outcome);
  Fail(kReadFile + InputFile, outcome);
}

// The caller's streams may throw; the kind of failure is noted before it passes on, so
// that the outcome says which end failed.
std::int32_t Tlzrw1::ReadInput(void* buffer, std::int32_t count) {
  std::int32_t got = -1;
  try {
    got = Input()->Read(buffer, count);
  } catch (...) {
    PendingOutcome = TOutcome::ReadFailed;
    throw;
  }
  return got > count ? -1 : got;  // a stream claiming more than it was asked for is broken
}

std::int32_t Tlzrw1::WriteOutput(const void* buffer, std::int32_t count) {
  std::int32_t put = -1;
  try {
    put = Output()->Write(buffer, count);
  } catch (...) {
    PendingOutcome = TOutcome::WriteFailed;
    throw;
  }
  return put > count ? -1 : put;
}

void Tlzrw1::RequireInput(std::int64_t count, const std::string& prefix) const {
  if (InputEnd < 0) return;
  if (InputStart + ReadTotal + count > InputEnd) Fail(prefix + kInputEnded, TOutcome::InputEnded);
}

std::int32_t Tlzrw1::ReadOriginalSize(const char* prefix) {
  std::uint8_t field[4];
  RequireInput(4, prefix);
  LastCount = ReadInput(field, 4);
  CheckRead(LastCount, 4);
  ReadTotal += 4;
  const std::int32_t original_size = LoadLeInt32(field);
  if (original_size < 0) {
    Result_.DeclaredSize = original_size;
    Fail(prefix + std::string("invalid original size (") + std::to_string(original_size) +
             ") !",
         TOutcome::BadSize);
  }
  return original_size;
}

void Tlzrw1::ProgressPoint() {
  BytesRead = Published(ReadTotal);
  BytesWritten = Published(WrittenTotal);
  if (OnProgress.Report == nullptr) return;
  try {
    OnProgress.Report(OnProgress.User, TProgress{BytesRead, BytesWritten});
  } catch (...) {
    PendingOutcome = TOutcome::CallbackThrew;
    throw;
  }
}

void Tlzrw1::BeginCall() {
  Result_ = TResult{};  // NoCall until the call knows better
  FailureOnOutput = false;
  StreamLength_ = 0;
  PendingOutcome = TOutcome::Failed;
  LZHDecoding = false;
}

void Tlzrw1::RecordFailure(std::exception_ptr failure, TOutcome fallback) {
  if (Result_.Outcome != TOutcome::NoCall) return;  // recorded where it happened
  TOutcome outcome = PendingOutcome != TOutcome::Failed ? PendingOutcome : fallback;
  try {
    std::rethrow_exception(failure);
  } catch (const ELzrw1Exception& e) {
    // The component's own failures know their kind; one raised by a stream or the
    // callback keeps the kind noted where it passed through.
    if (PendingOutcome == TOutcome::Failed) outcome = e.Outcome();
    Result_.Message = e.what();
  } catch (const std::exception& e) {
    Result_.Message = e.what();
  } catch (...) {
    Result_.Message = "unknown failure";
  }
  Result_.Outcome = outcome;
  RecordTotals();
  if (!UseStream) {
    Result_.FileName = outcome == TOutcome::WriteFailed || FailureOnOutput ? OutputFile : InputFile;
  }
}

void Tlzrw1::RecordTotals() {
  Result_.Consumed = ReadTotal;
  Result_.Produced = WrittenTotal;
}

void Tlzrw1::RequireStreams() const {
  if (!UseStream) return;
  if (InputStream == nullptr) Fail(kNoInputStream);
  if (OutputStream == nullptr) Fail(kNoOutputStream);
}

std::int64_t Tlzrw1::OpenEnds() {
  if (UseStream) {
    const std::int64_t position = InputStream->Seek(0, SeekOrigin::Current);
    if (position < 0) Fail(kInitInput);
    if (OutputStream->Seek(0, SeekOrigin::Current) < 0) Fail(kInitOutput);
    return position;
  }
  InHandle = TFileStream::OpenRead(InputFile);
  if (!InHandle) Fail(kOpenInput + InputFile);
  // Creating the output would truncate the input before a byte of it was read.
  FailureOnOutput = true;  // the failures below name the output
  if (InHandle->IsSameFile(OutputFile)) Fail(kSameFile + OutputFile);
  // Creating the output is the last set-up step: no output file exists after a set-up
  // failure.
  OutHandle = TFileStream::Create(OutputFile);
  if (!OutHandle) Fail(kOpenOutput + OutputFile);
  FailureOnOutput = false;
  return 0;
}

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

// ---------------------------------------------------------------------------------------
// Compress and Decompress

int32_t Tlzrw1::Compress() {
  BeginCall();
  try {
    return CompressCall();
  } catch (...) {
    // A failure that passes out after the phase succeeded (the callback at the end of
    // Compress) is the call's outcome.
    if (Result_.Outcome == TOutcome::Ok) Result_.Outcome = TOutcome::NoCall;
    RecordFailure(std::current_exception(), TOutcome::SetupFailed);
    throw;
  }
}

int32_t Tlzrw1::Decompress() {
  BeginCall();
  try {
    return DecompressCall();
  } catch (...) {
    // A failure that passes out after the phase succeeded (the callback at the end of
    // Compress) is the call's outcome.
    if (Result_.Outcome == TOutcome::Ok) Result_.Outcome = TOutcome::NoCall;
    RecordFailure(std::current_exception(), TOutcome::SetupFailed);
    throw;
  }
}

int32_t Tlzrw1::CompressCall() {
  RequireStreams();
  TCompressMode mode = CompressMode;
  if (mode == TCompressMode::Auto) mode = Advise();

  CallBuffers buffers(*this, kNoBuffers);
  IdWrite = mode == TCompressMode::Fast ? IdLZRW1KH : IdLZH;
  CallHandles handles(*this);

  // The header records the size before anything is read. The field is an int32, so an
  // input of 2^31 bytes or more cannot be recorded and is refused here.
  std::int64_t size = -1;
  if (UseStream) {
    try {
      size = InputStream->Size();
    } catch (...) {
      size = -1;
    }
    if (size < 0) Fail(kNoSizeStream);
  } else {
    size = FileSizeByName(InputFile);
    if (size < 0 || size > kMaxInt32) Fail(kNoSizeFile + InputFile);
  }

  const std::int64_t position = OpenEnds();
  if (UseStream) {
    // Coding starts at the stream's current position; record the bytes that will be coded
    // (the total size for a stream at its start), so that the stream decodes cleanly.
    size = std::max<std::int64_t>(0, size - position);
    if (size > kMaxInt32) Fail(kNoSizeStream);
  }
  OriginalSize = static_cast<std::int32_t>(size);

  RunPhase([&] {
    std::uint8_t field[4];
    StoreLe32(field, static_cast<std::uint32_t>(IdWrite));
    LastCount = WriteOutput(field, 4);
    CheckWrite(LastCount, 4);
    WrittenTotal = 4;
    ReadTotal = 0;
    StoreLe32(field, static_cast<std::uint32_t>(OriginalSize));
    LastCount = WriteOutput(field, 4);
    CheckWrite(LastCount, 4);
    WrittenTotal += 4;
    if (mode == TCompressMode::Fast) {
      PackLZRW1KH();
    } else {
      PackLZH();
    }
    // The header promised OriginalSize bytes; an input that grew or shrank meanwhile gave a
    // stream that would not decode.
    if (ReadTotal != OriginalSize) {
      Result_.DeclaredSize = OriginalSize;
      Fail(kInputChanged, TOutcome::SizeMismatch);
    }
  });

  InHandle.reset();
  OutHandle.reset();
  ProgressPoint();  // also after a dropped failure in stream mode
  return Published(WrittenTotal);
}

int32_t Tlzrw1::DecompressCall() {
  RequireStreams();
  CallBuffers buffers(*this, kNoBuffers);
  CallHandles handles(*this);
  InputStart = OpenEnds();

  RunPhase([&] {
    std::uint8_t field[4];
    ReadTotal = 0;
    RequireInput(4, kHeaderPrefix);
    LastCount = ReadInput(field, 4);
    CheckRead(LastCount, 4);
    IdRead = LoadLeInt32(field);
    if (!IsMethodId(IdRead)) {
      if (UseStream) Fail(kBadHeaderStream, TOutcome::BadId);
      Fail(InputFile + kBadHeaderFile, TOutcome::BadId);
    }
    ReadTotal = 4;
    WrittenTotal = 0;
    if (IdRead == IdLZRW1KH) {
      UnpackLZRW1KH();
    } else {
      UnpackLZH();
    }
    ProgressPoint();  // only when the phase succeeds
  });

  InHandle.reset();
  OutHandle.reset();
  return Published(WrittenTotal);
}

// ---------------------------------------------------------------------------------------
// LZRW1/KH body: one framed block per chunk; the last chunk is short (possibly empty).

void Tlzrw1::PackLZRW1KH() {
  ReadTotal = 0;
  LastCount = kChunkSize;
  while (LastCount == kChunkSize) {
    LastCount = ReadInput(InBuffer.get(), kChunkSize);
    if (LastCount < 0) {
      if (UseStream) Fail(kKHReadStream, TOutcome::ReadFailed);
      Fail(kReadFile + InputFile + " (LZRW1/KH)", TOutcome::ReadFailed);
    }
    ChunkLength = LastCount;
    ReadTotal += ChunkLength;

    CodedLength = LZR->CompressBlock(
        std::span<const std::uint8_t>(InBuffer.get(), static_cast<std::size_t>(ChunkLength)),
        std::span<std::uint8_t>(OutBuffer.get(), kBufferSize));

    std::uint8_t length[2];
    StoreLe16(length, static_cast<std::uint16_t>(CodedLength));
    std::int32_t put = WriteOutput(length, 2);
    CheckWrite(put, 2);
    WrittenTotal += put;
    put = WriteOutput(OutBuffer.get(), CodedLength);
    CheckWrite(put, CodedLength);
    WrittenTotal += put;

    ProgressPoint();
  }
}

void Tlzrw1::UnpackLZRW1KH() {
  const std::int32_t original_size = ReadOriginalSize(kKHPrefix);

  ChunkLength = kChunkSize;
  while (ChunkLength == kChunkSize) {
    std::uint8_t length[2];
    RequireInput(2, kKHPrefix);
    LastCount = ReadInput(length, 2);
    CheckRead(LastCount, 2);
    CodedLength = LoadLe16(length);
    // Only a damaged stream holds more; reject it before it reaches the buffer.
    if (CodedLength > kMaxCodedBlock) {
      Result_.CodedLength = CodedLength;
      Fail(kKHPrefix + std::string("corrupt block (coded length ") +
               std::to_string(CodedLength) + " above " + std::to_string(kMaxCodedBlock) + ") !",
           TOutcome::CorruptBlock);
    }
    RequireInput(2 + std::int64_t{CodedLength}, kKHPrefix);
    LastCount = ReadInput(InBuffer.get(), CodedLength);
    CheckRead(LastCount, CodedLength);
    ReadTotal += CodedLength + 2;

    const lzrw1kh::DecodeResult result = lzrw1kh::TLZR::DecompressBlock(
        std::span<const std::uint8_t>(InBuffer.get(), static_cast<std::size_t>(CodedLength)),
        std::span<std::uint8_t>(OutBuffer.get(), kChunkSize));
    if (result.status != lzrw1kh::DecodeStatus::Ok) {
      Result_.CodedLength = CodedLength;
      Result_.BlockStatus = result.status;
      Fail(kKHPrefix + std::string("corrupt block (") + lzrw1kh::DescribeStatus(result.status) +
               ") !",
           TOutcome::CorruptBlock);
    }
    ChunkLength = result.produced;

    const std::int32_t put = WriteOutput(OutBuffer.get(), ChunkLength);
    CheckWrite(put, ChunkLength);
    WrittenTotal += put;
    ProgressPoint();
  }

  if (WrittenTotal != original_size) {
    Result_.DeclaredSize = original_size;
    Fail(kKHSizeMismatch, TOutcome::SizeMismatch);
  }
  StreamLength_ = ReadTotal;
}

// ---------------------------------------------------------------------------------------
// LZH block input and output

// Reads the next block for the LZH coder. A short block is served in full; only a read of
// 0 bytes is the end, and every later request reads again.
bool Tlzrw1::LZHReadBlock() {
  LZHConsumed += LZHInCount;  // the block before was handed out whole
  LastCount = ReadInput(LZHInBuffer, kChunkSize);
  LZHInCount = LastCount;
  if (LastCount < 0) {
    if (UseStream) Fail(kLZHReadStream, TOutcome::ReadFailed);
    Fail(kReadFile + InputFile + " (LZH)", TOutcome::ReadFailed);
  }
  ReadTotal += LastCount;
  LZHInLimit = LZHInCount;
  if (LZHDecoding && InputEnd >= 0) {
    const std::int64_t block_start = InputStart + ReadTotal - LZHInCount;
    LZHInLimit = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(InputEnd - block_start, 0, LZHInCount));
  }
  ProgressPoint();
  LZHInPos = 1;  // at the end (0 bytes) still beyond LZHInCount: the next request reads again
  if (LZHInCount == 0) {
    ++LZHEndReads;
    ++LZHBeyondEnd;
    return false;
  }
  return true;
}

// The end of the input is looked at once per block, not per byte: every byte up to
// LZHInLimit is served here, everything else by LZHGetByteSlow.
inline bool Tlzrw1::LZHGetByte(std::uint8_t& byte) {
  if (LZHInPos <= LZHInLimit) {
    byte = LZHInBuffer[LZHInPos - 1];
    ++LZHInPos;
    return true;
  }
  return LZHGetByteSlow(byte);
}

bool Tlzrw1::LZHGetByteSlow(std::uint8_t& byte) {
  // The decoder reads one byte ahead of the bitstream. A second byte past the stream's end
  // (InputEnd, or the input's real end) means that the size field asks for more than the
  // body codes: stop instead of decoding what follows or zero bits.
  if (LZHDecoding && LZHBeyondEnd > 0) {
    Fail(kLZHPrefix + std::string(kInputEnded), TOutcome::InputEnded);
  }
  if (LZHInPos > LZHInCount && !LZHReadBlock()) return false;
  if (LZHInPos > LZHInLimit) ++LZHBeyondEnd;  // a byte of the block past InputEnd
  byte = LZHInBuffer[LZHInPos - 1];
  ++LZHInPos;
  return true;
}

void Tlzrw1::WriteLZHBlock() {
  const std::int32_t waiting = LZHOutPos - 1;
  LastCount = WriteOutput(LZHOutBuffer, waiting);
  CheckWrite(LastCount, waiting);
  WrittenTotal += LastCount;
}

inline void Tlzrw1::LZHPutByte(std::uint8_t byte) {
  // A full block goes out when the next byte arrives, not when the buffer fills.
  if (LZHOutPos > kChunkSize) {
    WriteLZHBlock();
    LZHOutPos = 1;
    ProgressPoint();
  }
  LZHOutBuffer[LZHOutPos - 1] = byte;
  ++LZHOutPos;
}

// Bytes that fit in the current block without filling it past its end need no block write
// on the way, so the coder may write them at once.
inline std::uint8_t* Tlzrw1::LZHRoom(unsigned count) {
  if (LZHOutPos + count > static_cast<unsigned>(kChunkSize) + 1) return nullptr;
  std::uint8_t* const at = LZHOutBuffer + (LZHOutPos - 1);
  LZHOutPos = static_cast<std::uint16_t>(LZHOutPos + count);
  return at;
}

void Tlzrw1::FlushLZH() {
  WriteLZHBlock();
  ProgressPoint();
}

class Tlzrw1::LZHBlockSource {
 public:
  explicit LZHBlockSource(Tlzrw1& owner) : owner_(owner) {}
  bool operator()(std::uint8_t& byte) { return owner_.LZHGetByte(byte); }

 private:
  Tlzrw1& owner_;
};

class Tlzrw1::LZHBlockSink {
 public:
  explicit LZHBlockSink(Tlzrw1& owner) : owner_(owner) {}
  void operator()(std::uint8_t byte) { owner_.LZHPutByte(byte); }
  std::uint8_t* Room(unsigned count) { return owner_.LZHRoom(count); }

 private:
  Tlzrw1& owner_;
};

// The block reader on the search thread. It touches nothing of the component but the
// input and the input buffer: the totals, the progress point and the note of a stream's
// failure are left to ReplayLZHRead, which the coding runs on the caller's thread where
// LZHReadBlock would have done them. A negative count fails here, before any note, as in
// LZHReadBlock.
class Tlzrw1::LZHAheadReader {
 public:
  static constexpr std::uint32_t kStreamThrew = lzh::detail::kMaxNote - 1;

  explicit LZHAheadReader(Tlzrw1& owner) : owner_(owner), buffer_(owner.LZHInBuffer) {}

  template <class Notes>
  bool operator()(std::uint8_t& byte, Notes& notes) {
    if (LUMETRA_LZH_UNLIKELY(pos_ >= count_)) {
      std::int32_t got = -1;
      try {
        got = owner_.Input()->Read(buffer_, kChunkSize);
      } catch (...) {
        notes(kStreamThrew);
        throw;
      }
      if (got > kChunkSize || got < 0) {
        if (owner_.UseStream) Fail(kLZHReadStream, TOutcome::ReadFailed);
        Fail(kReadFile + owner_.InputFile + " (LZH)", TOutcome::ReadFailed);
      }
      notes(static_cast<std::uint32_t>(got));
      count_ = got;
      pos_ = 0;
      if (got == 0) return false;
    }
    byte = buffer_[pos_++];
    return true;
  }

 private:
  Tlzrw1& owner_;
  std::uint8_t* const buffer_;
  std::int32_t count_ = 0;
  std::int32_t pos_ = 0;
};

void Tlzrw1::ReplayLZHRead(std::uint32_t note) {
  if (note == LZHAheadReader::kStreamThrew) {
    PendingOutcome = TOutcome::ReadFailed;  // as ReadInput notes it
    return;
  }
  LastCount = static_cast<std::int32_t>(note);
  LZHInCount = LastCount;
  ReadTotal += LastCount;
  ProgressPoint();
}

void Tlzrw1::PackLZH() {
  LZHInCount = 0;
  LZHInLimit = 0;
  LZHInPos = 1;
  LZHOutPos = 1;
  lzh::detail::Tables tables;
  LZHBlockSink sink(*this);
  if (SearchAhead && OriginalSize >= kSearchAheadFrom) {
    LZHAheadReader reader(*this);
    auto replay = [this](std::uint32_t note) { ReplayLZHRead(note); };
    lzh::detail::EncodeStreamAhead(tables, reader, sink, replay);
  } else {
    LZHBlockSource source(*this);
    lzh::detail::EncodeStream(tables, source, sink);
  }
  FlushLZH();
}

void Tlzrw1::UnpackLZH() {
  const std::int32_t original_size = ReadOriginalSize(kLZHPrefix);

  LZHInPos = 1;
  LZHInCount = 0;
  LZHInLimit = 0;
  LZHOutPos = 1;
  LZHConsumed = 0;
  LZHEndReads = 0;
  LZHBeyondEnd = 0;
  LZHDecoding = true;
  {
    lzh::detail::Tables tables;
    LZHBlockSource source(*this);
    LZHBlockSink sink(*this);
    lzh::detail::DecodeStream(tables, original_size, source, sink);
  }
  LZHDecoding = false;
  FlushLZH();

  if (WrittenTotal != original_size) {
    Result_.DeclaredSize = original_size;
    Fail(kLZHSizeMismatch, TOutcome::SizeMismatch);
  }
  // Every byte the decoder asked for, but the look-ahead, belongs to the bitstream.
  const std::int64_t requests = LZHConsumed + (LZHInPos - 1) + LZHEndReads;
  StreamLength_ = 8 + std::max<std::int64_t>(0, requests - 1);
}

// ---------------------------------------------------------------------------------------
// Advise

TCompressMode Tlzrw1::Advise() {
  TCompressMode result = TCompressMode::Good;

  std::int64_t saved_position = -1;
  if (UseStream) {
    if (InputStream == nullptr) Fail(kAdviseNoStream);
    saved_position = InputStream->Seek(0, SeekOrigin::Current);
  }

  CallBuffers buffers(*this, kAdviseBuffers);
  InHandle.reset();

  // Sizes are int32 in the component: an input of 2^31 bytes or more counts as one whose
  // size cannot be obtained.
  std::int64_t size = -1;
  try {
    size = UseStream ? InputStream->Size() : FileSizeByName(InputFile);
  } catch (...) {
    size = -1;
  }
  if (size < 0 || size > kMaxInt32) {
    if (UseStream) Fail(kAdviseSizeStream);
    Fail(kAdviseSizeFile + InputFile);
  }
  OriginalSize = static_cast<std::int32_t>(size);

  if (UseStream) {
    // A stream that cannot tell its position cannot be put back: not ready either.
    if (saved_position < 0 || InputStream->Seek(0, SeekOrigin::Begin) < 0) Fail(kAdviseInitStream);
  } else {
    InHandle = TFileStream::OpenRead(InputFile);
    if (!InHandle) Fail(kAdviseOpenFile + InputFile);
  }

  // From here on the input is restored on every way out.
  auto restore = [&]() {
    if (UseStream) {
      InputStream->Seek(saved_position, SeekOrigin::Begin);
    } else {
      InHandle.reset();
    }
  };

  try {
    if (size < kSmallestSampledInput) {
      CompressMode = TCompressMode::Good;
    } else {
      std::int64_t sample_bytes = 0;
      std::int64_t coded_bytes = 0;
      for (const std::int64_t position : AdviseSamplePositions(size)) {
        Input()->Seek(position, SeekOrigin::Begin);  // the result is not examined
        const std::int32_t got = ReadInput(InBuffer.get(), kChunkSize);
        if (got < 0) {
          if (UseStream) Fail(kAdviseReadStream);
          Fail(kAdviseReadFile + InputFile);
        }
        sample_bytes += got;
        coded_bytes += LZR->CompressBlock(
            std::span<const std::uint8_t>(InBuffer.get(), static_cast<std::size_t>(got)),
            std::span<std::uint8_t>(OutBuffer.get(), kBufferSize));
      }
      // 64-bit product: every Threshold gives a defined answer (0 or less: always Good).
      if (coded_bytes < std::int64_t{Threshold} * sample_bytes / 100) result = TCompressMode::Fast;
    }
  } catch (...) {
    try {
      restore();
    } catch (...) {
      // the first failure is the one to report
    }
    throw;
  }
  restore();
  return result;
}

}  // namespace lumetra::lzrw1
