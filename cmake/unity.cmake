# The sources of a library or test program compiled a few at a time as one unit. The headers
# they share (Boost, GTK, GoogleTest, the standard library) are then read, and the inline code
# they instantiate generated, once per unit instead of once per file: more than half of every
# object file was such code repeated. A unit includes its members by their path under the source
# folder, so a clone in another folder compiles the same text and still finds the compiler cache
# of an earlier one.
option(TOVRANA_UNITY "Compile the sources of each library a few files at a time as one unit" ON)
set(TOVRANA_UNITY_BATCH 8 CACHE STRING "Source files per unit")

# tovrana_unity(<target> [ALONE <file>...]): replaces the target's own .cpp files by units of
# them. Generated sources stay as they are, and so do the ALONE files (paths under the source
# folder): an executable that links the library takes a whole unit where it needs one of its
# files, so a file that calls what only some executables link must stay an object of its own.
function(tovrana_unity target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ALONE")
  if(NOT TOVRANA_UNITY)
    return()
  endif()
  list(TRANSFORM arg_ALONE PREPEND "${CMAKE_SOURCE_DIR}/")
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(members "")
  set(others "")
  foreach(src IN LISTS sources)
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${source_dir}")
    string(FIND "${path}" "${CMAKE_SOURCE_DIR}/" in_sources)
    string(FIND "${path}" "${CMAKE_BINARY_DIR}/" in_build)
    if(path MATCHES "\\.cpp$" AND in_sources EQUAL 0 AND NOT in_build EQUAL 0
       AND NOT path IN_LIST arg_ALONE)
      list(APPEND members "${path}")
    else()
      list(APPEND others "${src}")
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  list(SORT members)
  set(units "")
  set(text "")
  set(in_unit 0)
  set(index 0)
  foreach(path IN LISTS members)
    file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${path}")
    string(APPEND text "#include \"${relative}\"  // NOLINT(bugprone-suspicious-include)\n")
    math(EXPR in_unit "${in_unit} + 1")
    if(in_unit EQUAL TOVRANA_UNITY_BATCH)
      _tovrana_unity_write(${target} ${index} "${text}" units)
      math(EXPR index "${index} + 1")
      set(text "")
      set(in_unit 0)
    endif()
  endforeach()
  if(in_unit GREATER 0)
    _tovrana_unity_write(${target} ${index} "${text}" units)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${others} ${units})
endfunction()

function(_tovrana_unity_write target index text out_list)
  set(unit "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp")
  # Written only when it changed, so that a new configure recompiles nothing.
  file(CONFIGURE OUTPUT "${unit}" CONTENT "// One unit of ${target} (cmake/unity.cmake).\n${text}" @ONLY)
  list(APPEND ${out_list} "${unit}")
  set(${out_list} "${${out_list}}" PARENT_SCOPE)
endfunction()
