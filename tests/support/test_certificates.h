// SPDX-License-Identifier: Apache-2.0
// Certificates for the TLS tests, made with the openssl command line: a certificate authority of
// a test's own and the certificates it signs, EC P-256 keys all, in a test's folder.
#pragma once

#include <string>

#include "support/temp_dir.h"

struct CertificateFiles {
  std::string certificate, key;  // PEM files
};

class TestAuthority {
 public:
  // Makes the authority NAME in `dir` (NAME-ca.pem, NAME-ca.key); fails the calling test when
  // openssl cannot.
  TestAuthority(const TempDir& dir, const std::string& name);
  const std::string& certificate() const { return ca_.certificate; }

  // A certificate for the DNS name `host` signed by the authority, valid from now for `days` days;
  // with a negative count it expired that many days after it began, now. Files FILE.pem, FILE.key.
  CertificateFiles issue(const std::string& file, const std::string& host, int days = 2) const;

 private:
  const TempDir& dir_;
  CertificateFiles ca_;
};

// A self-signed certificate for the DNS name `host`, in `dir` as FILE.pem and FILE.key.
CertificateFiles selfSignedCertificate(const TempDir& dir, const std::string& file,
                                       const std::string& host);
