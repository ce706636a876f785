# The neural voice model's voice style files. scripts/setup-voices puts them into one folder
# outside the repository; the build copies them into resources/kokoro/voices of the build tree
# (beside each kind of executable that reads them) and installs them there. Without them the
# program still starts: it lists no voice and every synthesis answers "Voice file not found".

if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(_tovrana_voices_default "$ENV{XDG_CACHE_HOME}/tovrana/kokoro-voices")
else()
  set(_tovrana_voices_default "$ENV{HOME}/.cache/tovrana/kokoro-voices")
endif()
set(TOVRANA_VOICES_DIR "${_tovrana_voices_default}" CACHE PATH
    "Folder with voices/*.bin (scripts/setup-voices)")

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TOVRANA_VOICES_DIR}/VERSION")
file(GLOB TOVRANA_VOICE_FILES "${TOVRANA_VOICES_DIR}/voices/*.bin")
if(TOVRANA_VOICE_FILES)
  set(_tovrana_voice_copies "")
  foreach(dir "${CMAKE_BINARY_DIR}" "${CMAKE_BINARY_DIR}/tests" "${CMAKE_BINARY_DIR}/bench")
    string(MAKE_C_IDENTIFIER "${dir}" _id)
    set(_stamp "${CMAKE_BINARY_DIR}/CMakeFiles/voices-copied-${_id}")
    add_custom_command(
      OUTPUT "${_stamp}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}/resources/kokoro/voices"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TOVRANA_VOICE_FILES}
              "${dir}/resources/kokoro/voices"
      COMMAND ${CMAKE_COMMAND} -E touch "${_stamp}"
      DEPENDS ${TOVRANA_VOICE_FILES}
      COMMENT "Copying the voice files into ${dir}/resources/kokoro/voices"
      VERBATIM)
    list(APPEND _tovrana_voice_copies "${_stamp}")
  endforeach()
  add_custom_target(tovrana_voice_files DEPENDS ${_tovrana_voice_copies})
  add_dependencies(tovrana_lib tovrana_voice_files)
  install(FILES ${TOVRANA_VOICE_FILES} DESTINATION lib/tovrana/resources/kokoro/voices)
  install(FILES "${TOVRANA_VOICES_DIR}/LICENSE" DESTINATION lib/tovrana/resources/kokoro
          RENAME LICENSE.voices)
else()
  message(WARNING "No voice files under ${TOVRANA_VOICES_DIR}/voices: the program will list no "
          "voice. Run scripts/setup-voices.")
endif()
