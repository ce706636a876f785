# The neural voice's tokenizer files come with its model and are not in the repository: a
# deployment names their folder and the bundle serves them under /models/kokoro/, where the page
# reads the vocabulary that turns IPA into the model's token ids. Without them the page says
# that the neural voice needs them.
set(TOVRANA_KOKORO_TOKENIZER_DIR "" CACHE PATH
    "Folder with the neural voice's config.json, tokenizer.json and tokenizer_config.json")
set(TOVRANA_KOKORO_TOKENIZER_FILES config.json tokenizer.json tokenizer_config.json)

# tovrana_embed_bundle_with_tokenizer(<target> <cpp-symbol> <tokenizer-dir>)
# Like tovrana_embed_bundle on out/, with the three files of <tokenizer-dir> added under
# models/kokoro/. The two trees are joined in a staging folder at build time, so an edit of
# either is picked up by the next build.
function(tovrana_embed_bundle_with_tokenizer target symbol tokenizer_dir)
  get_filename_component(tokenizer_dir "${tokenizer_dir}" ABSOLUTE)
  set(tokenizer_files "")
  foreach(name ${TOVRANA_KOKORO_TOKENIZER_FILES})
    if(NOT EXISTS "${tokenizer_dir}/${name}")
      message(FATAL_ERROR "${tokenizer_dir} lacks the neural voice's ${name}")
    endif()
    list(APPEND tokenizer_files "${tokenizer_dir}/${name}")
  endforeach()
  file(GLOB_RECURSE ui_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${CMAKE_SOURCE_DIR}/out/*")
  set(stage "${GEN_DIR}/stage_${target}")
  set(out_cpp "${GEN_DIR}/bundle_${target}_with_tokenizer.cpp")
  set(out_bin "${GEN_DIR}/bundle_${target}_with_tokenizer.bin")
  add_custom_command(
    OUTPUT "${out_cpp}" "${out_bin}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${stage}"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${CMAKE_SOURCE_DIR}/out" "${stage}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${stage}/models/kokoro"
    COMMAND ${CMAKE_COMMAND} -E copy ${tokenizer_files} "${stage}/models/kokoro/"
    COMMAND embed_bundle "${stage}" "${symbol}" "${out_cpp}" "${out_bin}"
    DEPENDS embed_bundle ${ui_inputs} ${tokenizer_files}
    COMMENT "Embedding the UI bundle ${symbol} with the neural voice's tokenizer"
    VERBATIM)
  set_source_files_properties("${out_cpp}" PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${out_bin}")
  target_sources(${target} PRIVATE "${out_cpp}")
endfunction()

if(TOVRANA_KOKORO_TOKENIZER_DIR)
  # The program's bundle object then carries the joined tree in place of out/ alone.
  set_property(TARGET tovrana_ui_bundle PROPERTY SOURCES "")
  tovrana_embed_bundle_with_tokenizer(tovrana_ui_bundle embedded_bundle "${TOVRANA_KOKORO_TOKENIZER_DIR}")
endif()

if(TOVRANA_TESTS)
  # The program as the speaking tests run it: the real page with a made-up vocabulary that
  # matches the tiny test voice model. It sits in a folder of its own, so that the tests can
  # give it a resources/ folder of their own beside it.
  add_library(tovrana_speech_bundle OBJECT)
  target_include_directories(tovrana_speech_bundle PRIVATE "${CMAKE_SOURCE_DIR}")
  tovrana_embed_bundle_with_tokenizer(tovrana_speech_bundle embedded_bundle
                                      "${CMAKE_SOURCE_DIR}/tests/fixtures/kokoro_tokenizer")
  add_executable(tovrana-speech src/main.cpp)
  target_link_libraries(tovrana-speech PRIVATE tovrana_lib tovrana_shell_gtk tovrana_speech_bundle)
  set_target_properties(tovrana-speech PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/speech")
endif()
