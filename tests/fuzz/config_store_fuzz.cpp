// The configuration store as the bx_config_ functions drive it, with a
// read-back check: a file text, then one operation per line (sets of each
// kind, array resizes, removals, reads and saves). After every save the file
// must read back and every key the input touched must read as it did before
// the save; the last save's file must be the writer's fixed point.
//
// Input: [file text, a line "%%"], then lines of
//   s KEY=TEXT   i KEY=INT   d KEY=DOUBLE   b KEY=0|1   n KEY=COUNT   r KEY   g KEY   S (save)

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.h"
#include "fuzz_scratch.h"

namespace {

constexpr size_t kMaxOperations = 32;
constexpr int kMaxSaves = 4;  // each reads every touched key twice and the file back
// Large indexes and counts are the key-path target's; here they would only
// spend the memory limit on nulls.
constexpr int kMaxIndexDigits = 2;
constexpr int kMaxCount = 100;

struct Reading {
  std::optional<std::string> text;
  double number = 0.0;
  int flag = 0;
  int length = 0;
};

Reading read(ConfigStore& store, const std::string& path, const std::string& key) {
  Reading r;
  r.text = store.get_string(path, key);
  r.number = store.get_double(path, key, -12345.5);
  r.flag = store.get_bool(path, key, -1);
  r.length = store.array_len(path, key);
  store.get_int(path, key, 0);
  return r;
}

// Ten significant digits is the file's precision for numbers.
bool same_number(double a, double b) {
  if (a == b) return true;
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
}

bool has_long_index(std::string_view key) {
  int digits = 0;
  for (char c : key) {
    digits = c >= '0' && c <= '9' ? digits + 1 : 0;
    if (digits > kMaxIndexDigits) return true;
  }
  return false;
}

template <typename T>
T number_of(std::string_view text, T fallback) {
  T value = fallback;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

void save_and_check(ConfigStore& store, const std::string& path, const std::vector<std::string>& keys,
                    bool fixed_point) {
  std::vector<Reading> before;
  for (const std::string& key : keys) before.push_back(read(store, path, key));
  if (store.save(path) != 0) return;  // refused (a file that was unreadable): nothing written
  const std::string text = bxfuzz::read_file(path);
  if (!json_parse_document(text)) bxfuzz::fail("the store saved a file it cannot read back");
  for (size_t i = 0; i < keys.size(); ++i) {
    const Reading after = read(store, path, keys[i]);
    const Reading& b = before[i];
    if (after.text != b.text || after.flag != b.flag || after.length != b.length ||
        !same_number(after.number, b.number)) {
      bxfuzz::fail("a key reads otherwise after a save");
    }
  }
  if (!fixed_point) return;
  // Read and written again by a store of its own, the file stays the same.
  ConfigStore other;
  const std::string copy = bxfuzz::scratch().write("copy.json", text);
  if (other.save(copy) != 0 || bxfuzz::read_file(copy) != text) bxfuzz::fail("a saved file is no fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = bxfuzz::bytes_of(data, size);
  const std::string path = (bxfuzz::scratch().path() / "machine.json").string();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (const size_t split = input.find("\n%%\n"); split != std::string_view::npos) {
    bxfuzz::scratch().write("machine.json", input.substr(0, split));
    input.remove_prefix(split + 4);
  }

  ConfigStore store;
  std::vector<std::string> keys;
  size_t operations = 0;
  int saves = 0;
  while (!input.empty() && operations++ < kMaxOperations) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.empty()) continue;
    const char op = line[0];
    line.remove_prefix(1);
    const size_t eq = line.find('=');
    const std::string key(line.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
    if (has_long_index(key)) continue;
    switch (op) {
      case 's':
        store.set_value(path, key, JsonValue::string(std::string(value)));
        break;
      case 'i':
        store.set_value(path, key, JsonValue::num(number_of<int>(value, 0)));
        break;
      case 'd': {
        // Not-finite numbers are written as null by design; they cannot read back.
        const double x = number_of<double>(value, 0.0);
        if (!std::isfinite(x)) continue;
        store.set_value(path, key, JsonValue::num(x));
        break;
      }
      case 'b':
        store.set_value(path, key, JsonValue::boolean(value != "0"));
        break;
      case 'n':
        store.set_array_len(path, key, number_of<int>(value, 0) % (kMaxCount + 1));
        break;
      case 'r':
        store.remove(path, key);
        break;
      case 'S':
        if (++saves <= kMaxSaves) save_and_check(store, path, keys, false);
        continue;
      default:
        read(store, path, key);
        break;
    }
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  save_and_check(store, path, keys, true);
  return 0;
}
