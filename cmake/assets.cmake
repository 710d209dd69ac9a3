# The page's files, compiled into quellstow: ui/ is built with `npm run build` into this build
# folder's ui-dist (each build folder its own, so two trees building at once never share one),
# then tools/embed_assets packs every file as a brotli stream into a generated C++ source
# with the script hashes of the page policy. Without ui/package.json a one-line placeholder
# page (made here, in the build folder) stands in, so the shell still builds and runs.
add_executable(embed_assets tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(QS_ICON_PNG ${CMAKE_SOURCE_DIR}/app/icons/128x128.png)
set(QS_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/assets.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)

if(EXISTS ${CMAKE_SOURCE_DIR}/ui/package.json)
  find_program(QS_NPM npm REQUIRED)
  set(QS_PAGE_DIR ${CMAKE_BINARY_DIR}/ui-dist)
  file(GLOB_RECURSE QS_UI_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/ui/src/* ${CMAKE_SOURCE_DIR}/ui/public/*)
  list(FILTER QS_UI_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")
  add_custom_command(
    OUTPUT ${QS_PAGE_DIR}/index.html
    COMMAND ${CMAKE_COMMAND} -E env QS_VERSION=${PROJECT_VERSION}
            ${QS_NPM} run build --silent -- --outDir ${QS_PAGE_DIR} --emptyOutDir
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
    DEPENDS ${QS_UI_SOURCES} ${CMAKE_SOURCE_DIR}/ui/index.html ${CMAKE_SOURCE_DIR}/ui/package.json
            ${CMAKE_SOURCE_DIR}/ui/vite.config.ts
    COMMENT "Building the page (npm run build in ui/, into the build folder)"
    VERBATIM)
else()
  set(QS_PAGE_DIR ${CMAKE_BINARY_DIR}/placeholder-page)
  file(MAKE_DIRECTORY ${QS_PAGE_DIR}/assets)
  file(WRITE ${QS_PAGE_DIR}/index.html
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quellstow</title>"
    "<script type=\"module\" src=\"./assets/page.js\"></script></head>"
    "<body style=\"background:transparent\"><div id=\"root\">Quellstow</div></body></html>\n")
  file(WRITE ${QS_PAGE_DIR}/assets/page.js
    "const b = window.__QUELLSTOW__;\n"
    "if (b) b.invoke('state').then((s) => { document.getElementById('root').textContent = 'Quellstow ' + s.version; }, () => {});\n")
endif()

add_custom_command(
  OUTPUT ${QS_ASSETS_CPP}
  COMMAND embed_assets ${QS_PAGE_DIR} ${QS_ICON_PNG} ${QS_ASSETS_CPP}
  DEPENDS embed_assets ${QS_PAGE_DIR}/index.html ${QS_ICON_PNG}
  COMMENT "Packing the page into the program"
  VERBATIM)
target_sources(qs_core PRIVATE ${QS_ASSETS_CPP})
