// Decoding a solid block ahead of the writer.
//
// With one decoding thread (TExtractionContext::DecodeThreads of 1, the default) a block's
// stream is decoded by the context's own component on the extracting thread, straight into
// the block's writer: the decoding and the work on the members' files (creating, writing,
// renaming, the progress reports) add up. With more, a worker thread decodes the block with a
// component and an archive stream of its own and hands the decoded bytes on in the pieces the
// component wrote (at most 32 KiB each) through a bounded queue (kAheadQueueBytes); the
// extracting thread takes them from the queue and writes them to the block's writer, piece by
// piece as the component would have, so the two overlap. Everything the writer does (files,
// progress reports to the context's sink and to the process-wide callback) stays on the
// extracting thread, in table order; the worker's component reports no progress at all.
//
// The worker's end reaches the writer as the queue's end: its outcome and stream length, as
// the component's own would be, or the exception its decoding raised, raised again on the
// extracting thread once the pieces before it are written. When the writer refuses a piece
// (it has what it wanted, or a report failed), the worker is stopped and the outcome is the
// component's write failure (WriteFailed, with the bytes the writer took as Produced; its
// Consumed is as far as the worker had read by then). The block's worker is stopped and
// joined on every way out of DecodeBlockStream, the workers started ahead when their
// pipeline goes.
//
// In ExtractAllEntries (DecodePipeline) up to DecodeThreads blocks decode at once: the one
// being written and the next ones in table order, each on its own thread into its own queue,
// which waits, full, for its turn. Elsewhere (one member extracted alone) only the block at
// hand is decoded ahead.
//
// Memory per decoding thread: its component (the LZMA dictionary, at most 8 MiB, and two
// 32 KiB buffers), the queue (at most 3 MiB) and a file handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "LZRW1/lzrw1.h"
#include "io/streams.h"
#include "ppackerunit/ppackerunit.h"
#include "ppackerunit/solid.h"

namespace lumetra::ppacker {

// The most decoded bytes waiting in the queue between a worker and the writer.
inline constexpr std::size_t kAheadQueueBytes = std::size_t{3} << 20;
// The largest piece the queue holds; the component's pieces are never longer.
inline constexpr std::size_t kAheadPieceBytes = static_cast<std::size_t>(lzrw1::kChunkSize);

// How a block's stream decoding ended: the component's result, and (when Ok) the length of
// the stream it decoded, for the check that the stream ends at the block's descriptors.
struct TBlockDecoding {
  lzrw1::TResult Result;
  std::int64_t StreamLength = 0;
};

// Decodes the stream of Block into Output (the block's writer), with Context's Unpacker
// lent for the block (its input the context's ArchiveStream at Block.StreamStart, its
// InputEnd Block.StreamEnd, its output Output and its progress sink silenced). With
// Context.DecodeThreads of 1 or less this is Context.Unpacker->Decompress(), nothing else.
// With more, a worker decodes ahead as above, when its archive stream (the context's
// ArchiveStream must be a file: it is opened again), component and thread can be had; else
// the block is decoded on this thread as with one. Raises what the component's decoding
// raises (its set-up failures), after the worker has ended.
TBlockDecoding DecodeBlockStream(TExtractionContext& Context, const TBlockInfo& Block,
                                 io::TStream& Output);

// The blocks decoded ahead during one ExtractAllEntries, in table order: each block's worker
// is started before its turn, so that up to Context.DecodeThreads blocks decode at once.
// Destroying it stops and joins every worker still running.
class DecodePipeline {
 public:
  DecodePipeline(const TExtractionContext& Context, std::string ArchivePath);
  ~DecodePipeline();
  DecodePipeline(const DecodePipeline&) = delete;
  DecodePipeline& operator=(const DecodePipeline&) = delete;

  struct State;  // the thread helpers stay out of this header
  State& Get() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The pipeline ExtractAllEntries holds while it runs with more than one decoding thread.
std::shared_ptr<DecodePipeline> StartDecodePipeline(const TExtractionContext& Context,
                                                    const std::string& ArchivePath);

// The queue between a worker and the writer, apart for its tests: Capacity pieces of at most
// kAheadPieceBytes each. Put (the worker) waits while the queue is full; Next (the writer)
// waits while it is empty and gives null once End was called and every piece was taken.
// After Stop, Put returns false at once (also one waiting for room) and takes nothing.
class AheadQueue {
 public:
  explicit AheadQueue(std::size_t Capacity);
  ~AheadQueue();
  AheadQueue(const AheadQueue&) = delete;
  AheadQueue& operator=(const AheadQueue&) = delete;

  // The worker's side. Count is at most kAheadPieceBytes.
  bool Put(const std::uint8_t* Data, std::size_t Count);
  void End();
  // The writer's side: the next piece (valid until Done), or null at the end.
  struct Piece {
    const std::uint8_t* Data;
    std::size_t Count;
  };
  const Piece* Next();
  void Done();  // gives the piece Next returned back to the worker
  void Stop();

 private:
  struct State;  // the thread helpers stay out of this header
  std::unique_ptr<State> state_;
};

}  // namespace lumetra::ppacker
