#pragma once
// The one export marker of libbxcore.so: everything else stays hidden.
#define BX_API __attribute__((visibility("default")))
