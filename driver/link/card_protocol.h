#pragma once
// The card's wire basics now live in driver/wire/; this header forwards to
// them for the files that still include it.

#include "wire/byte_order.h"
#include "wire/frame_header.h"
#include "wire/message_ids.h"
#include "wire/refusal_codes.h"
