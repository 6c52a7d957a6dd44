// Reading solid blocks: the table's units, a block's header and descriptors, and the one
// decoding of a block that splits its members off by their lengths.
//
// The block's stream goes through the context's component in stream mode, as a classic
// entry's does, with its input bounded at the descriptors. The component's output is a
// MemberWriter: it cuts the decoded bytes at the members' boundaries, undoes a member's
// x86 filter as its bytes pass (at most 4 bytes held back between pieces), digests them,
// writes them to the member's temporary file and, at the member's end, compares the digest
// with its descriptor: a match takes the name (the block's last member waits for the
// check that the stream ends at the descriptors), a mismatch fails that member alone.
// When the decoding fails, the member in progress and every member after it fail; those
// verified before stay.
#include "ppackerunit/solid.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "LZMA/x86_filter.h"
#include "LZRW1/lzrw1.h"
#include "ppackerunit/checksum.h"
#include "ppackerunit/decode_ahead.h"
#include "ppackerunit/extraction_internal.h"

namespace lumetra::ppacker {

using io::SeekOrigin;
using io::TStream;

namespace {

// The rhythm of a member's progress points: one after every this many bytes of its file.
constexpr std::int64_t kMemberPointBytes = 32768;

// Seeks to offset and reads count bytes, in pieces of at most 1 MiB so each request fits the int32
// the stream takes. It fails on a negative offset, a seek that lands elsewhere, or any read
// returning zero or less. A count of 0 succeeds once the seek lands.
bool ReadExactly(TStream& stream, std::int64_t offset, std::uint8_t* buffer, std::int64_t count) {
  if (offset < 0 || stream.Seek(offset, SeekOrigin::Begin) != offset) return false;
  std::int64_t got = 0;
  while (got < count) {
    const std::int32_t n =
        stream.Read(buffer + got, static_cast<std::int32_t>(std::min<std::int64_t>(count - got, 1 << 20)));
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

// Whether Other belongs to the block of Member (a member record): a member with its range.
bool SameBlock(const TFileEntry& Member, const TFileEntry& Other) {
  return IsSolidMember(Other) && Member.StartPos == Other.StartPos && Member.EndPos == Other.EndPos;
}

// Two lowercase hex digits from the high and low nibbles, e.g. flags 0xA3 gives "0xa3".
std::string FlagsHex(std::uint8_t flags) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("0x") + kHex[flags >> 4] + kHex[flags & 0x0F];
}

// The component's streams and input end for one block, its own progress sink silenced (the
// writer reports for the members), all given back when the decoding ends.
class BlockLoan {
 public:
  // Saves the component's current progress sink in next_ before clearing it, so Unpacker must be
  // set when the loan is made. It points the component's input at the archive stream and bounds
  // that input at input_end.
  BlockLoan(TExtractionContext& context, TStream* output, std::int64_t input_end)
      : context_(context), next_(context.Unpacker->OnProgress) {
    lzrw1::Tlzrw1& component = *context_.Unpacker;
    component.InputStream = context_.ArchiveStream;
    component.OutputStream = output;
    component.InputEnd = input_end;
    component.OnProgress = {};
  }
  BlockLoan(const BlockLoan&) = delete;
  BlockLoan& operator=(const BlockLoan&) = delete;
  // Runs whenever the loan's scope ends, even after a throw. MemberBytes is reset even if Unpacker
  // has since become null; the other fields are reset only when it is still set, and the saved
  // sink goes back.
  ~BlockLoan() {
    context_.MemberBytes = -1;
    if (context_.Unpacker == nullptr) return;
    context_.Unpacker->InputStream = nullptr;
    context_.Unpacker->OutputStream = nullptr;
    context_.Unpacker->InputEnd = -1;
    context_.Unpacker->OnProgress = next_;
  }
  const lzrw1::TProgressSink& Next() const { return next_; }

 private:
  TExtractionContext& context_;
  lzrw1::TProgressSink next_;
};

// The component's output while a block decodes: splits the decoded bytes into the members.
class MemberWriter final : public TStream {
 public:
  // The reserve leaves room for one decoder chunk plus the few bytes the x86 filter holds back
  // between pieces.
  MemberWriter(TExtractionContext& context, filesys::TDirectory* directory, const std::string& dest_dir,
               const TEntryUnit& unit, const TBlockInfo& block, std::span<const TMemberAction> actions,
               bool replace, std::int32_t stop_after, lzrw1::TProgressSink next,
               std::vector<TEntryResult>& results)
      : c_(context), directory_(directory), dest_dir_(dest_dir), unit_(unit), block_(block),
        actions_(actions), replace_(replace), stop_after_(stop_after), next_(next), results_(results) {
    work_.reserve(static_cast<std::size_t>(lzrw1::kChunkSize) + 8);
  }

  // The writer is output only: reads fail, and Seek answers only the position query (offset 0 from
  // Current) with total_, the bytes taken so far.
  std::int32_t Read(void*, std::int32_t) override { return -1; }
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
    return offset == 0 && origin == SeekOrigin::Current ? total_ : -1;
  }
  std::int64_t Size() override { return total_; }

  // Cuts the piece at member boundaries. With members of 10 and 20 bytes and a 25-byte write, it
  // takes 10, finishes member 0, begins member 1 and takes 15, returning 25. It returns a short
  // count once the StopAfter member is done, or when bytes run past the last member. An exception
  // from a file or progress callback breaks the writer, and this and every later write return -1.
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    if (broken_) return -1;
    try {
      const auto* data = static_cast<const std::uint8_t*>(buffer);
      std::int32_t pos = 0;
      for (;;) {
        // Zero-length members before the next bytes are begun and finished here, so they are
        // checked in order.
        SettleEmpty();
        if (stopped_) return pos;
        if (pos >= count) break;
        if (k_ >= Members()) return pos;  // more than the members' lengths: never taken
        if (!started_) Begin();
        const std::int64_t left = Length(k_) - fed_;
        const auto take = static_cast<std::int32_t>(std::min<std::int64_t>(count - pos, left));
        fed_ += take;
        Feed(data + pos, take, take == left);
        pos += take;
        total_ += take;
        if (fed_ == Length(k_)) Finish();
      }
      return count;
    } catch (const std::exception& e) {
      Break(e.what());
    } catch (...) {
      Break("the progress report failed");
    }
    return -1;
  }

  // After a clean decoding: the members of no bytes at the end.
  void SettleEmpty() {
    // Each zero-length member is begun and finished, so its digest of no bytes is still compared
    // with its descriptor.
    while (!stopped_ && k_ < Members() && Length(k_) == 0) {
      if (!started_) Begin();
      Finish();
    }
  }

  bool Stopped() const { return stopped_; }
  bool Broken() const { return broken_; }
  const std::string& BrokenBy() const { return broken_by_; }
  std::int32_t Current() const { return k_; }
  bool CurrentStarted() const { return started_; }

  // The members verified whose names wait for the end check: committed (or, for a test,
  // confirmed) when ok, else failed with problem.
  void SettlePending(const std::string& problem) {
    for (Pending& p : pending_) {
      TEntryResult& r = results_[static_cast<std::size_t>(p.member)];
      if (!problem.empty()) {
        FailMember(r, problem, TEntryFailure::Damaged, TChecksumCheck::Mismatch);
        if (p.output) p.output->Discard();
        continue;
      }
      if (p.output) {
        if (CommitEntryOutputChecked(*p.output, r)) r.Installed = true;
      } else {
        r.Reason.clear();
      }
    }
    pending_.clear();
  }

  // The decoding failed (result) with member k_ unfinished: it and every member after it
  // fail, and so do those waiting for the end check.
  void FailRest(const lzrw1::TResult& result) {
    // The entry named is clamped to the last member when every byte arrived (k_ == Members()) but
    // the decoding still failed. E.g. First 5, Count 3, k_ 3 gives entry 7.
    const std::int32_t at = unit_.First + std::min(k_, Members() - 1);
    const std::string past = "entry " + std::to_string(at) + " (" + results_[static_cast<std::size_t>(at - unit_.First)].FileName + ")";
    SettlePending("its solid block cannot be decoded to its end");
    for (std::int32_t k = k_; k < Members(); ++k) {
      if (actions_[static_cast<std::size_t>(k)] == TMemberAction::Skip) continue;
      TEntryResult& r = results_[static_cast<std::size_t>(k)];
      // Members failed earlier keep their own reason, and skipped ones stay untouched.
      if (r.Failure != TEntryFailure::None) continue;  // failed already (its file)
      if (k == k_) {
        r.Decoding = result;
        r.BytesRead = static_cast<std::int32_t>(done_);
        r.BytesWritten = static_cast<std::int32_t>(done_);
        // The writer's own failure message wins over the decoder's, since the decoder only sees
        // the -1 from Write.
        FailMember(r, broken_ ? broken_by_ : result.Message, TEntryFailure::Damaged, TChecksumCheck::NotChecked);
      } else {
        FailMember(r, "damaged: its solid block breaks off at " + past + ", before this member",
                   TEntryFailure::Damaged, TChecksumCheck::NotChecked);
      }
    }
    if (output_) {
      output_->Discard();
      output_.reset();
    }
  }

 private:
  // A member verified but waiting for the end check. output is null when the member was only
  // tested.
  struct Pending {
    std::int32_t member;
    std::unique_ptr<filesys::TNewFile> output;
  };

  std::int32_t Members() const { return unit_.Count; }
  std::int64_t Length(std::int32_t k) const {
    return static_cast<std::int64_t>(block_.Members[static_cast<std::size_t>(k)].Length);
  }
  // These act on k_, so they are valid only while k_ < Members().
  TMemberAction Action() const { return actions_[static_cast<std::size_t>(k_)]; }
  TEntryResult& Result() { return results_[static_cast<std::size_t>(k_)]; }
  // Whether the bytes of the current member are looked at (digested, written, reported).
  bool Live() const { return Action() != TMemberAction::Skip && !member_failed_; }

  // Sets all four fields together, so a member that failed is never left marked installed.
  static void FailMember(TEntryResult& r, const std::string& reason, TEntryFailure failure,
                         TChecksumCheck checksum) {
    r.Installed = false;
    r.Reason = reason;
    r.Failure = failure;
    r.Checksum = checksum;
  }

  bool CommitEntryOutputChecked(filesys::TNewFile& output, TEntryResult& r) {
    return detail::CommitEntryOutput(output, dest_dir_, replace_, r);
  }

  // Resets every per-member counter and takes a fresh digester, even for a skipped member. Only
  // members that are not skipped publish their name and size to the context. A member whose file
  // cannot be opened is marked failed, so its bytes are still counted but dropped.
  void Begin() {
    started_ = true;
    fed_ = 0;
    done_ = 0;
    since_point_ = 0;
    member_failed_ = false;
    position_ = 0;
    work_.clear();
    digester_ = std::make_unique<Digester>();
    TEntryResult& r = Result();
    if (Action() == TMemberAction::Skip) return;
    c_.CurrentFileName = r.FileName;
    c_.CurrentEntrySize = static_cast<std::int32_t>(Length(k_));
    c_.MemberBytes = 0;
    c_.LastEntry = r;
    if (Action() == TMemberAction::Write) {
      output_ = detail::OpenEntryOutput(*directory_, dest_dir_, r);
      if (!output_) {
        member_failed_ = true;
        c_.LastEntry = r;
      }
    }
  }

  // Takes count bytes of the current member; last: they end it.
  void Feed(const std::uint8_t* data, std::int32_t count, bool last) {
    const TMemberFilter filter = block_.Members[static_cast<std::size_t>(k_)].Filter;
    if (filter == TMemberFilter::None || !Live()) {
      Emit(data, count);
      return;
    }
    work_.insert(work_.end(), data, data + count);
    const std::size_t final_bytes = lzma::ConvertX86(work_, position_, lzma::TX86Direction::Decode, last);
    Emit(work_.data(), static_cast<std::int64_t>(final_bytes));
    position_ += static_cast<std::uint32_t>(final_bytes);
    work_.erase(work_.begin(), work_.begin() + static_cast<std::ptrdiff_t>(final_bytes));
  }

  // Final bytes of the current member: digested, written, a progress point at every
  // 32768 bytes.
  void Emit(const std::uint8_t* data, std::int64_t count) {
    while (count > 0) {
      const std::int64_t take = std::min(count, kMemberPointBytes - since_point_);
      if (Live()) {
        digester_->Update(data, static_cast<std::size_t>(take));
        if (output_) {
          const std::int32_t put = output_->Write(data, static_cast<std::int32_t>(take));
          // A short write fails this member alone. Its file is discarded and its later bytes are
          // still counted but no longer digested or written.
          if (put != static_cast<std::int32_t>(take)) {
            TEntryResult& r = Result();
            r.Decoding.Outcome = lzrw1::TOutcome::WriteFailed;
            FailMember(r, "its file cannot be written: " + io::LastStreamError(), TEntryFailure::WriteFailed,
                       TChecksumCheck::NotChecked);
            output_->Discard();
            output_.reset();
            member_failed_ = true;
            c_.LastEntry = r;
          }
        }
      }
      done_ += take;
      since_point_ += take;
      data += take;
      count -= take;
      if (since_point_ == kMemberPointBytes) {
        since_point_ = 0;
        Point();
      }
    }
  }

  // Does nothing for a member not looked at. It sends the same byte count, as read and as written,
  // to the extraction's callback and to the component's saved sink. The int32 cast relies on the
  // block's 2 GiB cap.
  void Point() {
    if (!Live()) return;
    const auto bytes = static_cast<std::int32_t>(done_);
    c_.MemberBytes = bytes;
    TEntryResult& r = Result();
    r.BytesRead = bytes;
    r.BytesWritten = bytes;
    if (c_.Progress.Report != nullptr) {
      c_.Progress.Report(c_.Progress.User, TEntryProgress{r.Index, c_.CurrentFileName,
                                                          static_cast<std::int32_t>(Length(k_)), bytes, bytes});
    }
    if (next_.Report != nullptr) next_.Report(next_.User, lzrw1::TProgress{bytes, bytes});
  }

  // The current member's bytes are all there.
  void Finish() {
    if (since_point_ != 0) Point();  // the last, shorter piece
    Point();                         // its end
    TEntryResult& r = Result();
    const std::int32_t k = k_;
    if (Live()) {
      const EntryTrailer got = digester_->Result();
      const TMemberDescriptor& d = block_.Members[static_cast<std::size_t>(k)];
      r.Decoding.Outcome = lzrw1::TOutcome::Ok;
      r.Decoding.Produced = static_cast<std::int64_t>(got.Length);
      // got.Length is the digester's byte count, recorded as the produced size.
      if (got.Digest != d.Digest) {
        FailMember(r, "checksum mismatch: the decoded data differs from what was packed", TEntryFailure::Damaged,
                   TChecksumCheck::Mismatch);
        if (output_) output_->Discard();
        output_.reset();
      } else {
        r.Checksum = TChecksumCheck::Verified;
        const bool ends_block = Offset(k) + Length(k) == block_.Original;
        if (ends_block) {
          pending_.push_back({k, std::move(output_)});
        } else if (output_) {
          if (detail::CommitEntryOutput(*output_, dest_dir_, replace_, r)) r.Installed = true;
          output_.reset();
        } else {
          r.Reason.clear();
        }
      }
      c_.LastEntry = r;
    }
    // Recomputed outside Live, so a skipped or failed member can still trigger the stop.
    const bool ends_block = Offset(k) + Length(k) == block_.Original;
    ++k_;
    started_ = false;
    // The stop falls only on a member that does not end the block. When the StopAfter member ends
    // it, the decoding runs on to the end check.
    if (unit_.First + k == stop_after_ && !ends_block) stopped_ = true;
  }

  // Sums the lengths before member k, e.g. lengths 10, 20, 5 give Offset(2) = 30. It is recomputed
  // on each call.
  std::int64_t Offset(std::int32_t k) const {
    std::int64_t offset = 0;
    for (std::int32_t j = 0; j < k; ++j) offset += Length(j);
    return offset;
  }

  void Break(const std::string& why) {
    broken_ = true;
    broken_by_ = why;
  }

  // dest_dir_, unit_ and block_ are references, so the writer must not outlive the arguments it
  // was built from.
  TExtractionContext& c_;
  filesys::TDirectory* directory_;
  const std::string& dest_dir_;
  const TEntryUnit& unit_;
  const TBlockInfo& block_;
  std::span<const TMemberAction> actions_;
  bool replace_;
  std::int32_t stop_after_;
  lzrw1::TProgressSink next_;
  std::vector<TEntryResult>& results_;

  // Equals Members() once every member has finished.
  std::int32_t k_ = 0;          // the member the next bytes belong to
  bool started_ = false;        // k_ has begun
  bool member_failed_ = false;  // k_'s file failed: its bytes are dropped
  std::int64_t fed_ = 0;        // bytes of k_ taken from the decoder so far
  std::int64_t done_ = 0;       // of those, the bytes final (past its filter)
  // Bytes of the current member since its last progress point, from 0 to 32767 between calls.
  std::int64_t since_point_ = 0;
  // Bytes taken across all members, answered by Seek and Size.
  std::int64_t total_ = 0;
  std::uint32_t position_ = 0;  // x86 filter: position of work_[0] in the member
  std::vector<std::uint8_t> work_;
  std::unique_ptr<Digester> digester_;
  std::unique_ptr<filesys::TNewFile> output_;
  std::vector<Pending> pending_;
  // Set once the StopAfter member finishes. Write then returns short counts, and DecodeBlock
  // leaves the results as they are.
  bool stopped_ = false;
  // Set when a file or progress callback throws inside Write, with the message kept in broken_by_.
  bool broken_ = false;
  std::string broken_by_;
};

}  // namespace

// Groups consecutive table entries. A run of solid members sharing one StartPos and EndPos is one
// unit, and any other entry is a unit of one. E.g. a classic entry 0 then entries 1–3 sharing a
// range give {0,1,false} and {1,3,true}. Equal ranges that are not adjacent form separate units.
std::vector<TEntryUnit> EntryUnits(const TExtractionContext& Context) {
  std::vector<TEntryUnit> units;
  for (std::int32_t i = 0; i < Context.EntryCount;) {
    TEntryUnit unit{i, 1, IsSolidMember(Context.EntryTable[i])};
    if (unit.Solid) {
      while (i + unit.Count < Context.EntryCount &&
             SameBlock(Context.EntryTable[i], Context.EntryTable[i + unit.Count])) {
        ++unit.Count;
      }
    }
    units.push_back(unit);
    i += unit.Count;
  }
  return units;
}

// Spreads out from Index in both directions over adjacent entries with the same range, giving the
// same unit EntryUnits would for that run.
TEntryUnit UnitOfEntry(const TExtractionContext& Context, std::int32_t Index) {
  const TFileEntry& entry = Context.EntryTable[Index];
  if (!IsSolidMember(entry)) return {Index, 1, false};
  std::int32_t first = Index;
  while (first > 0 && SameBlock(entry, Context.EntryTable[first - 1])) --first;
  std::int32_t last = Index;
  while (last + 1 < Context.EntryCount && SameBlock(entry, Context.EntryTable[last + 1])) ++last;
  return {first, last - first + 1, true};
}

// Validates a block's layout before any decoding, in order: each record's flags, the minimum size,
// the block header's member count and first index, the stream header, the descriptors, and the
// sums. Problem names the first check that fails. The stream spans from after the block header up
// to the descriptors, which fill the block's tail.
bool ReadBlockInfo(TStream& Archive, const TExtractionContext& Context, const TEntryUnit& Unit, TBlockInfo& Block,
                   std::string& Problem) {
  Block = TBlockInfo{};
  for (std::int32_t k = 0; k < Unit.Count; ++k) {
    const std::uint8_t flags = EntryFlags(Context.EntryTable[Unit.First + k]);
    // Any flag bit outside the known set rejects the block, as does a trailer flag, since a
    // member's digest lives in its descriptor.
    if ((flags & ~kEntryKnownFlags) != 0) {
      Problem = "the record marks features this version does not support (flags " + FlagsHex(flags) + ")";
      return false;
    }
    if ((flags & kEntryHasTrailer) != 0) {
      Problem = "damaged: a solid-block member's record also announces a checksum trailer (flags " +
                FlagsHex(flags) + ")";
      return false;
    }
  }
  const TFileEntry& entry = Context.EntryTable[Unit.First];
  const std::int64_t start = entry.StartPos;
  const std::int64_t end = entry.EndPos;
  const std::int64_t members = Unit.Count;
  const std::int64_t descriptors = kMemberDescriptorSize * members;
  // The minimum is a block header, a stream header and one descriptor per member.
  if (end - start < kBlockHeaderSize + lzrw1::kStreamHeaderSize + descriptors) {
    Problem = "damaged: its solid block is too short for its header, a stream and " + std::to_string(members) +
              " member descriptions";
    return false;
  }
  std::array<std::uint8_t, kBlockHeaderSize> header{};
  if (!ReadExactly(Archive, start, header.data(), kBlockHeaderSize)) {
    Problem = "the archive cannot be read";
    return false;
  }
  if (!ParseBlockHeader(header, Block.Header, Problem)) {
    Problem = "damaged: " + Problem;
    return false;
  }
  if (Block.Header.Members != static_cast<std::uint32_t>(Unit.Count)) {
    Problem = "damaged: its solid block holds " + std::to_string(Block.Header.Members) + " members, but " +
              std::to_string(Unit.Count) + " records share it";
    return false;
  }
  if (Block.Header.First != static_cast<std::uint32_t>(Unit.First)) {
    Problem = "damaged: its solid block starts at entry " + std::to_string(Block.Header.First) +
              ", but its first record is entry " + std::to_string(Unit.First);
    return false;
  }
  Block.StreamStart = start + kBlockHeaderSize;
  Block.StreamEnd = end - descriptors;
  // The descriptors first: a reader that bounds its reads at the stream once it is
  // positioned there (lmpack's) can still read them.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(descriptors));
  if (!ReadExactly(Archive, Block.StreamEnd, bytes.data(), descriptors)) {
    Problem = "the archive cannot be read";
    return false;
  }
  std::uint8_t stream_bytes[lzrw1::kStreamHeaderSize];
  if (!ReadExactly(Archive, Block.StreamStart, stream_bytes, lzrw1::kStreamHeaderSize)) {
    Problem = "the archive cannot be read";
    return false;
  }
  if (lzrw1::ParseStreamHeader(stream_bytes, Block.Stream) != lzrw1::THeaderStatus::Ok) {
    Problem = "damaged: its solid block's stream has no valid header (no known method, or a negative size)";
    return false;
  }
  Block.Members.resize(static_cast<std::size_t>(members));
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < Block.Members.size(); ++k) {
    const std::span<const std::uint8_t, kMemberDescriptorSize> one(bytes.data() + kMemberDescriptorSize * k,
                                                                    kMemberDescriptorSize);
    if (!ParseMemberDescriptor(one, Block.Members[k], Problem)) {
      Problem = "damaged: " + Problem;
      return false;
    }
    sum += Block.Members[k].Length;
  }
  // The cap is checked first, so the stream size comparison and later int64 casts work on bounded
  // sums.
  if (sum > kMaxBlockOriginalSize) {
    Problem = "damaged: its solid block's members add up to more than 2 GiB";
    return false;
  }
  if (sum != static_cast<std::uint64_t>(Block.Stream.OriginalSize)) {
    Problem = "damaged: its solid block's members add up to " + std::to_string(sum) + " bytes, but its stream holds " +
              std::to_string(Block.Stream.OriginalSize);
    return false;
  }
  const std::int64_t stream_length = Block.StreamEnd - Block.StreamStart;
  // Rejects an original size the stream's compressed length could not produce with its method
  // before any decoding.
  if (Block.Stream.OriginalSize > lzrw1::MaxDecodedSize(Block.Stream.Id, stream_length)) {
    Problem = "damaged: its solid block's stream claims " + std::to_string(Block.Stream.OriginalSize) +
              " bytes, more than its " + std::to_string(stream_length) + " bytes can hold";
    return false;
  }
  Block.Original = static_cast<std::int64_t>(sum);
  return true;
}

namespace detail {

// Decodes one block once, and returns one result per member in unit order. Every result starts as
// "not extracted" with its index and file name. Members after a stop, and skipped ones, keep that
// unless a failure of the whole block marks them.
std::vector<TEntryResult> DecodeBlock(TExtractionContext& Context, const std::string& DestDir,
                                      const TEntryUnit& Unit, std::span<const TMemberAction> Actions,
                                      bool ReplaceExisting, std::int32_t StopAfter) {
  TExtractionContext& c = Context;
  std::vector<TEntryResult> results(static_cast<std::size_t>(Unit.Count));
  for (std::int32_t k = 0; k < Unit.Count; ++k) {
    TEntryResult& r = results[static_cast<std::size_t>(k)];
    r.Index = Unit.First + k;
    r.FileName = BareFileName(EntryFileName(c.EntryTable[r.Index]));
    r.Reason = "not extracted";
  }
  // Skipped members keep their results. When error is given, it is prefixed to each member's
  // destination path.
  auto fail_all = [&](const std::string& reason, TEntryFailure failure, const std::string& error) {
    for (std::size_t k = 0; k < results.size(); ++k) {
      if (Actions[k] == TMemberAction::Skip) continue;
      results[k].Reason = reason;
      results[k].Failure = failure;
      if (!error.empty()) results[k].Error = error + DestinationPath(DestDir, results[k].FileName);
    }
    return results;
  };

  TBlockInfo block;
  std::string problem;
  if (!ReadBlockInfo(*c.ArchiveStream, c, Unit, block, problem)) {
    // A layout failure marks every member's checksum as a mismatch, skipped ones included.
    for (TEntryResult& r : results) r.Checksum = TChecksumCheck::Mismatch;
    return fail_all(problem, TEntryFailure::Damaged, "");
  }
  const bool writes = std::any_of(Actions.begin(), Actions.end(), [](TMemberAction a) { return a == TMemberAction::Write; });
  OwnedDirectory owned_directory(c);
  filesys::TDirectory* directory = nullptr;
  // The destination directory is opened only if at least one member is to be written.
  if (writes) {
    std::string error;
    directory = owned_directory.Use(DestDir, error);
    if (directory == nullptr) {
      return fail_all("the destination cannot be opened: " + error, TEntryFailure::Other, "Cannot create file ");
    }
  }
  if (c.ArchiveStream->Seek(block.StreamStart, SeekOrigin::Begin) != block.StreamStart) {
    return fail_all("the archive cannot be read", TEntryFailure::Damaged, "");
  }
  std::optional<MemberWriter> writer;
  TBlockDecoding decoded;
  {
    // The loan is made with no output so it can capture the component's previous sink. That sink
    // goes to the writer, which then replaces the output. The writer lives outside this scope, so
    // the component is restored before the results are settled.
    BlockLoan loan(c, nullptr, block.StreamEnd);
    writer.emplace(c, directory, DestDir, Unit, block, Actions, ReplaceExisting, StopAfter, loan.Next(), results);
    c.Unpacker->OutputStream = &*writer;
    c.MemberBytes = 0;
    decoded = DecodeBlockStream(c, block, *writer);  // here, or on a thread ahead of the writer
  }
  const lzrw1::TResult& decoding = decoded.Result;
  // A stopped block is returned as it is.
  if (writer->Stopped()) return results;
  if (!decoding.Ok() || writer->Broken()) {
    writer->FailRest(decoding);
    return results;
  }
  writer->SettleEmpty();
  // The stream must end exactly where the descriptors begin.
  const std::int64_t rest = block.StreamEnd - (block.StreamStart + decoded.StreamLength);
  std::string end_problem;
  if (rest > 0) {
    end_problem = "damaged: " + std::to_string(rest) + " bytes lie between its solid block's stream and its "
                  "member descriptions";
  } else if (rest < 0) {
    end_problem = "damaged: its solid block's stream runs into its member descriptions";
  }
  writer->SettlePending(end_problem);
  return results;
}

}  // namespace detail

// The entry point for one unit. It checks the unit's range and that there is one action per
// member. It borrows the context's component and archive stream, or makes its own, and checks each
// member's layout against the entry table. The decoding itself is left to DecodeBlock.
std::vector<TEntryResult> ExtractBlock(TExtractionContext& Context, const std::string& ArchivePath,
                                       const std::string& DestDir, const TEntryUnit& Unit,
                                       std::span<const TMemberAction> Actions, bool ReplaceExisting,
                                       std::int32_t StopAfter) {
  TExtractionContext& c = Context;
  std::vector<TEntryResult> results;
  // Unlike DecodeBlock's, this marks every member damaged, skipped ones too, with archive_error
  // telling whether the archive's layout was at fault.
  auto fail_all = [&](const std::string& reason, const std::string& error, bool archive_error) {
    results.assign(static_cast<std::size_t>(Unit.Count), TEntryResult{});
    for (std::int32_t k = 0; k < Unit.Count; ++k) {
      TEntryResult& r = results[static_cast<std::size_t>(k)];
      r.Index = Unit.First + k;
      r.FileName = BareFileName(EntryFileName(c.EntryTable[r.Index]));
      r.Reason = reason;
      r.Failure = TEntryFailure::Damaged;
      r.Error = error;
      r.ArchiveError = archive_error;
    }
    return results;
  };
  if (Unit.Count < 1 || Unit.First < 0 || Unit.First + Unit.Count > c.EntryCount ||
      static_cast<std::size_t>(Unit.Count) != Actions.size()) {
    return fail_all("not extracted", "", false);
  }
  std::unique_ptr<lzrw1::Tlzrw1> own_component;
  std::unique_ptr<TStream> own_stream;
  // Declared after the owned objects, so it is destroyed first. The context's pointers are cleared
  // before the component and stream they point to are freed.
  struct Restore {
    TExtractionContext& c;
    bool component = false;
    bool stream = false;
    ~Restore() {
      if (component) c.Unpacker = nullptr;
      if (stream) c.ArchiveStream = nullptr;
    }
  } restore{c};
  if (c.Unpacker == nullptr) {
    own_component = std::make_unique<lzrw1::Tlzrw1>();
    // A component made here runs in stream mode, as the block decoding needs.
    own_component->UseStream = true;
    c.Unpacker = own_component.get();
    restore.component = true;
  }
  if (c.ArchiveStream == nullptr) {
    own_stream = io::TFileStream::OpenRead(ArchivePath);
    if (!own_stream) return fail_all("not extracted", "Cannot open file " + ArchivePath, false);
    c.ArchiveStream = own_stream.get();
    restore.stream = true;
  }
  // Each member's layout is checked against the start of the entry table, located from the
  // archive's end and the entry count.
  const std::int64_t table = TableStart(ArchiveEnd(*c.ArchiveStream), c.EntryCount);
  for (std::int32_t k = 0; k < Unit.Count; ++k) {
    const std::string problem = EntryLayoutProblem(c, Unit.First + k, table);
    if (!problem.empty()) {
      return fail_all(problem, "Entry " + std::to_string(Unit.First + k) + " of " + ArchivePath + ": " + problem,
                      true);
    }
  }
  return detail::DecodeBlock(c, DestDir, Unit, Actions, ReplaceExisting, StopAfter);
}

}  // namespace lumetra::ppacker
