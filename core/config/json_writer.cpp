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
    // Ten digits round the largest doubles up past the largest double, which
    // no reader takes back; those get the shortest form that reads back.
    if (std::fabs(x) > 1.7976931e308) {
      double back = 0.0;
      if (std::from_chars(buf, r.ptr, back).ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, x);
    }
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

// depth counts the arrays and objects that hold value (0 for the document);
// recursion ends at the reader's nesting limit, however deep the value.
bool write_value(const JsonValue& value, std::string& out, int level, int depth) {
  switch (value.kind) {
    case JsonKind::Null:
      out += "null";
      return true;
    case JsonKind::Bool:
      out += value.flag ? "true" : "false";
      return true;
    case JsonKind::Number:
      write_number(value.number, out);
      return true;
    case JsonKind::String:
      write_string(value.text, out);
      return true;
    case JsonKind::Array: {
      if (depth >= kJsonMaxDepth) return false;
      if (value.elements.empty()) {
        out += "[]";
        return true;
      }
      out += "[\n";
      for (size_t i = 0; i < value.elements.size(); ++i) {
        indent(level + 1, out);
        if (!write_value(value.elements[i], out, level + 1, depth + 1)) return false;
        if (i + 1 < value.elements.size()) out += ',';
        out += '\n';
      }
      indent(level, out);
      out += ']';
      return true;
    }
    case JsonKind::Object: {
      if (depth >= kJsonMaxDepth) return false;
      if (value.members.empty()) {
        out += "{}";
        return true;
      }
      out += "{\n";
      size_t left = value.members.size();
      for (const auto& [key, member] : value.members) {
        indent(level + 1, out);
        write_string(key, out);
        out += ": ";
        if (!write_value(member, out, level + 1, depth + 1)) return false;
        if (--left > 0) out += ',';
        out += '\n';
      }
      indent(level, out);
      out += '}';
      return true;
    }
  }
  return true;
}

}  // namespace

bool json_write(const JsonValue& value, std::string& out, int level) {
  return write_value(value, out, level, 0);
}
