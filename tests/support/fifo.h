#pragma once
// Named pipes for tests of readers that must not open them: opening one for
// reading waits until a writer comes.

#include <filesystem>

namespace bxtest {

// Makes a named pipe at path; false when the system refuses.
bool make_fifo(const std::filesystem::path& path);
// Frees a reader that waits in its open of the pipe: a writer opens it and
// closes it at once, so the reader sees the end. False when no reader waits.
bool release_fifo_reader(const std::filesystem::path& path);

}  // namespace bxtest
