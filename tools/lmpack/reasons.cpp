// lmpack's words for the component's outcomes: one case per outcome, each built from the
// facts the result carries.
#include "reasons.h"

namespace lumetra::lmpack {

namespace {

// What is wrong with a damaged stream's body of method, from the facts of the result.
std::string DamageText(const lzrw1::TResult& result, const lzrw1::TMethod* method) {
  switch (result.Outcome) {
    case lzrw1::TOutcome::CorruptBlock:
      if (method == nullptr || method->CorruptionText == nullptr) return "corrupt body";
      return method->CorruptionText(result);
    case lzrw1::TOutcome::BadSize:
      return "invalid original size (" + std::to_string(result.DeclaredSize) + ")";
    case lzrw1::TOutcome::BadId:
      return "input stream contains no valid header";
    default:
      return {};
  }
}

}  // namespace

std::string DecodeReason(const lzrw1::TResult& result, std::int32_t id, std::int32_t declared_size,
                         std::int64_t produced) {
  const lzrw1::TMethod* const method = lzrw1::FindMethod(id);
  switch (result.Outcome) {
    case lzrw1::TOutcome::InputEnded:
      if (method == nullptr) return "stream is truncated";
      return method->InputEndedText;
    case lzrw1::TOutcome::SizeMismatch:
      // A decoder that found the mismatch in its data says what it found.
      if (result.BodyStatus != 0 && method != nullptr && method->CorruptionText != nullptr) {
        return "damaged stream: " + method->CorruptionText(result);
      }
      return "damaged stream: decoded " + std::to_string(produced) + " bytes, header declares " +
             std::to_string(declared_size);
    case lzrw1::TOutcome::CorruptBlock:
    case lzrw1::TOutcome::BadSize:
    case lzrw1::TOutcome::BadId:
      return "damaged stream: " + DamageText(result, method);
    case lzrw1::TOutcome::Ok:
    case lzrw1::TOutcome::NoCall:
    case lzrw1::TOutcome::SetupFailed:
    case lzrw1::TOutcome::ReadFailed:
    case lzrw1::TOutcome::WriteFailed:
    case lzrw1::TOutcome::CallbackThrew:
    case lzrw1::TOutcome::Failed:
      break;
  }
  return result.Message;
}

std::string CompressReason(const lzrw1::TResult& result, std::int64_t in_bytes, std::int64_t in_size,
                           std::int64_t out_bytes) {
  if (result.Outcome == lzrw1::TOutcome::SizeMismatch) {
    return "input changed while it was being compressed (read " + std::to_string(in_bytes) + " of " +
           std::to_string(in_size) + " bytes)";
  }
  return "compression failed after " + std::to_string(out_bytes) + " bytes: " + result.Message;
}

}  // namespace lumetra::lmpack
