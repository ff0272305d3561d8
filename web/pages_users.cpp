// SPDX-License-Identifier: Apache-2.0
// The administrators' page of users: the desk's users and the API's tokens; a user added, given
// a password or another role, disabled (whose sessions end) or enabled again; a token made (its
// secret shown on the answer, once) or revoked.
#include "web/desk_site.h"

#include <algorithm>

#include "web/form.h"
#include "web/html.h"
#include "web/site_context.h"

using namespace deskweb;

namespace {

// The roles offered in each user's role list, in this order. The option equal to the user's
// current role is marked selected; a role outside these three gets no selected option.
const char* const kRoles[] = {"admin", "staff", "viewer"};

// The ledger's refusal as a sentence of the page: a capital first, a full stop last.
std::string sentence(std::string text) {
  // Only an ASCII lower-case first letter is raised, since subtracting 32 maps 'a'..'z' onto
  // 'A'..'Z'. An empty text stays empty and gains no full stop. For example, "last admin" becomes
  // "Last admin.".
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// A token's number in a path: digits only, no leading zero; false for anything else.
bool tokenId(const std::string& text, std::int64_t& id) {
  // At most 18 digits keep the value below 10^18, inside std::int64_t, so the sum cannot overflow.
  // A leading zero is refused so that each number has one spelling: "42" gives 42, while "042", ""
  // and "4x" give false. On "4x", id is left partly written.
  if (text.empty() || text.size() > 18 || text[0] == '0') return false;
  id = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    id = id * 10 + (c - '0');
  }
  return true;
}

}  // namespace

// --- users --------------------------------------------------------------------------------

HttpResponse DeskSite::Context::usersPage(const std::string& problem, int status) {
  std::vector<DeskUser> users;
  std::vector<ApiToken> tokens;
  std::string error;
  // Both lists are read before any HTML is built. If either read fails, the ledger's error page
  // replaces the whole answer, and the problem passed in is not shown.
  if (!ledger().users(users, error) || !ledger().tokens(tokens, error)) return ledgerFault(error);
  std::string body;
  // The problem comes from the caller, either a desk refusal or a fixed sentence, and is escaped
  // like every value read from the ledger.
  if (!problem.empty()) body += "<p class=\"notice error\" role=\"alert\">" + esc(problem) + "</p>";
  std::string rows;
  for (const DeskUser& u : users) {
    // The name is encoded as a path segment and then escaped for the attribute. The role, password
    // and enable forms therefore post to /users/<name>/<action>, which changeUser receives.
    const std::string path = "/users/" + esc(pathSegment(u.name));
    std::string roles;
    for (const char* role : kRoles) {
      roles += std::string("<option value=\"") + role + "\"" + (u.role == role ? " selected" : "") + ">" + role +
               "</option>";
    }
    // Every form here reads session->csrf without checking session, so this page needs a signed-in
    // session.
    std::string actions = "<form class=\"row filters\" method=\"post\" action=\"" + path + "/role\">" +
                          csrfField(session->csrf) + "<label><span>Role</span><select name=\"role\" aria-label=\"Role of " +
                          esc(u.name) + "\">" + roles + "</select></label><button type=\"submit\" class=\"secondary\" "
                          "aria-label=\"Change role of " + esc(u.name) + "\">Change role</button></form>";
    // A disabled user's row offers only the role form and Enable. The password form and Disable
    // appear only for active users.
    if (u.disabled) {
      actions += "<form method=\"post\" action=\"" + path + "/enable\">" + csrfField(session->csrf) +
                 "<button type=\"submit\" class=\"secondary\" aria-label=\"Enable " + esc(u.name) +
                 "\">Enable</button></form>";
    } else {
      actions += "<form class=\"row filters\" method=\"post\" action=\"" + path + "/password\">" +
                csrfField(session->csrf) + "<label><span>New password</span><input type=\"password\" name=\"password\" "
                "aria-label=\"New password for " + esc(u.name) + "\" autocomplete=\"new-password\"></label>"
                "<button type=\"submit\" class=\"secondary\" aria-label=\"Set password for " + esc(u.name) +
                "\">Set password</button></form>";
      // The signed-in user's own row has no Disable button. changeUser and confirmDisable also
      // refuse self-disable, because a request need not come from this page.
      if (u.name != session->user) {
        // Disable is a GET to confirmDisable's page, which then posts to this same path. Nothing
        // changes on this request itself, so it carries no CSRF field.
        actions += "<form method=\"get\" action=\"" + path + "/disable\"><button type=\"submit\" "
                   "class=\"danger\" aria-label=\"Disable " + esc(u.name) + "\">Disable</button></form>";
      }
    }
    // The data-label attributes name each cell when the "cards" table is laid out as cards.
    rows += "<tr><td class=\"lead\">" + esc(u.name) + "</td><td data-label=\"Role\">" + esc(u.role) +
            "</td><td data-label=\"State\">" +
            (u.disabled ? "<span class=\"badge bad\">disabled</span>" : "<span class=\"badge good\">active</span>") +
            "</td><td data-label=\"Since\">" + esc(timeText(u.created)) + "</td><td>" + actions + "</td></tr>";
  }
  // The add-user form posts to /users, which addUser handles. An empty user list leaves the table
  // body empty, unlike the tokens table below.
  body += "<table id=\"users\" class=\"cards\"><thead><tr><th>Name</th><th>Role</th><th>State</th><th>Since</th><th></th></tr></thead>"
          "<tbody>" + rows + "</tbody></table><h2>Add a user</h2><form class=\"card\" id=\"add-user\" method=\"post\" "
          "action=\"/users\">" + csrfField(session->csrf) +
          "<label><span>Name</span><input type=\"text\" name=\"name\" required></label><label><span>Role</span>"
          "<select name=\"role\"><option value=\"viewer\">viewer: sees everything, changes nothing</option>"
          "<option value=\"staff\">staff: handles requests and entitlements</option><option value=\"admin\">"
          "admin: staff who also manage users</option></select></label><label><span>Password (8 characters or "
          "more)</span><input type=\"password\" name=\"password\" autocomplete=\"new-password\" required></label>"
          "<button type=\"submit\">Add user</button></form>";
  std::string tokenRows;
  for (const ApiToken& t : tokens) {
    // A revoked token gets no button. Any other token gets a GET to confirmRevoke at
    // /tokens/<id>/revoke, the same path its confirmation later posts to.
    const std::string revoke =
        t.revoked ? std::string()
                  : "<form method=\"get\" action=\"/tokens/" + num(t.id) + "/revoke\"><button type=\"submit\" "
                    "class=\"danger\" aria-label=\"Revoke token " + num(t.id) + " (" + esc(t.name) + ")\">Revoke"
                    "</button></form>";
    // revoked is an optional time: when set, the state cell shows when the token was revoked; when
    // unset, it shows active.
    tokenRows += "<tr><td class=\"num\">" + num(t.id) + "</td><td>" + esc(t.name) + "</td><td>" + esc(t.role) +
                 "</td>" + timeCell(t.created) + "<td>" +
                 (t.revoked ? "<span class=\"badge bad\">revoked</span> " + esc(timeText(*t.revoked))
                            : std::string("<span class=\"badge good\">active</span>")) +
                 "</td><td>" + revoke + "</td></tr>";
  }
  // With no tokens, the body holds a single "None." row spanning all six columns.
  body += "<h2>API tokens</h2><p class=\"muted\">Scripts send a token as <code>Authorization: Bearer "
          "TOKEN</code>. A token's secret is shown once, when it is made; the desk keeps only its digest.</p>"
          "<table id=\"tokens\"><thead><tr><th>#</th><th>Name</th><th>Role</th><th>Made</th><th>State</th><th></th>"
          "</tr></thead><tbody>" +
          (tokenRows.empty() ? "<tr><td colspan=\"6\" class=\"muted\">None.</td></tr>" : tokenRows) +
          "</tbody></table><h2>Make an API token</h2><form class=\"card\" id=\"add-token\" method=\"post\" "
          "action=\"/tokens\">" + csrfField(session->csrf) +
          "<label><span>Name (the script or product that will use it)</span><input type=\"text\" name=\"name\" "
          "required></label><label><span>Role</span><select name=\"role\"><option value=\"viewer\">viewer: reads "
          "entitlements and seats</option><option value=\"staff\">staff: activates and changes entitlements too"
          "</option><option value=\"admin\">admin: manages users and tokens too</option></select></label>"
          "<button type=\"submit\">Make token</button></form>";
  // status is 200 for a plain view, and the caller's 400 or 409 when the page answers a refused
  // change.
  return html(status, "Users", "users", body);
}

HttpResponse DeskSite::Context::addUser(const Form& form) {
  // The name is trimmed of surrounding blanks before the desk checks it. Role and password go as
  // typed, and a missing field arrives as "".
  const std::string name = trim(field(form, "name"));
  const std::string& role = field(form, "role");
  std::string password = field(form, "password");
  DeskUser added;
  std::string error;
  // The desk both validates and records. On a refusal the page is shown again with 400 and the
  // error as given, not passed through sentence. On success a redirect follows, so reloading does
  // not post again.
  if (site.desk_.addUser(ledger(), name, role, password, session->user, now, added, error) != DeskResult::kDone) {
    return usersPage(error, 400);
  }
  return redirect("/users");
}

HttpResponse DeskSite::Context::changeUser(const std::string& name, const std::string& action, const Form& form) {
  std::string error;
  // Every branch that falls through to the shared tail sets ok. Enable and an unknown action
  // return early instead.
  bool ok;
  if (action == "password") {
    // A successful password change ends every session of that user at the tail, including the
    // signed-in admin's own when they change their own password.
    ok = site.desk_.setPassword(ledger(), name, field(form, "password"), session->user, now, error) == DeskResult::kDone;
  } else if (action == "disable") {
    // Self-disable is refused here with 400, before the desk is called.
    if (name == session->user) return usersPage("You cannot disable yourself.", 400);
    ok = site.desk_.disableUser(ledger(), name, session->user, now, error) == DeskResult::kDone;
  } else if (action == "enable") {
    // Enable returns before the shared tail, so no sessions are ended. A refusal answers 409, with
    // the desk's error made a sentence.
    if (site.desk_.enableUser(ledger(), name, session->user, now, error) != DeskResult::kDone) {
      return usersPage(sentence(error), 409);
    }
    return redirect("/users");
  } else if (action == "role") {
    // Refused (the last admin, the role the user has, a role that is none), nothing is changed.
    ok = site.desk_.changeRole(ledger(), name, field(form, "role"), session->user, now, error) == DeskResult::kDone;
    // Role refusals answer 409 here, so only password and disable refusals reach the 400 below.
    if (!ok) return usersPage(sentence(error), 409);
  } else {
    // Any other action in the path answers 404.
    return notFound();
  }
  if (!ok) return usersPage(error, 400);
  // This is reached after a successful password, disable or role change. Each of the user's
  // sessions ends, so a new role or password applies from their next sign-in.
  site.sessions_.removeUser(name);
  return redirect("/users");
}

HttpResponse DeskSite::Context::confirmDisable(const std::string& name) {
  std::vector<DeskUser> users;
  std::string error;
  if (!ledger().users(users, error)) return ledgerFault(error);
  // The user is matched by exact name in the full list. An unknown name answers 404 before the
  // self and already-disabled checks.
  const auto user = std::find_if(users.begin(), users.end(), [&](const DeskUser& u) { return u.name == name; });
  if (user == users.end()) return notFound();
  if (name == session->user) return usersPage("You cannot disable yourself.", 400);
  // The name goes unescaped into the problem text, because usersPage escapes the problem.
  if (user->disabled) return usersPage("User " + name + " is disabled already.", 409);
  const std::string what = "<p>Disable user <strong>" + esc(name) + "</strong> (" + esc(user->role) +
                           ")?</p><ul><li>Every session of theirs ends at once, and they can no longer sign "
                           "in.</li><li>What they did stays in the log under their name.</li></ul>";
  // The confirmation posts to /users/<name>/disable with no extra fields, which changeUser's
  // disable branch handles. Its other link returns to /users.
  return confirmation("Disable user " + name + "?", "users", what, "/users/" + pathSegment(name) + "/disable", "",
                      "Disable " + name, "/users");
}

// --- API tokens -----------------------------------------------------------------------------

// A new token: its secret is in this answer only (never in a URL, a log line or a later page).
HttpResponse DeskSite::Context::addToken(const Form& form) {
  // As with users, the token's name is trimmed, and the role is passed as typed.
  const std::string name = trim(field(form, "name"));
  ApiToken added;
  std::string secret, error;
  // The desk returns the secret apart from the stored token. A refusal shows the users page again
  // with 400.
  if (site.desk_.addToken(ledger(), name, field(form, "role"), session->user, now, added, secret, error) !=
      DeskResult::kDone) {
    return usersPage(sentence(error), 400);
  }
  // This is answered directly with 200 instead of a redirect: the secret exists only in this
  // response body, escaped.
  const std::string body =
      "<section class=\"card\" id=\"token-made\"><p class=\"notice granted\" role=\"status\">API token " +
      num(added.id) + " made: <strong>" + esc(added.name) + "</strong>, role " + esc(added.role) +
      ".</p><p>Its secret, shown only now:</p><p><code class=\"secret\" id=\"token-secret\">" + esc(secret) +
      "</code></p><p>Copy it into the script's settings before you leave this page. The desk keeps only its "
      "digest and cannot show it again: a token whose secret is lost is revoked and a new one made.</p>"
      "<p><a href=\"/users\">Back to users</a></p></section>";
  return html(200, "API token made", "users", body);
}

HttpResponse DeskSite::Context::confirmRevoke(const std::string& idText) {
  std::int64_t id = 0;
  // A malformed number is treated as an unknown token and answers 404, not 400.
  if (!tokenId(idText, id)) return notFound();
  std::vector<ApiToken> tokens;
  std::string error;
  if (!ledger().tokens(tokens, error)) return ledgerFault(error);
  // The token is found by id in the full list, revoked ones included, so a second revoke is
  // answered 409 below rather than 404.
  const auto token = std::find_if(tokens.begin(), tokens.end(), [&](const ApiToken& t) { return t.id == id; });
  if (token == tokens.end()) return notFound();
  if (token->revoked) return usersPage("Token " + num(id) + " is revoked already.", 409);
  const std::string what = "<p>Revoke API token <strong>" + num(id) + "</strong> (" + esc(token->name) + ", " +
                           esc(token->role) + ")?</p><ul><li>The API refuses it from its next request on; "
                           "whatever uses it stops working.</li><li>A revoked token is never taken again: a new "
                           "token is made instead.</li></ul>";
  // The confirmation posts to the same /tokens/<id>/revoke path, which revokeToken handles.
  return confirmation("Revoke API token " + num(id) + "?", "users", what, "/tokens/" + num(id) + "/revoke", "",
                      "Revoke token " + num(id), "/users");
}

HttpResponse DeskSite::Context::revokeToken(const std::string& idText) {
  std::int64_t id = 0;
  // This uses the same parse as confirmRevoke, so both requests accept exactly the same ids.
  if (!tokenId(idText, id)) return notFound();
  std::string error;
  // A desk refusal answers 409, with its error made a sentence; success redirects back to /users.
  if (site.desk_.revokeToken(ledger(), id, session->user, now, error) != DeskResult::kDone) {
    return usersPage(sentence(error), 409);
  }
  return redirect("/users");
}
