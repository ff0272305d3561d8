// SPDX-License-Identifier: Apache-2.0
// The installed activation-client where nothing is sent: its usage and configuration errors, its
// manual page and its systemd units.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"
#include "tools/activation-client/client_command.h"

namespace {

const std::string kUnitDir = std::string(STAGE_DIR) + "/lib/systemd/system/";

struct UsageCase {
  std::string title;
  std::vector<std::string> args;
  std::string error;  // a part of the line on standard error
};

// Refused before the machine is identified or anything is sent: status 2, one line naming what.
TEST(ClientCli, UsageAndConfigurationErrorsAreStatusTwo) {
  TempDir dir;
  dir.write("open.conf", "desk = https://desk.example.com\n");
  const std::string open = dir.at("open.conf");
  ASSERT_EQ(chmod(open.c_str(), 0644), 0);
  dir.write("bad.conf", "desk = https://desk.example.com\nlicense /var/lib/x\n");
  ASSERT_EQ(chmod(dir.at("bad.conf").c_str(), 0600), 0);
  const std::vector<std::string> full = {"--desk", "https://desk.example.com", "--code", "C", "--license",
                                         dir.at("license.lic")};
  const auto with = [&](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const UsageCase cases[] = {
      {"no command", {}, "no command given: activate or renew"},
      {"unknown command", {"activte"}, "unknown command activte"},
      {"forced activation", with({"activate", "--force"}, full), "--force is for renew"},
      {"unknown option", {"activate", "--dsk", "x"}, "--dsk"},
      {"an option twice", with({"activate", "--code", "D"}, full), "--code is given more than once"},
      {"http", {"activate", "--desk", "http://desk.example.com", "--code", "C", "--license", "l"},
       "the desk is reached over HTTPS only"},
      {"no code", {"activate", "--desk", "https://desk.example.com", "--license", "l"},
       "no entitlement code given: give --code or a configuration file with --config"},
      {"malformed configuration", {"renew", "--config", dir.at("bad.conf")}, dir.at("bad.conf") + ": line 2: not"},
      {"open configuration", {"renew", "--config", open},
       open + ": its group or others may read or write it (mode 0644)"},
      {"missing configuration", with({"activate", "--config", dir.at("none.conf")}, full),
       dir.at("none.conf") + ": No such file or directory"},
      {"missing CA file", with({"activate", "--desk-ca", dir.at("ca.pem")}, full),
       dir.at("ca.pem") + ": No such file or directory"},
      {"malformed proxy", with({"activate"}, full), "the https_proxy setting is refused"},
  };
  // Every case has a proxy setting that is refused, but only the last reaches it.
  const std::vector<std::string> environment = {"https_proxy=socks5://alice:secret@proxy:1080"};
  for (const UsageCase& row : cases) {
    const ProcessRun run = runProcess(clientCommand(row.args, environment), Stderr::kCapture);
    EXPECT_EQ(run.status, 2) << row.title << ": " << run.err;
    EXPECT_EQ(run.out, "") << row.title;
    EXPECT_EQ(run.err.rfind("activation-client: ", 0), 0u) << row.title << ": " << run.err;
    EXPECT_NE(run.err.find(row.error), std::string::npos) << row.title << ": " << run.err;
    EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.at("license.lic")));
}

TEST(ClientCli, ManualPageRendersCleanlyAndNamesEveryExitStatus) {
  const std::string page = std::string(STAGE_DIR) + "/share/man/man1/activation-client.1.gz";
  for (const char* program : {"gzip", "groff"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  const ProcessRun source = runProcess({"gzip", "-dc", page});
  ASSERT_EQ(source.status, 0);
  for (const char* text : {".SH EXIT STATUS\n.TP\n.B 0\n", ".B 1\n", ".B 2\n", ".B 3\n", ".B 4\n",
                           "/etc/activation\\-client.conf", "/var/lib/activation/license.lic"}) {
    EXPECT_NE(source.out.find(text), std::string::npos) << text;
  }
  const ProcessRun warnings = runProcess(
      {"sh", "-c", "gzip -dc \"$1\" | groff -man -Tutf8 -ww -z", "sh", page}, Stderr::kMerge);
  EXPECT_EQ(warnings.status, 0);
  EXPECT_EQ(warnings.out, "");
}

// The timer starts the service daily at a random time, and makes up a missed day; the service
// runs the installed program, sandboxed; systemd-analyze finds nothing wrong in either.
TEST(ClientCli, SystemdTimerAndServiceVerifyAndAreHardened) {
  const std::string service = readFile(kUnitDir + "activation-client.service");
  const std::string timer = readFile(kUnitDir + "activation-client.timer");
  for (const char* line : {"\nExecStart=" STAGE_DIR "/bin/activation-client renew\n", "\nType=oneshot\n",
                           "\nStateDirectory=activation\n", "\nNoNewPrivileges=yes\n",
                           "\nProtectSystem=strict\n", "\nCapabilityBoundingSet=\n"}) {
    EXPECT_NE(service.find(line), std::string::npos) << line;
  }
  for (const char* line : {"\nOnCalendar=daily\n", "\nRandomizedDelaySec=6h\n", "\nPersistent=true\n",
                           "\nWantedBy=timers.target\n"}) {
    EXPECT_NE(timer.find(line), std::string::npos) << line;
  }
  if (!programInPath("systemd-analyze")) GTEST_SKIP() << "no `systemd-analyze` in PATH";
  const bool man = programInPath("man");
  const ProcessRun verify =
      runProcess({"env", "MANPATH=" STAGE_DIR "/share/man", "systemd-analyze", "verify",
                  man ? "--man=yes" : "--man=no", kUnitDir + "activation-client.timer",
                  kUnitDir + "activation-client.service"},
                 Stderr::kMerge);
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_EQ(verify.out, "");
  const ProcessRun security = runProcess({"systemd-analyze", "security", "--offline=yes", "--threshold=20",
                                          "--no-pager", kUnitDir + "activation-client.service"},
                                         Stderr::kMerge);
  EXPECT_EQ(security.status, 0) << security.out;
}

}  // namespace
