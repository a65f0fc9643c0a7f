/*
 * Feeds check_program_file a range of real and altered files and checks that each one is taken, or
 * refused with an exact reason. The altered files start from this test binary, read from
 * /proc/self/exe, with one header field overwritten by with_field. The others come from a
 * fixed-address build, an object file, the loaded libsodium library, and short or non-ELF byte
 * strings. Every expected refusal shares the kNotAProgram prefix.
 */
#include "platform/elf_program.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "platform/update_test_support.h"

namespace bw {
namespace {

using test::read_file;

// `bytes` with one header field set to `value`.
template <class T>
std::string with_field(std::string bytes, std::size_t offset, T value) {
  // memcpy writes the value in host byte order at the raw offset, so the field must lie inside
  // bytes; bytes is taken by value, so the caller's string is left as it was.
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  return bytes;
}

std::string shared_library() {
  Dl_info info{};
  // dladdr on a libsodium function gives the file the loader mapped it from; if the lookup fails,
  // a test failure is recorded and empty bytes are returned.
  if (::dladdr(reinterpret_cast<void*>(&sodium_init), &info) == 0 || info.dli_fname == nullptr) {
    ADD_FAILURE() << "can't find libsodium";
    return {};
  }
  return read_file(info.dli_fname);
}

TEST(ElfProgram, TakesOnlyAProgramForThisProcessor) {
  // This test program: a position-independent executable with a program interpreter.
  const std::string real = read_file("/proc/self/exe");
  ASSERT_EQ(real.substr(0, 4), ELFMAG);
  constexpr std::size_t kClass = EI_CLASS, kData = EI_DATA;
  // e_type and e_machine are 16-bit fields located with offsetof, while class and data are single
  // bytes at their EI_ indices.
  constexpr std::size_t kType = offsetof(Elf64_Ehdr, e_type);
  constexpr std::size_t kMachine = offsetof(Elf64_Ehdr, e_machine);
  const std::string because = std::string(kNotAProgram) + ": ";

  // Type 0xfe00 is 65024 in decimal, which is how the expected message prints it, and EM_AARCH64
  // appears as 183. Three bytes cannot hold the magic and count as not ELF, while the magic alone
  // or 40 bytes, less than the 64 of an Elf64 header, count as a header cut short.
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: taken
  } cases[] = {
      {"the real program", real, ""},
      {"a fixed-address executable", test::program_file(""), ""},
      {"a relocatable object file", read_file(BW_ELF_OBJECT), because + "it is an object file"},
      {"a shared library", shared_library(), because + "it is a shared library"},
      {"a program cut right after its header", real.substr(0, sizeof(Elf64_Ehdr)),
       because + "it is a shared library"},
      {"a core dump", with_field<std::uint16_t>(real, kType, ET_CORE),
       because + "it is a core dump"},
      {"an unknown type", with_field<std::uint16_t>(real, kType, 0xfe00),
       because + "its ELF type 65024 is not a program"},
      {"a 32-bit program", with_field<std::uint8_t>(real, kClass, ELFCLASS32),
       because + "it is not a 64-bit program"},
      {"a big-endian program", with_field<std::uint8_t>(real, kData, ELFDATA2MSB),
       because + "it is not little-endian"},
      {"an ARM program", with_field<std::uint16_t>(real, kMachine, EM_AARCH64),
       because + "it is for another processor (ELF machine 183)"},
      {"a header cut short", real.substr(0, 40), because + "its ELF header is cut short"},
      {"the magic alone", real.substr(0, 4), because + "its ELF header is cut short"},
      {"less than the magic", real.substr(0, 3), because + "it is not an ELF file"},
      {"a script", "#!/bin/sh\nexec true\n", because + "it is not an ELF file"},
      {"nothing", "", because + "it is not an ELF file"},
  };
  for (const Case& c : cases) {
    // this_machine() supplies the expected processor, so only the case that alters e_machine
    // disagrees with the host.
    Status checked = check_program_file(c.bytes, this_machine());
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << c.what << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.ok()) << c.what;
      EXPECT_EQ(checked.error(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace bw
