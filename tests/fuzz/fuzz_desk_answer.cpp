// SPDX-License-Identifier: Apache-2.0
// Whatever a desk or a proxy sends as its answer, read in pieces of any size, ends read or refused
// with one line saying why, within the limits: never more body than allowed, the same verdict
// whatever the pieces, and a desk's answer taken for a license only from a 200.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "online/desk_api.h"
#include "online/http_answer.h"
#include "support/text_source.h"

namespace {

const AnswerLimits kLimits{512, 1024};

bool readAnswer(const std::string& bytes, std::size_t piece, HttpAnswer& answer, Failure& failure) {
  TextSource source(bytes, piece);
  const bool read = readHttpAnswer(source, kLimits, "the desk", answer, failure);
  FUZZ_CHECK(read || (!failure.text.empty() && failure.text.find('\n') == std::string::npos));
  FUZZ_CHECK(!read || answer.body.size() <= kLimits.body);
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 7;  // the first byte chooses the pieces' size
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  HttpAnswer answer, whole;
  Failure failure, wholeFailure;
  const bool read = readAnswer(bytes, piece, answer, failure);
  FUZZ_CHECK(read == readAnswer(bytes, 4096, whole, wholeFailure));
  FUZZ_CHECK(!read || (answer.status == whole.status && answer.body == whole.body));
  if (!read) return 0;
  DeskGrant grant;
  if (readDeskAnswer(answer, grant, failure)) {
    FUZZ_CHECK(answer.status == 200);
  } else {
    FUZZ_CHECK(failure.kind == FailureKind::kAnswer && failure.text.find('\n') == std::string::npos);
  }
  return 0;
}
