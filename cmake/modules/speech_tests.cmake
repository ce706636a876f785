# The program as the speaking tests run it: the real page, with a made-up tokenizer vocabulary
# that matches the tiny test voice model mounted where a deployment's tokenizer files go, and a
# stand-in for speech recognition when a test asks for one (tests/e2e/speech_main.cpp). It sits
# in a folder of its own, so that the tests can give it a resources/ folder beside it.
if(TOVRANA_TESTS)
  add_library(tovrana_speech_bundle OBJECT)
  target_include_directories(tovrana_speech_bundle PRIVATE "${CMAKE_SOURCE_DIR}")
  tovrana_embed_bundle(tovrana_speech_bundle "${CMAKE_SOURCE_DIR}/out" embedded_bundle
                       MOUNT /pdfjs/ "${TOVRANA_PDFJS_DIR}"
                       MOUNT /markdown/ "${TOVRANA_MARKDOWN_DIR}"
                       MOUNT /models/kokoro/ "${CMAKE_SOURCE_DIR}/tests/fixtures/kokoro_tokenizer")
  add_executable(tovrana-speech tests/e2e/speech_main.cpp)
  target_link_libraries(tovrana-speech PRIVATE tovrana_lib tovrana_shell_gtk tovrana_speech_bundle)
  set_target_properties(tovrana-speech PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/speech")
endif()
