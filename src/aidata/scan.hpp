// Streaming over an AI data file: the header, then each complete record in
// file order, through one large buffer, without keeping any record. The scan
// stops after the declared number of records, at a record whose move count is
// impossible, or at the end of the file; the summary says which and where, so
// that every tool judges damage the same way the loader does.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "aidata/input_file.hpp"
#include "aidata/progress.hpp"
#include "aidata/file_checks.hpp"

namespace flipcore::aidata {

enum class Damage {
  none,             // every declared record is complete
  header_cut,       // the file ends inside the header
  bad_move_count,   // a record's move count is outside 0..64
  record_cut,       // the file ends inside a record
  missing_records,  // the file ends between records, before the declared count
  hole,             // a hole (bytes not on disk) begins before the declared records end
};

struct ScanSummary {
  HeaderVerdict header = HeaderVerdict::foreign;
  unsigned char header_bytes[AI_DATA_HEADER_BYTES] = {};
  size_t header_read = 0;     // bytes of header_bytes that the file filled
  uint32_t declared = 0;      // the header's entry count
  uint64_t records = 0;       // complete records seen
  uint64_t records_end = 0;   // offset just past the last complete record
  Damage damage = Damage::none;
  int32_t bad_move_count = 0;  // for Damage::bad_move_count
  uint64_t file_size = 0;
  uint64_t data_end = 0;  // where the file's first hole begins (file_size: none)

  bool intact() const { return header == HeaderVerdict::valid && damage == Damage::none; }
  const unsigned char* keys() const { return header_bytes + AI_DATA_KEYS_OFFSET; }
  uint64_t trailing_bytes() const { return intact() ? file_size - records_end : 0; }
};

// Where a record is: its file offset and its ordinal (0 for the first).
struct RecordPlace {
  uint64_t offset;
  uint64_t ordinal;
};

constexpr size_t SCAN_BUFFER_BYTES = size_t{4} << 20;

class ScanBuffer {
 public:
  ScanBuffer(InputFile& in, Ticker& ticker)
      : in_(in), ticker_(ticker), bytes_(new unsigned char[SCAN_BUFFER_BYTES]) {}

  // Makes at least `count` bytes available at data(); false at the end of the file.
  bool want(size_t count) {
    if (end_ - begin_ >= count) return true;
    std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
    base_ += begin_;
    end_ -= begin_;
    begin_ = 0;
    while (!eof_ && end_ < count) {
      const size_t got = in_.read(bytes_.get() + end_, SCAN_BUFFER_BYTES - end_);
      if (got == 0) eof_ = true;
      end_ += got;
      ticker_.advance(got);
    }
    return end_ >= count;
  }

  const unsigned char* data() const { return bytes_.get() + begin_; }
  size_t available() const { return end_ - begin_; }
  void consume(size_t count) { begin_ += count; }
  uint64_t offset() const { return base_ + begin_; }

 private:
  InputFile& in_;
  Ticker& ticker_;
  std::unique_ptr<unsigned char[]> bytes_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t base_ = 0;  // file offset of bytes_[0]
  bool eof_ = false;
};

// Calls visit(head, record_bytes, length, place) for each complete record.
// The bytes stay valid until release() is called: before the buffer is
// refilled and once at the end, so a visitor may hold on to a run of records.
template <typename Visit, typename Release>
ScanSummary scan_file(InputFile& in, Ticker& ticker, Visit&& visit, Release&& release) {
  ScanSummary s;
  s.file_size = in.size();
  s.data_end = in.data_end();
  ScanBuffer buffer(in, ticker);
  buffer.want(AI_DATA_HEADER_BYTES);
  s.header_read =
      buffer.available() < AI_DATA_HEADER_BYTES ? buffer.available() : AI_DATA_HEADER_BYTES;
  std::memcpy(s.header_bytes, buffer.data(), s.header_read);
  s.header = check_header(s.header_bytes, s.header_read);
  if (s.header == HeaderVerdict::cut) s.damage = Damage::header_cut;
  if (s.header != HeaderVerdict::valid) return s;
  buffer.consume(AI_DATA_HEADER_BYTES);
  s.declared = header_count(s.header_bytes);
  s.records_end = AI_DATA_HEADER_BYTES;
  uint64_t ordinal = 0;
  while (ordinal < s.declared) {
    if (buffer.available() < AI_DATA_RECORD_BYTES) {
      release();
      if (!buffer.want(AI_DATA_RECORD_BYTES)) {
        s.damage = buffer.available() == 0 ? Damage::missing_records : Damage::record_cut;
        break;
      }
    }
    const RecordHead head = decode_record_head(buffer.data());
    if (!move_count_valid(head.move_count)) {
      s.damage = Damage::bad_move_count;
      s.bad_move_count = head.move_count;
      break;
    }
    const size_t length = record_bytes(head.move_count);
    if (buffer.available() < length) {
      release();
      if (!buffer.want(length)) {
        s.damage = Damage::record_cut;
        break;
      }
    }
    visit(head, buffer.data(), length, RecordPlace{buffer.offset(), ordinal});
    buffer.consume(length);
    ++ordinal;
  }
  release();
  s.records = ordinal;
  s.records_end = buffer.offset();
  if ((s.damage == Damage::record_cut || s.damage == Damage::missing_records) &&
      s.data_end < s.file_size)
    s.damage = Damage::hole;
  return s;
}

template <typename Visit>
ScanSummary scan_file(InputFile& in, Ticker& ticker, Visit&& visit) {
  return scan_file(in, ticker, std::forward<Visit>(visit), [] {});
}

// A short account of what is wrong with a file the scan did not find intact.
std::string describe_damage(const ScanSummary& s);

// For the tools that take only intact files: throws for any other.
void require_intact(const ScanSummary& scan, const std::string& path);

}  // namespace flipcore::aidata
