// SPDX-License-Identifier: Apache-2.0
// The desk on the web: the staff's pages over the ledger, the customers' self-service page, and
// the JSON API for scripts and products. Every change goes through the desk's rules (desk/desk.h),
// which open requests, decide with the ledger and sign, all in this process; it keeps no secret in
// a page, a log line or an answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desk/desk.h"
#include "opening/opener.h"
#include "opening/opening_key.h"
#include "signing/signing_key.h"
#include "ledger/ledger.h"
#include "web/customer_page.h"
#include "web/http_server.h"
#include "web/sessions.h"
#include "web/visitor_tokens.h"

struct DeskSiteOptions {
  std::string ledger;       // the ledger's address
  int busyMs = kDefaultBusyMs;
  int connections = 8;      // ledger connections: one for each thread that serves
  int signInLimit = 10;     // sign-ins a minute per address and per name (0: no limit)
  int activationLimit = 60; // activations a minute per address and per entitlement (0: no limit)
  bool tls = false;         // cookies are then Secure and __Host- named
  // A proxy in front (its address as the server writes peers'): for its requests the client's
  // address is the last of X-Forwarded-For, the one the proxy added.
  std::string trustedProxy;
  CustomerPage customerPage;  // the vendor's name, logo, support address and steps on the customers' page
};

// `text` as an IP address is written by the server ("::1", "192.0.2.7"); "" when it is none.
std::string numericAddress(const std::string& text);


// The headers every answer of the desk carries: a strict content policy, no sniffing, no
// referrer, no framing, and with `tls` the browser told to come back only over TLS.
std::vector<std::pair<std::string, std::string>> securityHeaders(bool tls);

class DeskSite {
 public:
  // Opens `options.connections` connections to the ledger. Null with `error` set.
  static std::unique_ptr<DeskSite> create(const DeskSiteOptions& options,
                                          std::unique_ptr<OpeningKey> requestKey,
                                          std::unique_ptr<SigningKey> signingKey, std::string& error);
  ~DeskSite();

  // Answers one request; safe to call from several threads at once.
  HttpResponse handle(const HttpRequest& request);

  // Where the ledger's faults are told (they are never shown to customers).
  void setFaultLog(std::function<void(const std::string& sentence)> log) { faultLog_ = std::move(log); }

  struct Context;
  struct Slot;

 private:
  DeskSite(const DeskSiteOptions& options, std::unique_ptr<SigningKey> signingKey);

  Slot* borrow();
  void logFault(const std::string& error);
  void giveBack(Slot* slot);

  DeskSiteOptions options_;
  std::unique_ptr<SigningKey> signingKey_;
  std::unique_ptr<Ledger> granting_;  // the connection every grant is decided on
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  std::mutex slotMutex_;
  std::condition_variable slotFree_;
  Desk desk_;  // every change of the ledger, grants among them
  std::function<void(const std::string&)> faultLog_;
  SessionStore sessions_;  // signed-in users only: visitors' forms and downloads carry signed tokens
  VisitorTokens visitors_;
  // Failed sign-ins by address, by name, and by the two together; activations by address, and by
  // an entitlement the ledger knows.
  RateLimit signInByAddress_, signInByName_, signInByNameAndAddress_, activationByAddress_, activationByCode_;

  friend struct Context;
};
