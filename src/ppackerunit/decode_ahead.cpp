// Decoding a solid block ahead of the writer: the queue, the worker and the writer's loop.
//
// The queue is a ring of pieces guarded by two counting semaphores, one for the free slots
// (the worker waits on it) and one for the filled ones (the writer waits on it), so that it
// needs nothing but the thread helpers, on every platform. Each slot is written by the
// worker only while it owns it (between taking a free slot and handing it on) and read by
// the writer only while the writer owns it; the semaphores order the two.
#include "ppackerunit/decode_ahead.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "threads/threads.h"

namespace lumetra::ppacker {

using io::SeekOrigin;
using io::TStream;

struct AheadQueue::State {
  explicit State(std::size_t capacity)
      : slots(std::max<std::size_t>(capacity, 1)),
        free(static_cast<long>(slots.size())),
        filled(0) {}
  std::vector<std::vector<std::uint8_t>> slots;
  std::vector<Piece> pieces = std::vector<Piece>(slots.size());
  threads::Semaphore free;
  threads::Semaphore filled;
  std::size_t tail = 0;  // the worker's next slot
  std::size_t head = 0;  // the writer's next slot
  // Pieces handed on, counted before each is announced: a filled token with no piece
  // behind it is the end.
  std::atomic<std::uint64_t> produced{0};
  std::uint64_t consumed = 0;  // the writer's own
  std::atomic<bool> stopped{false};
};

AheadQueue::AheadQueue(std::size_t Capacity) : state_(std::make_unique<State>(Capacity)) {}
AheadQueue::~AheadQueue() = default;

bool AheadQueue::Put(const std::uint8_t* Data, std::size_t Count) {
  State& s = *state_;
  s.free.Acquire();
  if (s.stopped.load(std::memory_order_acquire)) {
    s.free.Release();  // for a later Put, which sees the stop too
    return false;
  }
  std::vector<std::uint8_t>& slot = s.slots[s.tail];
  slot.assign(Data, Data + Count);
  s.pieces[s.tail] = Piece{slot.data(), slot.size()};
  s.tail = (s.tail + 1) % s.slots.size();
  s.produced.fetch_add(1, std::memory_order_release);
  s.filled.Release();
  return true;
}

void AheadQueue::End() {
  state_->filled.Release();
}

const AheadQueue::Piece* AheadQueue::Next() {
  State& s = *state_;
  s.filled.Acquire();
  if (s.consumed == s.produced.load(std::memory_order_acquire)) return nullptr;
  return &s.pieces[s.head];
}

void AheadQueue::Done() {
  State& s = *state_;
  s.head = (s.head + 1) % s.slots.size();
  ++s.consumed;
  s.free.Release();
}

void AheadQueue::Stop() {
  state_->stopped.store(true, std::memory_order_release);
  state_->free.Release();  // a worker waiting for room wakes and sees it
}

namespace {

// The worker component's output: every write goes into the queue, in pieces of at most
// kAheadPieceBytes. A stopped queue refuses the write, which ends the decoding.
class QueueStream final : public TStream {
 public:
  explicit QueueStream(AheadQueue& queue) : queue_(queue) {}
  std::int32_t Read(void*, std::int32_t) override { return -1; }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    const auto* data = static_cast<const std::uint8_t*>(buffer);
    std::int32_t done = 0;
    while (done < count) {
      const auto piece =
          static_cast<std::int32_t>(std::min<std::int64_t>(count - done, kAheadPieceBytes));
      if (!queue_.Put(data + done, static_cast<std::size_t>(piece))) return -1;
      done += piece;
    }
    total_ += count;
    return count;
  }
  std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
    return offset == 0 && origin == SeekOrigin::Current ? total_ : -1;
  }
  std::int64_t Size() override { return total_; }

 private:
  AheadQueue& queue_;
  std::int64_t total_ = 0;
};

TBlockDecoding DecodeHere(const TExtractionContext& Context) {
  Context.Unpacker->Decompress();
  return {Context.Unpacker->Result(), Context.Unpacker->StreamLength()};
}

// One worker decoding one block into its queue, stopped and joined when it goes.
class Worker {
 public:
  Worker(std::unique_ptr<io::TFileStream> archive, std::unique_ptr<lzrw1::Tlzrw1> component,
         const TBlockInfo& block)
      : archive_(std::move(archive)), component_(std::move(component)), output_(queue_) {
    lzrw1::Tlzrw1& c = *component_;
    c.UseStream = true;
    c.OnProgress = {};
    c.InputStream = archive_.get();
    c.OutputStream = &output_;
    c.InputEnd = block.StreamEnd;
    start_ = block.StreamStart;
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { Finish(); }

  void Start() {
    thread_ = threads::Thread([this] { Run(); });
  }
  std::int64_t StreamStart() const { return start_; }
  // Stops the decoding (a worker waiting for room gives up) and waits for its end.
  void Finish() {
    queue_.Stop();
    thread_.Join();
  }
  AheadQueue& Queue() { return queue_; }
  // Valid once the queue has ended (or after Finish).
  const TBlockDecoding& Decoding() const { return decoding_; }
  const std::exception_ptr& Failure() const { return failure_; }

 private:
  void Run() {
    try {
      if (archive_->Seek(start_, SeekOrigin::Begin) != start_) {
        // As the component's own input would fail its first read.
        decoding_.Result.Outcome = lzrw1::TOutcome::ReadFailed;
        decoding_.Result.Message = "the archive cannot be read";
      } else {
        component_->Decompress();
        decoding_ = {component_->Result(), component_->StreamLength()};
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
    queue_.End();
  }

  std::unique_ptr<io::TFileStream> archive_;
  std::unique_ptr<lzrw1::Tlzrw1> component_;
  AheadQueue queue_{kAheadQueueBytes / kAheadPieceBytes};
  QueueStream output_;
  std::int64_t start_ = 0;
  TBlockDecoding decoding_;
  std::exception_ptr failure_;
  threads::Thread thread_;
};

// A worker for Block, reading it through Archive (a handle of its own), started; null when
// it cannot be had.
std::unique_ptr<Worker> StartWorker(std::unique_ptr<io::TFileStream> archive,
                                    const TBlockInfo& block) {
  if (!archive) return nullptr;
  try {
    auto worker =
        std::make_unique<Worker>(std::move(archive), std::make_unique<lzrw1::Tlzrw1>(), block);
    worker->Start();
    return worker;
  } catch (...) {
    return nullptr;
  }
}

// Writes the worker's pieces to Output as they come, then ends the worker.
TBlockDecoding Drain(Worker& worker, TStream& Output) {
  std::int64_t taken = 0;
  bool refused = false;
  AheadQueue& queue = worker.Queue();
  while (const AheadQueue::Piece* piece = queue.Next()) {
    const auto count = static_cast<std::int32_t>(piece->Count);
    const std::int32_t put = Output.Write(piece->Data, count);  // may throw: the worker stops
    queue.Done();
    if (put != count) {
      refused = true;
      break;
    }
    taken += put;
  }
  worker.Finish();
  if (refused) {
    // The component's write failure: its outcome, and what the writer took.
    TBlockDecoding refusal{worker.Decoding().Result, 0};
    if (refusal.Result.Outcome != lzrw1::TOutcome::WriteFailed) {
      refusal.Result = lzrw1::TResult{};
      refusal.Result.Outcome = lzrw1::TOutcome::WriteFailed;
      refusal.Result.Message = std::string("the decoded data could not be written (") +
                               lzrw1::OutcomeName(lzrw1::TOutcome::WriteFailed) + ")";
      refusal.Result.Consumed = worker.Decoding().Result.Consumed;
    }
    refusal.Result.Produced = taken;
    return refusal;
  }
  if (worker.Failure()) std::rethrow_exception(worker.Failure());
  return worker.Decoding();
}

}  // namespace

struct DecodePipeline::State {
  State(const TExtractionContext& c, std::string archive_path)
      : context(c), path(std::move(archive_path)) {
    for (const TEntryUnit& unit : EntryUnits(c)) {
      if (unit.Solid) units.push_back(unit);
    }
  }

  // The worker of Block, started now unless it was ahead; the blocks after it started too,
  // up to the context's DecodeThreads in flight. Null: decode it here.
  std::unique_ptr<Worker> Take(const TBlockInfo& block) {
    std::unique_ptr<Worker> mine;
    while (!ahead.empty() && !mine) {
      std::unique_ptr<Worker> front = std::move(ahead.front());
      ahead.pop_front();
      // A block started ahead that does not come (its checks failed on its turn) is dropped.
      if (front->StreamStart() == block.StreamStart) mine = std::move(front);
    }
    if (!mine) {
      next = units.size();
      for (std::size_t u = 0; u < units.size(); ++u) {
        if (context.EntryTable[units[u].First].StartPos + kBlockHeaderSize == block.StreamStart)
          next = u + 1;
      }
      mine = StartWorker(io::TFileStream::OpenRead(path), block);
    }
    TopUp();
    return mine;
  }

  void TopUp() {
    const auto wanted = static_cast<std::size_t>(std::max(context.DecodeThreads, 1) - 1);
    while (ahead.size() < wanted && next < units.size()) {
      const TEntryUnit& unit = units[next++];
      std::unique_ptr<io::TFileStream> archive = io::TFileStream::OpenRead(path);
      if (!archive) return;
      TBlockInfo info;
      std::string problem;
      if (!ReadBlockInfo(*archive, context, unit, info, problem)) continue;  // it fails on its turn
      std::unique_ptr<Worker> worker = StartWorker(std::move(archive), info);
      if (!worker) return;
      ahead.push_back(std::move(worker));
    }
  }

  const TExtractionContext& context;
  std::string path;
  std::vector<TEntryUnit> units;  // the table's blocks, in table order
  std::size_t next = 0;           // the next of them to start
  std::deque<std::unique_ptr<Worker>> ahead;
};

DecodePipeline::DecodePipeline(const TExtractionContext& Context, std::string ArchivePath)
    : state_(std::make_unique<State>(Context, std::move(ArchivePath))) {}
DecodePipeline::~DecodePipeline() = default;

std::shared_ptr<DecodePipeline> StartDecodePipeline(const TExtractionContext& Context,
                                                    const std::string& ArchivePath) {
  try {
    return std::make_shared<DecodePipeline>(Context, ArchivePath);
  } catch (...) {
    return nullptr;  // then each block is decoded ahead on its own
  }
}

TBlockDecoding DecodeBlockStream(TExtractionContext& Context, const TBlockInfo& Block,
                                 TStream& Output) {
  if (Context.DecodeThreads <= 1) return DecodeHere(Context);
  std::unique_ptr<Worker> worker;
  if (Context.DecodeAhead) {
    worker = Context.DecodeAhead->Get().Take(Block);
  } else if (const auto* file = dynamic_cast<const io::TFileStream*>(Context.ArchiveStream)) {
    worker = StartWorker(io::TFileStream::OpenRead(file->Path()), Block);
  }
  // Without a worker (no file to open again, no memory or thread for it), here.
  if (!worker) return DecodeHere(Context);
  return Drain(*worker, Output);
}

}  // namespace lumetra::ppacker
