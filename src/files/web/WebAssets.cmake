# The file viewer's front-end assets: highlight.js (its pre-compiled build),
# diff2html and github-markdown-css at the versions pinned in package-lock.json,
# installed with `npm ci` into the build folder when it is configured (again
# whenever the lock file changes), and compiled into the application as Qt
# resources. Nothing is fetched when the application runs.
set(_web_src ${CMAKE_CURRENT_LIST_DIR})
set(KESTROW_WEB_ASSETS_DIR ${CMAKE_CURRENT_BINARY_DIR}/web-assets)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_web_src}/package.json ${_web_src}/package-lock.json)

file(SHA256 ${_web_src}/package-lock.json _lock_hash)
set(_stamp ${KESTROW_WEB_ASSETS_DIR}/installed.stamp)
set(_installed "")
if(EXISTS ${_stamp})
  file(READ ${_stamp} _installed)
endif()
if(NOT _installed STREQUAL _lock_hash)
  find_program(KESTROW_NPM npm)
  if(NOT KESTROW_NPM)
    message(FATAL_ERROR "The file viewer's web assets need npm, which is not installed. Run scripts/setup.sh.")
  endif()
  file(MAKE_DIRECTORY ${KESTROW_WEB_ASSETS_DIR})
  file(COPY ${_web_src}/package.json ${_web_src}/package-lock.json DESTINATION ${KESTROW_WEB_ASSETS_DIR})
  message(STATUS "Installing the file viewer's web assets with npm ci")
  execute_process(
    COMMAND ${KESTROW_NPM} ci --ignore-scripts --no-audit --no-fund --prefer-offline
    WORKING_DIRECTORY ${KESTROW_WEB_ASSETS_DIR}
    RESULT_VARIABLE _npm_result
    OUTPUT_VARIABLE _npm_out
    ERROR_VARIABLE _npm_out
    TIMEOUT 600)
  if(NOT _npm_result EQUAL 0)
    message(FATAL_ERROR
      "Could not install the file viewer's web assets (highlight.js, diff2html, github-markdown-css) "
      "from the npm registry: npm ci failed (${_npm_result}). The build needs to reach the npm registry "
      "once for each build folder. npm said:\n${_npm_out}")
  endif()
  file(WRITE ${_stamp} ${_lock_hash})
endif()

set(_nm ${KESTROW_WEB_ASSETS_DIR}/node_modules)
# Resource alias ; file on disk. The languages beyond highlight.js's common
# set are the ones the file kinds name.
set(KESTROW_WEB_RESOURCES
  "hljs/highlight.min.js;${_nm}/@highlightjs/cdn-assets/highlight.min.js"
  "hljs/atom-one-dark.min.css;${_nm}/@highlightjs/cdn-assets/styles/atom-one-dark.min.css"
  "hljs/atom-one-light.min.css;${_nm}/@highlightjs/cdn-assets/styles/atom-one-light.min.css"
  "hljs/highlighter.html;${_web_src}/highlighter.html"
  "hljs/highlighter.js;${_web_src}/highlighter.js"
  "diff2html/diff2html.html;${_web_src}/diff2html.html"
  "diff2html/diff-page.js;${_web_src}/diff-page.js"
  "diff2html/diff2html-ui.min.js;${_nm}/diff2html/bundles/js/diff2html-ui.min.js"
  "diff2html/diff2html.min.css;${_nm}/diff2html/bundles/css/diff2html.min.css"
  "markdown/github-markdown-light.css;${_nm}/github-markdown-css/github-markdown-light.css"
  "markdown/github-markdown-dark.css;${_nm}/github-markdown-css/github-markdown-dark.css")
foreach(lang cmake dart dockerfile latex protobuf)
  list(APPEND KESTROW_WEB_RESOURCES "hljs/languages/${lang}.min.js;${_nm}/@highlightjs/cdn-assets/languages/${lang}.min.js")
endforeach()

# Adds the assets to `target` under the resource prefix "/fileviewer".
function(kestrow_add_web_assets target)
  set(files "")
  set(i 0)
  list(LENGTH KESTROW_WEB_RESOURCES n)
  while(i LESS n)
    list(GET KESTROW_WEB_RESOURCES ${i} alias)
    math(EXPR j "${i} + 1")
    list(GET KESTROW_WEB_RESOURCES ${j} path)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "The web asset ${path} is missing; delete ${KESTROW_WEB_ASSETS_DIR} and configure again.")
    endif()
    set_source_files_properties(${path} PROPERTIES QT_RESOURCE_ALIAS ${alias})
    list(APPEND files ${path})
    math(EXPR i "${i} + 2")
  endwhile()
  qt_add_resources(${target} fileviewer_web PREFIX /fileviewer FILES ${files})
endfunction()
