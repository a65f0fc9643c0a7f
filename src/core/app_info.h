// Fixed facts about the program.
#pragma once

namespace bw {

inline constexpr const char* kIdentifier = "com.vantle.brindlewick.pc";
// The icon's name in the icon theme and the desktop entries; also the windows' class.
inline constexpr const char* kIconName = kIdentifier;
inline constexpr const char* kVersion = "0.1.19";
inline constexpr const char* kProgramName = "brindlewick-pc";
inline constexpr unsigned short kHttpPort = 47840;
inline constexpr unsigned short kDiscoveryPort = 47841;

}  // namespace bw
