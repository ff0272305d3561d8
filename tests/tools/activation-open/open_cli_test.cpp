// SPDX-License-Identifier: Apache-2.0
// The installed activation-open, run as users and scripts run it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "identity/identity.h"
#include "support/keyholder_support.h"
#include "support/requests.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/unseal.h"

namespace {

// A private key copy only its owner may read, so that no warning is due.
class OpenCli : public testing::Test {
 protected:
  // Copies the development private key into the test's own folder, because the original's mode
  // cannot be relied on. Mode 0600 is what keeps the tool from printing its warning about group or
  // others being able to read the key. Without that, every test that expects empty standard error
  // would fail.
  void SetUp() override {
    std::filesystem::copy_file(testKeyPath("development_private_key.pem"), key_);
    ASSERT_EQ(chmod(key_.c_str(), 0600), 0);
  }
  // Puts `--key` and the fixture's key ahead of the caller's words, so a test that passes `--key`
  // again is testing the duplicate-key error. The process is run through onTarget, and its
  // standard error is captured for comparison.
  ProcessRun open(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {INSTALLED_OPEN, "--key", key_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(onTarget(argv), Stderr::kCapture);
  }
  TempDir dir_;
  // Members are initialised in declaration order, so dir_ must stay above key_. Otherwise key_
  // would ask a folder that does not yet exist for its path.
  const std::string key_ = dir_.at("key.pem");
};

// `sh -c SCRIPT` with `script` run by the shell, and `args` as its "$@".
std::vector<std::string> shell(const std::string& script, const std::vector<std::string>& args) {
  // The fourth word fills "$0", which makes the first entry of `args` the script's "$1".
  std::vector<std::string> argv = {"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Splits the output at newlines and parses each piece on its own. A batch of n files therefore
// yields n values, and a stray or broken line makes the parse, or the count check that follows,
// fail.
std::vector<Json::Value> jsonLines(const std::string& out) {
  std::vector<Json::Value> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) values.push_back(parseStrictJson(line));
  return values;
}

// What the request tool writes on this machine opens, verified, to the very document the tests'
// own opener finds, in every view.
TEST_F(OpenCli, OpensWhatTheInstalledRequestToolWrites) {
  // The sealed request is only openable with the fixture's key when the installed tool embeds the
  // development key. Otherwise there is nothing meaningful to compare.
  if (!embeddedKeyIsDevelopmentKey())
    GTEST_SKIP() << "built with a key other than the development key";
  // The request tool needs a valid machine identifier to write a request here. Without one, the
  // test is skipped rather than failed.
  if (!CheckMacAddr(getLinuxMacAddr().c_str()))
    GTEST_SKIP() << "this machine has no valid identifier";
  const std::string file = dir_.at("activation.dat");
  // The expected document comes from the tests' own opener reading the same file. The installed
  // tool's three views are all checked against it.
  ASSERT_EQ(runProcess(onTarget({INSTALLED_TOOL, file})).status, 1);
  const OpenedRequest expected = openRequest(readFile(file));

  ProcessRun text = open({file});
  EXPECT_EQ(text.status, 0) << text.err;
  // `rfind(prefix, 0) == 0` checks that the output starts with the file name followed by ":
  // verified".
  EXPECT_EQ(text.out.rfind(file + ": verified\n", 0), 0u) << text.out;
  EXPECT_EQ(text.err, "");

  ProcessRun raw = open({"--raw", file});
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out, expected.document);

  ProcessRun json = open({"--json", file});
  EXPECT_EQ(json.status, 0) << json.err;
  const std::vector<Json::Value> lines = jsonLines(json.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["file"].asString(), file);
  Json::Value request = lines[0]["request"];
  // In the JSON view, "deviceInfo" holds the opened inner document, not the outer field. Once that
  // field has been compared, the outer value is put back so the whole request can be compared with
  // `expected.outer` in a single check.
  EXPECT_EQ(request["deviceInfo"], expected.inner);
  request["deviceInfo"] = expected.outer["deviceInfo"];
  EXPECT_EQ(request, expected.outer);
}

// Every file is reported, in order, one JSON line each, whatever the others hold.
TEST_F(OpenCli, BatchReportsEveryFileInOrder) {
  const std::string good = sealedUnder(requestDocument(sampleDevice()));
  dir_.write("good.dat", good);
  // 168 base64 characters are 42 groups of four, each decoding to 3 bytes, for 126 bytes in all.
  // That is short of one whole 128-byte block.
  dir_.write("short.dat", good.substr(0, 168));  // 126 bytes
  dir_.write("mangled.dat", "#" + good);
  dir_.write("other.dat",
             sealedUnder(requestDocument(sampleDevice()), keyholderKey("other_public_key.pem")));
  // Breaking the text after 76 characters with CRLF, and adding a trailing CRLF, must still
  // decode. That is why this file is expected to open cleanly.
  dir_.write("wrapped.dat", good.substr(0, 76) + "\r\n" + good.substr(76) + "\r\n");
  dir_.mkdir("folder.dat");
  // missing.dat is never written and folder.dat is a directory. Both must come out as "unreadable"
  // while their neighbours are still reported.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"good.dat", ""},
      {"short.dat", "bad-length"},
      {"missing.dat", "unreadable"},
      {"mangled.dat", "not-base64"},
      {"other.dat", "not-for-this-key"},
      {"folder.dat", "unreadable"},
      {"wrapped.dat", ""}};
  std::vector<std::string> args = {"--json"};
  // The files are passed in the same order as `expected`, so the i-th JSON line can be matched to
  // the i-th row.
  for (const auto& [name, fault] : expected) args.push_back(dir_.at(name));
  ProcessRun run = open(args);
  // Any faulty file makes the exit status 1. In the JSON view every fault goes to standard output,
  // leaving standard error empty.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  const std::vector<Json::Value> lines = jsonLines(run.out);
  ASSERT_EQ(lines.size(), expected.size()) << run.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string path = dir_.at(expected[i].first);
    EXPECT_EQ(lines[i]["file"].asString(), path);
    EXPECT_EQ(lines[i]["ok"].asBool(), expected[i].second.empty()) << path;
    if (expected[i].second.empty()) continue;
    EXPECT_EQ(lines[i]["fault"].asString(), expected[i].second);
    // Each error sentence must start with the file's path and ": ", so a batch report can be
    // traced back to its file.
    EXPECT_EQ(lines[i]["error"].asString().rfind(path + ": ", 0), 0u) << lines[i]["error"];
  }
  // In the text view, a fault shows as the path and the fault name, then an indented line
  // beginning with the path again. For short.dat that line gives the 126-byte length.
  ProcessRun text = open({dir_.at("good.dat"), dir_.at("short.dat")});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find(dir_.at("short.dat") + ": bad-length\n  " + dir_.at("short.dat") +
                          ": decodes to 126 bytes"),
            std::string::npos)
      << text.out;
}

// A document nested past the reader's limit is one bad document among others, not the end of the
// batch.
TEST_F(OpenCli, DeeplyNestedDocumentIsOneFaultAndTheBatchGoesOn) {
  const std::string good = sealedUnder(requestDocument(sampleDevice()));
  dir_.write("good.dat", good);
  // 1000 nested brackets go far past the 16-level limit named in the expected error. The same good
  // file is given before and after deep.dat to show the batch continues past it.
  dir_.write("deep.dat", sealedUnder(requestDocument(
                             sampleDevice(),
                             {{"deviceInfo", std::string(1000, '[') + std::string(1000, ']')}})));
  ProcessRun run = open({"--json", dir_.at("good.dat"), dir_.at("deep.dat"), dir_.at("good.dat")});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<Json::Value> lines = jsonLines(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_TRUE(lines[0]["ok"].asBool());
  EXPECT_EQ(lines[1]["fault"].asString(), "bad-document");
  EXPECT_NE(lines[1]["error"].asString().find("nesting deeper than 16"), std::string::npos);
  EXPECT_TRUE(lines[2]["ok"].asBool());
}

// The owner of /proc/PID/status of `argv` run as the user `user` with an empty pipe as standard
// input, once it has started: root as soon as the process has made itself not dumpable, the
// user's otherwise (after a few seconds' wait for it). Fails the calling test when the user
// cannot start the program.
uid_t procOwnerWhenRunAs(uid_t user, const std::vector<std::string>& argv) {
  // `input` becomes the child's standard input. `started` tells the parent whether exec worked,
  // and is opened with O_CLOEXEC so that a successful exec closes its write end.
  int input[2], started[2];
  EXPECT_EQ(pipe(input), 0);
  EXPECT_EQ(pipe2(started, O_CLOEXEC), 0);
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only the read end is kept as standard input. Closing the child's copy of the write end lets
    // the parent's close at the end be the pipe's end-of-file.
    dup2(input[0], STDIN_FILENO);
    close(input[1]);
    // Supplementary groups and the group id must be dropped while the process still has root. That
    // is why setuid comes last. The user id is also used as the group id.
    if (setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0) {
      execvp(words[0], words.data());
    }
    const int error = errno;
    (void)!write(started[1], &error, sizeof error);  // exec succeeded when nothing comes
    _exit(127);
  }
  close(input[0]);
  close(started[1]);
  int execError = 0;
  // read returns 0 once exec has closed the write end. It returns more than 0 only when the child
  // sent its errno.
  const bool failed = read(started[0], &execError, sizeof execError) > 0;
  close(started[0]);
  struct stat proc = {};
  // Starting st_uid at `user` means the loop runs at least once. If exec failed, `user` is what
  // gets returned.
  proc.st_uid = user;
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  // Polls up to 300 times, 10 ms apart, so about 3 seconds, until /proc/PID/status belongs to
  // root. A process that never makes itself not dumpable keeps the user's uid for the whole wait.
  for (int i = 0; i < 300 && !failed && proc.st_uid != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(stat(status.c_str(), &proc), 0);
  }
  // Closing the write end only now keeps a program that reads standard input alive while it is
  // being watched. The tool reading "-" and cat both wait on that input.
  close(input[1]);
  waitpid(pid, nullptr, 0);
  if (failed) ADD_FAILURE() << argv[0] << " did not start: " << std::strerror(execError);
  return proc.st_uid;
}

// The private key stays out of core files, and out of reach of the user's other processes:
// /proc/PID/ of the running tool belongs to root, not to the user who runs it.
TEST_F(OpenCli, ProcessIsNotDumpable) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the tool as another user";
  // 65534 is used here both as the user id and the group id.
  const uid_t nobody = 65534;
  // The folder must be traversable by that user, and the key must belong to it with its 0600 mode.
  // Otherwise the tool would stop on an unreadable key, or warn about the mode, instead of
  // running.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(key_.c_str(), nobody, nobody), 0);
  EXPECT_EQ(procOwnerWhenRunAs(nobody, onTarget({INSTALLED_OPEN, "--key", key_, "-"})), 0u);
  // The same watch sees an ordinary program as the user's.
  EXPECT_EQ(procOwnerWhenRunAs(nobody, {"cat"}), nobody);
}

TEST_F(OpenCli, ReadsStandardInput) {
  dir_.write("good.dat", sealedUnder(requestDocument(sampleDevice())));
  std::vector<std::string> args = onTarget({INSTALLED_OPEN, "--key", key_, "--json", "-"});
  // The input file goes in front of the command's words, so the shell script below can take it as
  // "$1" and shift it away before exec.
  args.insert(args.begin(), dir_.at("good.dat"));
  // Standard input is a redirected regular file. The JSON report must name it "-".
  ProcessRun run = runProcess(shell("in=$1; shift; exec \"$@\" < \"$in\"", args), Stderr::kCapture);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<Json::Value> lines = jsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["file"].asString(), "-");
  EXPECT_TRUE(lines[0]["ok"].asBool());
}

// The first file is reported before the second can even be read (a FIFO not yet written).
TEST_F(OpenCli, ReportsEachFileAsSoonAsItIsOpened) {
  for (const char* program : {"mkfifo", "timeout"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  dir_.write("good.dat", sealedUnder(requestDocument(sampleDevice())));
  // The tool runs in the background, reading good.dat and then a FIFO that nobody has written yet.
  // The script waits up to 200 × 0.05 s for the first line to appear and counts the lines. Only
  // then does it feed the FIFO, bounded by a 20-second timeout. The expected output is therefore
  // 1, then status 0, then 2.
  const char script[] =
      "mkfifo \"$D/fifo\"; \"$@\" --key \"$D/key.pem\" --json \"$D/good.dat\" \"$D/fifo\" > "
      "\"$D/out\" &\n"
      "i=0; while [ ! -s \"$D/out\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
      "wc -l < \"$D/out\"; timeout 20 sh -c 'cat \"$D/good.dat\" > \"$D/fifo\"'\n"
      "wait $!; echo \"status $?\"; wc -l < \"$D/out\"";
  std::vector<std::string> argv = shell(script, onTarget({INSTALLED_OPEN}));
  // `env` sets D to the test folder so every path in the script can be built from it.
  argv.insert(argv.begin(), {"env", "D=" + dir_.path()});
  ProcessRun run = runProcess(argv, Stderr::kCapture);
  EXPECT_EQ(run.out, "1\nstatus 0\n2\n") << run.err;
}

struct UsageCase {
  // The fixture's `open` already supplies `--key KEY`, so each case's words come after it.
  std::vector<std::string> args;  // after --key KEY
  std::string message;
};

TEST_F(OpenCli, UsageErrorsExitTwoAndOpenNothing) {
  dir_.write("good.dat", sealedUnder(requestDocument(sampleDevice())));
  const std::string file = dir_.at("good.dat");
  for (const UsageCase& c :
       {UsageCase{{}, "no request file given"},
        UsageCase{{"--json", "--raw", file}, "--json and --raw exclude each other"},
        UsageCase{{"--raw", file, file}, "--raw opens exactly one file"},
        UsageCase{{"--frobnicate", file}, "unknown option '--frobnicate'"},
        UsageCase{{"-x.dat"}, "unknown option '-x'"},
        UsageCase{{file, "--passphrase-file"}, "option '--passphrase-file' needs an argument"},
        UsageCase{{"--raw=1", file}, "option '--raw' takes no argument"},
        UsageCase{{"--json=1", file}, "option '--json' takes no argument"},
        UsageCase{{"--help=x", file}, "option '--help' takes no argument"},
        UsageCase{{"--\x01", file}, "unknown option \"--\\x01\""},
        UsageCase{{"--key", key_, file}, "--key is given more than once"},
        UsageCase{{"--passphrase-file", key_, "--passphrase-file", key_, file},
                  "--passphrase-file is given more than once"}}) {
    ProcessRun run = open(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_NE(run.err.find("activation-open: " + c.message + "\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Try 'activation-open --help'"), std::string::npos) << run.err;
  }
  // Run without the fixture, so no `--key` is given at all.
  ProcessRun noKey = runProcess(onTarget({INSTALLED_OPEN, file}), Stderr::kCapture);
  EXPECT_EQ(noKey.status, 2);
  EXPECT_NE(noKey.err.find("no key given"), std::string::npos) << noKey.err;
  // A key given as "" (an unset variable) is given: the file it names cannot be read.
  ProcessRun emptyKey = runProcess(onTarget({INSTALLED_OPEN, "--key", "", file}), Stderr::kCapture);
  EXPECT_EQ(emptyKey.status, 2);
  // An empty key name is shown quoted, so it is still visible in the message.
  EXPECT_EQ(emptyKey.err, "activation-open: \"\": cannot be read: No such file or directory\n");
}

TEST_F(OpenCli, UnusableKeyExitsTwoBeforeAnyFileIsOpened) {
  dir_.write("good.dat", sealedUnder(requestDocument(sampleDevice())));
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string encrypted = keyholderKey("development_encrypted.pem");
  for (const Row& row :
       {Row{{"--key", encrypted, "--passphrase-file", keyholderKey("wrong_passphrase.txt")},
            encrypted + ": the passphrase given does not decrypt it"},
        Row{{"--key", encrypted}, encrypted + ": is encrypted and no passphrase was given"},
        Row{{"--key", dir_.at("none.pem")},
            dir_.at("none.pem") + ": cannot be read: No such file or directory"},
        Row{{"--key", key_, "--passphrase-file", dir_.at("none")},
            dir_.at("none") + ": cannot be read"}}) {
    std::vector<std::string> argv = {INSTALLED_OPEN};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    argv.push_back(dir_.at("good.dat"));
    ProcessRun run = runProcess(onTarget(argv), Stderr::kCapture);
    EXPECT_EQ(run.status, 2) << row.message;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("activation-open: " + row.message), std::string::npos) << run.err;
  }
}

TEST_F(OpenCli, EncryptedKeyOpensWithItsPassphraseFile) {
  dir_.write("good.dat", sealedUnder(requestDocument(sampleDevice())));
  const std::string key = dir_.at("encrypted.pem");
  std::filesystem::copy_file(keyholderKey("development_encrypted.pem"), key);
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  ProcessRun run = runProcess(onTarget({INSTALLED_OPEN, "--key", key, "--passphrase-file",
                                        keyholderKey("passphrase.txt"), dir_.at("good.dat")}),
                              Stderr::kCapture);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

TEST_F(OpenCli, KeyReadableByOthersIsOneWarningAndTheRunGoesOn) {
  dir_.write("good.dat", sealedUnder(requestDocument(sampleDevice())));
  // A key readable by others is warned about exactly once, even though two files are opened, and
  // the run still exits 0.
  ASSERT_EQ(chmod(key_.c_str(), 0644), 0);
  ProcessRun run = open({"--json", dir_.at("good.dat"), dir_.at("good.dat")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "activation-open: warning: " + key_ +
                         ": the private key file may be read by group or others (chmod 600 it)\n");
  EXPECT_EQ(jsonLines(run.out).size(), 2u);
}

TEST_F(OpenCli, RawViewWritesNothingForAFaultyFile) {
  // Four base64 characters decode to 3 bytes, which is not a whole number of 128-byte blocks.
  dir_.write("bad.dat", "QUJD");
  ProcessRun run = open({"--raw", dir_.at("bad.dat")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "activation-open: " + dir_.at("bad.dat") +
                ": decodes to 3 bytes, not a whole number of 128-byte blocks (bad-length)\n");
}

// Along every way out (verified, each kind of fault, an unusable key): no invalid access, no use
// of uninitialised bytes, no definite leak.
TEST_F(OpenCli, RunsCleanUnderMemcheck) {
#ifdef TOOL_UNDER_SANITIZER
  GTEST_SKIP() << "built with the sanitizers, which memcheck cannot run alongside";
#endif
  if (!targetEmulator().empty()) {
    GTEST_SKIP() << "the tool is built for another architecture and runs under its emulator, "
                    "which memcheck cannot run";
  }
  if (!programInPath("valgrind")) GTEST_SKIP() << "no `valgrind` in PATH";
  const std::string good = sealedUnder(requestDocument(sampleDevice()));
  dir_.write("good.dat", good);
  dir_.write("short.dat", good.substr(0, 100));
  dir_.write("other.dat",
             sealedUnder(requestDocument(sampleDevice()), keyholderKey("other_public_key.pem")));
  dir_.write("finger.dat",
             sealedUnder(requestDocument(sampleDevice(), {{"deviceFingerPrint", "0"}})));
  // With --error-exitcode=99, any memory error or definite leak changes the exit status away from
  // each row's expected status.
  const std::vector<std::string> valgrind = {"valgrind",
                                             "-q",
                                             "--error-exitcode=99",
                                             "--leak-check=full",
                                             "--errors-for-leak-kinds=definite",
                                             "--track-origins=yes",
                                             INSTALLED_OPEN};
  struct Row {
    std::vector<std::string> args;
    int status;
  };
  // The three rows cover a batch with each kind of fault (status 1), the raw view of a good file
  // (status 0), and an encrypted key given without a passphrase (status 2). The first row also
  // places "--json" after the file names.
  for (const Row& row :
       {Row{{"--key", key_, dir_.at("good.dat"), dir_.at("short.dat"), dir_.at("other.dat"),
             dir_.at("finger.dat"), dir_.at("missing.dat"), "--json"},
            1},
        Row{{"--key", key_, "--raw", dir_.at("good.dat")}, 0},
        Row{{"--key", keyholderKey("development_encrypted.pem"), dir_.at("good.dat")}, 2}}) {
    std::vector<std::string> argv = valgrind;
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ProcessRun run = runProcess(argv, Stderr::kCapture);
    EXPECT_EQ(run.status, row.status) << run.err;
  }
}

// Reports that cannot be written are not a success, in any view.
TEST_F(OpenCli, UnwritableOutputIsAFailure) {
  // Every write to /dev/full fails with ENOSPC, so each view's output is bound to fail.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
  dir_.write("good.dat", sealedUnder(requestDocument(sampleDevice())));
  for (const std::vector<std::string>& view :
       {std::vector<std::string>{}, {"--json"}, {"--raw"}, {"--help"}}) {
    std::vector<std::string> argv = {INSTALLED_OPEN, "--key", key_};
    argv.insert(argv.end(), view.begin(), view.end());
    argv.push_back(dir_.at("good.dat"));
    ProcessRun run =
        runProcess(shell("exec \"$@\" > /dev/full", onTarget(argv)), Stderr::kCapture);
    EXPECT_EQ(run.status, 1) << (view.empty() ? "text" : view[0]);
    EXPECT_EQ(run.err, "activation-open: standard output: No space left on device\n");
  }
}

// Standard input longer than any request stops the reading at once: text that decodes to more
// than a request's blocks, and white space without end.
TEST_F(OpenCli, EndlessStandardInputIsBadLength) {
  if (!programInPath("timeout") || !programInPath("yes")) GTEST_SKIP() << "no `timeout` or `yes`";
  for (const auto& [line, sentence] :
       {std::pair<std::string, std::string>{
            "AAAA", "standard input: decodes to more than the 58 blocks (7424 bytes)"},
        {"", "standard input: is longer than 65536 bytes, more than any request file"}}) {
    // `yes "$0"` repeats the line without end, and "" gives an endless run of newlines. The
    // 58-block cap is 58 × 128 = 7424 bytes. timeout 20 bounds the run if the tool keeps reading.
    std::vector<std::string> argv = {"timeout", "20", "sh", "-c", "yes \"$0\" | exec \"$@\"",
                                     line};
    for (const std::string& word : onTarget({INSTALLED_OPEN, "--key", key_, "--json", "-"})) {
      argv.push_back(word);
    }
    ProcessRun run = runProcess(argv, Stderr::kCapture);
    EXPECT_EQ(run.status, 1) << line << run.err;
    const std::vector<Json::Value> lines = jsonLines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    EXPECT_EQ(lines[0]["fault"].asString(), "bad-length");
    EXPECT_EQ(lines[0]["error"].asString().rfind(sentence, 0), 0u) << lines[0]["error"];
  }
}

// A public key given as the key is refused without a warning about its mode, and names in
// the key's sentences are shown escaped.
TEST_F(OpenCli, KeySentences) {
  dir_.write("good.dat", sealedUnder(requestDocument(sampleDevice())));
  const std::string publicKey = dir_.at("public.pem");
  std::filesystem::copy_file(keyholderKey("other_public_key.pem"), publicKey);
  ASSERT_EQ(chmod(publicKey.c_str(), 0644), 0);
  // This name holds control bytes. The expected sentence shows them as escapes inside quotes.
  const std::string hostile = dir_.at("k\x1B[2K\r.pem");
  for (const auto& [key, sentence] :
       {std::pair<std::string, std::string>{
            publicKey, publicKey + ": holds a public key; opening requests needs the private key"},
        {hostile, "\"" + dir_.path() + "/k\\x1B[2K\\r.pem\": cannot be read: No such file or "
                  "directory"}}) {
    ProcessRun run = runProcess(onTarget({INSTALLED_OPEN, "--key", key, dir_.at("good.dat")}),
                                Stderr::kCapture);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "activation-open: " + sentence + "\n");
  }
}

TEST(OpenCliInfo, HelpAndVersion) {
  ProcessRun help = runProcess(onTarget({INSTALLED_OPEN, "--help"}), Stderr::kCapture);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: activation-open --key PRIVATE-KEY", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  ProcessRun version = runProcess(onTarget({INSTALLED_OPEN, "--version"}), Stderr::kCapture);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "activation-open " PROJECT_VERSION_TEXT "\n");
}

TEST(OpenManPage, RendersCleanlyAndNamesEveryOptionAndFault) {
  for (const char* program : {"gzip", "preconv", "groff"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  const std::string page = std::string(STAGE_DIR) + "/share/man/man1/activation-open.1.gz";
  ProcessRun rendered = runProcess(
      {"sh", "-c", "gzip -dc \"$1\" | preconv | groff -man -Tutf8 -ww -P-cbou", "sh", page},
      Stderr::kCapture);
  EXPECT_EQ(rendered.status, 0);
  EXPECT_EQ(rendered.err, "");
  for (const char* word :
       {"--key", "--passphrase-file", "--json", "--raw", "--help", "--version", "unreadable",
        "not-base64", "bad-length", "not-for-this-key", "bad-document", "fingerprint-mismatch",
        "invalid-address", "PKCS#1", "PKCS#8", "DER", "jq", "EXIT STATUS"}) {
    EXPECT_NE(rendered.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
