// The pretty writer of configuration documents: two-space indent, members in
// key order, integral numbers without a fraction and others to ten significant
// digits. Every control byte is escaped, so other JSON tools read what we write.

#include <charconv>
#include <cmath>

#include "config/json_value.h"

namespace {

void write_number(double x, std::string& out) {
  char buf[40];
  std::to_chars_result r{};
  if (!std::isfinite(x)) {
    // JSON has no form for these; null keeps the file readable.
    out += "null";
    return;
  }
  if (x == std::floor(x) && std::fabs(x) < 1e15) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(x));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 10);
  }
  out.append(buf, r.ptr);
}

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void indent(int level, std::string& out) { out.append(2 * static_cast<size_t>(level), ' '); }

}  // namespace

void json_write(const JsonValue& value, std::string& out, int level) {
  switch (value.kind) {
    case JsonKind::Null:
      out += "null";
      return;
    case JsonKind::Bool:
      out += value.flag ? "true" : "false";
      return;
    case JsonKind::Number:
      write_number(value.number, out);
      return;
    case JsonKind::String:
      write_string(value.text, out);
      return;
    case JsonKind::Array: {
      if (value.elements.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < value.elements.size(); ++i) {
        indent(level + 1, out);
        json_write(value.elements[i], out, level + 1);
        if (i + 1 < value.elements.size()) out += ',';
        out += '\n';
      }
      indent(level, out);
      out += ']';
      return;
    }
    case JsonKind::Object: {
      if (value.members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      size_t left = value.members.size();
      for (const auto& [key, member] : value.members) {
        indent(level + 1, out);
        write_string(key, out);
        out += ": ";
        json_write(member, out, level + 1);
        if (--left > 0) out += ',';
        out += '\n';
      }
      indent(level, out);
      out += '}';
      return;
    }
  }
}
