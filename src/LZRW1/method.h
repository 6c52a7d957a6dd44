// The coding methods of the component, one row each: the id a stream's header carries, the
// method's names, how its body is encoded and decoded (through the component's blocks and
// progress points, TCoderCall), the most its body can decode to, and how its failures read.
// Everything that differs between methods lives in its row; the component, the stream
// header, the builder, lmpack and the installer ask the table (Methods, FindMethod, ...)
// instead of comparing ids. A new method is the file of its row and decoder (method_*.cpp),
// the file of its encoder (method_*_encode.cpp), one line in the table (methods.cpp) and one
// in the table of encoders (encoders.cpp). Encoders live apart so that a program that only
// decodes (the installer) links none: the Windows linker keeps all of an object file it
// links, unwind tables and all, so what a program never calls must sit in files it never
// pulls in.
//
// Thread safety: the table is constant; a TCoderCall belongs to one call of one component.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "LZRW1/lzrw1.h"

namespace lumetra::lzrw1 {

class TCoderCall;

struct TMethod {
  std::int32_t Id = 0;          // the method id of the stream header
  const char* Name = "";        // "LZH", "LZRW1/KH", "LZMA": how reports and lmpack name it
  // The CompressMode that selects this method in Compress, or Auto for a method that only
  // Tlzrw1::Method selects. Advise answers one of these modes.
  TCompressMode Mode = TCompressMode::Auto;
  const char* ModeName = "";    // the mode as Advise's answer reads: "Good", "Fast"
  const char* OptionName = "";  // lmpack's name of the method: --method NAME, compress --NAME
  const char* Summary = "";     // what choosing it gives, for lmpack's help: "smaller output"
  // The prefix of the component's decoding messages of this method.
  const char* DecodePrefix = "";

  // Decodes the body of a stream that declares original_size bytes (the header is read);
  // returns the stream's length, header included, as far as the decoder took it. The
  // component checks the decoded length against original_size afterwards.
  std::int64_t (*Decode)(TCoderCall& call, std::int32_t original_size) = nullptr;
  // The most bytes a body of body_length bytes can decode to (body_length >= 0), so that a
  // reader can refuse a size field that the bytes behind it cannot back.
  std::int64_t (*MaxDecodedSize)(std::int64_t body_length) = nullptr;

  // How its failures read. The class name of an exception that the method's coder raises
  // (e.g. for memory it cannot get), or nullptr when failure is not one of its coder's;
  // inside the coding phase the component records such a failure as TOutcome::Failed.
  const char* (*CoderFailureKind)(const std::exception& failure) = nullptr;
  // lmpack's words for a stream that ended before its original size was reached
  // (TOutcome::InputEnded).
  const char* InputEndedText = "";
  // lmpack's words for a damaged body (TOutcome::CorruptBlock, and SizeMismatch when the
  // result carries a BodyStatus), from the result's facts; nullptr for a method that never
  // reports one.
  std::string (*CorruptionText)(const TResult& result) = nullptr;
  // Whether the decoder of a stream that declares 0 bytes reads none of the body that the
  // encoder wrote for an empty input: that stream's length is then only the header's, and
  // a reader that wants the true end compares what follows with EmptyStream's body.
  bool EmptyBodyUnread = false;

  // How a builder uses it. True: a file whose samples this method does not shrink (they keep
  // ppacker::kIncompressiblePercent % or more) is packed with the Fast method instead, which stores
  // it at about its size and decodes fastest; for a slow method that gains little there.
  bool FastForIncompressible = false;
};

// Every method, in the order lmpack lists them (its compress flags): from the fastest to
// decode and largest output to the slowest and smallest.
std::span<const TMethod* const> Methods();
// The method of a stream id, or nullptr for an id of none.
const TMethod* FindMethod(std::int32_t id);
// A method's encoder: codes the whole input into the body, after the header the component
// has written. FindEncoder gives the encoder of a method id, or nullptr (encoders.cpp).
using TEncode = void (*)(TCoderCall& call);
TEncode FindEncoder(std::int32_t id);
// The method of an lmpack name (OptionName, case ignored) or of a Name, or nullptr.
const TMethod* FindMethodByName(std::string_view name);
// The method a CompressMode of Good or Fast selects. REQUIRES: mode is not Auto.
const TMethod& MethodForMode(TCompressMode mode);
// The class name of an exception that one of the methods' coders raises, or nullptr.
const char* CoderFailureKind(const std::exception& failure);
// The whole stream that method writes for an empty input (the same on every call;
// encoders.cpp, as it compresses).
const std::string& EmptyStream(const TMethod& method);

// What a method's Encode and Decode use of the component during one call: its two block
// buffers, its input and output with the running totals, the progress point and the
// component's failures, worded with the method's DecodePrefix and Name. Made by the
// component for each call; the method keeps no pointer to it after the call.
class TCoderCall {
 public:
  TCoderCall(Tlzrw1& component, const TMethod& method) : c_(component), method_(method) {}
  TCoderCall(const TCoderCall&) = delete;
  TCoderCall& operator=(const TCoderCall&) = delete;

  const TMethod& Method() const { return method_; }
  // kBufferSize bytes each, for the length of the call.
  std::uint8_t* InBuffer() const;
  std::uint8_t* OutBuffer() const;
  // The component's LZRW1/KH block coder (also the advisor's).
  lzrw1kh::TLZR& BlockCoder() const;
  // Compress: the input's size as the header records it; whether a second thread may run
  // ahead of the coding (Tlzrw1::SearchAhead).
  std::int32_t OriginalSize() const;
  bool SearchAhead() const;
  // Whether the body may carry a filter (Tlzrw1::BodyFilter).
  bool BodyFilter() const;

  // Reads up to count bytes; the count read, or -1 for a failure (a stream that throws is
  // noted as ReadFailed and its exception passes on). Counts nothing.
  std::int32_t Read(void* buffer, std::int32_t count);
  // The input's Read alone: nothing noted, nothing counted (for a reader on another
  // thread, which notes a throw with NoteReadThrew on the caller's thread).
  std::int32_t ReadRaw(void* buffer, std::int32_t count);
  void NoteReadThrew();
  // Fails as ReadFailed with the component's message of a read failure of this method.
  [[noreturn]] void FailRead() const;
  // Fails as InputEnded when count more bytes from the counted position would reach past
  // Tlzrw1::InputEnd (worded with DecodePrefix).
  void RequireInput(std::int64_t count) const;
  // Fails (InputEnded or ReadFailed) when read differs from requested.
  void CheckRead(std::int32_t read, std::int32_t requested);
  void CountRead(std::int64_t count);
  std::int64_t ReadTotal() const;
  // Tlzrw1::InputEnd (negative: none) and the input's position when the call began.
  std::int64_t InputEnd() const;
  std::int64_t InputStart() const;

  // Writes count bytes; the count written, or -1 (a throw is noted as WriteFailed).
  std::int32_t Write(const void* buffer, std::int32_t count);
  void CheckWrite(std::int32_t written, std::int32_t requested);
  void CountWritten(std::int64_t count);
  std::int64_t WrittenTotal() const;

  // Publishes the totals and reports them to the component's sink.
  void ProgressPoint();
  // The result of the call, for the facts of a failure.
  TResult& Result();
  // Raises the component's exception with message and outcome.
  [[noreturn]] void Fail(const std::string& message, TOutcome outcome) const;

 private:
  Tlzrw1& c_;
  const TMethod& method_;
};

}  // namespace lumetra::lzrw1
