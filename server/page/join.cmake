# Joins the page's document, style sheet and scripts into the one self-contained text the
# service serves, and writes it as a C++ source. Run by the build:
#   cmake -DSOURCE=<this folder> -DOUT=<folder for page.html and page_text.cpp> -P join.cmake
# The scripts share one scope, in this order: texts first, the start of the page last.
set(scripts texts.js base.js library.js queue.js output.js sound.js setup.js shell.js)

file(READ "${SOURCE}/index.html" page)
file(READ "${SOURCE}/style.css" style)
set(script "")
foreach(name IN LISTS scripts)
  file(READ "${SOURCE}/${name}" part)
  string(APPEND script "${part}")
endforeach()

foreach(marker "/*@style.css*/" "/*@script*/")
  string(FIND "${page}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "index.html has lost its marker ${marker}")
  endif()
endforeach()
string(REPLACE "/*@style.css*/" "${style}" page "${page}")
string(REPLACE "/*@script*/" "${script}" page "${page}")

set(delimiter "qmpage")
string(FIND "${page}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the page contains the raw-string delimiter )${delimiter}\"")
endif()

file(WRITE "${OUT}/page.html" "${page}")
file(WRITE "${OUT}/page_text.cpp.new"
"// Made by the build from server/page/: edit those files, not this one.
#include <cstddef>

namespace quillmere::page_source {
extern const char text[];
extern const std::size_t size;
const char text[] = R\"${delimiter}(${page})${delimiter}\";
const std::size_t size = sizeof(text) - 1;
}  // namespace quillmere::page_source
")
# Only a changed page recompiles its source.
file(COPY_FILE "${OUT}/page_text.cpp.new" "${OUT}/page_text.cpp" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}/page_text.cpp.new")
