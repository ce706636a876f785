# The folders that the setup scripts fill outside the repository, and the copies of their files
# that the build tree's programs load at run time.

# Sets the cache variable <var> (unless it is set already) to the folder <name> of the setup
# cache: under XDG_CACHE_HOME when that is an absolute path, else under ~/.cache. <doc> says
# what the folder holds.
function(tovrana_setup_folder var name doc)
  if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
    set(default "$ENV{XDG_CACHE_HOME}/tovrana/${name}")
  else()
    set(default "$ENV{HOME}/.cache/tovrana/${name}")
  endif()
  set(${var} "${default}" CACHE PATH "${doc}")
endfunction()

# Copies FILES into resources/<subdir> beside each kind of executable of the build tree (the
# program, the harness and the benchmarks sit in its top, the test programs in tests/; each
# finds resources/ beside itself), again whenever FILES or DEPENDS change. <target> is the
# custom target of the copies, which tovrana_lib waits for; <what> names them in the build's
# messages.
function(tovrana_copy_into_resources target subdir what)
  cmake_parse_arguments(arg "" "" "FILES;DEPENDS" ${ARGN})
  set(stamps "")
  foreach(dir "${CMAKE_BINARY_DIR}" "${CMAKE_BINARY_DIR}/tests" "${CMAKE_BINARY_DIR}/bench")
    string(MAKE_C_IDENTIFIER "${dir}" id)
    set(stamp "${CMAKE_BINARY_DIR}/CMakeFiles/${target}-copied-${id}")
    add_custom_command(
      OUTPUT "${stamp}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}/resources/${subdir}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${arg_FILES} "${dir}/resources/${subdir}"
      COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
      DEPENDS ${arg_FILES} ${arg_DEPENDS}
      COMMENT "Copying ${what} into ${dir}/resources/${subdir}"
      VERBATIM)
    list(APPEND stamps "${stamp}")
  endforeach()
  add_custom_target(${target} DEPENDS ${stamps})
  add_dependencies(tovrana_lib ${target})
endfunction()
