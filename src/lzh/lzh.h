// LZH coder: LZSS over a 4096-byte window, literals and match lengths coded with one
// adaptive Huffman code over 314 symbols, match positions with a fixed prefix code for
// their upper 6 bits followed by the lower 6 bits as they are.
//
// The coder knows nothing of files or streams. It pulls its input one byte per call from a
// byte source and pushes its output one byte per call into a byte sink. Every call of
// Decode or Encode allocates the coder's tables, codes one whole stream and frees them;
// nothing carries over from one call to the next. Bitstream layout: docs/formats/lzh.md.
//
// Thread safety: one TLZH serves one call at a time; distinct objects are independent.
#pragma once

#include <cstdint>
#include <string>

#include "error/error.h"

namespace lumetra::lzh {

inline constexpr int WindowSize = 4096;   // sliding window; positions are taken modulo 4096
inline constexpr int MaxMatch = 60;       // longest match, also the encoder's look-ahead
inline constexpr int MinMatch = 3;        // shorter repeats are sent as literals
// Bytes a decode may produce past the size asked for: the rest of a match, always copied whole.
inline constexpr int MaxOvershoot = MaxMatch - 1;  // 59
inline constexpr int WindowStart = WindowSize - MaxMatch;  // 4036: position of the first data byte
inline constexpr int SymbolCount = 314;   // 256 literals + 58 match lengths (3..60)
inline constexpr int NodeCount = 2 * SymbolCount - 1;  // 627 nodes of the Huffman tree
inline constexpr int RootNode = NodeCount - 1;         // 626
inline constexpr int MaxFreq = 0x8000;    // root frequency at which the model is rebuilt
inline constexpr int NoNode = WindowSize;  // 4096: no node in the encoder's search trees

// Raised for table allocation failures. Failures of the source or sink pass through as
// whatever they throw.
class ElzhException : public error::TError {
 public:
  explicit ElzhException(const std::string& message) : error::TError(message) {}
};

// A method reference (object + code), non-owning and trivially copyable.
//
// Source: the coder always passes a one-byte buffer and Count = 1; the source stores the
// byte and sets Actual to 1, or to 0 at the end of the input (after which it must go on
// reporting the end).
// Sink: the coder always passes one byte and Count = 1 and ignores Actual; the sink takes
// the byte or throws.
template <class Buffer>
class TLZHMethod {
 public:
  using Code = void (*)(void* object, Buffer buffer, std::uint16_t count, std::uint16_t& actual);

  constexpr TLZHMethod(void* object, Code code) noexcept : object_(object), code_(code) {}

  // Binds a member function `void T::M(Buffer, uint16_t, uint16_t&)` of `object`.
  template <auto Method, class T>
  static constexpr TLZHMethod Bind(T& object) noexcept {
    return TLZHMethod(&object, [](void* self, Buffer buffer, std::uint16_t count,
                                  std::uint16_t& actual) {
      (static_cast<T*>(self)->*Method)(buffer, count, actual);
    });
  }

  void operator()(Buffer buffer, std::uint16_t count, std::uint16_t& actual) const {
    code_(object_, buffer, count, actual);
  }

 private:
  void* object_;
  Code code_;
};

using TLZHGetBytes = TLZHMethod<void*>;
using TLZHPutBytes = TLZHMethod<const void*>;

class TLZH {
 public:
  TLZH() = default;
  ~TLZH();
  TLZH(const TLZH&) = delete;
  TLZH& operator=(const TLZH&) = delete;

  // Decodes one bitstream from Source and sends every byte produced to Sink until at least
  // Size bytes have been produced (a match is always copied whole, so up to MaxOvershoot
  // more).
  // Size <= 0 reads and writes nothing. Past the end of the input the reader takes zero
  // bits; a damaged stream is not detected here (the caller checks the size).
  // Throws ElzhException when the tables cannot be allocated (before any I/O); exceptions
  // from Source or Sink pass out unchanged after the tables have been freed.
  void Decode(std::int32_t Size, TLZHGetBytes Source, TLZHPutBytes Sink);

  // Codes everything Source delivers into one bitstream sent to Sink; on normal completion
  // Count receives the number of input bytes coded. Exceptions as for Decode; Count is then
  // left unchanged. Source and Sink are both called on the caller's thread (the component's
  // own LZH path may run the match search on a second thread; see lzh_pipeline.h).
  void Encode(std::int32_t& Count, TLZHGetBytes Source, TLZHPutBytes Sink);

 private:
  // The coder keeps no state between calls: the seven tables (detail::Tables in
  // lzh_internal.h) and the bit buffers, model and search trees built on them live for the
  // length of one Decode or Encode call.
};

}  // namespace lumetra::lzh
