// SPDX-License-Identifier: Apache-2.0
// activation-client's configuration file: what is read, and every refusal naming the file and,
// for a line, its number.
#include "online/client_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace {

struct ConfigCase {
  std::string title;
  std::string text;
  mode_t mode;
  std::string error;  // a part of the refusal after the file's name; "" when read
};

const char kFull[] =
    "# the desk\n"
    "desk = https://desk.example.com\n"
    "\n"
    "   code=NTYNK-9DY3M-4FHDF-580Y2-99W3A   \r\n"
    "\tlicense =\t/var/lib/activation/license.lic\n"
    "desk-ca = /etc/ssl/vendor ca.pem";

TEST(ClientConfig, ReadsEachSettingAndRefusesWhatIsWrongNamingFileAndLine) {
  const ConfigCase cases[] = {
      {"every setting", kFull, 0600, ""},
      {"owner may only read", kFull, 0400, ""},
      {"group may read", kFull, 0640, "its group or others may read or write it (mode 0640)"},
      {"others may read", kFull, 0604, "(mode 0604)"},
      {"group may write", kFull, 0620, "(mode 0620)"},
      {"no equals sign", "desk = https://d.example\ncode NTYNK\n", 0600, "line 2: not \"name = value\""},
      {"unknown setting", "\n\nproxy = http://p:3128\n", 0600, "line 3: not a setting this tool knows"},
      {"no value", "code =   \n", 0600, "line 1: code has no value"},
      {"set twice", "code = A\n#\ncode = B\n", 0600, "line 3: code is set again (first on line 1)"},
      {"control character", "code = A\x1b[2JB\n", 0600, "line 1: a control character"},
      {"a NUL byte", "desk = https://d.example\nco" + std::string(1, '\0') + "de = A\n", 0600,
       "line 2: a control character"},
  };
  for (const ConfigCase& row : cases) {
    TempDir dir;
    const std::string path = dir.at("client.conf");
    dir.write("client.conf", row.text);
    ASSERT_EQ(chmod(path.c_str(), row.mode), 0);
    ClientSettings settings;
    settings.license = "/given/on/the/command/line";
    std::string error;
    const bool read = readClientConfig(path, geteuid(), settings, error);
    EXPECT_EQ(read, row.error.empty()) << row.title << ": " << error;
    if (!read) {
      EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << row.title << ": " << error;
      EXPECT_NE(error.find(row.error), std::string::npos) << row.title << ": " << error;
      EXPECT_EQ(settings.license, "/given/on/the/command/line") << row.title;
      continue;
    }
    EXPECT_EQ(settings.desk, "https://desk.example.com");
    EXPECT_EQ(settings.code, "NTYNK-9DY3M-4FHDF-580Y2-99W3A");
    EXPECT_EQ(settings.license, "/var/lib/activation/license.lic");
    EXPECT_EQ(settings.deskCa, "/etc/ssl/vendor ca.pem");
  }
}

TEST(ClientConfig, RefusesAFileOfAnotherOwnerAndWhatIsNotARegularFile) {
  TempDir dir;
  dir.write("client.conf", "code = A\n");
  const std::string path = dir.at("client.conf");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ClientSettings settings;
  std::string error;
  // As if run by root, with the file made by someone else.
  const uid_t other = geteuid() == 0 ? 4242 : 0;
  EXPECT_FALSE(readClientConfig(path, other, settings, error));
  EXPECT_NE(error.find(path + ": owned by user " + std::to_string(geteuid())), std::string::npos) << error;
  dir.mkdir("folder.conf");
  ASSERT_EQ(chmod(dir.at("folder.conf").c_str(), 0700), 0);
  EXPECT_FALSE(readClientConfig(dir.at("folder.conf"), geteuid(), settings, error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  EXPECT_FALSE(readClientConfig(dir.at("missing.conf"), geteuid(), settings, error));
  EXPECT_EQ(error, dir.at("missing.conf") + ": No such file or directory");
  EXPECT_EQ(settings.code, "");
}

}  // namespace
