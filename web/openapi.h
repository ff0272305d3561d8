// SPDX-License-Identifier: Apache-2.0
// The API's OpenAPI 3.1 document, web/openapi.json as it is in the tree, compiled in and served at
// /api/v1/openapi.json; and the error codes the API answers, each with its statuses, which the
// document, activation-desk(1) and the code are checked against.
#pragma once

#include <vector>

extern const char kOpenApiDocument[];

struct ApiErrorCode {
  const char* code;
  std::vector<int> statuses;
};
const std::vector<ApiErrorCode>& apiErrorCodes();
