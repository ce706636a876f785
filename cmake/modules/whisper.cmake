# On-device speech recognition with whisper.cpp. scripts/setup-whisper builds libwhisper.so.1 and
# its ggml libraries from a pinned source tree into one folder outside the repository, with the C
# API headers of that same tree and its version: the headers compile into tovrana_lib, and the
# libraries are copied into the build tree's resources/whisper/ (beside each kind of executable
# that loads them), where the program opens them at run time and checks their version against the
# headers'. Nothing links against them, so the program starts and answers every other command
# without them.

if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(_tovrana_whisper_default "$ENV{XDG_CACHE_HOME}/tovrana/whisper")
else()
  set(_tovrana_whisper_default "$ENV{HOME}/.cache/tovrana/whisper")
endif()
set(TOVRANA_WHISPER_DIR "${_tovrana_whisper_default}" CACHE PATH
    "Folder with include/whisper.h, lib/libwhisper.so.1 and VERSION (scripts/setup-whisper)")

set(_tovrana_whisper_library "${TOVRANA_WHISPER_DIR}/lib/libwhisper.so.1")
if(NOT EXISTS "${TOVRANA_WHISPER_DIR}/include/whisper.h" OR NOT EXISTS "${TOVRANA_WHISPER_DIR}/VERSION"
   OR NOT EXISTS "${_tovrana_whisper_library}")
  message(FATAL_ERROR "whisper.cpp was not found under ${TOVRANA_WHISPER_DIR}: run "
          "scripts/setup-whisper (scripts/setup does), or set TOVRANA_WHISPER_DIR to the folder "
          "it printed.")
endif()
# Reconfigure when setup brings another version.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TOVRANA_WHISPER_DIR}/VERSION")
file(STRINGS "${TOVRANA_WHISPER_DIR}/VERSION" TOVRANA_WHISPER_VERSION LIMIT_COUNT 1)

# SYSTEM: the engine's headers are not held to our warning flags.
target_include_directories(tovrana_lib SYSTEM PUBLIC "${TOVRANA_WHISPER_DIR}/include")
target_link_libraries(tovrana_lib PUBLIC ${CMAKE_DL_LIBS})
target_compile_definitions(tovrana_lib PUBLIC "TOVRANA_WHISPER_VERSION=\"${TOVRANA_WHISPER_VERSION}\"")

# libwhisper.so.1, libggml.so.0, libggml-base.so.0 and one libggml-cpu-<level>.so per
# instruction-set level; they find one another in their own folder.
file(GLOB TOVRANA_WHISPER_LIBRARIES "${TOVRANA_WHISPER_DIR}/lib/*.so*")
set(_tovrana_whisper_copies "")
foreach(dir "${CMAKE_BINARY_DIR}" "${CMAKE_BINARY_DIR}/tests" "${CMAKE_BINARY_DIR}/bench")
  string(MAKE_C_IDENTIFIER "${dir}" _id)
  set(_stamp "${CMAKE_BINARY_DIR}/CMakeFiles/whisper-copied-${_id}")
  add_custom_command(
    OUTPUT "${_stamp}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}/resources/whisper"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TOVRANA_WHISPER_LIBRARIES}
            "${dir}/resources/whisper"
    COMMAND ${CMAKE_COMMAND} -E touch "${_stamp}"
    DEPENDS ${TOVRANA_WHISPER_LIBRARIES} "${TOVRANA_WHISPER_DIR}/VERSION"
    COMMENT "Copying whisper.cpp ${TOVRANA_WHISPER_VERSION} into ${dir}/resources/whisper"
    VERBATIM)
  list(APPEND _tovrana_whisper_copies "${_stamp}")
endforeach()
add_custom_target(tovrana_whisper_library DEPENDS ${_tovrana_whisper_copies})
add_dependencies(tovrana_lib tovrana_whisper_library)
install(FILES ${TOVRANA_WHISPER_LIBRARIES} DESTINATION lib/tovrana/resources/whisper)
install(FILES "${TOVRANA_WHISPER_DIR}/LICENSE" DESTINATION lib/tovrana/resources/whisper
        RENAME LICENSE.whisper.cpp)
