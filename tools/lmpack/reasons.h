// lmpack's words for how the component ended a call. They are built from the call's result
// (lzrw1::TResult: the outcome and its facts), never from the component's message text, so
// rewording a component message changes nothing that lmpack prints. Only for outcomes
// lmpack has no words of its own for (a set-up failure, a stream or callback that failed)
// does it show the component's message, whole.
#pragma once

#include <cstdint>
#include <string>

#include "LZRW1/lzrw1.h"
#include "LZRW1/method.h"

namespace lumetra::lmpack {

// Why a decoding of a stream of method id, whose header declares declared_size bytes,
// failed: result is the component's, produced the bytes the decoder wrote.
// REQUIRES: result.Outcome is not Ok.
std::string DecodeReason(const lzrw1::TResult& result, std::int32_t id, std::int32_t declared_size,
                         std::int64_t produced);

// Why a compression of in_size bytes failed after in_bytes were read and out_bytes written.
// REQUIRES: result.Outcome is not Ok.
std::string CompressReason(const lzrw1::TResult& result, std::int64_t in_bytes, std::int64_t in_size,
                           std::int64_t out_bytes);

}  // namespace lumetra::lmpack
