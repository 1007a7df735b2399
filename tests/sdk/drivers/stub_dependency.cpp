// A library that the stub_needs_dependency module needs and cannot find: it is
// written outside the drivers folder.

extern "C" __attribute__((visibility("default"))) int stub_dependency_value(void) { return 7; }
