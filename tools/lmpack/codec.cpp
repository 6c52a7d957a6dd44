// Driving the component for one stream. The component runs in stream mode on watched
// streams (watch.h) and says how each call ended; the watched streams add the reason of an
// I/O error and the cap on what a stream may write.
#include "codec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "progress_bar.h"
#include "reasons.h"

namespace lumetra::lmpack {

// Looks the id up in the component's method table; an id with no row gives "", so messages built
// from it still read as text.
const char* MethodName(std::int32_t id) {
  const lzrw1::TMethod* const method = lzrw1::FindMethod(id);
  return method != nullptr ? method->Name : "";
}

// Only TooShort and UnknownId count as "not a stream". A Truncated header or one with a negative
// size still begins a stream, so the caller takes the file as a stream and CheckHeader then names
// what is wrong. A negative count becomes an empty span.
bool IsStreamId(const std::uint8_t* bytes, std::int32_t count) {
  StreamHeader header;
  const lzrw1::THeaderStatus status =
      lzrw1::ParseStreamHeader({bytes, static_cast<std::size_t>(std::max(count, 0))}, header);
  return status != lzrw1::THeaderStatus::TooShort && status != lzrw1::THeaderStatus::UnknownId;
}

std::string CheckHeader(const std::uint8_t* bytes, std::int32_t count, std::int64_t coded_available,
                        StreamHeader& header) {
  // Each parse status other than Ok returns its reason at once. Ok falls through to the size bound
  // below.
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
  // A negative coded_available skips the bound, so an unknown stream length never refuses a
  // header.
  if (coded_available >= 0) {
    const std::int64_t most = lzrw1::MaxDecodedSize(header.Id, coded_available);
    // A declared size larger than the method can produce from the available coded bytes is refused
    // here, before any output is written.
    if (header.OriginalSize > most) {
      return "declared size of " + std::to_string(header.OriginalSize) +
             " bytes cannot come from " + std::to_string(coded_available) + " bytes of " +
             MethodName(header.Id) + " stream";
    }
  }
  return {};
}

StreamReport CompressStream(io::TStream& in, std::int64_t in_size, io::TStream& out,
                            const lzrw1::TMethod* method, std::int32_t threshold,
                            const std::string& progress_label) {
  StreamReport report;
  // This is checked before the component is created, so an oversized input returns with ok false,
  // counts of zero and nothing written to out.
  if (in_size > std::numeric_limits<std::int32_t>::max()) {
    report.reason = "too large: a compressed stream holds at most 2147483647 bytes";
    return report;
  }

  lzrw1::Tlzrw1 component;
  CallWatch watch(component);
  WatchedInput input(in);
  // Here the cap is -1, where DecodeStream passes the header's declared size.
  WatchedOutput output(&out, -1);
  ProgressBar bar(progress_label, in_size);
  watch.OnPoint = [&](std::int32_t bytes_read, std::int32_t) { bar.Update(bytes_read); };

  component.UseStream = true;
  component.InputStream = &input;
  component.OutputStream = &output;
  component.Method = method;
  component.CompressMode = lzrw1::TCompressMode::Auto;  // when method is null
  component.Threshold = threshold;
  try {
    component.Compress();
    report.in_bytes = component.BytesRead;
    report.out_bytes = output.Written();
    // Read and write errors seen by the watched streams come before the component's result. They
    // are the cause of any failed result that follows them.
    if (!input.Failure().empty()) {
      report.reason = input.Failure();
    } else if (!output.Failure().empty()) {
      report.reason = output.Failure();
    } else if (!component.Result().Ok()) {
      report.reason = CompressReason(component.Result(), report.in_bytes, in_size, report.out_bytes);
    } else {
      report.ok = true;
    }
  } catch (const std::exception& e) {
    report.reason = e.what();
  }
  return report;
}

std::string DecodeFailure(const lzrw1::TResult& result, const WatchedInput& in,
                          const std::string& output_failure, const StreamHeader& header,
                          std::int64_t produced) {
  // The order is the same as in CompressStream: input error, then output error, then the
  // component's own result.
  if (!in.Failure().empty()) return in.Failure();
  if (!output_failure.empty()) return output_failure;
  return DecodeReason(result, header.Id, header.OriginalSize, produced);
}

StreamReport DecodeStream(lzrw1::Tlzrw1& component, CallWatch& watch, WatchedInput& in,
                          io::TStream* out, const StreamHeader& header,
                          const std::string& progress_label, std::int64_t progress_total) {
  StreamReport report;
  report.id = header.Id;
  WatchedOutput output(out, header.OriginalSize);
  ProgressBar bar(progress_label, progress_total);
  watch.OnPoint = [&](std::int32_t bytes_read, std::int32_t) { bar.Update(bytes_read); };

  component.UseStream = true;
  component.InputStream = &in;
  component.OutputStream = &output;
  try {
    component.Decompress();
  } catch (const std::exception& e) {
    // The watch outlives this call, and the callback refers to the local bar by reference. It is
    // therefore cleared on both the exception path and the normal path.
    watch.OnPoint = nullptr;
    report.reason = e.what();
    return report;
  }
  watch.OnPoint = nullptr;
  report.in_bytes = component.BytesRead;
  report.out_bytes = output.Written();
  // Success needs all three: an Ok outcome and no failure on either watched stream.
  if (component.Outcome() == lzrw1::TOutcome::Ok && in.Failure().empty() &&
      output.Failure().empty()) {
    report.ok = true;
  } else {
    report.reason = DecodeFailure(component.Result(), in, output.Failure(), header, report.out_bytes);
  }
  return report;
}

}  // namespace lumetra::lmpack
