// SPDX-License-Identifier: Apache-2.0
// What someone who can write an SQLite ledger's file does to hide an edit: the events changed,
// then every link and hash of the chain computed again and its recorded end moved, so that the
// chain fits together and only a head kept elsewhere shows the rewrite.
#pragma once

#include <string>

// Runs `statements` on the ledger at `path`, then computes its chain again: every event's hash
// and link from event `from` to event `to` (to its end when 0), and the next event's link to the
// last of them, or the recorded end. A stretch short of the end leaves the event after it not
// fitting its hash, as a forger who stopped there would.
void forgeAndRechain(const std::string& path, const std::string& statements, long long from = 1, long long to = 0);

// Ends the entitlement `code` at 1970-01-01T00:00:01Z in its row and in the event that added it,
// the chain computed again: an entitlement whose term is over, as a test needs one at once.
void forgeEnded(const std::string& path, const std::string& code);

// The indexes of the lists shown a page at a time (schema version 5) dropped, as statements for
// forgeAndRechain: a ledger as an older desk left it.
inline constexpr char kDropListIndexes[] =
    " DROP INDEX entitlements_created; DROP INDEX entitlements_licensee; DROP INDEX entitlements_ends;"
    " DROP INDEX events_operator; DROP INDEX events_at; DROP INDEX licenses_entitlement;"
    " DROP INDEX seats_entitlement_id;";
// The table of API clients' idempotency keys (schema version 6) dropped, as kDropListIndexes.
inline constexpr char kDropIdempotencyKeys[] = " DROP TABLE idempotency_keys;";
// What schema version 7 added (the seats' machines as their requests gave them, the
// entitlements' notes, contact and order, the seats' numbers within their entitlements) taken
// away again, as kDropListIndexes.
inline constexpr char kDropSchema7[] =
    " ALTER TABLE seats DROP COLUMN machine; ALTER TABLE entitlements DROP COLUMN notes;"
    " ALTER TABLE entitlements DROP COLUMN contact; ALTER TABLE entitlements DROP COLUMN order_ref;"
    " DROP INDEX seats_number; ALTER TABLE seats DROP COLUMN number;";
// What schema version 8 widened taken back: API tokens of the roles staff and viewer only, as
// statements for an SQLite ledger (kDropSchema8Sqlite, its table built anew, as SQLite changes a
// CHECK) or a PostgreSQL one.
inline constexpr char kDropSchema8Sqlite[] =
    " CREATE TABLE api_tokens_narrowed (id BIGINT PRIMARY KEY, name TEXT NOT NULL,"
    " role TEXT NOT NULL CHECK (role IN ('staff', 'viewer')), secret_sha256 TEXT NOT NULL UNIQUE,"
    " created BIGINT NOT NULL, revoked BIGINT);"
    " INSERT INTO api_tokens_narrowed SELECT id, name, role, secret_sha256, created, revoked FROM api_tokens;"
    " DROP TABLE api_tokens; ALTER TABLE api_tokens_narrowed RENAME TO api_tokens;";
inline constexpr char kDropSchema8Postgres[] =
    " ALTER TABLE api_tokens DROP CONSTRAINT api_tokens_role_check;"
    " ALTER TABLE api_tokens ADD CONSTRAINT api_tokens_role_check CHECK (role IN ('staff', 'viewer'));";
