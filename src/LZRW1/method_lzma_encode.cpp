// The LZMA method's encoder (the row and the decoder are method_lzma.cpp; apart so that a
// program that only decodes links no encoder).
//
// The filter: the encoder streams, so it decides from the first block of the input, which
// it reads before the body's first byte goes out (no seek: an input that is read once and
// in order, such as the builder's digesting one, sees its bytes once). An input whose first
// block looks like an x86 PE image (lzma::LooksLikeX86PE) is coded with the x86 filter,
// anything else without. That is the rule of lzma::ChooseFilter without its second trial
// coding, which would double the slowest coder's time: on executables the filter saves
// about 6 %, on the rest it is never chosen. A component whose BodyFilter is off (a solid
// block, whose members are filtered one by one) codes without a filter whatever it reads.
#include <algorithm>
#include <cstring>
#include <string>

#include "LZMA/lzma.h"
#include "LZRW1/lzrw1_internal.h"
#include "LZRW1/method.h"

namespace lumetra::lzrw1 {
namespace {

using component::kInputChanged;

// The encoder's port: the component's input in blocks (the first one read ahead into the
// call's input buffer, for the filter's choice), its output, its progress point.
class EncodePort final : public lzma::TBlockPort {
 public:
  explicit EncodePort(TCoderCall& call) : call_(call) {}

  // Reads the first block into the call's buffer; returns what the filter should be
  // (None when the call may carry no filter).
  lzma::TFilter ReadAhead() {
    ahead_ = ReadCounted(call_.InBuffer(), kChunkSize);
    call_.ProgressPoint();
    ahead_pending_ = true;
    if (!call_.BodyFilter()) return lzma::TFilter::None;
    const std::size_t head = std::min<std::size_t>(static_cast<std::size_t>(ahead_), 4096);
    return lzma::LooksLikeX86PE({call_.InBuffer(), head}) ? lzma::TFilter::X86 : lzma::TFilter::None;
  }

  std::int32_t ReadBlock(std::uint8_t* buffer, std::int32_t count) override {
    if (ahead_pending_) {
      // The block read ahead, handed out as the first read (its progress point was made).
      ahead_pending_ = false;
      skip_progress_ = true;
      const std::int32_t take = std::min(ahead_, count);
      if (take > 0) std::memcpy(buffer, call_.InBuffer(), static_cast<std::size_t>(take));
      return take;
    }
    return ReadCounted(buffer, count);
  }

  void WriteBlock(const std::uint8_t* data, std::int32_t count) override {
    const std::int32_t put = call_.Write(data, count);
    call_.CheckWrite(put, count);
    call_.CountWritten(put);
  }

  void Progress() override {
    if (skip_progress_) {
      skip_progress_ = false;
      return;
    }
    call_.ProgressPoint();
  }

 private:
  // One read of the component's input, counted; the header promised OriginalSize bytes, so
  // an input that grew or ended early is a SizeMismatch, as with the other methods.
  std::int32_t ReadCounted(std::uint8_t* buffer, std::int32_t count) {
    const std::int32_t got = call_.Read(buffer, count);
    if (got < 0) call_.FailRead();
    call_.CountRead(got);
    if (call_.ReadTotal() > call_.OriginalSize() ||
        (got == 0 && call_.ReadTotal() != call_.OriginalSize())) {
      call_.Result().DeclaredSize = call_.OriginalSize();
      call_.Fail(kInputChanged, TOutcome::SizeMismatch);
    }
    return got;
  }

  TCoderCall& call_;
  std::int32_t ahead_ = 0;
  bool ahead_pending_ = false;
  bool skip_progress_ = false;
};

}  // namespace

// The encoder (listed in encoders.cpp).
void EncodeLZMA(TCoderCall& call) {
  EncodePort port(call);
  const lzma::TFilter filter = port.ReadAhead();
  lzma::EncodeBody(call.OriginalSize(), filter, port);
}

}  // namespace lumetra::lzrw1
