// SPDX-License-Identifier: Apache-2.0
#include "web/openapi.h"

// Every code an error of the API carries, with the statuses it comes with: those of api.cpp and
// desk_site.cpp, and those of the server's refusals before a request reaches the desk
// (http_server.cpp). A test holds the sources, web/openapi.json and activation-desk(1) to it.
const std::vector<ApiErrorCode>& apiErrorCodes() {
  static const std::vector<ApiErrorCode> kCodes = {
      {"bad-input", {400, 415, 501}},
      {"not-a-request", {400}},
      {"bad-token", {401}},
      {"not-allowed", {403}},
      {"suspended", {403}},
      {"ended", {403}},
      {"unknown-code", {404}},
      {"unknown-serial", {404}},
      {"not-found", {404}},
      {"unknown-user", {404}},
      {"unknown-token", {404}},
      {"bad-method", {405}},
      {"refused", {409}},
      {"no-free-seat", {409}},
      {"two-seats", {409}},
      {"moves-spent", {409}},
      {"seat-not-held", {409}},
      {"too-large", {413}},
      {"components-missing", {422}},
      {"idempotency-key-reused", {422}},
      {"rate-limited", {429}},
      {"ledger-fault", {503}},
      {"stopping", {503}},
  };
  return kCodes;
}
