// SPDX-License-Identifier: Apache-2.0
// The installed activation-grant, run as the key holder runs it. Licenses are verified by an
// independent verifier: OpenSSL's own command on the message rebuilt from the file, or the tests'
// own check.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "identity/identity.h"
#include "signing/grant_terms.h"
#include "support/keyholder_support.h"
#include "license/license_body.h"
#include "license/utc_time.h"
#include "support/license_check.h"
#include "support/param_name.h"
#include "support/requests.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/unseal.h"

namespace {

// Runs the installed activation-grant as a separate process and checks its exit status, standard
// output, standard error and the files it leaves behind. The cases cover grants, faulty requests,
// unusable keys, usage errors, output paths, write faults and the manual pages. The GrantCli
// fixture gives each test its own folder holding copies of the request and signing keys at mode
// 0600, plus a sealed request of the sample device; grant() adds those keys to each run unless the
// arguments name their own. Granted licenses are read back with checkLicense against the
// development signing public key, and one test also verifies the signature with the openssl
// command. Write faults are injected by preloading a library chosen through
// ACTIVATION_WRITE_FAULT, so those cases are skipped where preloadWorks() is false.
const std::string kSigningKey =
    std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem";
const std::string kSigningPublicKey =
    std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_public_key.pem";
// Paths under GRANT_KEYS_DIR; the encrypted signing key and its passphrase used by the key tests
// come from there.
std::string grantKey(const std::string& name) { return std::string(GRANT_KEYS_DIR) + "/" + name; }

// Key copies only their owner may read, so that no warning is due, and a request of the sample
// machine.
class GrantCli : public testing::Test {
 protected:
  void SetUp() override {
    // Copies go into the test's own folder, so their modes can be set without touching the shared
    // key files.
    std::filesystem::copy_file(testKeyPath("development_private_key.pem"), requestKey_);
    std::filesystem::copy_file(kSigningKey, signingKey_);
    // OnlyAReadablePrivateKeyIsWarnedAbout shows that a private key readable by group or others
    // draws a warning on standard error; without 0600 here, every test that expects an empty err
    // would fail.
    ASSERT_EQ(chmod(requestKey_.c_str(), 0600), 0);
    ASSERT_EQ(chmod(signingKey_.c_str(), 0600), 0);
    // A well-formed request for the sample device; tests that need a faulty or bare request write
    // their own beside it.
    dir_.write("request.dat", sealedUnder(requestDocument(sampleDevice())));
  }
  // activation-grant with both keys, a licensee and an expiry unless `args` give their own.
  // A key `args` give is taken in place of the fixture's.
  ProcessRun grant(const std::vector<std::string>& args) const {
    // The fixture keys come first and the caller's arguments after them, so a test can append
    // further options freely.
    std::vector<std::string> argv = {INSTALLED_GRANT};
    for (const auto& [option, key] :
         {std::pair<std::string, std::string>{"--request-key", requestKey_},
          {"--signing-key", signingKey_}}) {
      // Only an exact element counts as naming the option, so a test that passes "--signing-key"
      // with its own path replaces the fixture key instead of giving the option twice, which the
      // tool refuses as a usage error.
      if (std::find(args.begin(), args.end(), option) == args.end()) {
        argv.insert(argv.end(), {option, key});
      }
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // Standard error is captured apart from standard output, so tests can compare each stream on
    // its own.
    return runProcess(onTarget(argv), Stderr::kCapture);
  }
  // activation-grant as grant() runs it, with the write faults library preloaded and `fault`
  // chosen.
  ProcessRun grantWithFault(const std::string& fault, const std::vector<std::string>& args) const {
    // Not passed through onTarget and always given both fixture keys; every caller checks
    // preloadWorks() first, because under an emulator or the sanitizers the preload would not take
    // effect.
    std::vector<std::string> argv = {"env", "LD_PRELOAD=" WRITE_FAULTS,
                                     "ACTIVATION_WRITE_FAULT=" + fault, INSTALLED_GRANT,
                                     "--request-key", requestKey_, "--signing-key", signingKey_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, Stderr::kCapture);
  }
  // The payload of the license at `path`, checked as a customer's check would at `now`.
  LicensePayload checked(const std::string& path, std::int64_t now) const {
    LicensePayload payload;
    // EXPECT rather than ASSERT, so the payload is still returned and the calling test goes on to
    // its later checks even when the check fails.
    EXPECT_EQ(checkLicense(readFile(path), {rawPublicKey(kSigningPublicKey)}, now, payload),
              "valid");
    return payload;
  }
  // dir_ must stay declared before the path members, because they are initialised in declaration
  // order from dir_.at().
  TempDir dir_;
  const std::string requestKey_ = dir_.at("request_key.pem");
  const std::string signingKey_ = dir_.at("signing_key.pem");
  const std::string request_ = dir_.at("request.dat");
  const std::string license_ = dir_.at("license.txt");
};

// Whether a library can be preloaded into the tool: not under an emulator, nor beside the
// sanitizers' runtime, which must come first.
bool preloadWorks() {
#ifdef TOOL_UNDER_SANITIZER
  // The sanitizers' runtime must be loaded first, so a preloaded faults library cannot be used in
  // such a build.
  return false;
#else
  // An empty emulator name means the tool runs natively, where LD_PRELOAD takes effect.
  return targetEmulator().empty();
#endif
}

std::size_t entriesIn(const std::string& folder) {
  std::size_t count = 0;
  // directory_iterator skips "." and ".." but lists hidden files, so a leftover temporary file
  // such as ".license.txt.*" raises the count.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

// `openssl pkeyutl -verify -rawin` on the message rebuilt from the license file's body.
void expectOpensslVerifies(const TempDir& dir, const std::string& licensePath) {
  std::string body, problem;
  // The file is unarmoured and its body split into algorithm, key id, payload and signature; any
  // failure stops the test with the tool's reason.
  ASSERT_TRUE(unarmourLicense(readFile(licensePath), body, problem)) << problem;
  LicenseBody parts;
  ASSERT_TRUE(splitLicenseBody(body, parts, problem)) << problem;
  // The signed message is rebuilt by the tests' own licenseMessage from the parsed parts, so
  // openssl checks the file independently of how the tool produced it.
  dir.write("message.bin", licenseMessage(parts.algorithm, parts.keyId, parts.payload));
  dir.write("signature.bin", parts.signature);
  ProcessRun verify =
      runProcess({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", kSigningPublicKey,
                  "-in", dir.at("message.bin"), "-sigfile", dir.at("signature.bin")},
                 Stderr::kMerge);
  // pkeyutl exits 0 and prints the success text only when the signature matches the message under
  // the public key.
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("Signature Verified Successfully"), std::string::npos) << verify.out;
  // One extra byte after the payload must make the same signature fail, which shows that openssl
  // really compares the payload byte for byte.
  dir.write("message.bin", licenseMessage(parts.algorithm, parts.keyId, parts.payload + " "));
  EXPECT_NE(
      runProcess({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", kSigningPublicKey,
                  "-in", dir.at("message.bin"), "-sigfile", dir.at("signature.bin")},
                 Stderr::kMerge)
          .status,
      0);
}

// The request tool's file on this machine, granted; the license verifies with OpenSSL's own
// command and carries the request's fingerprint and the options given.
TEST_F(GrantCli, GrantsWhatTheInstalledRequestToolWrites) {
  // The fixture's request key is the development key, so a request written by a tool built with
  // another embedded key could not be opened here.
  if (!embeddedKeyIsDevelopmentKey())
    GTEST_SKIP() << "built with a key other than the development key";
  if (!CheckMacAddr(getLinuxMacAddr().c_str()))
    GTEST_SKIP() << "this machine has no valid identifier";
  if (!programInPath("openssl")) GTEST_SKIP() << "no `openssl` in PATH";
  const std::string file = dir_.at("activation.dat");
  // The request tool is expected to exit with 1 after writing its file, and that file is then
  // opened with the tests' own openRequest.
  ASSERT_EQ(runProcess(onTarget({INSTALLED_TOOL, file})).status, 1);
  const OpenedRequest request = openRequest(readFile(file));

  // before and after bracket the run, so the issued time the tool chose can be bounded without
  // knowing it exactly.
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  // A licensee with a non-ASCII letter and double quotes checks that the name round-trips
  // unchanged; the features are given in unsorted order.
  ProcessRun run = grant({"--licensee", "Zoë \"Nord\" Ltd.", "--expires", "2099-12-31", "--feature",
                          "pro", "--feature", "export", "--json", "--output", license_, file});
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expectOpensslVerifies(dir_, license_);

  const LicensePayload payload = checked(license_, after);
  EXPECT_EQ(payload.components, (std::map<std::string, std::string>{
                                    {"device", request.outer["deviceFingerPrint"].asString()}}));
  EXPECT_EQ(payload.match, 1);
  EXPECT_EQ(payload.licensee, "Zoë \"Nord\" Ltd.");
  // Features come back sorted ("export" before "pro"), not in the order they were given.
  EXPECT_EQ(payload.features, (std::vector<std::string>{"export", "pro"}));
  // A date with no time expires at the last second of that day in UTC: 2099-12-31 becomes
  // 2099-12-31T23:59:59Z.
  EXPECT_EQ(payload.expires, parseUtcTime("2099-12-31T23:59:59Z"));
  EXPECT_GE(payload.issued, before);
  EXPECT_LE(payload.issued, after);
  // With no --not-before, the license is valid from the moment it was issued.
  EXPECT_EQ(payload.notBefore, payload.issued);

  // With --json, standard output is a single strict JSON object describing the grant, and its
  // fields must agree with the signed payload.
  const Json::Value printed = parseStrictJson(run.out);
  EXPECT_EQ(printed["license"].asString(), license_);
  EXPECT_EQ(printed["request"].asString(), file);
  EXPECT_EQ(printed["serial"].asString(), payload.serial);
  EXPECT_EQ(printed["licensee"].asString(), payload.licensee);
  EXPECT_EQ(printed["issued"].asString(), formatUtcTime(payload.issued));
  EXPECT_EQ(printed["expires"].asString(), "2099-12-31T23:59:59Z");
  EXPECT_EQ(printed["bind"]["components"]["device"].asString(), payload.components.at("device"));
  // The key id is printed as the hex of keyIdOf over the raw public key.
  EXPECT_EQ(printed["keyId"].asString(), hexOf(keyIdOf(rawPublicKey(kSigningPublicKey))));
}

// Every component bound, two to match, a start in the future and no expiry; the text report.
TEST_F(GrantCli, BindsEveryComponentAndReportsForPeople) {
  // "never" leaves the payload without an expiry, and --match 2 asks that two of the three bound
  // components match.
  ProcessRun run =
      grant({"--licensee", "Example GmbH", "--expires", "never", "--not-before", "2030-01-01",
             "--bind", "device,first,disk", "--match", "2", "--output", license_, request_});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::int64_t start = *parseUtcTime("2030-01-01T00:00:00Z");
  LicensePayload early;
  // One second before the start the check says not-yet-valid, while at exactly the start (checked
  // below) it is valid, so the start itself is inclusive.
  EXPECT_EQ(checkLicense(readFile(license_), {rawPublicKey(kSigningPublicKey)}, start - 1, early),
            "not-yet-valid");
  const LicensePayload payload = checked(license_, start);
  const StringMembers device = sampleDevice();
  // Each bind name maps to a request field, fingerprinted: device to macAddress, disk to diskInfo,
  // first to firstMacAddress.
  EXPECT_EQ(payload.components, (std::map<std::string, std::string>{
                                    {"device", fingerprintOf(device.at("macAddress"))},
                                    {"disk", fingerprintOf(device.at("diskInfo"))},
                                    {"first", fingerprintOf(device.at("firstMacAddress"))}}));
  EXPECT_EQ(payload.match, 2);
  EXPECT_FALSE(payload.expires);
  EXPECT_TRUE(payload.features.empty());
  // The text report lists bound components in key order (device, disk, first) rather than --bind
  // order, states "2 of 3 must match", prints "none" for no features, and ends with an empty line.
  EXPECT_EQ(run.out, license_ +
                         ": granted\n"
                         "  serial      " +
                         payload.serial +
                         "\n"
                         "  licensee    \"Example GmbH\"\n"
                         "  issued      " +
                         formatUtcTime(payload.issued) +
                         "\n"
                         "  valid       from 2030-01-01T00:00:00Z and never expires\n"
                         "  bound       device " +
                         payload.components.at("device") + ", disk " +
                         payload.components.at("disk") + ", first " +
                         payload.components.at("first") +
                         " (2 of 3 must match)\n"
                         "  features    none\n"
                         "  key id      " +
                         hexOf(keyIdOf(rawPublicKey(kSigningPublicKey))) + "\n\n");
}

// A request with any fault grants nothing: its fault, status 1, no file.
TEST_F(GrantCli, AFaultyRequestGrantsNothing) {
  // A good sealed request, from which each faulty variant is made.
  const std::string good = sealedUnder(requestDocument(sampleDevice()));
  // '#' is not in the base64 alphabet, so decoding fails before anything else is looked at.
  dir_.write("not_base64.dat", "#" + good);
  // A truncated copy of the good request, expected to be refused as bad-length.
  dir_.write("bad_length.dat", good.substr(0, 168));
  // Sealed for a different public key, so the fixture's request key cannot open it.
  dir_.write("other_key.dat",
             sealedUnder(requestDocument(sampleDevice()), keyholderKey("other_public_key.pem")));
  // Opens correctly but holds a document without the request's expected fields.
  dir_.write("bad_document.dat", sealedUnder("{\"platform\":\"linux\"}"));
  // The fingerprint is overridden with a value that does not follow from the device fields.
  dir_.write("fingerprint.dat",
             sealedUnder(requestDocument(sampleDevice(), {{"deviceFingerPrint", "0"}})));
  StringMembers badAddress = sampleDevice();
  // An all-zero address is refused as invalid-address even though the request is otherwise well
  // formed.
  badAddress["macAddress"] = "00-00-00-00-00-00";
  dir_.write("address.dat", sealedUnder(requestDocument(badAddress)));
  // missing.dat is never written, so its row exercises the unreadable-file path.
  const std::pair<const char*, const char*> rows[] = {
      {"missing.dat", "unreadable"},        {"not_base64.dat", "not-base64"},
      {"bad_length.dat", "bad-length"},     {"other_key.dat", "not-for-this-key"},
      {"bad_document.dat", "bad-document"}, {"fingerprint.dat", "fingerprint-mismatch"},
      {"address.dat", "invalid-address"}};
  for (const auto& [name, fault] : rows) {
    ProcessRun run =
        grant({"--licensee", "x", "--expires", "never", "--output", license_, dir_.at(name)});
    EXPECT_EQ(run.status, 1) << name << run.err;
    EXPECT_EQ(run.out, "");
    // rfind with position 0 is a starts-with check: the message must begin with the tool's name
    // and the request path.
    EXPECT_EQ(run.err.rfind("activation-grant: " + dir_.at(name) + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(std::string("(") + fault + "); nothing is granted\n"), std::string::npos)
        << run.err;
    // A refused request must not create the output, not even an empty file.
    EXPECT_FALSE(std::filesystem::exists(license_)) << name;
  }
}

TEST_F(GrantCli, RefusesToBindWhatTheRequestHasNot) {
  StringMembers device = sampleDevice();
  // Emptying these fields leaves a request that can only bind the device component.
  device["firstMacAddress"] = "";
  device["diskInfo"] = "";
  dir_.write("bare.dat", sealedUnder(requestDocument(device)));
  // Both a lone missing component and a list where only one part is missing are refused whole; the
  // tool never binds just the parts that are present.
  for (const char* bind : {"first", "device,disk"}) {
    ProcessRun run = grant({"--licensee", "x", "--expires", "never", "--bind", bind, "--output",
                            license_, dir_.at("bare.dat")});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(dir_.at("bare.dat") + ": cannot bind \""), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(license_));
  }
  // The same bare request grants when nothing beyond the default device binding is asked for.
  EXPECT_EQ(
      grant({"--licensee", "x", "--expires", "never", "--output", license_, dir_.at("bare.dat")})
          .status,
      0);
}

TEST_F(GrantCli, AnExistingLicenseIsReplacedOnlyWithForce) {
  // An earlier license sits at the output path before the run.
  dir_.write("license.txt", "earlier\n");
  const std::vector<std::string> args = {"--licensee", "x",      "--expires", "never",
                                         "--output",   license_, request_};
  ProcessRun refused = grant(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "activation-grant: " + license_ + ": exists already (--force replaces it)\n");
  EXPECT_EQ(readFile(license_), "earlier\n");
  std::vector<std::string> forced = args;
  // --force is put first to show its position among the arguments does not matter.
  forced.insert(forced.begin(), "--force");
  ASSERT_EQ(grant(forced).status, 0);
  checked(license_, static_cast<std::int64_t>(std::time(nullptr)));
  std::size_t entries = 0;
  // Temporary files start with ".license.txt.", so any such name left in the folder means the
  // replacement left a stray file.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    entries += entry.path().filename().string().rfind(".license.txt.", 0) == 0;
  }
  EXPECT_EQ(entries, 0u) << "a temporary file was left behind";
}

TEST_F(GrantCli, UnusableKeysExitTwoAndGrantNothing) {
  struct Row {
    std::vector<std::string> keys;
    std::string message;
  };
  // An encrypted Ed25519 signing key; it decrypts only with the passphrase file used at the end of
  // the test.
  const std::string encrypted = grantKey("development_signing_encrypted.pem");
  const std::string rsa = testKeyPath("development_private_key.pem");
  // Each row sets both keys itself. The row with --passphrase-file still reports no passphrase,
  // because the expected message shows that option does not apply to the signing key, which needs
  // --signing-passphrase-file. The last row gives an empty path, which is shown quoted as "".
  for (const Row& row :
       {Row{{"--request-key", requestKey_, "--signing-key", rsa},
            rsa + ": holds RSA key, not an Ed25519 private key"},
        Row{{"--request-key", requestKey_, "--signing-key", kSigningPublicKey},
            kSigningPublicKey + ": holds an Ed25519 public key"},
        Row{{"--request-key", requestKey_, "--signing-key", encrypted, "--passphrase-file",
             keyholderKey("passphrase.txt")},
            encrypted +
                ": is encrypted and no passphrase was given (use --signing-passphrase-file)"},
        Row{{"--request-key", requestKey_, "--signing-key", encrypted, "--signing-passphrase-file",
             keyholderKey("passphrase.txt")},
            encrypted + ": the passphrase given does not decrypt it"},
        Row{{"--request-key", signingKey_, "--signing-key", signingKey_},
            signingKey_ + ": holds ED25519 key, not an RSA key"},
        Row{{"--request-key", requestKey_, "--signing-key", dir_.at("none.pem")},
            dir_.at("none.pem") + ": cannot be read: No such file or directory"},
        Row{{"--request-key", "", "--signing-key", signingKey_},
            "\"\": cannot be read: No such file or directory"}}) {
    // The keys come only from the row; grant() is not used, so no fixture key is added.
    std::vector<std::string> argv = {INSTALLED_GRANT};
    argv.insert(argv.end(), row.keys.begin(), row.keys.end());
    argv.insert(argv.end(),
                {"--licensee", "x", "--expires", "never", "--output", license_, request_});
    ProcessRun run = runProcess(onTarget(argv), Stderr::kCapture);
    // Unusable keys exit with 2, apart from the 1 given for faulty requests and refused outputs.
    EXPECT_EQ(run.status, 2) << row.message;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("activation-grant: " + row.message), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(license_));
  }
  // The right passphrase option decrypts the encrypted key and the grant succeeds, so the earlier
  // refusals came from the options and not from the key file.
  ProcessRun withPassphrase =
      grant({"--signing-key", encrypted, "--signing-passphrase-file", grantKey("passphrase.txt"),
             "--licensee", "x", "--expires", "never", "--output", license_, request_});
  EXPECT_EQ(withPassphrase.status, 0) << withPassphrase.err;
}

// --licensee and --expires with `count` features of 64 characters.
std::vector<std::string> manyFeatures(int count) {
  // Each feature is 61 'f' characters followed by a three-digit number from 100 + i, so every one
  // is 64 characters long and no two are alike.
  std::vector<std::string> args = {"--licensee", "x", "--expires", "never"};
  for (int i = 0; i < count; ++i) {
    args.insert(args.end(), {"--feature", std::string(61, 'f') + std::to_string(100 + i)});
  }
  return args;
}

TEST_F(GrantCli, UsageErrorsExitTwoAndGrantNothing) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<std::string> tail = {"--output", license_, request_};
  // with() appends the output and request to a row's options; rows that test a missing or
  // misplaced output or request spell out their arguments instead.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  // Rows cover missing and repeated options, bad times and names, unknown, abbreviated and
  // ambiguous options, control characters shown escaped, refused output names, and a payload too
  // large: 119 features of 64 characters exceed the limit. "--exp" and "--vers" are unambiguous
  // prefixes reported under the full option name, while "-x.lic" is reported as the unknown short
  // option '-x'.
  for (const Row& row :
       {Row{with({"--expires", "never"}), "no licensee given"},
        Row{with({"--licensee", "x"}), "no expiry given (--expires TIME|never)"},
        Row{{"--licensee", "x", "--expires", "never", request_}, "no license file given"},
        Row{{"--licensee", "x", "--expires", "never", "--output", license_},
            "no request file given"},
        Row{with({"--licensee", "x", "--expires", "never", request_}), "give one request file"},
        Row{with({"--licensee", "x", "--expires", "2027-02-30"}),
            "--expires \"2027-02-30\" is not"},
        Row{with({"--licensee", "x", "--expires", "2000-01-01"}), "is already past"},
        Row{with({"--licensee", "x", "--expires", "2099-01-01", "--not-before", "2099-01-02"}),
            "is not after --not-before"},
        Row{with({"--licensee", "x", "--expires", "never", "--not-before", "tomorrow"}),
            "--not-before \"tomorrow\" is not"},
        Row{with({"--licensee", "", "--expires", "never"}), "--licensee must be"},
        Row{with({"--licensee", "x", "--expires", "never", "--feature", "a b"}),
            "--feature \"a b\""},
        Row{with({"--licensee", "x", "--expires", "never", "--bind", "device,mac"}),
            "\"mac\" is not a component"},
        Row{with({"--licensee", "x", "--expires", "never", "--match", "2"}),
            "--match 2 is more than the 1 bound component"},
        Row{with({"--licensee", "x", "--expires", "never", "--frobnicate"}),
            "unknown option '--frobnicate'"},
        Row{with({"--licensee", "x", "--expires", "never", "-x.lic"}), "unknown option '-x'"},
        Row{{"--licensee", "x", "--output", license_, request_, "--expires"},
            "option '--expires' needs an argument"},
        Row{{"--licensee", "x", "--output", license_, request_, "--exp"},
            "option '--expires' needs an argument"},
        Row{with({"--licensee", "x", "--expires", "never", "--force=yes"}),
            "option '--force' takes no argument"},
        Row{with({"--licensee", "x", "--expires", "never", "--json=1"}),
            "option '--json' takes no argument"},
        Row{with({"--licensee", "x", "--expires", "never", "--help=x"}),
            "option '--help' takes no argument"},
        Row{with({"--licensee", "x", "--expires", "never", "--vers=x"}),
            "option '--version' takes no argument"},
        Row{with({"--licensee", "x", "--expires", "never", "--sign", "k"}),
            "option '--sign' is ambiguous (--signing-key, --signing-passphrase-file)"},
        Row{with({"--licensee", "x", "--expires", "never", "--f=x"}),
            "option '--f' is ambiguous (--feature, --force)"},
        Row{with({"--licensee", "x", "--expires", "never", "--\x1B[2K\rok"}),
            "unknown option \"--\\x1B[2K\\rok\""},
        Row{with({"--licensee", "x", "--expires", "never", "--not-before", "2027\x1B[31m"}),
            "--not-before \"2027\\x1B[31m\" is not"},
        Row{with({"--licensee", "x", "--licensee", "y", "--expires", "never"}),
            "--licensee is given more than once"},
        Row{with({"--licensee", "x", "--expires", "never", "--expires", "2099-01-01"}),
            "--expires is given more than once"},
        Row{with({"--licensee", "x", "--expires", "never", "--not-before", "2030-01-01",
                  "--not-before", "2030-01-02"}),
            "--not-before is given more than once"},
        Row{with({"--licensee", "x", "--expires", "never", "--output", license_}),
            "--output is given more than once"},
        Row{with({"--licensee", "x", "--expires", "never", "--bind", "device", "--bind", "disk"}),
            "--bind is given more than once"},
        Row{with({"--licensee", "x", "--expires", "never", "--match", "1", "--match", "1"}),
            "--match is given more than once"},
        Row{with({"--licensee", "x", "--expires", "never", "--request-key", "k", "--request-key",
                  "k"}),
            "--request-key is given more than once"},
        Row{{"--licensee", "x", "--expires", "never", "--output", "", request_},
            "--output \"\" names no file"},
        Row{{"--licensee", "x", "--expires", "never", "--output", "-", request_},
            "--output -: a license is written to a file, not to standard output"},
        Row{with({"--licensee", "Evil Corp \u202EHbmG elpmaxE", "--expires", "never"}),
            "--licensee \"Evil Corp \\u202EHbmG elpmaxE\" holds U+202E"},
        Row{with({"--licensee", "Ex\u2029ample", "--expires", "never"}), "holds U+2029"},
        Row{with({"--licensee", "x", "--expires", "never", "--feature", "a", "--feature", "a"}),
            "--feature \"a\" is given twice"},
        Row{with(manyFeatures(119)), "bytes, more than the 8192 a license may carry"}}) {
    // Every usage error must exit 2, print nothing to standard output, start with the tool's name,
    // point to --help and create no license.
    ProcessRun run = grant(row.args);
    EXPECT_EQ(run.status, 2) << row.message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("activation-grant: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Try 'activation-grant --help'"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(license_)) << row.message;
  }
  // Run without grant(), so no key options are added at all; the request key is the one reported
  // missing.
  ProcessRun noKeys = runProcess(onTarget({INSTALLED_GRANT, "--licensee", "x", "--expires", "never",
                                           "--output", license_, request_}),
                                 Stderr::kCapture);
  EXPECT_EQ(noKeys.status, 2);
  EXPECT_NE(noKeys.err.find("no request key given"), std::string::npos) << noKeys.err;
}

// Along the ways out (granted, a faulty request, an existing output, an unusable key): no invalid
// access, no use of uninitialised bytes, no definite leak.
TEST_F(GrantCli, RunsCleanUnderMemcheck) {
#ifdef TOOL_UNDER_SANITIZER
  // Both memcheck and the sanitizers instrument memory, so the two cannot be combined in one run.
  GTEST_SKIP() << "built with the sanitizers, which memcheck cannot run alongside";
#endif
  if (!targetEmulator().empty()) {
    GTEST_SKIP() << "the tool is built for another architecture and runs under its emulator, "
                    "which memcheck cannot run";
  }
  if (!programInPath("valgrind")) GTEST_SKIP() << "no `valgrind` in PATH";
  // A 100-character prefix of the good request, to take the faulty-request path.
  dir_.write("short.dat", readFile(request_).substr(0, 100));
  struct Row {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<std::string> keys = {"--request-key", requestKey_, "--signing-key", signingKey_,
                                         "--licensee",    "x",         "--expires",     "never"};
  // Order matters: the second row writes to license_, which the first row has just created, so it
  // is refused as already existing and exits 1.
  for (const Row& row :
       {Row{{"--bind", "device,first,disk", "--json", "--output", license_, request_}, 0},
        Row{{"--output", license_, request_}, 1},
        Row{{"--output", dir_.at("other.txt"), dir_.at("short.dat")}, 1}}) {
    // --error-exitcode=99 turns any memcheck error into exit status 99, which fails the status
    // check; only definite leaks count as errors.
    std::vector<std::string> argv = {"valgrind",
                                     "-q",
                                     "--error-exitcode=99",
                                     "--leak-check=full",
                                     "--errors-for-leak-kinds=definite",
                                     "--track-origins=yes",
                                     INSTALLED_GRANT};
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ProcessRun run = runProcess(argv, Stderr::kCapture);
    EXPECT_EQ(run.status, row.status) << run.err;
  }
  // The RSA request key given as the signing key takes the unusable-key path, which exits 2.
  ProcessRun badKey =
      runProcess({"valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                  "--errors-for-leak-kinds=definite", INSTALLED_GRANT, "--request-key", requestKey_,
                  "--signing-key", requestKey_, "--licensee", "x", "--expires", "never", "--output",
                  license_, request_},
                 Stderr::kCapture);
  EXPECT_EQ(badKey.status, 2) << badKey.err;
}

// The payload's size is known before anything is signed: at the check's limit a license is
// granted and reads back valid; one byte more is a usage error that names both sizes.
TEST_F(GrantCli, PayloadUpToTheCheckLimitIsGranted) {
  // The size of the payload is worked out with grantedPayloadSize before the tool is run.
  GrantTerms terms;
  terms.licensee = "x";
  // Features of 64 characters are added while one more, plus 3 further bytes, would still fit
  // under kMaxLicensePayload.
  for (int i = 0; grantedPayloadSize(terms, 0) + 67 <= kMaxLicensePayload; ++i) {
    terms.features.push_back(std::string(61, 'f') + std::to_string(100 + i));
  }
  // The licensee is then padded with 'x' so that the computed payload size equals the limit
  // exactly.
  terms.licensee.append(kMaxLicensePayload - grantedPayloadSize(terms, 0), 'x');
  // The padding must stay within the licensee's own size limit, or the run would fail for that
  // reason instead.
  ASSERT_LE(terms.licensee.size(), kMaxLicenseeSize);
  std::vector<std::string> args = {"--licensee", terms.licensee, "--expires", "never"};
  for (const std::string& feature : terms.features) args.insert(args.end(), {"--feature", feature});
  args.insert(args.end(), {"--output", license_, request_});
  ProcessRun granted = grant(args);
  ASSERT_EQ(granted.status, 0) << granted.err;
  std::string body, problem;
  ASSERT_TRUE(unarmourLicense(readFile(license_), body, problem)) << problem;
  // The armoured body is the fixed offset plus the payload, so its size shows the payload reached
  // the limit exactly.
  EXPECT_EQ(body.size(), kLicensePayloadOffset + kMaxLicensePayload);
  checked(license_, static_cast<std::int64_t>(std::time(nullptr)));

  // One more licensee byte takes the payload one byte over, to 8193. The output is moved to a
  // fresh path because license_ now exists, and reusing it would yield the exists-already refusal
  // with status 1 instead.
  args[1] += "x";
  args[args.size() - 2] = dir_.at("over.txt");
  ProcessRun over = grant(args);
  EXPECT_EQ(over.status, 2);
  EXPECT_NE(over.err.find("the license's payload would be 8193 bytes, more than the 8192 a "
                          "license may carry"),
            std::string::npos)
      << over.err;
  // The oversize case is refused before anything is written.
  EXPECT_FALSE(std::filesystem::exists(dir_.at("over.txt")));
}

// What may stand at --output: only a regular file that is none of the command's inputs is
// replaced, and only with --force; the hint names --force only where it would help.
struct OutputCase {
  const char* title;
  // Called inside the test, with its folder and keys already present, so a case can also make
  // links to them.
  std::string (*make)(const TempDir& dir);  // the output path, made ready
  bool force;
  std::string refusal;                      // after the path; "" when granted
};

// gtest prints a parameter with this, so failures name the case by its title.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.title; }

class GrantOutput : public GrantCli, public testing::WithParamInterface<OutputCase> {};

TEST_P(GrantOutput, IsReplacedOnlyWhenARegularFileThatIsNoInput) {
  const OutputCase& c = GetParam();
  // Written so the "passphrase file" case has an input at that path; every case passes it as
  // --passphrase-file.
  dir_.write("passphrase.txt", "secret\n");
  const std::string output = c.make(dir_);
  struct stat before {};
  // lstat, not stat, so that a symbolic link is inspected itself and a dangling one still counts
  // as existing.
  const bool existed = lstat(output.c_str(), &before) == 0;
  // Content is kept only for regular files, so their bytes can be compared after a refusal.
  const std::string content = existed && S_ISREG(before.st_mode) ? readFile(output) : "";
  std::vector<std::string> args = {"--passphrase-file", dir_.at("passphrase.txt"), "--licensee",
                                   "x", "--expires", "never", "--output", output, request_};
  if (c.force) args.insert(args.begin(), "--force");
  ProcessRun run = grant(args);
  if (c.refusal.empty()) {
    EXPECT_EQ(run.status, 0) << run.err;
    checked(output, static_cast<std::int64_t>(std::time(nullptr)));
    return;
  }
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  // A refusal is exactly the path, a colon and the case's reason, with status 1 and nothing on
  // standard output.
  EXPECT_EQ(run.err, "activation-grant: " + output + ": " + c.refusal + "\n");
  struct stat after {};
  // The refusal must neither create nor remove anything at the path.
  ASSERT_EQ(lstat(output.c_str(), &after), existed ? 0 : -1);
  if (!existed) return;
  // The same inode and mode show that the entry was not swapped out for a new file of the same
  // name.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  if (S_ISREG(before.st_mode)) {
    EXPECT_EQ(readFile(output), content);
  }
}

std::string regularFile(const TempDir& dir) {
  dir.write("earlier.lic", "earlier\n");
  return dir.at("earlier.lic");
}

// Binding an AF_UNIX socket creates a socket node at the path; closing the descriptor leaves that
// node in place for the case.
std::string socketFile(const TempDir& dir) {
  const std::string path = dir.at("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit in sun_path with its terminating zero; address is zero-initialised, so
  // copying at most size - 1 bytes leaves it terminated.
  EXPECT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
  return path;
}

// The suffix shared by refusals of anything that is not a regular file.
const char kNever[] = ", not a license file; it is never replaced";

// Only "nothing there" and a regular file given --force are granted. Directories, names ending in
// "/" or ".", symbolic links of any kind, devices, FIFOs and sockets are refused even with
// --force, and so are the command's own inputs, including a hard link that gives the request key
// another name.
INSTANTIATE_TEST_SUITE_P(
    Table, GrantOutput,
    testing::Values(
        OutputCase{"nothing there", [](const TempDir& d) { return d.at("new.lic"); }, false, ""},
        OutputCase{"a regular file", regularFile, false, "exists already (--force replaces it)"},
        OutputCase{"a regular file with force", regularFile, true, ""},
        OutputCase{"a directory",
                   [](const TempDir& d) {
                     // The directory is created so that the path exists and is a directory.
                     d.mkdir("folder");
                     return d.at("folder");
                   },
                   false, std::string("is a directory") + kNever},
        OutputCase{"a directory with force",
                   [](const TempDir& d) {
                     d.mkdir("folder");
                     return d.at("folder");
                   },
                   true, std::string("is a directory") + kNever},
        OutputCase{"a path ending in a slash",
                   [](const TempDir& d) { return d.at("new") + "/"; }, true,
                   std::string("names a folder") + kNever},
        OutputCase{"a regular file's name ending in a slash, with force",
                   [](const TempDir& d) { return regularFile(d) + "/"; }, true,
                   std::string("names a folder") + kNever},
        OutputCase{"a path ending in a dot",
                   [](const TempDir& d) { return d.at("."); }, true,
                   std::string("names a folder") + kNever},
        OutputCase{"a dangling symbolic link",
                   [](const TempDir& d) {
                     // The link points at a name that does not exist, so it dangles.
                     EXPECT_EQ(symlink("nowhere", d.at("dangling.lic").c_str()), 0);
                     return d.at("dangling.lic");
                   },
                   false, std::string("is a symbolic link") + kNever},
        OutputCase{"a symbolic link to a license, with force",
                   [](const TempDir& d) {
                     // The link leads to a real regular file, yet it is refused as a link even
                     // with --force.
                     EXPECT_EQ(symlink(regularFile(d).c_str(), d.at("link.lic").c_str()), 0);
                     return d.at("link.lic");
                   },
                   true, std::string("is a symbolic link") + kNever},
        OutputCase{"a symbolic link to standard output, with force",
                   [](const TempDir& d) {
                     // A link whose target would be the tool's own standard output; it is refused
                     // as a link like any other.
                     EXPECT_EQ(symlink("/proc/self/fd/1", d.at("out.lic").c_str()), 0);
                     return d.at("out.lic");
                   },
                   true, std::string("is a symbolic link") + kNever},
        OutputCase{"a device, with force", [](const TempDir&) { return std::string("/dev/null"); },
                   true, std::string("is a character device") + kNever},
        OutputCase{"a FIFO, with force",
                   [](const TempDir& d) {
                     // A FIFO with no reader; the tool must refuse it instead of opening it.
                     EXPECT_EQ(mkfifo(d.at("fifo").c_str(), 0600), 0);
                     return d.at("fifo");
                   },
                   true, std::string("is a FIFO") + kNever},
        OutputCase{"a socket, with force", socketFile, true, std::string("is a socket") + kNever},
        OutputCase{"the signing key, with force",
                   [](const TempDir& d) { return d.at("signing_key.pem"); }, true,
                   "is the signing key (--signing-key); it is never replaced"},
        OutputCase{"a hard link to the request key, with force",
                   [](const TempDir& d) {
                     // A hard link shares the request key's inode under another name, so its
                     // refusal shows the tool compares files themselves and not just their names.
                     EXPECT_EQ(link(d.at("request_key.pem").c_str(), d.at("key.lic").c_str()), 0);
                     return d.at("key.lic");
                   },
                   true, "is the request key (--request-key); it is never replaced"},
        OutputCase{"the request, with force", [](const TempDir& d) { return d.at("request.dat"); },
                   true, "is the request; it is never replaced"},
        OutputCase{"the passphrase file, with force",
                   [](const TempDir& d) { return d.at("passphrase.txt"); }, true,
                   "is the request key's passphrase file (--passphrase-file); it is never "
                   "replaced"}),
    TitleAsName());

// Names in every sentence are shown escaped: a name cannot make a refusal pass for a grant.
TEST_F(GrantCli, NamesInSentencesAreEscaped) {
  // A file name with control characters and ": granted" in it; unescaped, it could make the
  // refusal printed for it read like a grant.
  const std::string hostile = dir_.at("x\x1B[2K\rok.lic: granted");
  dir_.write("x\x1B[2K\rok.lic: granted", "earlier\n");
  ProcessRun exists =
      grant({"--licensee", "x", "--expires", "never", "--output", hostile, request_});
  EXPECT_EQ(exists.status, 1);
  // The name is shown quoted, with its control characters written as escapes.
  EXPECT_EQ(exists.err,
            "activation-grant: \"" + dir_.path() +
                "/x\\x1B[2K\\rok.lic: granted\": exists already (--force replaces it)\n");
  StringMembers device = sampleDevice();
  device["diskInfo"] = "";
  // The request's name is escaped the same way in the bind refusal.
  const std::string request = dir_.at("r\x1B[2K.dat");
  dir_.write("r\x1B[2K.dat", sealedUnder(requestDocument(device)));
  ProcessRun bind = grant({"--licensee", "x", "--expires", "never", "--bind", "disk", "--output",
                           license_, request});
  EXPECT_EQ(bind.status, 1);
  EXPECT_EQ(bind.err.rfind("activation-grant: \"" + dir_.path() + "/r\\x1B[2K.dat\": cannot bind",
                           0),
            0u)
      << bind.err;
  // The folder with a control character in its name does not exist, so writing fails with ENOENT
  // and the name is still shown escaped.
  ProcessRun unwritable = grant(
      {"--licensee", "x", "--expires", "never", "--output", dir_.at("no\x1B/x.lic"), request_});
  EXPECT_EQ(unwritable.err, "activation-grant: \"" + dir_.path() +
                                "/no\\x1B/x.lic\": cannot be written: No such file or directory\n");
  // A missing signing key with such a name is reported escaped as well, with exit status 2.
  ProcessRun key = runProcess(
      onTarget({INSTALLED_GRANT, "--request-key", requestKey_, "--signing-key",
                dir_.at("k\x1B[31m.pem"), "--licensee", "x", "--expires", "never", "--output",
                license_, request_}),
      Stderr::kCapture);
  EXPECT_EQ(key.status, 2);
  EXPECT_EQ(key.err, "activation-grant: \"" + dir_.path() +
                         "/k\\x1B[31m.pem\": cannot be read: No such file or directory\n");
}

// A name of NAME_MAX bytes is written, through an unnamed file or, where there are none, a short
// name of its own; either way nothing else is left in the folder.
TEST_F(GrantCli, AnyNameTheFolderTakesIsWritten) {
  // "" uses the tool's normal way of writing; "no-unnamed-files" takes that way away, so the tool
  // must fall back to a short temporary name of its own.
  for (const char* fault : {"", "no-unnamed-files"}) {
    if (*fault != '\0' && !preloadWorks()) continue;
    TempDir folder;
    // 255 bytes, the longest name a common Linux file system takes in one component.
    const std::string name = folder.at(std::string(255, 'n'));
    const std::vector<std::string> args = {"--licensee", "x", "--expires", "never", "--output", name,
                                           request_};
    ProcessRun run = *fault != '\0' ? grantWithFault(fault, args) : grant(args);
    EXPECT_EQ(run.status, 0) << fault << run.err;
    checked(name, static_cast<std::int64_t>(std::time(nullptr)));
    // A fresh folder for each round, so exactly one entry means that no temporary file was left
    // beside the license.
    EXPECT_EQ(entriesIn(folder.path()), 1u) << fault;
  }
  // 256 bytes is one too many, and the system's own error is reported.
  ProcessRun tooLong = grant({"--licensee", "x", "--expires", "never", "--output",
                              dir_.at(std::string(256, 'n')), request_});
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_NE(tooLong.err.find(": cannot be written: File name too long"), std::string::npos)
      << tooLong.err;
}

// The writing of the license failed or interrupted on purpose: a folder that cannot be synced
// after the license is in place is a warning, and an interrupted run leaves no other file.
struct WriteFaultCase {
  const char* title;
  const char* fault;  // ACTIVATION_WRITE_FAULT
  bool replace;       // an earlier license is there, and --force
  int status;         // -1: ended by the signal
  bool granted;       // the new license is in place
  const char* says;    // on standard error
};

// gtest prints a parameter with this, so failures name the case by its title.
void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.title; }

class GrantWriteFault : public GrantCli, public testing::WithParamInterface<WriteFaultCase> {};

TEST_P(GrantWriteFault, LeavesTheLicenseWholeOrNotAtAllAndNoOtherFile) {
  const WriteFaultCase& c = GetParam();
  // Every case needs the faults library preloaded.
  if (!preloadWorks()) GTEST_SKIP() << "the tool cannot be run with a preloaded library here";
  TempDir folder;
  const std::string license = folder.at("license.lic");
  // For the replacing cases an earlier license is present and --force is given.
  if (c.replace) folder.write("license.lic", "earlier\n");
  std::vector<std::string> args = {"--licensee", "x", "--expires", "never", "--output", license,
                                   request_};
  if (c.replace) args.insert(args.begin(), "--force");
  ProcessRun run = grantWithFault(c.fault, args);
  EXPECT_EQ(run.status, c.status) << run.err;
  // A folder that cannot be synced still exits 0, but must print exactly this warning.
  if (std::string(c.fault) == "folder-sync") {
    EXPECT_EQ(run.err, "activation-grant: warning: " + license +
                           ": the license is in place, but its folder " + folder.path() +
                           " cannot be synced (Input/output error): a crash soon after may lose "
                           "it\n");
  }
  // The folder holds one entry when the new license or the earlier one is in place, and none
  // otherwise; any extra entry would be a leftover file.
  EXPECT_EQ(entriesIn(folder.path()), c.granted || c.replace ? 1u : 0u);
  if (c.granted) {
    checked(license, static_cast<std::int64_t>(std::time(nullptr)));
  } else if (c.replace) {
    EXPECT_EQ(readFile(license), "earlier\n");
  }
  if (c.status == 0) {
    // A successful run's report starts with the license path and "granted".
    EXPECT_EQ(run.out.rfind(license + ": granted\n", 0), 0u) << run.out;
  }
  if (*c.says != '\0') {
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

// Status -1 marks a run ended by a signal. "swap-at-exchange" puts another file at the path
// mid-replacement and expects exit 1 with the earlier file kept; the "no-proc" and
// "no-unnamed-files" cases must still grant.
INSTANTIATE_TEST_SUITE_P(
    Table, GrantWriteFault,
    testing::Values(
        WriteFaultCase{"folder not synced", "folder-sync", false, 0, true,
                       "license.lic: the license is in place, but its folder "},
        WriteFaultCase{"another file put there while replacing", "swap-at-exchange", true, 1,
                       false, "license.lic: changed while it was being replaced; it is left as it was\n"},
        WriteFaultCase{"interrupted while writing", "interrupt-at-sync", false, -1, false, ""},
        WriteFaultCase{"interrupted while writing a replacement", "interrupt-at-sync", true, -1,
                       false, ""},
        WriteFaultCase{"interrupted while replacing", "interrupt-at-rename", true, -1, true, ""},
        WriteFaultCase{"without /proc", "no-proc", false, 0, true, ""},
        WriteFaultCase{"without /proc, replacing", "no-proc", true, 0, true, ""},
        WriteFaultCase{"without unnamed files", "no-unnamed-files", false, 0, true, ""},
        WriteFaultCase{"without unnamed files, replacing", "no-unnamed-files", true, 0, true, ""},
        WriteFaultCase{"without unnamed files, interrupted while writing",
                       "no-unnamed-files,interrupt-at-sync", false, -1, true, ""},
        WriteFaultCase{"without unnamed files, interrupted while replacing",
                       "no-unnamed-files,interrupt-at-rename", true, -1, true, ""}),
    TitleAsName());

// A report that cannot be written is not a success, though the license is in place: a full
// device, or a pipe no one reads any more (a FIFO whose only reader is closed before the tool
// starts), which is an error and not the end of the tool.
TEST_F(GrantCli, UnwritableReportIsAFailure) {
  // /dev/full accepts opening but fails every write with ENOSPC.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
  const struct {
    const char* name;
    bool json;
    const char* shell;
    const char* error;
  } kOutputs[] = {
      {"text.lic", false, "exec \"$@\" > /dev/full", "No space left on device"},
      {"json.lic", true, "exec \"$@\" > /dev/full", "No space left on device"},
      {"pipe.lic", false, "mkfifo \"$0\" && exec 3<>\"$0\" 4>\"$0\" 3<&- && exec \"$@\" >&4 4>&-",
       "Broken pipe"}};
  for (const auto& output : kOutputs) {
    const std::string license = dir_.at(output.name);
    std::vector<std::string> argv = onTarget({INSTALLED_GRANT, "--request-key", requestKey_,
                                              "--signing-key", signingKey_, "--licensee", "x",
                                              "--expires", "never", "--output", license, request_});
    if (output.json) argv.push_back("--json");
    // sh -c takes the script, then $0 (the FIFO path, used only by the pipe case), then the tool's
    // command as "$@".
    argv.insert(argv.begin(), {"sh", "-c", output.shell, dir_.at("fifo")});
    ProcessRun run = runProcess(argv, Stderr::kCapture);
    // Status 1 instead of death by signal shows the broken pipe is handled as an error.
    EXPECT_EQ(run.status, 1) << output.name;
    // The message names the write error, the license path and its serial, so the license can be
    // found even though the report is lost.
    EXPECT_NE(run.err.find(std::string("activation-grant: standard output: ") + output.error +
                           ": the report is lost, but the license " + license +
                           " was written (serial "),
              std::string::npos)
        << run.err;
    // The license itself is complete and valid despite the lost report.
    checked(license, static_cast<std::int64_t>(std::time(nullptr)));
  }
  // --help written to a full device must also fail with status 1 instead of exiting 0.
  std::vector<std::string> helpArgv = {"sh", "-c", "exec \"$@\" > /dev/full", "sh"};
  for (const std::string& word : onTarget({INSTALLED_GRANT, "--help"})) helpArgv.push_back(word);
  ProcessRun help = runProcess(helpArgv, Stderr::kCapture);
  EXPECT_EQ(help.status, 1);
}

// A file size limit the license does not fit in is a refusal that names the file, through an
// unnamed file or a short name of its own, and leaves nothing behind.
TEST_F(GrantCli, AFileSizeLimitIsARefusalAndLeavesNoFile) {
  for (const char* fault : {"", "no-unnamed-files"}) {
    if (*fault != '\0' && !preloadWorks()) continue;
    TempDir folder;
    const std::string license = folder.at("license.lic");
    // ulimit -f 0 sets the file size limit to zero, so the first write to any file fails.
    std::vector<std::string> argv = {"sh", "-c", "ulimit -f 0 && exec \"$@\"", "sh"};
    if (*fault != '\0') {
      // env sits inside the shell, so the preloaded tool runs under the same size limit.
      argv.insert(argv.end(), {"env", "LD_PRELOAD=" WRITE_FAULTS,
                               std::string("ACTIVATION_WRITE_FAULT=") + fault});
    }
    for (const std::string& word :
         onTarget({INSTALLED_GRANT, "--request-key", requestKey_, "--signing-key", signingKey_,
                   "--licensee", "x", "--expires", "never", "--output", license, request_})) {
      argv.push_back(word);
    }
    ProcessRun run = runProcess(argv, Stderr::kCapture);
    EXPECT_EQ(run.status, 1) << fault << run.err;
    // The message names the final license path, even when the data went to an unnamed or temporary
    // file.
    EXPECT_EQ(run.err, "activation-grant: " + license + ": cannot be written: File too large\n")
        << fault;
    EXPECT_EQ(run.out, "") << fault;
    // The folder is empty afterwards: nothing partial is left behind.
    EXPECT_EQ(entriesIn(folder.path()), 0u) << fault;
  }
}

// Standard input that is longer than any request stops the reading at once.
TEST_F(GrantCli, EndlessStandardInputIsBadLength) {
  if (!programInPath("timeout") || !programInPath("yes")) GTEST_SKIP() << "no `timeout` or `yes`";
  // yes repeats "AAAA" lines, or empty lines for "", without end.
  for (const char* line : {"AAAA", ""}) {
    // timeout bounds the run, should the tool keep reading standard input without stopping.
    std::vector<std::string> argv = {"timeout", "20", "sh", "-c", "yes \"$0\" | exec \"$@\"",
                                     line};
    for (const std::string& word :
         onTarget({INSTALLED_GRANT, "--request-key", requestKey_, "--signing-key", signingKey_,
                   "--licensee", "x", "--expires", "never", "--output", license_, "-"})) {
      argv.push_back(word);
    }
    ProcessRun run = runProcess(argv, Stderr::kCapture);
    EXPECT_EQ(run.status, 1) << line << run.err;
    // Either input is refused as bad-length once it grows past any possible request.
    EXPECT_NE(run.err.find("(bad-length); nothing is granted"), std::string::npos) << run.err;
  }
}

// The mode of a key file is warned about only once it decoded to a private key.
TEST_F(GrantCli, OnlyAReadablePrivateKeyIsWarnedAbout) {
  const std::string publicKey = dir_.at("public.pem");
  std::filesystem::copy_file(kSigningPublicKey, publicKey);
  // A public key readable by all must draw no mode warning, only the refusal, because it holds no
  // private key.
  ASSERT_EQ(chmod(publicKey.c_str(), 0644), 0);
  ProcessRun run = grant({"--signing-key", publicKey, "--licensee", "x", "--expires", "never",
                          "--output", license_, request_});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "activation-grant: " + publicKey +
                         ": holds an Ed25519 public key; signing licenses needs the private key\n");
  // The private key at 0644 draws the warning, yet the grant still succeeds.
  ASSERT_EQ(chmod(signingKey_.c_str(), 0644), 0);
  ProcessRun readable =
      grant({"--licensee", "x", "--expires", "never", "--output", license_, request_});
  EXPECT_EQ(readable.status, 0);
  EXPECT_EQ(readable.err,
            "activation-grant: warning: " + signingKey_ +
                ": the private key file may be read by group or others (chmod 600 it)\n");
}

TEST(GrantCliInfo, HelpAndVersion) {
  ProcessRun help = runProcess(onTarget({INSTALLED_GRANT, "--help"}), Stderr::kCapture);
  EXPECT_EQ(help.status, 0);
  // Help goes to standard output with status 0 and begins with the usage line.
  EXPECT_EQ(help.out.rfind("Usage: activation-grant --request-key RSA-KEY", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  ProcessRun version = runProcess(onTarget({INSTALLED_GRANT, "--version"}), Stderr::kCapture);
  EXPECT_EQ(version.status, 0);
  // The version line is the tool's name followed by PROJECT_VERSION_TEXT.
  EXPECT_EQ(version.out, "activation-grant " PROJECT_VERSION_TEXT "\n");
}

TEST(GrantManPages, RenderCleanlyAndNameEveryOptionAndPart) {
  // All three programs are needed to render the pages; without any one of them the test is
  // skipped.
  for (const char* program : {"gzip", "preconv", "groff"}) {
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
  // The words each rendered page must contain: every option of the tool and the main parts of the
  // license format page.
  const std::vector<std::pair<std::string, std::vector<const char*>>> pages = {
      {"man1/activation-grant.1.gz",
       {"--request-key", "--passphrase-file", "--signing-key", "--signing-passphrase-file",
        "--licensee", "--expires", "--not-before", "--feature", "--bind", "--match", "--json",
        "--force", "--output", "--help", "--version", "EXIT STATUS", "genpkey",
        "activation-license"}},
      {"man5/activation-license.5.gz",
       {"BEGIN ACTIVATION LICENSE", "activation-license", "key id", "SHA-256", "notBefore",
        "expires", "features", "bind", "match", "serial", "licensee", "format", "pkeyutl",
        "EXAMPLE"}}};
  for (const auto& [page, words] : pages) {
    // The page is decompressed, converted for groff and rendered with all warnings (-ww); any
    // message on standard error fails the page.
    ProcessRun rendered =
        runProcess({"sh", "-c", "gzip -dc \"$1\" | preconv | groff -man -Tutf8 -ww -P-cbou", "sh",
                    std::string(STAGE_DIR) + "/share/man/" + page},
                   Stderr::kCapture);
    EXPECT_EQ(rendered.status, 0) << page;
    EXPECT_EQ(rendered.err, "") << page;
    for (const char* word : words) {
      // Each required word must appear in the rendered text, and a failure names the page and the
      // word.
      EXPECT_NE(rendered.out.find(word), std::string::npos) << page << ": " << word;
    }
  }
}

}  // namespace
