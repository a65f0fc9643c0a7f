/*
 * Decides whether a file's bytes are a 64-bit little-endian ELF program for a given machine.
 * Magic, class, byte order and machine are checked in turn; then ET_EXEC passes, and ET_DYN passes
 * only when a program header asks for an interpreter, which sets a position-independent executable
 * apart from a shared library.
 */
#include "platform/elf_program.h"

#include <elf.h>

#include <bit>
#include <cstring>
#include <string>

namespace bw {
namespace {

// The header's fields are read in this machine's byte order; ELFDATA2LSB is checked first.
static_assert(std::endian::native == std::endian::little);

Failure not_a_program(const std::string& why) {
  return fail(std::string(kNotAProgram) + ": " + why);
}

template <class T>
T read_at(std::string_view bytes, std::size_t offset) {
  T out;
  // memcpy avoids reading the structure through a possibly misaligned pointer into the string's
  // bytes.
  std::memcpy(&out, bytes.data() + offset, sizeof out);
  return out;
}

// Whether one of the program headers is PT_INTERP. A header table that lies outside the file
// counts as none.
bool asks_for_interpreter(std::string_view bytes, const Elf64_Ehdr& header) {
  // PN_XNUM means the real count is kept elsewhere and is treated as none here; the division
  // avoids overflow: a 1,000-byte file with e_phoff 64 has room for 936 / 56 = 16 headers, so an
  // e_phnum of 17 fails.
  if (header.e_phnum == 0 || header.e_phnum == PN_XNUM ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > bytes.size() ||
      (bytes.size() - header.e_phoff) / sizeof(Elf64_Phdr) < header.e_phnum) {
    return false;
  }
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const auto program = read_at<Elf64_Phdr>(bytes, header.e_phoff + i * sizeof(Elf64_Phdr));
    if (program.p_type == PT_INTERP) return true;
  }
  return false;
}

}  // namespace

std::uint16_t this_machine() {
#if defined(__x86_64__)
  return EM_X86_64;
#elif defined(__aarch64__)
  return EM_AARCH64;
#else
  return EM_NONE;  // no package is taken
#endif
}

Status check_program_file(std::string_view bytes, std::uint16_t machine) {
  if (bytes.size() < SELFMAG || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return not_a_program("it is not an ELF file");
  }
  if (bytes.size() < sizeof(Elf64_Ehdr)) return not_a_program("its ELF header is cut short");
  const auto header = read_at<Elf64_Ehdr>(bytes, 0);
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return not_a_program("it is not a 64-bit program");
  if (header.e_ident[EI_DATA] != ELFDATA2LSB) return not_a_program("it is not little-endian");
  if (header.e_machine != machine) {
    return not_a_program("it is for another processor (ELF machine " +
                         std::to_string(header.e_machine) + ")");
  }
  // ET_REL and ET_CORE get texts of their own; any other type is reported by its number.
  switch (header.e_type) {
    case ET_EXEC:
      return Status::success();
    case ET_DYN:
      if (asks_for_interpreter(bytes, header)) return Status::success();
      return not_a_program("it is a shared library");
    case ET_REL:
      return not_a_program("it is an object file");
    case ET_CORE:
      return not_a_program("it is a core dump");
    default:
      return not_a_program("its ELF type " + std::to_string(header.e_type) + " is not a program");
  }
}

}  // namespace bw
