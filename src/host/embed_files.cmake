# Writes a C++ source holding files as byte arrays, in a table of {key, bytes}.
# -DOUT=<file.cpp> -DFUNCTION=<name of the accessor> -DENTRIES=<key>=<file>;<key>=<file>...
cmake_minimum_required(VERSION 3.25)

set(arrays "")
set(rows "")
set(index 0)
foreach(entry IN LISTS ENTRIES)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} key)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    message(FATAL_ERROR "embedded file is empty: ${file}")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char file_${index}[] = {\n${bytes}};\n")
  string(APPEND rows "    {\"${key}\", {file_${index}, sizeof(file_${index})}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated at build time; do not edit.
#include \"host/embedded_file.h\"

namespace bw {
namespace {
${arrays}
const EmbeddedFile table[] = {
${rows}};
}  // namespace

std::span<const EmbeddedFile> ${FUNCTION}() { return table; }

}  // namespace bw
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
