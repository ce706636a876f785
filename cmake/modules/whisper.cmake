# On-device speech recognition with whisper.cpp. scripts/setup-whisper builds libwhisper.so.1 and
# its ggml libraries from a pinned source tree into one folder outside the repository, with the C
# API headers of that same tree and its version: the headers compile into tovrana_lib, and the
# libraries are copied into the build tree's resources/whisper/ (beside each kind of executable
# that loads them), where the program opens them at run time and checks their version against the
# headers'. Nothing links against them, so the program starts and answers every other command
# without them.

tovrana_setup_folder(TOVRANA_WHISPER_DIR whisper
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
tovrana_copy_into_resources(tovrana_whisper_library whisper
                            "whisper.cpp ${TOVRANA_WHISPER_VERSION}"
                            FILES ${TOVRANA_WHISPER_LIBRARIES}
                            DEPENDS "${TOVRANA_WHISPER_DIR}/VERSION")
install(FILES ${TOVRANA_WHISPER_LIBRARIES} DESTINATION lib/tovrana/resources/whisper)
install(FILES "${TOVRANA_WHISPER_DIR}/LICENSE" DESTINATION lib/tovrana/resources/whisper
        RENAME LICENSE.whisper.cpp)
