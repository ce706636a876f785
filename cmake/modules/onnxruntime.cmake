# ONNX Runtime for the in-process models. scripts/setup-onnxruntime puts the C API headers and
# libonnxruntime.so.1 into one folder outside the repository; the headers compile into
# tovrana_lib, and the library is copied into the build tree's resources/onnxruntime/ (beside
# each kind of executable that loads it), where the program opens it at run time. Nothing links
# against it, so the program starts and answers every other command without it.

tovrana_setup_folder(TOVRANA_ONNXRUNTIME_DIR onnxruntime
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
  tovrana_copy_into_resources(tovrana_onnxruntime_library onnxruntime "libonnxruntime.so.1"
                              FILES "${TOVRANA_ONNXRUNTIME_LIBRARY}")
  install(FILES "${TOVRANA_ONNXRUNTIME_LIBRARY}" DESTINATION lib/tovrana/resources/onnxruntime)
else()
  message(WARNING "${TOVRANA_ONNXRUNTIME_LIBRARY} is missing: the program will answer that "
          "ONNX Runtime is not available. Run scripts/setup-onnxruntime.")
endif()
