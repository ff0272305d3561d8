// The installed activation-grant, run as the key holder runs it. Licenses are verified by an
// independent verifier: OpenSSL's own command on the message rebuilt from the file, or the tests'
// own check.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "identity/identity.h"
#include "keyholder/keyholder_support.h"
#include "license/license_body.h"
#include "license/utc_time.h"
#include "support/license_check.h"
#include "support/requests.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/unseal.h"

namespace {

// The development signing key is copied into each test's directory by SetUp. Its public half
// (kSigningPublicKey) is the only key that checked(), checkLicense and openssl verify against, and
// its key id is the one the outputs must name.
const std::string kSigningKey =
    std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_key.pem";
const std::string kSigningPublicKey =
    std::string(LICENSE_TESTS_DIR) + "/keys/development_signing_public_key.pem";
// A path under GRANT_KEYS_DIR. It is used for the encrypted signing key and the passphrase that
// decrypts it.
std::string grantKey(const std::string& name) { return std::string(GRANT_KEYS_DIR) + "/" + name; }

// Key copies only their owner may read, so that no warning is due, and a request of the sample
// machine.
class GrantCli : public testing::Test {
 protected:
  // Runs before each test. It first copies the keys, then restricts them, and finally writes the
  // sample request that request_ names.
  void SetUp() override {
    std::filesystem::copy_file(testKeyPath("development_private_key.pem"), requestKey_);
    std::filesystem::copy_file(kSigningKey, signingKey_);
    // The copies are made owner-only. The test that expects an empty stderr from a successful
    // grant would fail on a warning about readable keys.
    ASSERT_EQ(chmod(requestKey_.c_str(), 0600), 0);
    ASSERT_EQ(chmod(signingKey_.c_str(), 0600), 0);
    // Tests that grant the sample machine pass request_ as the last argument; tests needing other
    // requests write their own files into dir_.
    dir_.write("request.dat", sealedUnder(requestDocument(sampleDevice())));
  }
  // activation-grant with both keys, a licensee and an expiry unless `args` give their own.
  ProcessRun grant(const std::vector<std::string>& args) const {
    // The keys come first and the caller's arguments after them. When a caller repeats
    // --signing-key, the tool must take the later one, as the passphrase case of
    // UnusableKeysExitTwoAndGrantNothing requires.
    std::vector<std::string> argv = {INSTALLED_GRANT, "--request-key", requestKey_, "--signing-key",
                                     signingKey_};
    argv.insert(argv.end(), args.begin(), args.end());
    // kCapture keeps stderr apart in run.err, so each test checks stdout and stderr separately.
    return runProcess(onTarget(argv), Stderr::kCapture);
  }
  // The payload of the license at `path`, checked as a customer's check would at `now`.
  LicensePayload checked(const std::string& path, std::int64_t now) const {
    LicensePayload payload;
    // EXPECT rather than ASSERT lets a non-valid verdict be reported while the payload is still
    // returned to the test. The trust list holds only the raw development public key.
    EXPECT_EQ(checkLicense(readFile(path), {rawPublicKey(kSigningPublicKey)}, now, payload),
              "valid");
    return payload;
  }
  // dir_ is declared before the path members, so it is constructed before their initialisers call
  // dir_.at; moving it below them would use an unconstructed TempDir.
  TempDir dir_;
  const std::string requestKey_ = dir_.at("request_key.pem");
  const std::string signingKey_ = dir_.at("signing_key.pem");
  const std::string request_ = dir_.at("request.dat");
  // SetUp never creates this file, so its absence after a refused run shows the tool wrote
  // nothing.
  const std::string license_ = dir_.at("license.txt");
};

// `openssl pkeyutl -verify -rawin` on the message rebuilt from the license file's body.
void expectOpensslVerifies(const TempDir& dir, const std::string& licensePath) {
  std::string body, problem;
  ASSERT_TRUE(unarmourLicense(readFile(licensePath), body, problem)) << problem;
  LicenseBody parts;
  ASSERT_TRUE(splitLicenseBody(body, parts, problem)) << problem;
  // The signed message is rebuilt from the body's algorithm, key id and payload. It is written to
  // files because openssl reads its inputs from disk.
  dir.write("message.bin", licenseMessage(parts.algorithm, parts.keyId, parts.payload));
  dir.write("signature.bin", parts.signature);
  // -rawin makes pkeyutl verify the message itself rather than a digest of it. Merging stderr lets
  // the success text be found wherever openssl prints it.
  ProcessRun verify =
      runProcess({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", kSigningPublicKey,
                  "-in", dir.at("message.bin"), "-sigfile", dir.at("signature.bin")},
                 Stderr::kMerge);
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("Signature Verified Successfully"), std::string::npos) << verify.out;
  // The same signature over a payload with one extra space must fail, which shows the first
  // verification did not pass regardless of the message.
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
  if (!embeddedKeyIsDevelopmentKey())
    GTEST_SKIP() << "built with a key other than the development key";
  // The request tool reads this machine's address; a machine whose address fails CheckMacAddr
  // cannot produce a grantable request.
  if (!CheckMacAddr(getLinuxMacAddr().c_str()))
    GTEST_SKIP() << "this machine has no valid identifier";
  if (!programInPath("openssl")) GTEST_SKIP() << "no `openssl` in PATH";
  const std::string file = dir_.at("activation.dat");
  // The test requires status 1 from the installed request tool after it writes the file.
  // openRequest then gives the outer members, including the fingerprint the license must bind.
  ASSERT_EQ(runProcess(onTarget({INSTALLED_TOOL, file})).status, 1);
  const OpenedRequest request = openRequest(readFile(file));

  // before and after bracket the run in whole seconds, so the issued time recorded by the tool
  // must fall between them.
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  // The licensee has non-ASCII text and quotes to exercise escaping in both the license and the
  // JSON. The features are given as pro then export and come back sorted. --json makes stdout the
  // object parsed below.
  ProcessRun run = grant({"--licensee", "Zoë \"Nord\" Ltd.", "--expires", "2099-12-31", "--feature",
                          "pro", "--feature", "export", "--json", "--output", license_, file});
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  expectOpensslVerifies(dir_, license_);

  // Checking at `after` works because after ≥ issued, and without --not-before the start equals
  // issued.
  const LicensePayload payload = checked(license_, after);
  // Without --bind, only the device component is bound, to the request's own deviceFingerPrint,
  // with one match needed.
  EXPECT_EQ(payload.components, (std::map<std::string, std::string>{
                                    {"device", request.outer["deviceFingerPrint"].asString()}}));
  EXPECT_EQ(payload.match, 1);
  EXPECT_EQ(payload.licensee, "Zoë \"Nord\" Ltd.");
  EXPECT_EQ(payload.features, (std::vector<std::string>{"export", "pro"}));
  // A bare date as expiry means the last second of that day in UTC.
  EXPECT_EQ(payload.expires, parseUtcTime("2099-12-31T23:59:59Z"));
  EXPECT_GE(payload.issued, before);
  EXPECT_LE(payload.issued, after);
  EXPECT_EQ(payload.notBefore, payload.issued);

  const Json::Value printed = parseStrictJson(run.out);
  EXPECT_EQ(printed["license"].asString(), license_);
  EXPECT_EQ(printed["request"].asString(), file);
  EXPECT_EQ(printed["serial"].asString(), payload.serial);
  EXPECT_EQ(printed["licensee"].asString(), payload.licensee);
  EXPECT_EQ(printed["issued"].asString(), formatUtcTime(payload.issued));
  EXPECT_EQ(printed["expires"].asString(), "2099-12-31T23:59:59Z");
  EXPECT_EQ(printed["bind"]["components"]["device"].asString(), payload.components.at("device"));
  EXPECT_EQ(printed["keyId"].asString(), hexOf(keyIdOf(rawPublicKey(kSigningPublicKey))));
}

// Every component bound, two to match, a start in the future and no expiry; the text report.
TEST_F(GrantCli, BindsEveryComponentAndReportsForPeople) {
  // This run binds three components, needs two of them to match, starts in the future and never
  // expires, and it omits --json so stdout is the text report.
  ProcessRun run =
      grant({"--licensee", "Example GmbH", "--expires", "never", "--not-before", "2030-01-01",
             "--bind", "device,first,disk", "--match", "2", "--output", license_, request_});
  ASSERT_EQ(run.status, 0) << run.err;
  // One second before the start the check says not-yet-valid, and at the start itself it says
  // valid, so the boundary is exact.
  const std::int64_t start = *parseUtcTime("2030-01-01T00:00:00Z");
  LicensePayload early;
  EXPECT_EQ(checkLicense(readFile(license_), {rawPublicKey(kSigningPublicKey)}, start - 1, early),
            "not-yet-valid");
  const LicensePayload payload = checked(license_, start);
  const StringMembers device = sampleDevice();
  // Bind names map to request members: device to macAddress, disk to diskInfo and first to
  // firstMacAddress, each fingerprinted. std::map orders them device, disk, first whatever order
  // --bind gave.
  EXPECT_EQ(payload.components, (std::map<std::string, std::string>{
                                    {"device", fingerprintOf(device.at("macAddress"))},
                                    {"disk", fingerprintOf(device.at("diskInfo"))},
                                    {"first", fingerprintOf(device.at("firstMacAddress"))}}));
  EXPECT_EQ(payload.match, 2);
  EXPECT_FALSE(payload.expires);
  EXPECT_TRUE(payload.features.empty());
  // The report lists the bound components in that same key order and ends with an empty line.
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
  // Each file below trips one fault. A "#" prefix is not base64, 168 characters is a wrong length,
  // and other_public_key.pem seals for another key. A document with only platform is bad, a
  // fingerprint of "0" mismatches, and the all-zero address fails CheckMacAddr. missing.dat is
  // never written, so it cannot be read.
  const std::string good = sealedUnder(requestDocument(sampleDevice()));
  dir_.write("not_base64.dat", "#" + good);
  dir_.write("bad_length.dat", good.substr(0, 168));
  dir_.write("other_key.dat",
             sealedUnder(requestDocument(sampleDevice()), keyholderKey("other_public_key.pem")));
  dir_.write("bad_document.dat", sealedUnder("{\"platform\":\"linux\"}"));
  dir_.write("fingerprint.dat",
             sealedUnder(requestDocument(sampleDevice(), {{"deviceFingerPrint", "0"}})));
  StringMembers badAddress = sampleDevice();
  badAddress["macAddress"] = "00-00-00-00-00-00";
  dir_.write("address.dat", sealedUnder(requestDocument(badAddress)));
  const std::pair<const char*, const char*> rows[] = {
      {"missing.dat", "unreadable"},        {"not_base64.dat", "not-base64"},
      {"bad_length.dat", "bad-length"},     {"other_key.dat", "not-for-this-key"},
      {"bad_document.dat", "bad-document"}, {"fingerprint.dat", "fingerprint-mismatch"},
      {"address.dat", "invalid-address"}};
  // Only license_ is offered as output, and no row creates it, so each row's absence check is
  // independent of the others.
  for (const auto& [name, fault] : rows) {
    ProcessRun run =
        grant({"--licensee", "x", "--expires", "never", "--output", license_, dir_.at(name)});
    EXPECT_EQ(run.status, 1) << name << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("activation-grant: " + dir_.at(name) + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(std::string("(") + fault + "); nothing is granted\n"), std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(license_)) << name;
  }
}

// Empty firstMacAddress and diskInfo make binding first, or device with disk, fail with status 1.
// The default binding, device alone, still succeeds, so the refusal comes from the components
// asked for, not from the request.
TEST_F(GrantCli, RefusesToBindWhatTheRequestHasNot) {
  StringMembers device = sampleDevice();
  device["firstMacAddress"] = "";
  device["diskInfo"] = "";
  dir_.write("bare.dat", sealedUnder(requestDocument(device)));
  for (const char* bind : {"first", "device,disk"}) {
    ProcessRun run = grant({"--licensee", "x", "--expires", "never", "--bind", bind, "--output",
                            license_, dir_.at("bare.dat")});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(dir_.at("bare.dat") + ": cannot bind \""), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(license_));
  }
  EXPECT_EQ(
      grant({"--licensee", "x", "--expires", "never", "--output", license_, dir_.at("bare.dat")})
          .status,
      0);
}

// The tool refuses an existing output with status 1 and leaves its content as it was. --force, put
// first to show that option order does not matter, replaces it with a license that checks valid.
TEST_F(GrantCli, AnExistingLicenseIsReplacedOnlyWithForce) {
  dir_.write("license.txt", "earlier\n");
  const std::vector<std::string> args = {"--licensee", "x",      "--expires", "never",
                                         "--output",   license_, request_};
  ProcessRun refused = grant(args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "activation-grant: " + license_ + ": exists already (--force replaces it)\n");
  EXPECT_EQ(readFile(license_), "earlier\n");
  std::vector<std::string> forced = args;
  forced.insert(forced.begin(), "--force");
  ASSERT_EQ(grant(forced).status, 0);
  checked(license_, static_cast<std::int64_t>(std::time(nullptr)));
  // Names beginning ".license.txt." in the directory are counted; the assertion message treats any
  // as a leftover temporary file.
  std::size_t entries = 0;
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
  const std::string encrypted = grantKey("development_signing_encrypted.pem");
  const std::string rsa = testKeyPath("development_private_key.pem");
  // argv is built here instead of through grant(), which would add the working signing key. The
  // rows cover an RSA key as signing key, a public key, an encrypted key without a passphrase, a
  // passphrase from the other key directory, the Ed25519 key as request key, and a missing file.
  for (const Row& row :
       {Row{{"--request-key", requestKey_, "--signing-key", rsa},
            rsa + ": holds RSA key, not an Ed25519 private key"},
        Row{{"--request-key", requestKey_, "--signing-key", kSigningPublicKey},
            kSigningPublicKey + ": holds an Ed25519 public key"},
        Row{{"--request-key", requestKey_, "--signing-key", encrypted},
            encrypted + ": is encrypted and no passphrase was given"},
        Row{{"--request-key", requestKey_, "--signing-key", encrypted, "--signing-passphrase-file",
             keyholderKey("passphrase.txt")},
            encrypted + ": the passphrase given does not decrypt it"},
        Row{{"--request-key", signingKey_, "--signing-key", signingKey_},
            signingKey_ + ": holds ED25519 key, not an RSA key"},
        Row{{"--request-key", requestKey_, "--signing-key", dir_.at("none.pem")},
            dir_.at("none.pem") + ": cannot be read: No such file or directory"}}) {
    std::vector<std::string> argv = {INSTALLED_GRANT};
    argv.insert(argv.end(), row.keys.begin(), row.keys.end());
    argv.insert(argv.end(),
                {"--licensee", "x", "--expires", "never", "--output", license_, request_});
    ProcessRun run = runProcess(onTarget(argv), Stderr::kCapture);
    EXPECT_EQ(run.status, 2) << row.message;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("activation-grant: " + row.message), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(license_));
  }
  // The passphrase file under GRANT_KEYS_DIR decrypts the encrypted key. This --signing-key comes
  // after the one grant() adds.
  ProcessRun withPassphrase =
      grant({"--signing-key", encrypted, "--signing-passphrase-file", grantKey("passphrase.txt"),
             "--licensee", "x", "--expires", "never", "--output", license_, request_});
  EXPECT_EQ(withPassphrase.status, 0) << withPassphrase.err;
}

TEST_F(GrantCli, UsageErrorsExitTwoAndGrantNothing) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<std::string> tail = {"--output", license_, request_};
  // grant() supplies both keys, so only the option under test is wrong in each row. with() appends
  // the output and the request.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  // The missing-output and missing-request rows avoid with(). "give one request file" comes from
  // passing request_ twice. "-x.lic" must be reported as the single option '-x'. A trailing
  // --expires has no argument.
  for (const Row& row :
       {Row{with({"--expires", "never"}), "no licensee given"},
        Row{with({"--licensee", "x"}), "no expiry given (--expires TIME|never)"},
        Row{{"--licensee", "x", "--expires", "never", request_}, "no license file given"},
        Row{{"--licensee", "x", "--expires", "never", "--output", license_},
            "no request file given"},
        Row{with({"--licensee", "x", "--expires", "never", request_}), "give one request file"},
        Row{with({"--licensee", "x", "--expires", "2027-02-30"}), "--expires '2027-02-30' is not"},
        Row{with({"--licensee", "x", "--expires", "2000-01-01"}), "is already past"},
        Row{with({"--licensee", "x", "--expires", "2099-01-01", "--not-before", "2099-01-02"}),
            "is not after --not-before"},
        Row{with({"--licensee", "x", "--expires", "never", "--not-before", "tomorrow"}),
            "--not-before 'tomorrow' is not"},
        Row{with({"--licensee", "", "--expires", "never"}), "--licensee must be"},
        Row{with({"--licensee", "x", "--expires", "never", "--feature", "a b"}), "--feature 'a b'"},
        Row{with({"--licensee", "x", "--expires", "never", "--bind", "device,mac"}),
            "'mac' is not a component"},
        Row{with({"--licensee", "x", "--expires", "never", "--match", "2"}),
            "--match 2 is more than the 1 bound component"},
        Row{with({"--licensee", "x", "--expires", "never", "--frobnicate"}),
            "unknown option '--frobnicate'"},
        Row{with({"--licensee", "x", "--expires", "never", "-x.lic"}), "unknown option '-x'"},
        Row{{"--licensee", "x", "--output", license_, request_, "--expires"},
            "option '--expires' needs an argument"}}) {
    ProcessRun run = grant(row.args);
    EXPECT_EQ(run.status, 2) << row.message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("activation-grant: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Try 'activation-grant --help'"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(license_)) << row.message;
  }
  // Run directly, without grant(), so that no key at all is given.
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
  GTEST_SKIP() << "built with the sanitizers, which memcheck cannot run alongside";
#endif
  // Memcheck runs the binary directly, without onTarget, so a build for another architecture
  // cannot be checked here.
  if (!targetEmulator().empty()) {
    GTEST_SKIP() << "the tool is built for another architecture and runs under its emulator, "
                    "which memcheck cannot run";
  }
  if (!programInPath("valgrind")) GTEST_SKIP() << "no `valgrind` in PATH";
  dir_.write("short.dat", readFile(request_).substr(0, 100));
  struct Row {
    std::vector<std::string> args;
    int status;
  };
  // Rows run in order, and the second needs the license_ that the first row writes, so it
  // exercises refusing an existing output. The third uses the request cut to 100 characters.
  const std::vector<std::string> keys = {"--request-key", requestKey_, "--signing-key", signingKey_,
                                         "--licensee",    "x",         "--expires",     "never"};
  for (const Row& row :
       {Row{{"--bind", "device,first,disk", "--json", "--output", license_, request_}, 0},
        Row{{"--output", license_, request_}, 1},
        Row{{"--output", dir_.at("other.txt"), dir_.at("short.dat")}, 1}}) {
    // --error-exitcode=99 turns any reported error, a definite leak included, into status 99, so
    // comparing status with the row's expected value detects them.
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
  // Using the RSA request key as signing key takes the unusable-key way out, which ends with
  // status 2.
  ProcessRun badKey =
      runProcess({"valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                  "--errors-for-leak-kinds=definite", INSTALLED_GRANT, "--request-key", requestKey_,
                  "--signing-key", requestKey_, "--licensee", "x", "--expires", "never", "--output",
                  license_, request_},
                 Stderr::kCapture);
  EXPECT_EQ(badKey.status, 2) << badKey.err;
}

TEST(GrantCliInfo, HelpAndVersion) {
  ProcessRun help = runProcess(onTarget({INSTALLED_GRANT, "--help"}), Stderr::kCapture);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: activation-grant --request-key RSA-KEY", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  ProcessRun version = runProcess(onTarget({INSTALLED_GRANT, "--version"}), Stderr::kCapture);
  EXPECT_EQ(version.status, 0);
  // PROJECT_VERSION_TEXT is joined to the literals at compile time, so the whole line must match
  // exactly.
  EXPECT_EQ(version.out, "activation-grant " PROJECT_VERSION_TEXT "\n");
}

TEST(GrantManPages, RenderCleanlyAndNameEveryOptionAndPart) {
  for (const char* program : {"gzip", "preconv", "groff"}) {
    // GTEST_SKIP returns from the test, so one missing program skips both pages.
    if (!programInPath(program)) GTEST_SKIP() << "no `" << program << "` in PATH";
  }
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
    // "$1" receives the page path, with "sh" as $0. -ww turns on groff's warnings, so an empty
    // stderr means a clean render. -P-cbou asks the terminal driver for plain text without escape
    // or overstrike sequences, so the words can be found as written.
    ProcessRun rendered =
        runProcess({"sh", "-c", "gzip -dc \"$1\" | preconv | groff -man -Tutf8 -ww -P-cbou", "sh",
                    std::string(STAGE_DIR) + "/share/man/" + page},
                   Stderr::kCapture);
    EXPECT_EQ(rendered.status, 0) << page;
    EXPECT_EQ(rendered.err, "") << page;
    for (const char* word : words) {
      EXPECT_NE(rendered.out.find(word), std::string::npos) << page << ": " << word;
    }
  }
}

}  // namespace
