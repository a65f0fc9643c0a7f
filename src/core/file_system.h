// The calls through which the data files reach the disk. The program uses the operating
// system's; a test puts one of its own in the state to make a chosen call fail the way a full
// disk, a failed sync or a failed rename would.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace bw {

// Each call returns 0 on success, else the error number of the failure.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A new file of mode 0600 named by a mkstemp pattern; `path` ends in "XXXXXX", which becomes
  // the file's own letters. The open descriptor goes to `fd`.
  virtual int create_temporary(std::string& path, int& fd) = 0;
  // All of `bytes`, at the end of what was written so far.
  virtual int write(int fd, std::string_view bytes) = 0;
  virtual int sync(int fd) = 0;
  virtual int close(int fd) = 0;
  // Puts `from` in the place of `to`, replacing it whole.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int remove(const std::string& path) = 0;
};

// The operating system's: what every state uses unless it is given another.
std::shared_ptr<FileSystem> os_file_system();

}  // namespace bw
