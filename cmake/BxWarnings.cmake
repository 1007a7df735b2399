# Warning set shared by every target of the tree.
add_library(bx_warnings INTERFACE)
target_compile_options(bx_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>)
