# The warnings every target of this project is built with; TARNQUILL_WERROR makes them errors (CI turns it on,
# so that a newer compiler's new warnings don't stop anyone else's build).
option(TARNQUILL_WERROR "Treat compiler warnings as errors" OFF)

function(tarnquill_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${TARNQUILL_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${TARNQUILL_WERROR}>:-Werror>)
  endif()
  # GCC 12 at -O3 (the MinGW build) takes libstdc++'s own appending of a string to a literal for an overlapping
  # copy (GCC bug 105329, mended in GCC 13): which call it flags changes with inlining, not with the code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# Each folder is a layer that sees only itself and the layers its target links: a target's include root holds
# its own folder alone, so an include of a layer above it fails to build.
function(tarnquill_layer target folder)
  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
  tarnquill_warnings(${target})
endfunction()
