// SPDX-License-Identifier: Apache-2.0
// The administrators' page of users: the desk's users and the API's tokens, a user added, a
// password set, a user disabled (whose sessions end).
#include "web/desk_site.h"

#include <algorithm>

#include "web/form.h"
#include "web/html.h"
#include "web/site_context.h"

using namespace deskweb;

// --- users --------------------------------------------------------------------------------

HttpResponse DeskSite::Context::usersPage(const std::string& problem, int status) {
  std::vector<DeskUser> users;
  std::vector<ApiToken> tokens;
  std::string error;
  if (!ledger().users(users, error) || !ledger().tokens(tokens, error)) return ledgerFault(error);
  std::string body;
  if (!problem.empty()) body += "<p class=\"notice error\" role=\"alert\">" + esc(problem) + "</p>";
  std::string rows;
  for (const DeskUser& u : users) {
    std::string actions;
    if (!u.disabled) {
      actions = "<form class=\"row filters\" method=\"post\" action=\"/users/" + esc(u.name) + "/password\">" +
                csrfField(session->csrf) + "<label><span>New password</span><input type=\"password\" name=\"password\" "
                "aria-label=\"New password for " + esc(u.name) + "\" autocomplete=\"new-password\"></label>"
                "<button type=\"submit\" class=\"secondary\" aria-label=\"Set password for " + esc(u.name) +
                "\">Set password</button></form>";
      if (u.name != session->user) {
        actions += "<form method=\"get\" action=\"/users/" + esc(u.name) + "/disable\"><button type=\"submit\" "
                   "class=\"danger\" aria-label=\"Disable " + esc(u.name) + "\">Disable</button></form>";
      }
    }
    rows += "<tr><td>" + esc(u.name) + "</td><td>" + esc(u.role) + "</td><td>" +
            (u.disabled ? "<span class=\"badge bad\">disabled</span>" : "<span class=\"badge good\">active</span>") +
            "</td><td>" + esc(timeText(u.created)) + "</td><td>" + actions + "</td></tr>";
  }
  body += "<table id=\"users\"><thead><tr><th>Name</th><th>Role</th><th>State</th><th>Since</th><th></th></tr></thead>"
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
    tokenRows += "<tr><td class=\"num\">" + num(t.id) + "</td><td>" + esc(t.name) + "</td><td>" + esc(t.role) +
                 "</td><td>" + esc(timeText(t.created)) + "</td><td>" +
                 (t.revoked ? "revoked " + esc(timeText(*t.revoked)) : std::string("active")) + "</td></tr>";
  }
  body += "<h2>API tokens</h2><p class=\"muted\">Made and revoked with <code>activation-desk token</code>.</p>"
          "<table id=\"tokens\"><thead><tr><th>#</th><th>Name</th><th>Role</th><th>Made</th><th>State</th></tr>"
          "</thead><tbody>" + (tokenRows.empty() ? "<tr><td colspan=\"5\" class=\"muted\">None.</td></tr>" : tokenRows) +
          "</tbody></table>";
  return html(status, "Users", "users", body);
}

HttpResponse DeskSite::Context::addUser(const Form& form) {
  const std::string name = trim(field(form, "name"));
  const std::string& role = field(form, "role");
  std::string password = field(form, "password");
  DeskUser added;
  std::string error;
  if (!site.desk_.addUser(ledger(), name, role, password, session->user, now, added, error)) return usersPage(error, 400);
  return redirect("/users");
}

HttpResponse DeskSite::Context::changeUser(const std::string& name, const std::string& action, const Form& form) {
  std::string error;
  bool ok;
  if (action == "password") {
    ok = site.desk_.setPassword(ledger(), name, field(form, "password"), session->user, now, error);
  } else if (action == "disable") {
    if (name == session->user) return usersPage("You cannot disable yourself.", 400);
    ok = site.desk_.disableUser(ledger(), name, session->user, now, error);
  } else {
    return notFound();
  }
  if (!ok) return usersPage(error, 400);
  site.sessions_.removeUser(name);
  return redirect("/users");
}

HttpResponse DeskSite::Context::confirmDisable(const std::string& name) {
  std::vector<DeskUser> users;
  std::string error;
  if (!ledger().users(users, error)) return ledgerFault(error);
  const auto user = std::find_if(users.begin(), users.end(), [&](const DeskUser& u) { return u.name == name; });
  if (user == users.end()) return notFound();
  if (name == session->user) return usersPage("You cannot disable yourself.", 400);
  if (user->disabled) return usersPage("User " + name + " is disabled already.", 409);
  const std::string what = "<p>Disable user <strong>" + esc(name) + "</strong> (" + esc(user->role) +
                           ")?</p><ul><li>Every session of theirs ends at once, and they can no longer sign "
                           "in.</li><li>What they did stays in the log under their name.</li></ul>";
  return confirmation("Disable user " + name + "?", "users", what, "/users/" + name + "/disable", "",
                      "Disable " + name, "/users");
}
