#pragma once
// The card's wire basics in one include: byte order, the frame header, the
// message ids and the refusal texts (all defined in driver/wire/).

#include "wire/byte_order.h"
#include "wire/frame_header.h"
#include "wire/message_ids.h"
#include "wire/refusal_codes.h"
