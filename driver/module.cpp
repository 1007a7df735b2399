// tarvik_driver.so is assembled from the driver's components (see
// CMakeLists.txt); this translation unit only gives the module target a source
// of its own.
