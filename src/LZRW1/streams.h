// The stream layer lives in the io unit (io/streams.h, namespace lumetra::io). This header
// keeps the names it had here usable from lumetra::lzrw1, for code written against them.
#pragma once

#include "io/streams.h"
#include "io/temporary_name.h"

namespace lumetra::lzrw1 {

using io::DeleteFileByName;
using io::FileSizeByName;
using io::LastStreamError;
using io::SeekOrigin;
using io::TemporaryNameBeside;
using io::TFileStream;
using io::TMemoryStream;
using io::TStream;

}  // namespace lumetra::lzrw1
