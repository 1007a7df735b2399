// CARD_MESSAGE over any bytes: the text never holds a control character (a
// card cannot forge log lines) and the log line is built without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "stream/card_status.h"
#include "wire/status_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bxtarvik::CardMessage message;
  const bool decoded = static_cast<bool>(bxtarvik::decodeCardMessage(data, size, message));
  if (decoded != (size >= 11)) std::abort();
  if (decoded && (message.text.data() < reinterpret_cast<const char*>(data) + 10 ||
                  message.text.data() + message.text.size() > reinterpret_cast<const char*>(data) + size))
    std::abort();
  const std::string text = bxtarvik::cardMessageText(data, size);
  if (decoded && text != bxtarvik::cardMessageText(message)) std::abort();
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) std::abort();
  }
  if (size >= 11 && text.size() > size - 10) std::abort();
  int code = -1;
  const std::string line = bxtarvik::cardMessageLine(text, &code);
  if (code != 0 && code != 27006) std::abort();
  if (!text.empty() && line.empty()) std::abort();
  return 0;
}
