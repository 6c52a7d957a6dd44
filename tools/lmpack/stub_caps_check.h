// Whether the installer program that 'create' packs can install what it is asked to pack:
// its capability mark (ppackerunit/stub_caps.h) against the methods and record flags of the
// build, checked before anything is compressed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "LZRW1/method.h"
#include "io/streams.h"

namespace lumetra::lmpack {

// The method of the setup program (entry 0) of an installer whose FILE entries are packed with
// method (null: --method auto): that method when only --method selects it (best: LZMA, which
// shrinks the setup program by about a fifth), otherwise the table's Good method (LZH), so
// that the classic installers stay as they were.
const lzrw1::TMethod& SetupProgramMethod(const lzrw1::TMethod* method);

// Why the stub at path cannot install an installer whose setup program is packed with
// SetupProgramMethod(method), whose FILE entries are packed with method (null: --method auto;
// has_files false: there are none), whose records carry checksum trailers when checksums
// is set and whose FILE entries go into solid blocks when solid is set; nothing when it can. --method auto is not refused: methods_read receives the ids
// the stub reads, the ones auto may choose among (empty: any). A stub that cannot be opened
// passes here: the build says so as it always has. A stub whose mark is malformed is refused,
// with what is wrong with it.
std::optional<std::string> StubRefusal(const std::string& path, const lzrw1::TMethod* method,
                                       bool has_files, bool checksums, bool solid,
                                       std::vector<std::int32_t>& methods_read);

// What the stub in the first length bytes of installer reads, for list -v: "reads LZRW1/KH,
// LZH, LZMA; record flags 0x01 (its capability mark)", "... (no capability mark: an older
// installer program)", or why its mark cannot be read.
std::string StubCapsText(io::TStream& installer, std::int64_t length);

}  // namespace lumetra::lmpack
