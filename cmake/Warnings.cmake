# Warning and sanitizer settings shared by every target of the project.
add_library(tessary_warnings INTERFACE)
target_compile_options(tessary_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wformat=2 -Wcast-qual
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tessary_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wuseless-cast>)
endif()
target_compile_definitions(tessary_warnings INTERFACE _FILE_OFFSET_BITS=64)

if(TESSARY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
