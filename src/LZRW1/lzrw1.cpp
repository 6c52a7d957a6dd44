// The compression component: stream framing, the call's buffers, ends and totals that the
// methods code through (TCoderCall), and Decompress. Compress and the advisor, which need
// the encoders, are in lzrw1_compress.cpp, so that a program that only decodes links none.
//
// A compressed stream is an 8-byte header (method id, original size, both little-endian
// int32) and a body. The component writes and reads the header; the method its id names
// (the table in LZRW1/method.h) codes the body, in 32768-byte blocks through the two
// per-call buffers. Every block read or written is a progress point: the running totals are
// published in BytesRead/BytesWritten and handed to the component's sink (OnProgress; by
// default the adapter that calls the process-wide ProgressCallback).
//
// Failure rules: see the class comment in lzrw1.h. Every message is kept exactly as the
// component has always written it, odd spelling and spacing included, because callers and
// users match on them.
#include "LZRW1/lzrw1.h"

#include "LZRW1/lzrw1_internal.h"
#include "LZRW1/method.h"
#include "byteorder/byteorder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <utility>

namespace lumetra::lzrw1 {

using namespace component;

TProgressProc ProgressCallback = nullptr;

namespace {

void CallProgressCallback(void*, const TProgress&) {
  if (ProgressCallback != nullptr) ProgressCallback();
}

}  // namespace

TProgressSink ProcessProgressSink() { return TProgressSink{&CallProgressCallback, nullptr}; }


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

// ---------------------------------------------------------------------------------------
// Compress and Decompress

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
    const TMethod* const method = FindMethod(IdRead);
    if (method == nullptr) {
      if (UseStream) Fail(kBadHeaderStream, TOutcome::BadId);
      Fail(InputFile + kBadHeaderFile, TOutcome::BadId);
    }
    ReadTotal = 4;
    WrittenTotal = 0;
    const std::int32_t original_size = ReadOriginalSize(method->DecodePrefix);
    TCoderCall call(*this, *method);
    const std::int64_t length = method->Decode(call, original_size);
    if (WrittenTotal != original_size) {
      Result_.DeclaredSize = original_size;
      Fail(method->DecodePrefix + std::string(kSizeMismatch), TOutcome::SizeMismatch);
    }
    StreamLength_ = length;
    ProgressPoint();  // only when the phase succeeds
  });

  InHandle.reset();
  OutHandle.reset();
  return Published(WrittenTotal);
}

// ---------------------------------------------------------------------------------------
// What a method codes through

std::uint8_t* TCoderCall::InBuffer() const { return c_.InBuffer.get(); }
std::uint8_t* TCoderCall::OutBuffer() const { return c_.OutBuffer.get(); }
lzrw1kh::TLZR& TCoderCall::BlockCoder() const { return *c_.LZR; }
std::int32_t TCoderCall::OriginalSize() const { return c_.OriginalSize; }
bool TCoderCall::SearchAhead() const { return c_.SearchAhead; }
bool TCoderCall::BodyFilter() const { return c_.BodyFilter; }

std::int32_t TCoderCall::Read(void* buffer, std::int32_t count) { return c_.ReadInput(buffer, count); }
std::int32_t TCoderCall::ReadRaw(void* buffer, std::int32_t count) { return c_.Input()->Read(buffer, count); }
void TCoderCall::NoteReadThrew() { c_.PendingOutcome = TOutcome::ReadFailed; }

void TCoderCall::FailRead() const {
  const std::string method = std::string(" (") + method_.Name + ")";
  if (c_.UseStream) Fail(kReadStream + method, TOutcome::ReadFailed);
  Fail(kReadFile + c_.InputFile + method, TOutcome::ReadFailed);
}

void TCoderCall::RequireInput(std::int64_t count) const { c_.RequireInput(count, method_.DecodePrefix); }
void TCoderCall::CheckRead(std::int32_t read, std::int32_t requested) { c_.CheckRead(read, requested); }
void TCoderCall::CountRead(std::int64_t count) { c_.ReadTotal += count; }
std::int64_t TCoderCall::ReadTotal() const { return c_.ReadTotal; }
std::int64_t TCoderCall::InputEnd() const { return c_.InputEnd; }
std::int64_t TCoderCall::InputStart() const { return c_.InputStart; }

std::int32_t TCoderCall::Write(const void* buffer, std::int32_t count) { return c_.WriteOutput(buffer, count); }
void TCoderCall::CheckWrite(std::int32_t written, std::int32_t requested) { c_.CheckWrite(written, requested); }
void TCoderCall::CountWritten(std::int64_t count) { c_.WrittenTotal += count; }
std::int64_t TCoderCall::WrittenTotal() const { return c_.WrittenTotal; }

void TCoderCall::ProgressPoint() { c_.ProgressPoint(); }
TResult& TCoderCall::Result() { return c_.Result_; }
void TCoderCall::Fail(const std::string& message, TOutcome outcome) const { lzrw1::Fail(message, outcome); }

}  // namespace lumetra::lzrw1
