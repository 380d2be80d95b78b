# Writes a C++ source that defines pictavo::embeddedPageFiles() over every file below DIST (the
# built page), or an empty table when DIST has no index.html.
# Run as: cmake -DDIST=... -DOUTPUT=... -P embed_page.cmake
set(entries "")
set(arrays "")
set(index 0)
if(EXISTS "${DIST}/index.html")
  file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
  list(SORT files)
  foreach(relative IN LISTS files)
    file(READ "${DIST}/${relative}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR byte_count "${hex_length} / 2")
    if(byte_count EQUAL 0)
      continue()
    endif()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "constexpr unsigned char kFile${index}[${byte_count}] = {${bytes}};\n")
    string(APPEND entries "    {\"/${relative}\", {reinterpret_cast<const char*>(kFile${index}), sizeof kFile${index}}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
endif()
if(index EQUAL 0)
  set(table "std::span<const EmbeddedFile> embeddedPageFiles() { return {}; }")
else()
  set(table "const EmbeddedFile kFiles[] = {\n${entries}};\n}  // namespace\n\nstd::span<const EmbeddedFile> embeddedPageFiles() { return kFiles; }")
  set(arrays "${arrays}")
endif()
if(index EQUAL 0)
  set(body "${table}")
else()
  set(body "namespace {\n${arrays}${table}")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from the built page by embed_page.cmake; do not edit.
#include \"bridge/page_assets.h\"

namespace pictavo {

${body}

}  // namespace pictavo
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
