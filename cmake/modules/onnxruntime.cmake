# ONNX Runtime for the in-process models. scripts/setup-onnxruntime puts the C API headers and
# libonnxruntime.so.1 into one folder outside the repository; the headers compile into
# tovrana_lib, and the library is copied into the build tree's resources/onnxruntime/ (beside
# each kind of executable that loads it), where the program opens it at run time. Nothing links
# against it, so the program starts and answers every other command without it.

if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(_tovrana_ort_default "$ENV{XDG_CACHE_HOME}/tovrana/onnxruntime")
else()
  set(_tovrana_ort_default "$ENV{HOME}/.cache/tovrana/onnxruntime")
endif()
set(TOVRANA_ONNXRUNTIME_DIR "${_tovrana_ort_default}" CACHE PATH
    "Folder with include/onnxruntime_c_api.h and lib/libonnxruntime.so.1 (scripts/setup-onnxruntime)")

find_path(TOVRANA_ONNXRUNTIME_INCLUDE_DIR onnxruntime_c_api.h
  PATHS "${TOVRANA_ONNXRUNTIME_DIR}/include"
  NO_DEFAULT_PATH)
if(NOT TOVRANA_ONNXRUNTIME_INCLUDE_DIR)
  message(FATAL_ERROR "The ONNX Runtime headers were not found under "
          "${TOVRANA_ONNXRUNTIME_DIR}/include: run scripts/setup-onnxruntime (scripts/setup does), "
          "or set TOVRANA_ONNXRUNTIME_DIR to the folder it printed.")
endif()
# SYSTEM: the engine's headers are not held to our warning flags.
target_include_directories(tovrana_lib SYSTEM PUBLIC "${TOVRANA_ONNXRUNTIME_INCLUDE_DIR}")
target_link_libraries(tovrana_lib PUBLIC ${CMAKE_DL_LIBS})

set(TOVRANA_ONNXRUNTIME_LIBRARY "${TOVRANA_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1")
if(EXISTS "${TOVRANA_ONNXRUNTIME_LIBRARY}")
  # The program, the harness and the benchmarks sit in the build folder's top; the test
  # programs in tests/. Each finds resources/ beside itself.
  set(_tovrana_ort_copies "")
  foreach(dir "${CMAKE_BINARY_DIR}" "${CMAKE_BINARY_DIR}/tests" "${CMAKE_BINARY_DIR}/bench")
    set(_copy "${dir}/resources/onnxruntime/libonnxruntime.so.1")
    add_custom_command(
      OUTPUT "${_copy}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${TOVRANA_ONNXRUNTIME_LIBRARY}" "${_copy}"
      DEPENDS "${TOVRANA_ONNXRUNTIME_LIBRARY}"
      COMMENT "Copying libonnxruntime.so.1 into ${dir}/resources"
      VERBATIM)
    list(APPEND _tovrana_ort_copies "${_copy}")
  endforeach()
  add_custom_target(tovrana_onnxruntime_library DEPENDS ${_tovrana_ort_copies})
  add_dependencies(tovrana_lib tovrana_onnxruntime_library)
  install(FILES "${TOVRANA_ONNXRUNTIME_LIBRARY}" DESTINATION lib/tovrana/resources/onnxruntime)
else()
  message(WARNING "${TOVRANA_ONNXRUNTIME_LIBRARY} is missing: the program will answer that "
          "ONNX Runtime is not available. Run scripts/setup-onnxruntime.")
endif()
