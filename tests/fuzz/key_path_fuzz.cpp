// Key paths over a machine document: the parse, the reading walk, the writing
// walk with each kind of value a set stores, and removal. The first byte picks
// the operation; the rest is the key. Whatever a set leaves, the writer
// writes and the reader takes back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/json_value.h"
#include "config/key_path.h"
#include "fuzz_scratch.h"

namespace {

constexpr const char* kMachine = R"({
  "config_version": 2, "metric_units": true, "driver": "tarvik",
  "tp": {"max_velocity": 200, "max_accel": 1500, "lookahead_segments": 64},
  "axes": [{"axis_idx": 0, "master_motor": 0, "min_limit": -10, "max_limit": 600},
           {"axis_idx": 1, "master_motor": 1, "slave_motor": 2}, {"axis_idx": 2, "master_motor": 5}],
  "motors": [{"motor_idx": 1, "counts_per_unit": 800}, {"motor_idx": 2, "reverse_direction": true}],
  "io": [], "aux_motors": {}, "tarvik": {"ip": "10.77.0.2", "axes": [{"name": "X"}]},
  "modbus": {"devices": [{"name": "vfd", "points": [{"name": "rpm", "address": 3}]}]}
})";

// Writing tens of thousands of elements back and forth takes longer than an
// input may; the element cap itself is what such keys test.
constexpr size_t kReadBackElements = 5000;

size_t elements_in(const JsonValue& v) {
  size_t n = v.elements.size();
  for (const JsonValue& e : v.elements) n += elements_in(e);
  for (const auto& [key, member] : v.members) n += elements_in(member);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const JsonValue machine = *json_parse_document(kMachine);
  JsonValue doc = machine;
  const auto path = json_parse_path(bxfuzz::bytes_of(data + 1, size - 1));
  const uint8_t op = data[0];

  const JsonValue* found = json_find_path(doc, path);
  if (found != nullptr && path.empty() && found != &doc) bxfuzz::fail("an empty path names something but the root");
  std::string why;
  switch (op % 4) {
    case 0:
    case 1: {
      if (JsonValue* target = json_set_path(doc, path, &why)) {
        *target = op % 2 == 0 ? JsonValue::num(op) : JsonValue::string("x");
      } else if (why.empty()) {
        bxfuzz::fail("a refused key without a reason");
      }
      break;
    }
    case 2: {
      // An array of objects, as the resize of the store makes it.
      const size_t count = op / 4;
      const JsonSetShape shape{count > 0 ? 2 : 1, count};
      if (JsonValue* target = json_set_path(doc, path, &why, shape)) {
        if (!target->is_array()) *target = JsonValue::array();
        target->elements.resize(count);
        for (JsonValue& e : target->elements) {
          if (e.is_null()) e = JsonValue::object();
        }
      }
      break;
    }
    default:
      if (found != nullptr && !path.empty()) {
        auto parent_path = path;
        parent_path.pop_back();
        if (json_find_path(doc, parent_path) == nullptr) bxfuzz::fail("a found value without its parent");
      }
      break;
  }
  if (elements_in(doc) > kReadBackElements) return 0;
  std::string text;
  if (!json_write(doc, text)) bxfuzz::fail("a set left a document the writer refuses");
  if (!json_parse_document(text)) bxfuzz::fail("a set left a document that does not read back");
  return 0;
}
