// Names shown to the user and the phone.
#pragma once

#include <string>
#include <string_view>

namespace bw {

// The file-name part of a path ("\" and "/" both separate); empty for "", a root, a drive or "..".
// Ill-formed UTF-8 becomes U+FFFD.
std::string doc_file_name(std::string_view path);

// COMPUTERNAME, else HOSTNAME (each only when valid UTF-8; an empty value counts), else the
// host name of the machine, else "PC".
std::string pc_name();

}  // namespace bw
