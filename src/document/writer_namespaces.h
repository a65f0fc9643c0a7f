// Namespace declarations that the appended Writer XML needs on content.xml's root element. Tools
// that declare only the namespaces they use (odfpy, for one) leave out some of ours, and a prefix
// without a declaration makes the whole part ill-formed.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "document/insert.h"

namespace bw {

// Declarations, added right after the root element's name, of each prefix among office, style,
// text and fo that the texts of `added` use and the root element does not declare. None when
// nothing is missing, or when the root element's start tag cannot be found whole.
std::optional<TextEdit> writer_namespaces_edit(std::string_view content,
                                               const std::vector<TextEdit>& added);

}  // namespace bw
