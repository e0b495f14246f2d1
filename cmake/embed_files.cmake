# Writes a C++ source that holds files as byte arrays, for pages the daemon serves from memory.
#
#   cmake -P embed_files.cmake OUTPUT NAME1 PATH1 [NAME2 PATH2 ...]
#
# OUTPUT defines tarvo::docs::ViewerFiles() (docs/viewer_files.h): one entry per NAME, in the
# order given, with the bytes of PATH. Each file becomes one string literal of "\xNN" escapes
# (compilers take those far faster than brace lists of numbers); its length is the literal's
# size without the closing NUL, so files may hold NUL bytes.
cmake_minimum_required(VERSION 3.25)

math(EXPR last "${CMAKE_ARGC} - 1")
set(first_arg -1)
foreach(i RANGE ${last})
  if(CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR first_arg "${i} + 2")  # after "-P" and the script's own path
    break()
  endif()
endforeach()
math(EXPR pair_count "${CMAKE_ARGC} - ${first_arg} - 1")
if(first_arg LESS 0 OR pair_count LESS 2)
  message(FATAL_ERROR "usage: cmake -P embed_files.cmake OUTPUT NAME PATH [NAME PATH ...]")
endif()
math(EXPR is_odd "${pair_count} % 2")
if(is_odd)
  message(FATAL_ERROR "embed_files.cmake: every NAME needs a PATH")
endif()
set(output "${CMAKE_ARGV${first_arg}}")

set(arrays "")
set(entries "")
set(index 0)
math(EXPR i "${first_arg} + 1")
while(i LESS CMAKE_ARGC)
  set(name "${CMAKE_ARGV${i}}")
  math(EXPR i "${i} + 1")
  set(path "${CMAKE_ARGV${i}}")
  math(EXPR i "${i} + 1")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "embed_files.cmake: no such file: ${path}")
  endif()

  file(READ "${path}" hex HEX)
  # 64 bytes per source line, then every byte as an escape.
  string(REGEX REPLACE "(................................................................................................................................)"
         "\\1\"\n    \"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(APPEND arrays "// ${name}\nconstexpr char kFile${index}[] =\n    \"${hex}\";\n\n")
  string(APPEND entries "      {\"${name}\", {kFile${index}, sizeof(kFile${index}) - 1}},\n")
  math(EXPR index "${index} + 1")
endwhile()

set(text "// Made by cmake/embed_files.cmake at build time; do not edit.
#include \"docs/viewer_files.h\"

namespace tarvo::docs {
namespace {

${arrays}}  // namespace

std::span<const ViewerFile> ViewerFiles() {
  static constexpr ViewerFile kFiles[] = {
${entries}  };
  return kFiles;
}

}  // namespace tarvo::docs
")

file(WRITE "${output}" "${text}")
