#pragma once
// Entry points exported by number. The numbers are part of the interface:
// callers look an address up by number and cast it to the documented signature.

extern "C" {
// The address of the entry point with this number, or null when there is none.
__attribute__((visibility("default"))) void* bxcore_proc_by_ordinal(int ordinal);
}
