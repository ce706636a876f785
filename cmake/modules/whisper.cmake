# On-device speech recognition with whisper.cpp. scripts/setup-whisper puts the C API headers
# (whisper.h, ggml*.h) into a folder outside the repository; they compile into tovrana_lib.
# libwhisper.so.1 is opened at run time (resources/whisper/ first, then the system's search) and
# never linked, so the program starts and answers every other command without it.

if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(_tovrana_whisper_default "$ENV{XDG_CACHE_HOME}/tovrana/whisper")
else()
  set(_tovrana_whisper_default "$ENV{HOME}/.cache/tovrana/whisper")
endif()
set(TOVRANA_WHISPER_DIR "${_tovrana_whisper_default}" CACHE PATH
    "Folder with include/whisper.h and include/ggml.h (scripts/setup-whisper)")

find_path(TOVRANA_WHISPER_INCLUDE_DIR whisper.h
  PATHS "${TOVRANA_WHISPER_DIR}/include"
  NO_DEFAULT_PATH)
if(NOT TOVRANA_WHISPER_INCLUDE_DIR OR NOT EXISTS "${TOVRANA_WHISPER_INCLUDE_DIR}/ggml.h")
  message(FATAL_ERROR "The whisper.cpp headers were not found under "
          "${TOVRANA_WHISPER_DIR}/include: run scripts/setup-whisper (scripts/setup does), "
          "or set TOVRANA_WHISPER_DIR to the folder it printed.")
endif()
# SYSTEM: the engine's headers are not held to our warning flags.
target_include_directories(tovrana_lib SYSTEM PUBLIC "${TOVRANA_WHISPER_INCLUDE_DIR}")
target_link_libraries(tovrana_lib PUBLIC ${CMAKE_DL_LIBS})
