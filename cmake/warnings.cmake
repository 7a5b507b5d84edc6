# Warnings for every target of the project; CI turns them into errors. The top-level
# CMakeLists.txt links this target into every target it and its folders define.
add_library(vantrell_warnings INTERFACE)
target_compile_options(vantrell_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
  -Wformat=2 -Wimplicit-fallthrough -Wno-format-nonliteral
  $<$<CXX_COMPILER_ID:Clang>:-Wno-gnu-zero-variadic-macro-arguments>)
if(VANTRELL_WERROR)
  target_compile_options(vantrell_warnings INTERFACE -Werror)
endif()
