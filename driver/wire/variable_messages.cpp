/*
 * Builds the request that reads a controller variable and sorts the datagrams that come back into
 * value, refusal or neither. The reply is not matched to an address or index here, so the caller
 * has to keep track of what it asked for.
 */
#include "wire/variable_messages.h"

#include <cstring>

namespace bxtarvik {

void encodeReadVariableRequest(uint8_t* out, uint32_t address, int32_t index, uint8_t wireCode) {
  std::memset(out, 0, kReadVariableBytes);
  putHeader(out, msg::READ_VARIABLE);
  putU32(out + 12, address);
  putI32(out + 16, index);
  out[72] = wireCode;
}

int decodeReadVariableReply(const uint8_t* data, size_t length, uint32_t type, double* value, int* code) {
  // Twelve bytes are enough for a refusal: the 8-byte header and its code. A value needs the full
  // reply, checked further down.
  if (data == nullptr || length < 12 || getU32(data) != FRAME_MAGIC) return 0;
  const uint32_t idWord = getU32(data + 4);
  if (baseId(idWord) != msg::READ_VARIABLE || (idWord & REPLY_BIT) == 0) return 0;
  if ((idWord & ERROR_BIT) != 0) {
    const int32_t refusal = getI32(data + 8);
    if (refusal <= 0) return 0;
    *code = refusal;
    return -1;
  }
  if (length < kReadVariableBytes) return 0;
  // Types up to 32-bit integers share byte 8 and differ only in width and sign: a byte 0xFF is 255
  // as type 1 and -1 as type 2.
  switch (type) {
    case 1:
      *value = data[8];
      break;
    case 2:
      *value = static_cast<int8_t>(data[8]);
      break;
    case 3:
      *value = getU16(data + 8);
      break;
    case 4:
      *value = static_cast<int16_t>(getU16(data + 8));
      break;
    case 5:
      *value = getU32(data + 8);
      break;
    case 6:
      *value = getI32(data + 8);
      break;
    case 7:
      *value = static_cast<double>(static_cast<int64_t>(getU64(data + 24)));
      break;
    case 8:
      *value = getF32(data + 40);
      break;
    case 9:
      *value = getF64(data + 56);
      break;
    default:
      return 0;
  }
  return 1;
}

}  // namespace bxtarvik
