# Warnings for every target of the project; CI turns them into errors. The top-level
# CMakeLists.txt links this target into every target it and its folders define.
add_library(vantrell_warnings INTERFACE)
target_compile_options(vantrell_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
  -Wformat=2 -Wimplicit-fallthrough -Wno-format-nonliteral
  $<$<CXX_COMPILER_ID:Clang>:-Wno-gnu-zero-variadic-macro-arguments>)
# A conversion that may lose a value says so with a cast. Both compilers check the same: g++'s
# -Wconversion leaves a change of signedness alone in C++, so clang's does too.
target_compile_options(vantrell_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wconversion>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wno-sign-conversion>)
if(VANTRELL_WERROR)
  target_compile_options(vantrell_warnings INTERFACE -Werror)
endif()
