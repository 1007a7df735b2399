/*
 * Reports whether standard error is a terminal; a closed descriptor counts as none.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace bx::platform {

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace bx::platform
