#pragma once
// Discovery of the cards on the networks: the IDENTIFY exchange
// (wire/identify_messages.h) on every adapter, for bx_tarvik_discover.

#include "wire/identify_messages.h"
