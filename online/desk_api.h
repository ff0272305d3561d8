// SPDX-License-Identifier: Apache-2.0
// The desk's activation API, POST /api/v1/activations: what is sent, and what its answer says.
#pragma once

#include <string>

#include "online/failure.h"
#include "online/http_answer.h"

// The path of the activations API below the desk's base path ("" or "/PREFIX").
std::string activationsPath(const std::string& deskPath);

// The JSON body {"code":CODE,"request":REQUEST}.
std::string activationBody(const std::string& code, const std::string& request);

struct DeskGrant {
  std::string outcome;  // "seated", "renewed", "same", "replaced", or "" when the desk named none
  std::string license;  // the license's text, as the desk sent it
};

// Reads the desk's answer: a 200 answer must be a JSON object holding the license's text. Any
// other is a kAnswer failure: a refusal with the desk's message and error code, a redirect (which
// is not followed), or an answer that is not the desk's.
bool readDeskAnswer(const HttpAnswer& answer, DeskGrant& grant, Failure& failure);
