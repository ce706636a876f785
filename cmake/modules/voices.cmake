# The neural voice model's voice style files. scripts/setup-voices puts them into one folder
# outside the repository; the build copies them into resources/kokoro/voices of the build tree
# (beside each kind of executable that reads them) and installs them there. Without them the
# program still starts: it lists no voice and every synthesis answers "Voice file not found".

tovrana_setup_folder(TOVRANA_VOICES_DIR kokoro-voices "Folder with voices/*.bin (scripts/setup-voices)")

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TOVRANA_VOICES_DIR}/VERSION")
file(GLOB TOVRANA_VOICE_FILES "${TOVRANA_VOICES_DIR}/voices/*.bin")
if(TOVRANA_VOICE_FILES)
  tovrana_copy_into_resources(tovrana_voice_files kokoro/voices "the voice files"
                              FILES ${TOVRANA_VOICE_FILES})
  install(FILES ${TOVRANA_VOICE_FILES} DESTINATION lib/tovrana/resources/kokoro/voices)
  install(FILES "${TOVRANA_VOICES_DIR}/LICENSE" DESTINATION lib/tovrana/resources/kokoro
          RENAME LICENSE.voices)
else()
  message(WARNING "No voice files under ${TOVRANA_VOICES_DIR}/voices: the program will list no "
          "voice. Run scripts/setup-voices.")
endif()
