// Driving the component for one stream. The component runs in stream mode on watched
// streams (watch.h) and says how each call ended; the watched streams add the reason of an
// I/O error and the cap on what a stream may write.
#include "codec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "progress_bar.h"

namespace lumetra::lmpack {

const char* MethodName(std::int32_t id) {
  if (id == lzrw1::IdLZH) return "LZH";
  if (id == lzrw1::IdLZRW1KH) return "LZRW1/KH";
  return "";
}

bool IsStreamId(const std::uint8_t* bytes, std::int32_t count) {
  StreamHeader header;
  const lzrw1::THeaderStatus status =
      lzrw1::ParseStreamHeader({bytes, static_cast<std::size_t>(std::max(count, 0))}, header);
  return status != lzrw1::THeaderStatus::TooShort && status != lzrw1::THeaderStatus::UnknownId;
}

std::string CheckHeader(const std::uint8_t* bytes, std::int32_t count, std::int64_t coded_available,
                        StreamHeader& header) {
  switch (lzrw1::ParseStreamHeader({bytes, static_cast<std::size_t>(std::max(count, 0))}, header)) {
    case lzrw1::THeaderStatus::TooShort:
      return "not a compressed stream (too short)";
    case lzrw1::THeaderStatus::UnknownId:
      return "not a compressed stream (unknown method id)";
    case lzrw1::THeaderStatus::Truncated:
      return "stream ends inside its header";
    case lzrw1::THeaderStatus::NegativeSize:
      return "invalid declared size (" + std::to_string(header.OriginalSize) + ")";
    case lzrw1::THeaderStatus::Ok:
      break;
  }
  if (coded_available >= 0) {
    const std::int64_t most = lzrw1::MaxDecodedSize(header.Id, coded_available);
    if (header.OriginalSize > most) {
      return "declared size of " + std::to_string(header.OriginalSize) +
             " bytes cannot come from " + std::to_string(coded_available) + " bytes of " +
             MethodName(header.Id) + " stream";
    }
  }
  return {};
}

Outcome CompressStream(io::TStream& in, std::int64_t in_size, io::TStream& out,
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
      if (header.Id == lzrw1::IdLZRW1KH) return "stream is truncated";
      return "coded data ends early: the decoder ran past the end of the input";
    case lzrw1::TOutcome::SizeMismatch:
      return "damaged stream: decoded " + std::to_string(produced) + " bytes, header declares " +
             std::to_string(header.OriginalSize);
    case lzrw1::TOutcome::CorruptBlock:
    case lzrw1::TOutcome::BadSize:
    case lzrw1::TOutcome::BadId:
      return "damaged stream: " + PlainReason(component.OutcomeMessage());
    default:
      return component.OutcomeMessage();
  }
}

Outcome DecodeStream(lzrw1::Tlzrw1& component, CallWatch& watch, WatchedInput& in,
                     io::TStream* out, const StreamHeader& header,
                     const std::string& progress_label, std::int64_t progress_total) {
  Outcome outcome;
  outcome.id = header.Id;
  WatchedOutput output(out, header.OriginalSize);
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
