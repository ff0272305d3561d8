// SPDX-License-Identifier: Apache-2.0
// TLS to the desk over a connected socket, with mbedtls: TLS 1.2 at least, the certificate
// verified against the CA certificates trusted and the desk's host name, before anything is sent.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <string>

#include "online/failure.h"
#include "online/http_answer.h"
#include "online/transport.h"

// The system's CA certificates, trusted when no other file is named.
constexpr char kSystemCaFile[] = "/etc/ssl/certs/ca-certificates.crt";

struct TlsTrust {
  std::string caFile = kSystemCaFile;  // PEM certificates
  // caFile was named for this desk (--desk-ca): every certificate in it must read, and one the
  // desk presents as its own is trusted as it is, even when no CA in the file signed it.
  bool pinned = false;
};

// Whether the certificates `trust` names can be read, as TlsChannel::prepare reads them: a kUsage
// failure naming the file otherwise.
bool checkTrust(const TlsTrust& trust, Failure& failure);

class TlsChannel : public ByteSource {
 public:
  TlsChannel();
  ~TlsChannel() override;
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Reads the trusted certificates and seeds the random generator: kUsage failures for a file
  // that cannot be used, kLocal when the generator cannot start.
  bool prepare(const TlsTrust& trust, Failure& failure);
  // Runs the handshake over the connected non-blocking socket `fd` with `host` and verifies the
  // desk's certificate: trusted, within its dates, issued for `host`. kNetwork failures say which
  // of these failed.
  bool start(int fd, const std::string& host, const Deadline& deadline, Failure& failure);
  bool write(const std::string& bytes, Failure& failure);
  // The answer's bytes; 0 at the end of the stream.
  long read(char* into, std::size_t room, Failure& failure) override;

  // What the socket callbacks need; public for them alone.
  struct Io {
    int fd = -1;
    const Deadline* deadline = nullptr;
    std::string peer;
    bool failed = false;
    Failure failure;
  };

 private:
  bool verifyPeer(Failure& failure);
  bool failed(int status, const std::string& doing, Failure& failure) const;

  TlsTrust trust_;
  std::string host_;
  Io io_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context random_;
  mbedtls_x509_crt trusted_;
  mbedtls_ssl_config config_;
  mbedtls_ssl_context ssl_;
};
