#pragma once
// Whether the process's standard streams are terminals, so tools can draw
// progress in place on a terminal and stay quiet in logs and pipes.

namespace bx::platform {

bool stderr_is_terminal();

}  // namespace bx::platform
