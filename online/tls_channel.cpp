// SPDX-License-Identifier: Apache-2.0
#include "online/tls_channel.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "text/text_escape.h"

namespace {

// Mixed into the random generator's seed. Its length is passed without the terminating zero.
const char kPersonalization[] = "activation-client";

std::string mbedtlsText(int status) {
  char text[256];
  mbedtls_strerror(status, text, sizeof text);
  return text;
}

int sendCallback(void* context, const unsigned char* data, std::size_t length) {
  // The context is the channel's Io, set by start. Each call sets io.failed afresh, so after a
  // failure it tells whether the socket itself failed, and io.failure says how.
  auto& io = *static_cast<TlsChannel::Io*>(context);
  const long sent = sendSome(io.fd, reinterpret_cast<const char*>(data), length, *io.deadline,
                             io.peer, io.failure);
  io.failed = sent < 0;
  return sent < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(sent);
}

int receiveCallback(void* context, unsigned char* data, std::size_t room) {
  auto& io = *static_cast<TlsChannel::Io*>(context);
  // A SocketSource is made on each call over the same descriptor and deadline. Its 0 at the end of
  // the stream is passed on to mbedtls unchanged.
  SocketSource source(io.fd, *io.deadline, io.peer);
  const long got = source.read(reinterpret_cast<char*>(data), room, io.failure);
  io.failed = got < 0;
  return got < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(got);
}

std::string certificateTime(const mbedtls_x509_time& time) {
  char text[32];
  // Certificate times are read as UTC, so the text ends in Z.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", time.year, time.mon,
                time.day, time.hour, time.min, time.sec);
  return text;
}

// The DNS names a certificate is for (its common name when it lists none), at most four.
std::string certificateNames(const mbedtls_x509_crt& certificate) {
  std::vector<std::string> names;
  // The first entry of the list is held inside the certificate itself, so a certificate with no
  // alternative names has an entry with a null buffer, which ends the loop at once.
  for (const mbedtls_x509_sequence* name = &certificate.subject_alt_names;
       name != nullptr && name->buf.p != nullptr; name = name->next) {
    // Only entries tagged as DNS names are kept; other kinds of alternative name are skipped.
    if (name->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME)) {
      names.emplace_back(reinterpret_cast<const char*>(name->buf.p), name->buf.len);
    }
  }
  // The names.empty() test limits the common name to certificates with no DNS names.
  for (const mbedtls_x509_name* part = &certificate.subject; names.empty() && part != nullptr;
       part = part->next) {
    if (part->oid.p != nullptr && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &part->oid) == 0) {
      names.emplace_back(reinterpret_cast<const char*>(part->val.p), part->val.len);
    }
  }
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < 4; ++i) {
    text += (i == 0 ? "" : ", ") + shownString(names[i]);
  }
  // For six names, the first four are shown, followed by ", ...".
  return names.empty() ? "no host name" : text + (names.size() > 4 ? ", ..." : "");
}

// Whether the certificate the desk presented is one of those in the trusted file.
bool isTrustedAsItIs(const mbedtls_x509_crt& presented, const mbedtls_x509_crt& trusted) {
  for (const mbedtls_x509_crt* known = &trusted; known != nullptr && known->raw.p != nullptr;
       known = known->next) {
    // The DER bytes are compared whole, and the lengths first, so memcmp never reads past either
    // buffer.
    if (known->raw.len == presented.raw.len &&
        std::memcmp(known->raw.p, presented.raw.p, presented.raw.len) == 0) {
      return true;
    }
  }
  return false;
}

std::string otherFaults(std::uint32_t flags) {
  char text[512];
  if (mbedtls_x509_crt_verify_info(text, sizeof text, "", flags) < 0) return "it does not verify";
  std::string faults = text;
  // The library's text has one line per fault, each ending in a newline: inner newlines become ";
  // " and the last one is dropped, so "a\nb\n" becomes "a; b".
  for (std::size_t at; (at = faults.find('\n')) != std::string::npos;) {
    faults.replace(at, 1, at + 1 == faults.size() ? "" : "; ");
  }
  return faults;
}

// Reads the certificates `trust` names into `chain`.
bool loadTrust(const TlsTrust& trust, mbedtls_x509_crt& chain, Failure& failure) {
  const std::string file = shownName(trust.caFile);
  // The mode "e" opens the file close-on-exec. The file is opened here so that a missing or
  // unreadable file is named with the system's reason, and so that its owner and mode can be
  // checked with fstat.
  std::FILE* readable = std::fopen(trust.caFile.c_str(), "re");
  if (readable == nullptr) {
    return fail(failure, FailureKind::kUsage,
                file + ": " + std::strerror(errno) +
                    (trust.pinned ? "" : " (install ca-certificates, or name the desk's CA with --desk-ca)"));
  }
  // Who may write the file decides who the desk is: only root and this user.
  struct stat info;
  // The file is accepted only when root or the effective user owns it, and neither its group nor
  // others may write to it.
  const bool guarded = fstat(fileno(readable), &info) == 0 && (info.st_uid == 0 || info.st_uid == geteuid()) &&
                       (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  std::fclose(readable);
  if (!guarded) {
    return fail(failure, FailureKind::kUsage,
                file + ": others than root and this user may write it, and it decides who the desk is; refused");
  }
  // The parser returns the number of certificates it could not read, or a negative error.
  // chain.version stays 0 when not one certificate was read.
  const int unread = mbedtls_x509_crt_parse_file(&chain, trust.caFile.c_str());
  if (unread < 0 || chain.version == 0) {
    return fail(failure, FailureKind::kUsage, file + ": no PEM certificate can be read from it");
  }
  // The system's file may hold some unreadable certificates among good ones. A pinned file may
  // not.
  if (trust.pinned && unread > 0) {
    return fail(failure, FailureKind::kUsage,
                file + ": " + std::to_string(unread) + " of its certificates cannot be read");
  }
  return true;
}

}  // namespace

bool checkTrust(const TlsTrust& trust, Failure& failure) {
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  const bool read = loadTrust(trust, chain, failure);
  // The chain is freed whether or not it was read, since it was initialised above.
  mbedtls_x509_crt_free(&chain);
  return read;
}

TlsChannel::TlsChannel() {
  // Every context is initialised here, so the destructor can free all of them even when prepare
  // never ran or stopped part way.
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&random_);
  mbedtls_x509_crt_init(&trusted_);
  mbedtls_ssl_config_init(&config_);
  mbedtls_ssl_init(&ssl_);
}

TlsChannel::~TlsChannel() {
  // The contexts are freed in the reverse order of their setup, the SSL context first, because it
  // refers to the configuration.
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_config_free(&config_);
  mbedtls_x509_crt_free(&trusted_);
  mbedtls_ctr_drbg_free(&random_);
  mbedtls_entropy_free(&entropy_);
}

bool TlsChannel::prepare(const TlsTrust& trust, Failure& failure) {
  // Kept for verifyPeer, which needs to know whether the file is pinned and which file it is.
  trust_ = trust;
  if (!loadTrust(trust, trusted_, failure)) return false;
  int status = mbedtls_ctr_drbg_seed(&random_, mbedtls_entropy_func, &entropy_,
                                     reinterpret_cast<const unsigned char*>(kPersonalization),
                                     sizeof kPersonalization - 1);
  if (status == 0) {
    status = mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT,
                                         MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
  }
  if (status != 0) return fail(failure, FailureKind::kLocal, "TLS cannot start: " + mbedtlsText(status));
  // Verified in verifyPeer, after the handshake and before anything is sent, so that a failure
  // can say what is wrong with the certificate.
  mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_OPTIONAL);
  mbedtls_ssl_conf_ca_chain(&config_, &trusted_, nullptr);
  mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &random_);
  // Major version 3, minor version 3 is TLS 1.2; older versions are refused.
  mbedtls_ssl_conf_min_version(&config_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  // The SSL context keeps using config_, so config_ may not change or be freed while ssl_ is in
  // use.
  status = mbedtls_ssl_setup(&ssl_, &config_);
  if (status != 0) return fail(failure, FailureKind::kLocal, "TLS cannot start: " + mbedtlsText(status));
  return true;
}

bool TlsChannel::start(int fd, const std::string& host, const Deadline& deadline, Failure& failure) {
  host_ = host;
  io_.fd = fd;
  // Only a pointer to the caller's deadline is kept; later reads and writes through the callbacks
  // use it, so it has to outlive them.
  io_.deadline = &deadline;
  io_.peer = "the desk " + host;
  // The host name is sent in the handshake and is the name the certificate is checked against,
  // which gives the host-name fault in verifyPeer.
  const int named = mbedtls_ssl_set_hostname(&ssl_, host.c_str());
  if (named != 0) return fail(failure, FailureKind::kLocal, "TLS cannot start: " + mbedtlsText(named));
  mbedtls_ssl_set_bio(&ssl_, &io_, sendCallback, receiveCallback, nullptr);
  // WANT_READ and WANT_WRITE only mean the handshake wants another round; any other nonzero status
  // ends it.
  for (int status; (status = mbedtls_ssl_handshake(&ssl_)) != 0;) {
    if (status != MBEDTLS_ERR_SSL_WANT_READ && status != MBEDTLS_ERR_SSL_WANT_WRITE) {
      return failed(status, "the TLS handshake with " + io_.peer, failure);
    }
  }
  return verifyPeer(failure);
}

bool TlsChannel::verifyPeer(Failure& failure) {
  const mbedtls_x509_crt* presented = mbedtls_ssl_get_peer_cert(&ssl_);
  if (presented == nullptr) return fail(failure, FailureKind::kNetwork, io_.peer + " presented no certificate");
  std::uint32_t flags = mbedtls_ssl_get_verify_result(&ssl_);
  // A pinned certificate clears only the not-trusted fault. An expired one, or one for another
  // host name, is still refused.
  if (trust_.pinned && (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) != 0 &&
      isTrustedAsItIs(*presented, trusted_)) {
    flags &= ~static_cast<std::uint32_t>(MBEDTLS_X509_BADCERT_NOT_TRUSTED);
  }
  if (flags == 0) return true;
  std::vector<std::string> reasons;
  if (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
    reasons.push_back("it is not trusted: no certificate authority in " + shownName(trust_.caFile) +
                      " signed it" + (trust_.pinned ? ", nor is it one of the certificates there" : ""));
  }
  if (flags & MBEDTLS_X509_BADCERT_EXPIRED) {
    // The expiry flag may come from any certificate of the chain. The presented certificate's own
    // end date is given only when that certificate is the one that has expired.
    reasons.push_back(mbedtls_x509_time_is_past(&presented->valid_to)
                          ? "it expired at " + certificateTime(presented->valid_to)
                          : "a certificate of its chain has expired");
  }
  if (flags & MBEDTLS_X509_BADCERT_FUTURE) {
    reasons.push_back("it is not valid before " + certificateTime(presented->valid_from));
  }
  if (flags & MBEDTLS_X509_BADCERT_CN_MISMATCH) {
    reasons.push_back("it is for another host name: " + certificateNames(*presented) + ", not " + host_);
  }
  const std::uint32_t named = MBEDTLS_X509_BADCERT_NOT_TRUSTED | MBEDTLS_X509_BADCERT_EXPIRED |
                              MBEDTLS_X509_BADCERT_FUTURE | MBEDTLS_X509_BADCERT_CN_MISMATCH;
  // Faults with no sentence of their own are described by the library's text for those flags
  // alone. For example, an expired certificate for another host gives "...is refused: it expired
  // at ...; it is for another host name: ...".
  if (flags & ~named) reasons.push_back(otherFaults(flags & ~named));
  std::string text = "the TLS certificate of " + io_.peer + " is refused: ";
  for (std::size_t i = 0; i < reasons.size(); ++i) text += (i == 0 ? "" : "; ") + reasons[i];
  return fail(failure, FailureKind::kNetwork, text);
}

bool TlsChannel::failed(int status, const std::string& doing, Failure& failure) const {
  // A failure of the socket itself, such as a timeout or a reset, says more than the generic send
  // or receive error mbedtls returns for it, so that failure is passed on.
  if (io_.failed) {
    failure = io_.failure;
    return false;
  }
  std::string why = mbedtlsText(status);
  if (status == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE) {
    // The desk's alert comes before any application data is sent. A protocol version or cipher
    // mismatch are likely causes, hence the question.
    why = "the desk ended it with an alert (no TLS 1.2 or later, or no cipher suite in common?)";
  } else if (status == MBEDTLS_ERR_SSL_CONN_EOF) {
    why = "the connection was closed";
  } else if (status == MBEDTLS_ERR_SSL_INVALID_RECORD || status == MBEDTLS_ERR_SSL_BAD_HS_SERVER_HELLO) {
    why = "the answer is not TLS (" + why + "): is this the desk's https:// address?";
  }
  return fail(failure, FailureKind::kNetwork, doing + " failed: " + why);
}

bool TlsChannel::write(const std::string& bytes, Failure& failure) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // mbedtls_ssl_write may take only part of the bytes, so the loop goes on from what it has sent
    // so far until everything is written.
    const int status = mbedtls_ssl_write(
        &ssl_, reinterpret_cast<const unsigned char*>(bytes.data()) + sent, bytes.size() - sent);
    if (status == MBEDTLS_ERR_SSL_WANT_READ || status == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (status < 0) return failed(status, "sending to " + io_.peer, failure);
    sent += static_cast<std::size_t>(status);
  }
  return true;
}

long TlsChannel::read(char* into, std::size_t room, Failure& failure) {
  for (;;) {
    // A positive status is the number of plaintext bytes placed in `into`, at most `room`.
    const int status = mbedtls_ssl_read(&ssl_, reinterpret_cast<unsigned char*>(into), room);
    if (status > 0) return status;
    // The end of the stream, with or without TLS's closing alert: a body cut there does not read
    // as the desk's JSON, nor as a license that verifies.
    if (status == 0 || status == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || status == MBEDTLS_ERR_SSL_CONN_EOF) {
      return 0;
    }
    if (status != MBEDTLS_ERR_SSL_WANT_READ && status != MBEDTLS_ERR_SSL_WANT_WRITE) {
      // The failure is recorded by failed(); its false result is replaced by -1, as a ByteSource's
      // read returns.
      failed(status, "reading from " + io_.peer, failure);
      return -1;
    }
  }
}
