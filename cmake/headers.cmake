# vantrell_headers(<target> [PUBLIC <header>...] [PRIVATE <header>...])
#
# Gives <target> include roots of its own, so that a header is reachable only through the target
# that owns it. Each header is named by its path below the source folder and is staged, as a
# symbolic link under that same path, in
#   ${CMAKE_BINARY_DIR}/include/<target>/          PUBLIC: the target and whatever links it
#   ${CMAKE_BINARY_DIR}/include/private/<target>/  PRIVATE: the target alone, and whatever
#                                                  links <target>_internals (tests, the
#                                                  backend's own helper programs)
# so that sources include headers by their full names, as before. A header that is named in no
# list is reachable by no target. Headers that include each other do so by their full names: a
# quoted include is first looked for beside the link, not beside the header.
function(vantrell_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 HEADERS "" "" "PUBLIC;PRIVATE")
  if(HEADERS_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vantrell_headers(${target}): unknown ${HEADERS_UNPARSED_ARGUMENTS}")
  endif()
  set(public_root ${CMAKE_BINARY_DIR}/include/${target})
  set(private_root ${CMAKE_BINARY_DIR}/include/private/${target})
  # A header dropped from a list must stop being reachable at the next configure.
  file(REMOVE_RECURSE ${public_root} ${private_root})
  foreach(scope PUBLIC PRIVATE)
    if(scope STREQUAL PUBLIC)
      set(root ${public_root})
    else()
      set(root ${private_root})
    endif()
    foreach(header IN LISTS HEADERS_${scope})
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
        message(FATAL_ERROR "vantrell_headers(${target}): no header ${header}")
      endif()
      get_filename_component(folder ${root}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${folder})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${root}/${header} SYMBOLIC)
    endforeach()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(HEADERS_PUBLIC)
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(${target} INTERFACE ${public_root})
    else()
      target_include_directories(${target} PUBLIC ${public_root})
    endif()
  endif()
  if(HEADERS_PRIVATE)
    target_include_directories(${target} PRIVATE ${private_root})
    if(NOT type STREQUAL "EXECUTABLE")
      add_library(${target}_internals INTERFACE)
      target_include_directories(${target}_internals INTERFACE ${private_root})
    endif()
  endif()
endfunction()
