// The dynamic symbols of libbxcore.so are exactly the interface that the
// public headers declare: every declared entry point is exported under its
// name, and nothing else is (no internal function, no standard-library
// template instance).

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The declarations only: comments and preprocessor lines (the export macro's
// own definition among them) become blanks.
std::string declarations(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "//") == 0 || (line_start && text[i] == '#')) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 1;
      out += ' ';
      continue;
    }
    if (i >= text.size()) break;
    out += text[i];
    if (text[i] == '\n') {
      line_start = true;
    } else if (!std::isspace(static_cast<unsigned char>(text[i]))) {
      line_start = false;
    }
  }
  return out;
}

std::string name_before(const std::string& text, size_t end, size_t floor) {
  while (end > floor && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  size_t begin = end;
  while (begin > floor && is_name_char(text[begin - 1])) --begin;
  return text.substr(begin, end - begin);
}

// Each export marker starts a declaration: "class MARK Name" exports a class,
// otherwise the name before the first "(" is a function.
void collect_marked(const std::string& text, const std::string& marker, std::set<std::string>& names) {
  for (size_t pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + 1)) {
    const size_t after = pos + marker.size();
    if ((pos > 0 && is_name_char(text[pos - 1])) || (after < text.size() && is_name_char(text[after])))
      continue;
    if (name_before(text, pos, 0) == "class") {
      size_t begin = after;
      while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
      size_t end = begin;
      while (end < text.size() && is_name_char(text[end])) ++end;
      names.insert("class " + text.substr(begin, end - begin));
      continue;
    }
    const size_t open = text.find_first_of("(;{}", after);
    if (open != std::string::npos && text[open] == '(') names.insert(name_before(text, open, after));
  }
}

// "name" for a function, "class Name" for a class whose members are exported.
std::set<std::string> declared_interface() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(BX_PUBLIC_HEADERS)) {
    if (entry.path().extension() != ".h") continue;
    const std::string text = declarations(read_all(entry.path()));
    collect_marked(text, "BX_API", names);
    collect_marked(text, "__attribute__((visibility(\"default\")))", names);
  }
  return names;
}

std::string demangled(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : symbol;
}

// The interface name a dynamic symbol belongs to.
std::string interface_name(const std::string& symbol) {
  if (symbol.rfind("_Z", 0) != 0) return symbol;  // C linkage
  const std::string name = demangled(symbol);
  for (const char* prefix : {"vtable for ", "typeinfo name for ", "typeinfo for "}) {
    if (name.rfind(prefix, 0) == 0) return "class " + name.substr(std::string(prefix).size());
  }
  const std::string head = name.substr(0, name.find_first_of("([<"));
  const size_t scope = head.rfind("::");
  if (scope != std::string::npos) return "class " + head.substr(0, scope);
  return head;
}

// Every defined dynamic symbol, through the toolchain's nm.
std::set<std::string> exported_interface() {
  std::mt19937_64 random(std::random_device{}());
  const fs::path listing =
      fs::temp_directory_path() / ("bxcore-symbols-" + std::to_string(random()) + ".txt");
  const std::string command = std::string("\"") + BX_NM + "\" -D --defined-only \"" + BXCORE_SO_PATH +
                              "\" > \"" + listing.string() + "\"";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  std::set<std::string> names;
  std::istringstream lines(read_all(listing));
  fs::remove(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, symbol;
    if (!(fields >> address >> type >> symbol)) continue;
    names.insert(interface_name(symbol));
  }
  return names;
}

TEST(ExportedSymbols, AreExactlyThePublicInterface) {
  const std::set<std::string> declared = declared_interface();
  const std::set<std::string> exported = exported_interface();
  ASSERT_GT(declared.size(), 200u);
  for (const std::string& name : declared) {
    EXPECT_TRUE(exported.count(name)) << name << " is declared in a public header but not exported";
  }
  for (const std::string& name : exported) {
    EXPECT_TRUE(declared.count(name)) << name << " is exported but not declared in a public header";
  }
}

}  // namespace
