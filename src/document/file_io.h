// Thin POSIX file helpers for the document writer: reading, writing and copying by descriptor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fd_io.h"
#include "core/os_error.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace bw {

// Opens an existing regular file for reading; a folder fails as "Is a directory".
Result<UniqueFd> open_for_reading(const std::filesystem::path& path);

// Writes all of `data` at `offset`; the failure is the system's error text.
Status write_all_at(int fd, std::string_view data, std::uint64_t offset);

// Copies `length` bytes from `in` at `in_offset` to `out` at `out_offset`, in the kernel where it
// can. Fails with the system's error text, or when `in` ends early.
Status copy_range(int in, std::uint64_t in_offset, int out, std::uint64_t out_offset,
                  std::uint64_t length);

}  // namespace bw
