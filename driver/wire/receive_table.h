#pragma once
// The receive path's dispatch: one entry per base id, each a decoder and the
// handler that takes its record. Components register the entries of their
// own messages while the worker is set up; dispatching a datagram decodes it
// into a record on the stack and calls the handler, with no allocation.
// Datagrams a decoder refuses are dropped (counted).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "wire/decode_status.h"
#include "wire/frame_header.h"

namespace bxtarvik {

class ReceiveTable {
 public:
  // Decodes a whole datagram (header included) into a record.
  template <class Record>
  using Decoder = DecodeStatus (*)(const uint8_t*, size_t, Record&);
  // For handlers that still read the bytes themselves.
  using RawHandler = std::function<void(const FrameHeader&, const uint8_t*, size_t)>;

  // Registers the entry of baseId. A second entry for the same id is a
  // mistake in the set-up: std::logic_error.
  template <class Record, class Handler>
  void add(uint32_t baseId, Decoder<Record> decode, Handler handler) {
    insert(baseId,
           [decode, handler = std::move(handler)](const FrameHeader&, const uint8_t* data, size_t length) {
             Record record{};
             if (!decode(data, length, record)) return false;
             handler(record);
             return true;
           });
  }
  void addRaw(uint32_t baseId, RawHandler handler) {
    insert(baseId,
           [handler = std::move(handler)](const FrameHeader& header, const uint8_t* data, size_t length) {
             handler(header, data, length);
             return true;
           });
  }

  // Calls the entry of the header's base id. False when there is none.
  bool dispatch(const FrameHeader& header, const uint8_t* data, size_t length) {
    const uint32_t base = header.base();
    for (Entry& e : entries_) {
      if (e.baseId != base) continue;
      if (!e.call(header, data, length)) ++rejected_;
      return true;
    }
    return false;
  }

  bool has(uint32_t baseId) const {
    for (const Entry& e : entries_)
      if (e.baseId == baseId) return true;
    return false;
  }
  // Datagrams an entry's decoder refused.
  uint64_t rejected() const { return rejected_; }

 private:
  using Call = std::function<bool(const FrameHeader&, const uint8_t*, size_t)>;
  struct Entry {
    uint32_t baseId;
    Call call;
  };

  void insert(uint32_t baseId, Call call) {
    if (has(baseId)) throw std::logic_error("receive table: a second entry for one message id");
    entries_.push_back(Entry{baseId, std::move(call)});
  }

  std::vector<Entry> entries_;
  uint64_t rejected_ = 0;
};

}  // namespace bxtarvik
