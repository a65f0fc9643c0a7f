# Writes the licences and credits page from the component list and the licence texts that the
# Debian packages installed on the build machine carry.
# -DLIST=<config/third-party.txt> -DOUT=<THIRD-PARTY-NOTICES.txt> [-DDOC_ROOT=/usr/share/doc]
cmake_minimum_required(VERSION 3.25)
if(NOT DOC_ROOT)
  set(DOC_ROOT /usr/share/doc)
endif()

file(STRINGS "${LIST}" lines ENCODING UTF-8)
set(names "")
set(texts "")
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  string(REPLACE "|" ";" fields "${line}")
  list(LENGTH fields count)
  if(NOT count EQUAL 3)
    message(FATAL_ERROR "bad line in ${LIST}: ${line}")
  endif()
  list(GET fields 0 name)
  list(GET fields 1 licence)
  list(GET fields 2 package)
  string(STRIP "${name}" name)
  string(STRIP "${licence}" licence)
  string(STRIP "${package}" package)
  string(APPEND names "${name} - ${licence}\n")
  set(copyright "${DOC_ROOT}/${package}/copyright")
  if(EXISTS "${copyright}")
    file(READ "${copyright}" body)
  else()
    set(body "The licence texts come with the Debian package ${package}.\n")
  endif()
  string(APPEND texts "\n\n======== ${name} (${package}) ========\n\n${body}")
endforeach()

file(WRITE "${OUT}.tmp" "Brindlewick PC - third-party notices

Brindlewick PC uses the following components made by others, each under the licence named
with it. Their licence texts follow.

${names}${texts}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
