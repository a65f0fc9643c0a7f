// Whether an update package is a program this system can run: a 64-bit little-endian ELF
// executable for this processor, not an object file, a shared library or a script.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace bw {

// The ELF machine number of the processor this program was built for (EM_X86_64 on x86-64).
std::uint16_t this_machine();

// Fails with kNotAProgram and the reason. A position-independent executable counts when it asks
// for a program interpreter; a shared library does not ask for one.
Status check_program_file(std::string_view bytes, std::uint16_t machine);

inline constexpr const char* kNotAProgram = "The update package is not a program for this system";

}  // namespace bw
