// SPDX-License-Identifier: Apache-2.0
#include "support/test_certificates.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/run_process.h"

namespace {

// Each call makes a fresh P-256 EC key. -nodes leaves the key unencrypted, so ScriptedServer can
// load it without a password.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                          "-nodes"};

// ASSERT inside a void helper ends only this helper on failure; the calling test records the
// failure and goes on.
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  // Merging stderr puts openssl's error text into the failure message.
  const ProcessRun run = runProcess(args, Stderr::kMerge);
  ASSERT_EQ(run.status, 0) << run.out;
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

}  // namespace

TestAuthority::TestAuthority(const TempDir& dir, const std::string& name)
    : dir_(dir), ca_{dir.at(name + "-ca.pem"), dir.at(name + "-ca.key")} {
  // One command makes the CA key and its self-signed certificate, valid three days.
  openssl(joined({"req", "-x509"}, joined(kNewKey, {"-keyout", ca_.key, "-out", ca_.certificate,
                                                    "-subj", "/CN=" + name + " test CA", "-days", "3"})));
}

CertificateFiles TestAuthority::issue(const std::string& file, const std::string& host, int days) const {
  const CertificateFiles files{dir_.at(file + ".pem"), dir_.at(file + ".key")};
  // The extension file adds the host as DNS subjectAltName and marks the certificate as not a CA.
  dir_.write(file + ".ext", "subjectAltName=DNS:" + host + "\nbasicConstraints=CA:FALSE\n");
  // Makes the leaf key and a signing request for CN=host.
  openssl(joined({"req"}, joined(kNewKey, {"-keyout", files.key, "-out", dir_.at(file + ".csr"),
                                           "-subj", "/CN=" + host})));
  // `days` goes to openssl as text, so -1 becomes "-1".
  openssl({"x509", "-req", "-in", dir_.at(file + ".csr"), "-CA", ca_.certificate, "-CAkey", ca_.key,
           "-days", std::to_string(days), "-extfile", dir_.at(file + ".ext"), "-out", files.certificate});
  return files;
}

CertificateFiles selfSignedCertificate(const TempDir& dir, const std::string& file,
                                       const std::string& host) {
  const CertificateFiles files{dir.at(file + ".pem"), dir.at(file + ".key")};
  // -addext puts the subjectAltName straight into the self-signed certificate, valid two days.
  openssl(joined({"req", "-x509"}, joined(kNewKey, {"-keyout", files.key, "-out", files.certificate,
                                                    "-subj", "/CN=" + host, "-addext",
                                                    "subjectAltName=DNS:" + host, "-days", "2"})));
  return files;
}
