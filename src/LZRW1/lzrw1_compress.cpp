// The component's compressing half: Compress and the advisor, which reach the methods'
// encoders (encoders.cpp) and the LZRW1/KH block coder's compressor. Apart from
// lzrw1.cpp so that a program that only decodes (the installer) links none of them.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "LZRW1/lzrw1.h"
#include "LZRW1/lzrw1_internal.h"
#include "LZRW1/method.h"

namespace lumetra::lzrw1 {

using namespace component;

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

int32_t Tlzrw1::CompressCall() {
  RequireStreams();
  const TMethod* method = Method;
  if (method == nullptr) {
    TCompressMode mode = CompressMode;
    if (mode == TCompressMode::Auto) mode = Advise();
    method = &MethodForMode(mode);
  }

  const TEncode encode = FindEncoder(method->Id);
  if (encode == nullptr) Fail(std::string(kNoEncoder) + method->Name + " !");

  CallBuffers buffers(*this, kNoBuffers);
  IdWrite = method->Id;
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
    TCoderCall call(*this, *method);
    encode(call);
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
