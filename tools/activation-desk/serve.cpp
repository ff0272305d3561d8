// SPDX-License-Identifier: Apache-2.0
#include "tools/activation-desk/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tools/activation-desk/commands.h"
#include "tools/activation-desk/desk_keys.h"
#include "keyfile/key_file.h"
#include "opening/opening_key.h"
#include "signing/signing_key.h"
#include "text/text_escape.h"
#include "web/desk_site.h"
#include "web/http_server.h"

namespace {

// One line on standard error in one write, so that lines of several threads never mix.
void errorLine(const std::string& text) {
  // The prefix and newline are joined first so the whole line goes to write as one buffer. A short
  // write resumes from `done` and EINTR retries. Any other failure, or a zero-byte write, silently
  // drops the rest of the line.
  const std::string line = "activation-desk: " + text + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// This is the same loop as errorLine but with no program prefix. It is handed to the HTTP server
// as its log, so access lines appear exactly as the server words them.
void accessLine(const std::string& text) {
  const std::string line = text + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The whole of a small PEM file; false with `error` naming it.
bool readPem(const std::string& path, std::string& text, std::string& error) {
  // O_CLOEXEC keeps the descriptor out of any program the process executes, and O_NOCTTY keeps a
  // terminal path from becoming the controlling terminal.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  // The checks run on the opened descriptor, so the file measured is the file read; the cap is 1
  // << 20 = 1048576 bytes. strerror(errno) is used only when open failed; a directory, device or
  // larger file gets the fixed text instead.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1 << 20) {
    error = shownName(path) + ": " + (fd < 0 ? strerror(errno) : "not a regular file under 1 MiB");
    if (fd >= 0) close(fd);
    return false;
  }
  // The buffer is sized from fstat. If the file shrinks meanwhile, the loop stops at end of file
  // and the resize below trims the unread tail; if it grows, only the first st_size bytes are
  // taken.
  text.assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = read(fd, &text[done], text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  text.resize(done);
  // Only the marker is looked for, anywhere in the text; whether the certificate or key inside is
  // usable is left to the server that receives it.
  if (text.find("-----BEGIN") == std::string::npos) {
    error = shownName(path) + ": not a PEM file";
    return false;
  }
  return true;
}

// Any warning from loadDeskKey is printed even when the key loads. On failure a null pointer comes
// back with `error` set for the caller to print.
template <typename Key>
std::unique_ptr<Key> loadKey(const std::string& path, const std::optional<std::string>& file,
                             std::string& error) {
  std::string warning;
  std::unique_ptr<Key> key = loadDeskKey<Key>(path, file, error, warning);
  if (!warning.empty()) errorLine("warning: " + warning);
  return key;
}

}  // namespace

// Settings the operator got wrong, the customer page and the two keys end with 2. Unreadable TLS
// files, a site that cannot be created, a mask that cannot be set and a listener that cannot start
// end with 1.
int serveDesk(const ServeSettings& s) {
  HttpServerOptions http;
  std::string error;
  if (!parseListenAddress(s.listen, http.listen, error)) {
    errorLine("--listen " + error);
    return 2;
  }
  const bool tls = !s.tlsCertificate.empty();
  // Comparing the two booleans refuses both a certificate without a key and a key without a
  // certificate.
  if (tls != !s.tlsKey.empty()) {
    errorLine("--tls-cert and --tls-key go together");
    return 2;
  }
  if (!http.listen.loopback && !tls && !s.insecureHttp) {
    errorLine("--listen " + shownString(s.listen) +
              " is not a loopback address: serving it without TLS would send passwords and "
              "licenses in the clear; give --tls-cert and --tls-key, or --insecure-http when a TLS "
              "proxy in front of the desk is the only way in");
    return 2;
  }
  // The key file is read only when the certificate was read; `error` then names whichever file
  // failed.
  if (tls && (!readPem(s.tlsCertificate, http.tlsCertificate, error) || !readPem(s.tlsKey, http.tlsKey, error))) {
    errorLine(error);
    return 1;
  }
  DeskSiteOptions options;
  if (s.customerPage && !readCustomerPage(*s.customerPage, options.customerPage, error)) {
    errorLine("--customer-page " + error);
    return 2;
  }
  auto requestKey = loadKey<OpeningKey>(s.requestKey, s.passphraseFile, error);
  if (!requestKey) {
    errorLine(error);
    return 2;
  }
  auto signingKey = loadKey<SigningKey>(s.signingKey, s.signingPassphraseFile, error);
  if (!signingKey) {
    errorLine(error);
    return 2;
  }
  options.ledger = s.ledger;
  options.busyMs = s.busyMs;
  options.connections = s.threads;
  options.signInLimit = s.signInLimit;
  options.activationLimit = s.activationLimit;
  options.trustedProxy = s.trustProxy;
  // --insecure-http is for a TLS proxy in front: the browsers are under TLS all the same, and
  // the session cookie must never go out over plain HTTP.
  options.tls = tls || s.insecureHttp;
  std::unique_ptr<DeskSite> site = DeskSite::create(options, std::move(requestKey), std::move(signingKey), error);
  if (!site) {
    errorLine(error);
    return 1;
  }
  site->setFaultLog([](const std::string& sentence) { errorLine(sentence); });

  // The signals that stop the desk are taken by sigwait below; the server's threads, started
  // after this, inherit the mask and never see them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  // With SIGPIPE ignored, writing to a connection the client has closed fails with an error
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) {
    errorLine("cannot take the stopping signals");
    return 1;
  }
  http.threads = s.threads;
  // The refusal headers follow options.tls, which counts --insecure-http as TLS.
  http.refusalHeaders = securityHeaders(options.tls);
  http.timeoutSeconds = s.timeoutSeconds;
  http.log = accessLine;
  // The handler holds a raw pointer. `site` is declared before `server`, and the server is reset
  // before returning, so the site outlives every request the server runs.
  DeskSite* served = site.get();
  std::unique_ptr<HttpServer> server =
      HttpServer::start(http, [served](const HttpRequest& request) { return served->handle(request); }, error);
  // The private key's PEM text is wiped as soon as start returns, whether or not the server
  // started; explicit_bzero is not dropped by the optimiser the way a plain memset may be.
  if (!http.tlsKey.empty()) explicit_bzero(&http.tlsKey[0], http.tlsKey.size());
  if (!server) {
    errorLine(shownString(s.listen) + ": " + error);
    return 1;
  }
  errorLine("serving " + server->url());
  int signal = 0;
  // sigwait returns 0 once one of the three blocked signals is taken, storing it in `signal`; a
  // nonzero result is simply retried.
  while (sigwait(&stop, &signal) != 0) {
  }
  server.reset();  // stops taking requests and waits for those under way
  errorLine(std::string("stopped by ") + sigabbrev_np(signal));
  return 0;
}

namespace deskcli {

// onlyOptions and operandCount return an exit status to end with, or a negative value to go on. A
// missing key is a usage error before anything is opened.
int Commands::serve() {
  if (int s = onlyOptions(o_, "serve", {kRequestKey, kPassphrase, kSigningKey, kSigningPassphrase,
                                        kListen, kTlsCert, kTlsKey, kInsecureHttp, kThreads,
                                        kTimeout, kSignInLimit, kActivationLimit, kTrustProxy, kCustomerPage});
      s >= 0) {
    return s;
  }
  if (int s = operandCount(o_, 1, 0, "serve", ""); s >= 0) return s;
  if (!o_.given[kRequestKey]) return usageError("no request key given (--request-key RSA-KEY)");
  if (!o_.given[kSigningKey]) return usageError("no signing key given (--signing-key ED25519-KEY)");
  ServeSettings settings;
  settings.ledger = o_.ledger;
  settings.busyMs = o_.waitMs;
  settings.requestKey = o_.requestKey;
  settings.passphraseFile = o_.passphraseFile;
  settings.signingKey = o_.signingKey;
  settings.signingPassphraseFile = o_.signingPassphraseFile;
  if (o_.given[kListen]) settings.listen = o_.listen;
  settings.tlsCertificate = o_.tlsCert;
  settings.tlsKey = o_.tlsKey;
  settings.insecureHttp = o_.given[kInsecureHttp];
  if (o_.given[kCustomerPage]) settings.customerPage = o_.customerPage;
  if (o_.given[kTrustProxy]) {
    settings.trustProxy = numericAddress(o_.trustProxy);
    if (settings.trustProxy.empty()) {
      return usageError("--trust-proxy " + shownString(o_.trustProxy) + " is not an IP address");
    }
  }
  std::int64_t value = 0;
  std::string error;
  // An option not given keeps the ServeSettings default (8 threads, 30 s timeout, limits 10 and
  // 60). A given one must parse between low and high, so --threads 0 or --threads 65 is a usage
  // error, with `error` shared across calls.
  const auto count = [&](int option, const std::string& text, const char* name, std::int64_t low,
                         std::int64_t high, int& out) {
    if (!o_.given[option]) return true;
    if (!parseCount(text, name, low, high, value, error)) return false;
    out = static_cast<int>(value);
    return true;
  };
  if (!count(kThreads, o_.threads, "--threads", 1, 64, settings.threads) ||
      !count(kTimeout, o_.timeout, "--timeout", 1, 3600, settings.timeoutSeconds) ||
      !count(kSignInLimit, o_.signInLimit, "--sign-in-limit", 0, 1000000, settings.signInLimit) ||
      !count(kActivationLimit, o_.activationLimit, "--activation-limit", 0, 1000000,
             settings.activationLimit)) {
    return usageError(error);
  }
  return serveDesk(settings);
}

}  // namespace deskcli
