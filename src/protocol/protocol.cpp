// Payloads of the installer/splash protocol, built and parsed field by field at the named
// offsets of protocol.h: never a structure cast over message data, so the same code serves the
// Windows programs and the tests on Linux.
#include "protocol/protocol.h"

#include <algorithm>
#include <cstring>

#include "byteorder/byteorder.h"

namespace lumetra::protocol {

using byteorder::LoadLeInt32;
using byteorder::StoreLe32;

// Only dwData 0, 1 and 2 have a kind; any other value gives Unknown, so the caller can pass over
// messages it does not know instead of parsing them.
ReportKind ClassifyReport(std::uintptr_t dw_data) {
  if (dw_data == kProgressReport) return ReportKind::Progress;
  if (dw_data == kFailureReport) return ReportKind::Failure;
  if (dw_data == kProgressBatch) return ReportKind::Batch;
  return ReportKind::Unknown;
}

// The causes are numbered 0 to 6 without gaps and SameName is the last, so one comparison is
// enough: a byte of 0 to 6 converts directly, and any larger byte (9, say) reads as Unspecified.
FailureCause FailureCauseOf(std::uint8_t percent_byte) {
  if (percent_byte > static_cast<std::uint8_t>(FailureCause::SameName)) return FailureCause::Unspecified;
  return static_cast<FailureCause>(percent_byte);
}

// A text that does not fit is refused, not cut. With 255 characters the result is 256 bytes with
// length byte 255; with 256 characters the result is nullopt.
std::optional<std::vector<std::uint8_t>> EncodeShortString(std::string_view text) {
  if (text.size() > kShortStringCapacity) return std::nullopt;
  std::vector<std::uint8_t> out(1 + text.size());
  out[0] = static_cast<std::uint8_t>(text.size());
  std::memcpy(out.data() + 1, text.data(), text.size());
  return out;
}

std::string ParseDestination(const void* data, std::size_t size) {
  // The size check must come first: with size 0 the subtraction below would wrap around.
  if (data == nullptr || size == 0) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // The length byte is trusted only as far as cbData reaches. With size 5 and a length byte of 10,
  // the result is the 4 characters that actually arrived.
  const std::size_t length = std::min<std::size_t>(bytes[0], size - 1);
  return std::string(reinterpret_cast<const char*>(bytes + 1), length);
}

void StoreProgressRecord(std::span<std::uint8_t, kProgressRecordSize> record,
                         std::string_view file_name, std::int32_t bytes_read,
                         std::int32_t bytes_written, std::uint8_t percent) {
  // A name longer than 255 characters is cut silently, so the length byte always fits in one byte
  // and the copy stays within the 255 bytes reserved after it.
  const std::size_t name_length = std::min(file_name.size(), kShortStringCapacity);
  record[kProgressFileNameOffset] = static_cast<std::uint8_t>(name_length);
  std::memcpy(record.data() + kProgressFileNameOffset + 1, file_name.data(), name_length);
  // Each counter is stored as its 32-bit pattern in little-endian order, so a negative value keeps
  // its bits on the wire.
  StoreLe32(record.data() + kProgressBytesReadOffset, static_cast<std::uint32_t>(bytes_read));
  StoreLe32(record.data() + kProgressBytesWrittenOffset, static_cast<std::uint32_t>(bytes_written));
  record[kProgressPercentOffset] = percent;
}

std::vector<std::uint8_t> EncodeProgressRecord(const ProgressReport& record) {
  // The record starts zero-filled, so the bytes after the name are 0, unlike a record that is
  // reused for every report.
  std::vector<std::uint8_t> out(kProgressRecordSize, 0);
  StoreProgressRecord(std::span<std::uint8_t, kProgressRecordSize>(out.data(), kProgressRecordSize),
                      record.FileName, record.BytesRead, record.BytesWritten, record.Percent);
  return out;
}

std::vector<std::uint8_t> EncodeFailureReport(std::string_view file_name, std::int32_t bytes_read,
                                              std::int32_t bytes_written, FailureCause cause) {
  // The initialiser follows the field order FileName, BytesRead, BytesWritten, Percent; the cause
  // lands in the Percent byte.
  return EncodeProgressRecord(
      {std::string(file_name), bytes_read, bytes_written, static_cast<std::uint8_t>(cause)});
}

std::optional<ProgressReport> ParseProgressRecord(const void* data, std::size_t size) {
  if (data == nullptr) return std::nullopt;
  // The size must be exact: a shorter or longer cbData is refused as a whole, never read in part.
  if (size != kProgressRecordSize) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  ProgressReport record;
  // With size fixed at 265, a name of any length from 0 to 255 ends by offset 255, so this read
  // stays inside the data.
  const std::size_t name_length = bytes[kProgressFileNameOffset];  // <= 255 by its type
  record.FileName.assign(reinterpret_cast<const char*>(bytes + kProgressFileNameOffset + 1),
                         name_length);
  record.BytesRead = LoadLeInt32(bytes + kProgressBytesReadOffset);
  record.BytesWritten = LoadLeInt32(bytes + kProgressBytesWrittenOffset);
  record.Percent = bytes[kProgressPercentOffset];
  return record;
}

void AppendBatchItem(std::vector<std::uint8_t>& items, const ProgressReport& report) {
  const std::size_t name_length = std::min(report.FileName.size(), kShortStringCapacity);
  const std::size_t at = items.size();
  // The vector is grown first and the pointer taken afterwards, because the resize may move its
  // storage. An item takes 10 + length bytes; "a.txt" needs 15.
  items.resize(at + kBatchItemFixedSize + name_length);
  std::uint8_t* item = items.data() + at;
  item[0] = static_cast<std::uint8_t>(name_length);
  std::memcpy(item + 1, report.FileName.data(), name_length);
  // The fields follow the name with no padding: BytesRead at 1 + length, BytesWritten at 5 +
  // length, and Percent at 9 + length (offset 14 for "a.txt").
  StoreLe32(item + 1 + name_length, static_cast<std::uint32_t>(report.BytesRead));
  StoreLe32(item + 5 + name_length, static_cast<std::uint32_t>(report.BytesWritten));
  item[9 + name_length] = report.Percent;
}

std::vector<std::uint8_t> EncodeProgressBatch(std::span<const std::uint8_t> items, std::size_t count) {
  std::vector<std::uint8_t> out(kBatchHeaderSize + items.size());
  out[0] = kBatchVersion;
  // The count is stored little-endian in two bytes; 300 becomes 0x2C and then 0x01. A count above
  // kBatchMaxItems would keep only its low 16 bits, which is why the header requires it to be at
  // most kBatchMaxItems.
  out[1] = static_cast<std::uint8_t>(count & 0xFF);
  out[2] = static_cast<std::uint8_t>(count >> 8 & 0xFF);
  // The copy is skipped for an empty span, whose data() may be null; a batch of zero items is just
  // the 3-byte header.
  if (!items.empty()) std::memcpy(out.data() + kBatchHeaderSize, items.data(), items.size());
  return out;
}

std::optional<std::vector<ProgressReport>> ParseProgressBatch(const void* data, std::size_t size) {
  if (data == nullptr || size < kBatchHeaderSize) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (bytes[0] != kBatchVersion) return std::nullopt;
  const std::size_t count = bytes[1] | static_cast<std::size_t>(bytes[2]) << 8;
  std::vector<ProgressReport> reports;
  // The reservation is bounded by the 16-bit count, at most 65535 reports, whatever the size.
  reports.reserve(count);
  std::size_t at = kBatchHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    // The position never passes size, so size - at cannot wrap. The check comes in two steps:
    // first that the length byte and the fixed fields fit, then that the name fits as well.
    if (size - at < kBatchItemFixedSize) return std::nullopt;
    const std::size_t name_length = bytes[at];
    if (size - at < kBatchItemFixedSize + name_length) return std::nullopt;
    ProgressReport report;
    report.FileName.assign(reinterpret_cast<const char*>(bytes + at + 1), name_length);
    report.BytesRead = LoadLeInt32(bytes + at + 1 + name_length);
    report.BytesWritten = LoadLeInt32(bytes + at + 5 + name_length);
    report.Percent = bytes[at + 9 + name_length];
    reports.push_back(std::move(report));
    // The position moves by exactly the bytes that were checked above, so the next pass starts at
    // the next item's length byte.
    at += kBatchItemFixedSize + name_length;
  }
  // Trailing bytes refuse the whole batch. A header plus one 15-byte item must come with a size of
  // exactly 18.
  if (at != size) return std::nullopt;
  return reports;
}

}  // namespace lumetra::protocol
