// Driving the component for one stream. The component runs in stream mode on watched
// streams (watch.h) and says how each call ended; the watched streams add the reason of an
// I/O error and the cap on what a stream may write.
#include "codec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "byteorder/byteorder.h"

namespace lumetra::lmpack {

namespace {

constexpr std::int64_t kLzhBytesPerCodedByte = 48;  // 6 bytes per bit
constexpr std::int64_t kLzhOvershoot = 59;          // a match copied in full past the size
constexpr std::int64_t kKhMinBlock = 3;             // 2-byte length + 1 coded byte

}  // namespace

const char* MethodName(std::int32_t id) {
  if (id == lzrw1::IdLZH) return "LZH";
  if (id == lzrw1::IdLZRW1KH) return "LZRW1/KH";
  return "";
}

bool IsStreamId(const std::uint8_t* bytes, std::int32_t count) {
  if (count < 4) return false;
  const std::int32_t id = byteorder::LoadLeInt32(bytes);
  return id == lzrw1::IdLZH || id == lzrw1::IdLZRW1KH;
}

std::int64_t MaxDecodedSize(std::int32_t id, std::int64_t stream_length) {
  const std::int64_t body = std::max<std::int64_t>(0, stream_length - kHeaderSize);
  if (id == lzrw1::IdLZH) return kLzhBytesPerCodedByte * (body + 1) + kLzhOvershoot;
  return lzrw1::kChunkSize * (body / kKhMinBlock);
}

std::string CheckHeader(const std::uint8_t* bytes, std::int32_t count, std::int64_t coded_available,
                        StreamHeader& header) {
  if (count < 4) return "not a compressed stream (too short)";
  header.id = byteorder::LoadLeInt32(bytes);
  if (header.id != lzrw1::IdLZH && header.id != lzrw1::IdLZRW1KH) {
    return "not a compressed stream (unknown method id)";
  }
  if (count < kHeaderSize) return "stream ends inside its header";
  header.declared = byteorder::LoadLeInt32(bytes + 4);
  if (header.declared < 0) {
    return "invalid declared size (" + std::to_string(header.declared) + ")";
  }
  if (coded_available >= 0) {
    const std::int64_t most = MaxDecodedSize(header.id, coded_available);
    if (header.declared > most) {
      return "declared size of " + std::to_string(header.declared) + " bytes cannot come from " +
             std::to_string(coded_available) + " bytes of " + MethodName(header.id) + " stream";
    }
  }
  return {};
}

Outcome CompressStream(lzrw1::TStream& in, std::int64_t in_size, lzrw1::TStream& out,
                       lzrw1::TCompressMode mode, std::int32_t threshold,
                       const std::string& progress_label) {
  Outcome outcome;
  if (in_size > std::numeric_limits<std::int32_t>::max()) {
    outcome.reason = "too large: a compressed stream holds at most 2147483647 bytes";
    return outcome;
  }

  lzrw1::Tlzrw1 component;
  CallWatch watch(component);
  WatchedInput input(in);
  WatchedOutput output(&out, -1);
  ProgressBar bar(progress_label, in_size);
  watch.OnPoint = [&](std::int32_t bytes_read, std::int32_t) { bar.Update(bytes_read); };

  component.UseStream = true;
  component.InputStream = &input;
  component.OutputStream = &output;
  component.CompressMode = mode;
  component.Threshold = threshold;
  try {
    component.Compress();
    outcome.in_bytes = component.BytesRead;
    outcome.out_bytes = output.Written();
    if (!input.Failure().empty()) {
      outcome.reason = input.Failure();
    } else if (!output.Failure().empty()) {
      outcome.reason = output.Failure();
    } else if (component.Outcome() == lzrw1::TOutcome::SizeMismatch) {
      outcome.reason = "input changed while it was being compressed (read " +
                       std::to_string(outcome.in_bytes) + " of " + std::to_string(in_size) +
                       " bytes)";
    } else if (component.Outcome() != lzrw1::TOutcome::Ok) {
      outcome.reason = "compression failed after " + std::to_string(outcome.out_bytes) +
                       " bytes: " + component.OutcomeMessage();
    } else {
      outcome.ok = true;
    }
  } catch (const std::exception& e) {
    outcome.reason = e.what();
  }
  return outcome;
}

namespace {

// The component's message without its prefix and closing " !": "corrupt block (...)".
std::string PlainReason(const std::string& message) {
  std::string reason = message;
  if (const auto colon = reason.rfind(" : "); colon != std::string::npos) {
    reason = reason.substr(colon + 3);
  }
  if (reason.size() >= 2 && reason.compare(reason.size() - 2, 2, " !") == 0) {
    reason.resize(reason.size() - 2);
  }
  return reason;
}

}  // namespace

std::string DecodeFailure(const lzrw1::Tlzrw1& component, const WatchedInput& in,
                          const std::string& output_failure, const StreamHeader& header,
                          std::int64_t produced) {
  if (!in.Failure().empty()) return in.Failure();
  if (!output_failure.empty()) return output_failure;
  switch (component.Outcome()) {
    case lzrw1::TOutcome::InputEnded:
      if (header.id == lzrw1::IdLZRW1KH) return "stream is truncated";
      return "coded data ends early: the decoder ran past the end of the input";
    case lzrw1::TOutcome::SizeMismatch:
      return "damaged stream: decoded " + std::to_string(produced) + " bytes, header declares " +
             std::to_string(header.declared);
    case lzrw1::TOutcome::CorruptBlock:
    case lzrw1::TOutcome::BadSize:
    case lzrw1::TOutcome::BadId:
      return "damaged stream: " + PlainReason(component.OutcomeMessage());
    default:
      return component.OutcomeMessage();
  }
}

Outcome DecodeStream(lzrw1::Tlzrw1& component, CallWatch& watch, WatchedInput& in,
                     lzrw1::TStream* out, const StreamHeader& header,
                     const std::string& progress_label, std::int64_t progress_total) {
  Outcome outcome;
  outcome.id = header.id;
  WatchedOutput output(out, header.declared);
  ProgressBar bar(progress_label, progress_total);
  watch.OnPoint = [&](std::int32_t bytes_read, std::int32_t) { bar.Update(bytes_read); };

  component.UseStream = true;
  component.InputStream = &in;
  component.OutputStream = &output;
  try {
    component.Decompress();
  } catch (const std::exception& e) {
    watch.OnPoint = nullptr;
    outcome.reason = e.what();
    return outcome;
  }
  watch.OnPoint = nullptr;
  outcome.in_bytes = component.BytesRead;
  outcome.out_bytes = output.Written();
  if (component.Outcome() == lzrw1::TOutcome::Ok && in.Failure().empty() &&
      output.Failure().empty()) {
    outcome.ok = true;
  } else {
    outcome.reason = DecodeFailure(component, in, output.Failure(), header, outcome.out_bytes);
  }
  return outcome;
}

}  // namespace lumetra::lmpack
