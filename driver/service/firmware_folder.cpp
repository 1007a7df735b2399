#include "service/firmware_folder.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/dynamic_library.h"

namespace bxtarvik {
namespace {

// Any object of this module: its address tells which file the module is.
const int kModuleAnchor = 0;

bool hasExtension(const std::string& name, const char* ext) {
  if (name.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = name[name.size() - 4 + i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != ext[i]) return false;
  }
  return true;
}

}  // namespace

std::string firmwareFolder(const std::string& configuredFolder) {
  if (!configuredFolder.empty()) return configuredFolder;
  const std::string module = bx::platform::module_path_of(&kModuleAnchor);
  const std::size_t cut = module.find_last_of("/\\");
  if (cut == std::string::npos) return {};
  return module.substr(0, cut) + "/firmware";
}

std::vector<FirmwareImage> scanFirmwareFiles(const std::string& folder, const FirmwareKeys& keys) {
  std::vector<FirmwareImage> images;
  if (folder.empty()) return images;
  std::vector<std::string> bin, bxb;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    const std::string name = it->path().filename().string();
    if (hasExtension(name, ".bin")) bin.push_back(name);
    if (hasExtension(name, ".bxb")) bxb.push_back(name);
  }
  std::sort(bin.begin(), bin.end());
  std::sort(bxb.begin(), bxb.end());
  for (const auto* names : {&bin, &bxb}) {
    for (const std::string& name : *names) {
      FirmwareImage image;
      if (readFirmwareFile(folder + "/" + name, image, nullptr, keys)) images.push_back(std::move(image));
    }
  }
  return images;
}

void BundledFirmware::scan(std::mutex& jobMutex, const std::string& folder,
                           const std::function<std::string(const FirmwareImage&)>& describe,
                           const std::function<void(const std::string&)>& logLine, const FirmwareKeys& keys) {
  {
    std::lock_guard<std::mutex> lock(jobMutex);
    if (scanned_) return;
  }
  // Only the stream worker scans: reading the files needs no lock.
  std::vector<FirmwareImage> images = scanFirmwareFiles(folder, keys);
  std::vector<std::string> lines;
  for (const FirmwareImage& image : images) {
    lines.push_back("bundled firmware: " + describe(image) + " (" + image.path + ")");
  }
  {
    std::lock_guard<std::mutex> lock(jobMutex);
    folder_ = folder;
    images_ = std::move(images);
    scanned_ = true;
  }
  for (const std::string& line : lines) logLine(line);
}

const FirmwareImage* BundledFirmware::pick(uint16_t boardId) const {
  const FirmwareImage* best = nullptr;
  for (const FirmwareImage& image : images_) {
    if (image.boardId != boardId) continue;
    if (best == nullptr || image.line > best->line || (image.line == best->line && image.version > best->version)) {
      best = &image;
    }
  }
  return best;
}

}  // namespace bxtarvik
