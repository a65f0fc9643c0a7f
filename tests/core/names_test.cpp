#include "core/names.h"

#include "core/scoped_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

namespace bw {
namespace {

// ".." is not resolved, so "C:\\docs\\.." gives empty text rather than "C:".
TEST(DocFileName, LastPlainComponentOrNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\me\\Notes.docx", "Notes.docx"},
      {"D:\\docs\\Phone notes.odt", "Phone notes.odt"},
      {"C:\\notes\\", "notes"},
      {"/home/me/notes.odt", "notes.odt"},
      {"mixed/dir\\f.docx", "f.docx"},
      {"a/b/.", "b"},
      {"docs/./", "docs"},
      {"Notes.docx", "Notes.docx"},
      {"C:foo.docx", "foo.docx"},
      {"\\\\server\\share\\x.docx", "x.docx"},
      {"", ""},
      {"C:\\", ""},
      {"C:", ""},
      {"/", ""},
      {".", ""},
      {"..", ""},
      {"C:\\docs\\..", ""},
      {"\\\\server\\share\\", ""},
      {"/tmp/bad\xFF.docx", "bad\xEF\xBF\xBD.docx"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(doc_file_name(path), expected) << path;
}

TEST(PcName, ComputerNameThenHostName) {
  struct Case {
    std::optional<std::string> computer, host;
    std::string expected;
  };
  // A set but empty variable wins, while a value with invalid UTF-8 is passed over.
  const Case cases[] = {
      {"desk-a", "other", "desk-a"},
      {std::nullopt, "desk", "desk"},
      {"", "desk", ""},  // present but empty still counts
      {"bad\xFF", "desk", "desk"},
      {std::nullopt, "", ""},
  };
  ScopedEnv env;
  for (const auto& c : cases) {
    env.set("COMPUTERNAME", c.computer);
    env.set("HOSTNAME", c.host);
    EXPECT_EQ(pc_name(), c.expected)
        << c.computer.value_or("(unset)") << " / " << c.host.value_or("(unset)");
  }
}

TEST(PcName, WithoutUsableVariablesUsesTheMachineNameElsePC) {
  char host[HOST_NAME_MAX + 1] = {};
  // One byte is held back so the name stays NUL-terminated, and an empty name counts as absent,
  // which falls back to "PC".
  const bool have_host = gethostname(host, sizeof host - 1) == 0 && host[0] != '\0';
  const std::string expected = have_host ? std::string(host) : "PC";
  ScopedEnv env;
  for (const char* value : {static_cast<const char*>(nullptr), "bad\xFF"}) {
    const auto v = value ? std::optional<std::string>(value) : std::nullopt;
    env.set("COMPUTERNAME", v);
    env.set("HOSTNAME", v);
    EXPECT_EQ(pc_name(), expected);
  }
}

}  // namespace
}  // namespace bw
