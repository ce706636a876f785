# The embedded UI bundle: the host tool that compresses a front-end directory into a blob and
# generated tables, the bundle of out/ inside the shell core, and a fixture bundle for the tests.

# The tool shares the hash and layout code with the run-time lookup, so it compiles that file
# itself instead of linking the shell core that it feeds.
add_executable(embed_bundle tools/embed_bundle.cpp shell/bundle.cpp)
target_link_libraries(embed_bundle PRIVATE tovrana_support PkgConfig::BROTLI OpenSSL::Crypto
                      fmt::fmt)

# tovrana_embed_bundle(<target> <dir> <cpp-symbol> [MOUNT <url-prefix> <dir> ...])
# Embeds every file under <dir>, and every file under each MOUNT <dir> with its key under
# <url-prefix>, and adds to <target> a source that defines
# `const shell::EmbeddedBundle& shell::<cpp-symbol>()`.
function(tovrana_embed_bundle target dir symbol)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "MOUNT")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tovrana_embed_bundle: unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  list(LENGTH arg_MOUNT mount_words)
  math(EXPR odd "${mount_words} % 2")
  if(odd)
    message(FATAL_ERROR "tovrana_embed_bundle: MOUNT takes pairs of <url-prefix> <dir>")
  endif()
  get_filename_component(dir "${dir}" ABSOLUTE)
  file(GLOB_RECURSE bundle_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  set(mount_args "")
  set(i 0)
  while(i LESS mount_words)
    list(GET arg_MOUNT ${i} prefix)
    math(EXPR i "${i} + 1")
    list(GET arg_MOUNT ${i} mount_dir)
    math(EXPR i "${i} + 1")
    get_filename_component(mount_dir "${mount_dir}" ABSOLUTE)
    file(GLOB_RECURSE mount_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${mount_dir}/*")
    list(APPEND bundle_inputs ${mount_inputs})
    list(APPEND mount_args "${prefix}" "${mount_dir}")
  endwhile()
  set(out_cpp "${GEN_DIR}/bundle_${target}.cpp")
  set(out_bin "${GEN_DIR}/bundle_${target}.bin")
  add_custom_command(
    OUTPUT "${out_cpp}" "${out_bin}"
    COMMAND embed_bundle "${dir}" "${symbol}" "${out_cpp}" "${out_bin}" ${mount_args}
    DEPENDS embed_bundle ${bundle_inputs}
    COMMENT "Embedding the UI bundle ${symbol}"
    VERBATIM)
  # The object must follow the blob that .incbin reads, not only the source text.
  set_source_files_properties("${out_cpp}" PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${out_bin}")
  target_sources(${target} PRIVATE "${out_cpp}")
endfunction()

# pdf.js, the page's PDF viewer, is fetched by scripts/setup-pdfjs into the setup cache and
# mounted under /pdfjs/.
tovrana_setup_folder(TOVRANA_PDFJS_DIR pdfjs
  "Folder with pdf.min.mjs and pdf.worker.min.mjs (scripts/setup-pdfjs)")
if(NOT EXISTS "${TOVRANA_PDFJS_DIR}/pdf.min.mjs" OR
   NOT EXISTS "${TOVRANA_PDFJS_DIR}/pdf.worker.min.mjs")
  message(FATAL_ERROR "pdf.js was not found in ${TOVRANA_PDFJS_DIR}: run scripts/setup-pdfjs "
          "(scripts/setup does), or set TOVRANA_PDFJS_DIR to the folder it printed.")
endif()

# The Markdown parser and the HTML sanitiser that the Chat area shows answers with, fetched by
# scripts/setup-markdown into the setup cache and mounted under /markdown/.
tovrana_setup_folder(TOVRANA_MARKDOWN_DIR markdown
  "Folder with marked.umd.js and purify.min.js (scripts/setup-markdown)")
if(NOT EXISTS "${TOVRANA_MARKDOWN_DIR}/marked.umd.js" OR
   NOT EXISTS "${TOVRANA_MARKDOWN_DIR}/purify.min.js")
  message(FATAL_ERROR "The Markdown libraries were not found in ${TOVRANA_MARKDOWN_DIR}: run "
          "scripts/setup-markdown (scripts/setup does), or set TOVRANA_MARKDOWN_DIR to the folder "
          "it printed.")
endif()

# The program's bundle is a library of its own, so that test and benchmark builds of the same
# program can link another bundle in its place.
# The neural voice's tokenizer files come with its model and are not in the repository: a
# deployment names their folder and they are mounted under /models/kokoro/, where the page reads
# the vocabulary that turns IPA into the model's token ids (without them the page says so).
set(TOVRANA_KOKORO_TOKENIZER_DIR "" CACHE PATH
    "Folder with the neural voice's config.json, tokenizer.json and tokenizer_config.json")
set(_tovrana_ui_mounts MOUNT /pdfjs/ "${TOVRANA_PDFJS_DIR}" MOUNT /markdown/ "${TOVRANA_MARKDOWN_DIR}")
if(TOVRANA_KOKORO_TOKENIZER_DIR)
  foreach(name config.json tokenizer.json tokenizer_config.json)
    if(NOT EXISTS "${TOVRANA_KOKORO_TOKENIZER_DIR}/${name}")
      message(FATAL_ERROR "TOVRANA_KOKORO_TOKENIZER_DIR (${TOVRANA_KOKORO_TOKENIZER_DIR}) lacks ${name}")
    endif()
  endforeach()
  list(APPEND _tovrana_ui_mounts MOUNT /models/kokoro/ "${TOVRANA_KOKORO_TOKENIZER_DIR}")
endif()

add_library(tovrana_ui_bundle OBJECT)
target_include_directories(tovrana_ui_bundle PRIVATE "${CMAKE_SOURCE_DIR}")
tovrana_embed_bundle(tovrana_ui_bundle "${CMAKE_SOURCE_DIR}/out" embedded_bundle ${_tovrana_ui_mounts})

if(TOVRANA_TESTS)
  add_library(tovrana_fixture_bundle STATIC)
  target_include_directories(tovrana_fixture_bundle PRIVATE "${CMAKE_SOURCE_DIR}")
  tovrana_embed_bundle(tovrana_fixture_bundle "${CMAKE_SOURCE_DIR}/tests/fixtures/bundle"
                       fixture_bundle
                       MOUNT /mounted/deep/ "${CMAKE_SOURCE_DIR}/tests/fixtures/bundle_mount")
  # unit_tests is declared in tests/, which is read after the modules; link it once it exists.
  function(tovrana_link_fixture_bundle)
    if(TARGET unit_tests)
      target_link_libraries(unit_tests PRIVATE tovrana_fixture_bundle tovrana_ui_bundle)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL tovrana_link_fixture_bundle)
endif()
