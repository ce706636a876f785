# The embedded UI bundle: the host tool that compresses a front-end directory into a blob and
# generated tables, the bundle of out/ inside the shell core, and a fixture bundle for the tests.

# The tool shares the hash and layout code with the run-time lookup, so it compiles that file
# itself instead of linking the shell core that it feeds.
add_executable(embed_bundle tools/embed_bundle.cpp shell/bundle.cpp)
target_link_libraries(embed_bundle PRIVATE tovrana_support PkgConfig::BROTLI OpenSSL::Crypto
                      fmt::fmt)

# tovrana_embed_bundle(<target> <dir> <cpp-symbol>)
# Embeds every file under <dir> and adds to <target> a source that defines
# `const shell::EmbeddedBundle& shell::<cpp-symbol>()`.
function(tovrana_embed_bundle target dir symbol)
  get_filename_component(dir "${dir}" ABSOLUTE)
  file(GLOB_RECURSE bundle_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  set(out_cpp "${GEN_DIR}/bundle_${target}.cpp")
  set(out_bin "${GEN_DIR}/bundle_${target}.bin")
  add_custom_command(
    OUTPUT "${out_cpp}" "${out_bin}"
    COMMAND embed_bundle "${dir}" "${symbol}" "${out_cpp}" "${out_bin}"
    DEPENDS embed_bundle ${bundle_inputs}
    COMMENT "Embedding the UI bundle ${symbol}"
    VERBATIM)
  # The object must follow the blob that .incbin reads, not only the source text.
  set_source_files_properties("${out_cpp}" PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${out_bin}")
  target_sources(${target} PRIVATE "${out_cpp}")
endfunction()

# The program's bundle is a library of its own, so that test and benchmark builds of the same
# program can link another bundle in its place.
add_library(tovrana_ui_bundle OBJECT)
target_include_directories(tovrana_ui_bundle PRIVATE "${CMAKE_SOURCE_DIR}")
tovrana_embed_bundle(tovrana_ui_bundle "${CMAKE_SOURCE_DIR}/out" embedded_bundle)

if(TOVRANA_TESTS)
  add_library(tovrana_fixture_bundle STATIC)
  target_include_directories(tovrana_fixture_bundle PRIVATE "${CMAKE_SOURCE_DIR}")
  tovrana_embed_bundle(tovrana_fixture_bundle "${CMAKE_SOURCE_DIR}/tests/fixtures/bundle"
                       fixture_bundle)
  # unit_tests is declared in tests/, which is read after the modules; link it once it exists.
  function(tovrana_link_fixture_bundle)
    if(TARGET unit_tests)
      target_link_libraries(unit_tests PRIVATE tovrana_fixture_bundle tovrana_ui_bundle)
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL tovrana_link_fixture_bundle)
endif()
