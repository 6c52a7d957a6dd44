// Standard input and output as component streams.
#pragma once

#include <cstdint>

#include "io/streams.h"

namespace lumetra::lmpack {

// Standard input (fd 0) or output (fd 1) as a component stream. Reads fill the request
// unless the input ends; Seek(0, Current) reports the running position, so the component's
// stream checks pass; other seeks and Size fail.
class StdStream final : public io::TStream {
 public:
  explicit StdStream(int fd);
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, io::SeekOrigin origin) override;
  std::int64_t Size() override { return -1; }

 private:
  int fd_;
  std::int64_t position_ = 0;
};

}  // namespace lumetra::lmpack
