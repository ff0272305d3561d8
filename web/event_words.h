// SPDX-License-Identifier: Apache-2.0
// An event of the ledger in words, for the log and an entitlement's history: one renderer per
// kind, in one table, each a short sentence of HTML (every value from the event escaped). An
// event of a kind no renderer knows, or whose details do not say what its kind records, is shown
// as its details' text, escaped.
#pragma once

#include <string>

#include "ledger/chain.h"

namespace deskweb {

// The event's details in words, as HTML; `worded` false when they are shown as their JSON.
std::string eventWords(const LedgerEvent& event, bool& worded);

}  // namespace deskweb
