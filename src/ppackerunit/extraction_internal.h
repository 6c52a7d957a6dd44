// What the extraction of classic entries (ppackerunit.cpp) and of solid blocks (solid.cpp)
// share: the one path by which an entry's file is opened and put in place, and the owners
// of what an extraction creates for itself. Not installed; the archive unit's own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "filesys/new_file.h"
#include "ppackerunit/ppackerunit.h"
#include "ppackerunit/solid.h"

namespace lumetra::ppacker::detail {

// The kind of an entry's failure to create or place its file.
TEntryFailure EntryFailureOf(filesys::TFileFailure failure);

// Opens a new temporary file in Directory (DestDir's handle) for the entry that Result
// describes (its FileName). Null when the name is not installable or the file cannot be
// created; Result then says why (Reason, Failure) and Error holds "Cannot create file
// PATH", what ExtractEntry raises.
std::unique_ptr<filesys::TNewFile> OpenEntryOutput(filesys::TDirectory& Directory, const std::string& DestDir,
                                                   TEntryResult& Result);
// Gives Output its entry's name. False with Result filled in as OpenEntryOutput's failures
// when the rename fails; on success Result is Installed with Reason cleared.
bool CommitEntryOutput(filesys::TNewFile& Output, const std::string& DestDir, bool ReplaceExisting,
                       TEntryResult& Result);

// Opens the destination directory when an extraction finds none held for DestDir, and
// closes it again when the extraction ends.
class OwnedDirectory {
 public:
  explicit OwnedDirectory(TExtractionContext& context) : context_(context) {}
  OwnedDirectory(const OwnedDirectory&) = delete;
  OwnedDirectory& operator=(const OwnedDirectory&) = delete;
  ~OwnedDirectory() {
    if (owned_ == nullptr) return;
    context_.OutputDirectory = previous_;
  }

  // The directory to write into, or null (error set) when it cannot be opened.
  filesys::TDirectory* Use(const std::string& dest_dir, std::string& error) {
    filesys::TDirectory*& held = context_.OutputDirectory;
    if (held != nullptr && held->Path() == dest_dir) return held;
    owned_ = filesys::TDirectory::Open(dest_dir, error);
    if (owned_ == nullptr) return nullptr;
    previous_ = held;
    held = owned_.get();
    return held;
  }

 private:
  TExtractionContext& context_;
  std::unique_ptr<filesys::TDirectory> owned_;
  filesys::TDirectory* previous_ = nullptr;
};

// Decodes the block of Unit whose range the caller has checked (EntryLayoutProblem), with
// Context's Unpacker and ArchiveStream present: ExtractBlock without its set-up.
std::vector<TEntryResult> DecodeBlock(TExtractionContext& Context, const std::string& DestDir,
                                      const TEntryUnit& Unit, std::span<const TMemberAction> Actions,
                                      bool ReplaceExisting, std::int32_t StopAfter);

}  // namespace lumetra::ppacker::detail
