// libbxcore.so is assembled from the core's components (see CMakeLists.txt);
// this translation unit only gives the shared library target a source of its own.
