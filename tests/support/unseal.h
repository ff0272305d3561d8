// SPDX-License-Identifier: Apache-2.0
// Opening sealed text as the key holder does: base64-decode, then c^d mod N for each 128-byte
// block with a private key.
#pragma once

#include <json/json.h>

#include <string>

// The path of a key file among the test keys ("development_private_key.pem", ...).
std::string testKeyPath(const std::string& name);

// The PEM text of the key file at `path`, trailing white space removed.
std::string readPem(const std::string& path);

// True when the key compiled into the tool is the development key, whose private half the tests
// hold.
bool embeddedKeyIsDevelopmentKey();

// The concatenated plaintext blocks of `sealedText` under the development private key. Fails the
// calling test (and returns "") when the text is not whole blocks of base64.
std::string openSealed(const std::string& sealedText);

// `document` followed by zero bytes up to the next multiple of the 128-byte block: what the blocks
// of its sealed text open to.
std::string paddedToBlocks(const std::string& document);

// A request document as the key holder reads it: the outer object and the device information
// object carried in its "deviceInfo" member.
struct OpenedRequest {
  std::string document;
  Json::Value outer;
  Json::Value inner;
};

// Opens `sealedText`, checks that the blocks hold one document followed only by zero padding, and
// parses it. Fails the calling test when any step does not hold.
OpenedRequest openRequest(const std::string& sealedText);
