# pt_embed_assets(<library> DIR <folder> [DEPENDS <targets or stamp files>...])
#
# A static library holding every file under <folder> as Brotli data, found by
# path through `<library>::embedded()` ("<library>/assets.h"). The tool reruns
# when it changes, when a DEPENDS file changes, and when a file under the folder
# changes, appears or goes (through its depfile). A target named in DEPENDS only
# orders the build: for the tool to rerun in the same build that rewrites the
# folder, name the file that target writes last (its stamp).
set(PT_EMBED_ASSETS_HEADER ${CMAKE_CURRENT_LIST_DIR}/embed_assets.h.in)

# The webview framework's header alone, for libraries that only hand data to it.
function(pt_webview_headers)
  if(NOT TARGET webview_headers)
    add_library(webview_headers INTERFACE)
    target_include_directories(webview_headers INTERFACE ${PROJECT_SOURCE_DIR}/libs/webview/include)
    target_link_libraries(webview_headers INTERFACE wyq_error nlohmann_json::nlohmann_json)
  endif()
endfunction()

function(pt_embed_assets library)
  cmake_parse_arguments(ARG "" "DIR" "DEPENDS" ${ARGN})
  if(NOT ARG_DIR)
    message(FATAL_ERROR "pt_embed_assets(${library}): DIR is required")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${library})
  set(cpp ${out}/embedded.cpp)
  set(PT_EMBED_NAMESPACE ${library})
  configure_file(${PT_EMBED_ASSETS_HEADER} ${out}/include/${library}/assets.h @ONLY)
  # The tool leaves an unchanged file alone; the byproduct has Ninja look again
  # (restat), so that nothing is compiled then.
  add_custom_command(OUTPUT ${cpp}
    BYPRODUCTS ${cpp}.d
    COMMAND embed_assets ${ARG_DIR} ${cpp} ${library} ${cpp}.d
    DEPENDS embed_assets ${ARG_DEPENDS}
    DEPFILE ${cpp}.d
    COMMENT "Embedding ${ARG_DIR} as ${library}"
    VERBATIM)
  add_library(${library} STATIC ${cpp})
  target_include_directories(${library} PUBLIC ${out}/include)
  pt_webview_headers()
  target_link_libraries(${library} PUBLIC webview_headers)
endfunction()
