// The team archive paths of the maker's API: the archive answer, switching on, the recovery
// blob, offering and claiming a pairing, the sealed items and the team's two notices; and the
// team chat's incoming webhook. Policy kept simple: one setup per team, and a pairing
// entry can be claimed once. Control paths put an account into a team and show what a team's
// archive holds.
#include <httplib.h>

#include "standin/server.h"

namespace wendrova::standin {
namespace {

// An entry stays in the list after its claim, so its id remains taken and offer_pairing answers
// 409 for it. The claimed flag alone tells a spent entry from an open one.
struct Pairing {
  std::string id;
  std::string blob;
  bool claimed = false;
};

// The sealed data is kept as the text that came in. Nothing here opens it or compares its key_id
// with the team's.
struct Item {
  std::string kind;
  bool shared = false;
  std::uint32_t key_id = 1;
  std::string data;
  // Accepted uploads under this id, carried over when put_item replaces the rest, so
  // control_archive can show that a recording was sent again.
  std::uint32_t uploads = 0;
};

// Comes into being through slot.teams[...], so these defaults are what a team has before setup:
// switched off, key id 1, no recovery blob.
struct TeamArchive {
  std::string name;
  bool enabled = false;
  std::uint32_t key_id = 1;
  // Set by setup in the same step as enabled.
  std::optional<std::string> recovery;
  std::vector<Pairing> pairings;
  std::map<std::string, Item> items;  // by recording id
  bool mail = false;
  // The webhook address; none means the notice is off. get_archive tells only whether there is
  // one, control_archive gives the address itself.
  std::optional<std::string> slack;
};

// The role is kept as free text and handed back by get_archive; the handlers here decide nothing
// by it.
struct Member {
  std::string team_id;
  std::string role;
};

// Under State::mutex, through State::slot.
struct ArchiveSlot {
  std::map<std::string, TeamArchive> teams;  // by team id
  // One entry per address, so an account is in one team at a time and joining another replaces the
  // first.
  std::map<std::string, Member> members;     // by e-mail address
};

// The team of the account signed in on the calling installation; none (and an answer set)
// when the credential is refused or the account is in no team. Under State::mutex.
std::optional<std::pair<std::string, TeamArchive*>> caller_team(Call& call) {
  // authenticate has already set the 401 answer when it gives none, so callers of this function
  // just return. The mutex must be held by then and is not taken again here, because std::mutex
  // cannot be locked twice by one thread.
  Installation* inst = call.authenticate();
  if (!inst) return std::nullopt;
  auto& slot = call.state.slot<ArchiveSlot>();
  // Without a signed-in account there is no address to look up, which ends in the same 403 as an
  // account without a team. The pointer handed out goes into a std::map, so adding other teams
  // does not move it; use it only while the lock is held.
  if (inst->email) {
    auto member = slot.members.find(*inst->email);
    if (member != slot.members.end())
      return std::make_pair(member->second.team_id, &slot.teams[member->second.team_id]);
  }
  reply_error(call.response, 403, "Das Archiv gibt es nur im Team.", "no_team");
  return std::nullopt;
}

// Reads a required text. When it is missing or empty the 400 answer is set here, so the caller
// returns at once and the first field that fails decides the reply.
std::optional<std::string> string_field(Call& call, const base::Json& body, const char* key) {
  auto value = base::json_field<std::string>(body, key);
  if (!value || value->empty()) {
    reply_error(call.response, 400, "Die Anfrage ist unvollständig.", "bad_request");
    return std::nullopt;
  }
  return *value;
}

// Does not go through caller_team: having no team is a regular answer here, a 200 with null team
// and role, where the other paths give 403.
void get_archive(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  Installation* inst = call.authenticate();
  if (!inst) return;
  auto& slot = call.state.slot<ArchiveSlot>();
  const Member* member = nullptr;
  if (inst->email) {
    auto it = slot.members.find(*inst->email);
    if (it != slot.members.end()) member = &it->second;
  }
  if (!member) {
    return reply_json(call.response, 200,
                      {{"team", nullptr}, {"role", nullptr}, {"enabled", false}, {"keyId", 1}});
  }
  const TeamArchive& team = slot.teams[member->team_id];
  reply_json(call.response, 200,
             {{"team", {{"id", member->team_id}, {"name", team.name}}},
              {"role", member->role},
              {"enabled", team.enabled},
              {"keyId", team.key_id},
              {"mail", team.mail},
              {"slack", team.slack.has_value()}});
}

// The body is parsed before the lock is taken, so a malformed one gets its 400 before the
// credential is looked at. Nothing is written until every check has passed.
void setup(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto team = caller_team(call);
  if (!team) return;
  auto recovery = string_field(call, *body, "recovery");
  if (!recovery) return;
  // Falls back to 1, the id a fresh TeamArchive has. The result can still be none and is checked
  // before it is used below.
  auto key_id = base::json_or<std::uint32_t>(*body, "keyId", 1);
  if (!key_id)
    return reply_error(call.response, 400, "Die Anfrage ist unvollständig.", "bad_request");
  TeamArchive& archive = *team->second;
  // A second setup changes nothing, so the key id and recovery blob of the first one stay in
  // force.
  if (archive.enabled) {
    return reply_error(call.response, 409, "Das Archiv ist schon eingeschaltet.",
                       "already_enabled");
  }
  archive.enabled = true;
  archive.key_id = *key_id;
  archive.recovery = *recovery;
  reply_json(call.response, 200, base::Json::object());
}

void recovery(Call& call) {
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto team = caller_team(call);
  if (!team) return;
  const TeamArchive& archive = *team->second;
  // The second half of the condition also guards the dereference in the reply below.
  if (!archive.enabled || !archive.recovery) {
    return reply_error(call.response, 409, "Das Archiv ist noch nicht eingeschaltet.",
                       "not_enabled");
  }
  reply_json(call.response, 200, {{"recovery", *archive.recovery}});
}

void offer_pairing(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto team = caller_team(call);
  if (!team) return;
  auto id = string_field(call, *body, "id");
  if (!id) return;
  auto blob = string_field(call, *body, "blob");
  if (!blob) return;
  TeamArchive& archive = *team->second;
  if (!archive.enabled) {
    return reply_error(call.response, 409, "Das Archiv ist noch nicht eingeschaltet.",
                       "not_enabled");
  }
  // Claimed entries count as well, so an id can be offered once per team and never again after its
  // claim. Another team may use the same id.
  for (const auto& p : archive.pairings) {
    if (p.id == *id) return reply_error(call.response, 409, "Diesen Code gibt es schon.", "taken");
  }
  archive.pairings.push_back(Pairing{*id, *blob, false});
  reply_json(call.response, 200, base::Json::object());
}

void claim_pairing(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto team = caller_team(call);
  if (!team) return;
  auto id = string_field(call, *body, "id");
  if (!id) return;
  // Needs no check of enabled: only an enabled archive accepts offers, so a team that is switched
  // off has an empty list and ends at the 400 below. The loop takes references because the claimed
  // mark must reach the stored entry.
  for (auto& p : team->second->pairings) {
    if (p.id == *id && !p.claimed) {
      p.claimed = true;
      return reply_json(call.response, 200, {{"blob", p.blob}});
    }
  }
  // An unknown id and a used one get the same answer, so the caller cannot tell them apart.
  reply_error(call.response, 400, "Der Code ist unbekannt oder schon benutzt.", "unknown_code");
}

// {kind, shared, keyId, data, replace?}: one sealed recording, kept under its id.
void put_item(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto team = caller_team(call);
  if (!team) return;
  TeamArchive& archive = *team->second;
  // Comes before the fields are read: a team without an archive gets 409 even when the body is
  // incomplete.
  if (!archive.enabled) {
    return reply_error(call.response, 409, "Das Archiv ist noch nicht eingeschaltet.",
                       "not_enabled");
  }
  auto kind = string_field(call, *body, "kind");
  if (!kind) return;
  auto data = string_field(call, *body, "data");
  if (!data) return;
  auto shared = base::json_field<bool>(*body, "shared");
  auto key_id = base::json_field<std::uint32_t>(*body, "keyId");
  // Read only to refuse a value that does not fit; true and false lead to the same result, as the
  // next comment explains.
  auto replace = base::json_or<bool>(*body, "replace", false);
  if (!shared || !key_id || !replace)
    return reply_error(call.response, 400, "Die Anfrage ist unvollständig.", "bad_request");
  // A first upload of a kept id replaces it too: the sender may have lost its note of the
  // earlier one.
  Item& item = archive.items[call.captures.at(0)];
  // The right side is built in full before the assignment, so item.uploads is still the old count.
  // A new id starts from a default Item with 0 and becomes 1; the next upload makes it 2.
  item = Item{*kind, *shared, *key_id, *data, item.uploads + 1};
  reply_json(call.response, 200, base::Json::object());
}

// Works before the archive is switched on, too: the setting belongs to the team and is kept until
// changed.
void put_notify(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto team = caller_team(call);
  if (!team) return;
  auto mail = base::json_field<bool>(*body, "mail");
  if (!mail)
    return reply_error(call.response, 400, "Die Anfrage ist unvollständig.", "bad_request");
  team->second->mail = *mail;
  reply_json(call.response, 200, base::Json::object());
}

void put_team_slack(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto team = caller_team(call);
  if (!team) return;
  auto url = body->find("url");
  // The key must be there, and null is a value of its own: {"url": null} switches the notice off,
  // while {} is a 400.
  if (url == body->end() || !(url->is_null() || url->is_string()))
    return reply_error(call.response, 400, "Die Anfrage ist unvollständig.", "bad_request");
  team->second->slack =
      url->is_null() ? std::nullopt : std::optional<std::string>(url->get<std::string>());
  reply_json(call.response, 200, base::Json::object());
}

// A team chat's incoming webhook: takes {text} and answers as the chat service does.
void chat_webhook(Call& call) {
  // Only the shape is checked, a JSON object; the text in it is not looked at. No state is
  // touched, so no lock is needed.
  auto body = call.json_object();
  if (!body) return;
  call.response.set_content("ok", "text/plain");
}

// {"email", "teamId", "name", "role" (default "owner"), "protocol", "meetingTemplate"}: the
// account joins the team.
void control_team(Call& call) {
  auto body = call.json_object();
  if (!body) return;
  auto email = base::json_field<std::string>(*body, "email");
  auto team_id = base::json_field<std::string>(*body, "teamId");
  auto name = base::json_or<std::string>(*body, "name", "");
  auto role = base::json_or<std::string>(*body, "role", "owner");
  if (!email || !team_id || team_id->empty() || !name || !role) {
    return reply_error(call.response, 400, "email, teamId (Text) und name gebraucht.",
                       "bad_request");
  }
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto& slot = call.state.slot<ArchiveSlot>();
  // Creates the team on its first mention, so a test needs no separate step for that.
  TeamArchive& team = slot.teams[*team_id];
  // An empty or absent name keeps the one the team has, so further members can be added without
  // repeating it.
  if (!name->empty()) team.name = *name;
  slot.members[*email] = Member{*team_id, *role};
  // An account that exists keeps its other fields; a new one gets its address filled in, as the
  // map key alone would not set it.
  auto [account, added] = call.state.accounts.try_emplace(*email);
  if (added) account->second.email = *email;
  // Replaces the whole object, so a protocol or meetingTemplate from an earlier call is gone
  // unless this call gives it again.
  account->second.team = {{"id", *team_id}, {"name", team.name}, {"role", *role}};
  // The team's rule for sending protocols and its protocol template, when the test gives them.
  for (const char* key : {"protocol", "meetingTemplate"}) {
    if (auto it = body->find(key); it != body->end()) account->second.team[key] = *it;
  }
  reply_json(call.response, 200, base::Json::object());
}

// ?team=<id>: what the server keeps for that team.
void control_archive(Call& call) {
  auto team_id = call.request.param("team");
  if (!team_id) return reply_error(call.response, 400, "team fehlt.", "bad_request");
  std::lock_guard<std::mutex> guard(call.state.mutex);
  auto& slot = call.state.slot<ArchiveSlot>();
  // find instead of the index operator, so asking for an unknown team does not create it.
  auto it = slot.teams.find(*team_id);
  if (it == slot.teams.end())
    return reply_error(call.response, 404, "Kein solches Team.", "not_found");
  base::Json pairings = base::Json::array();
  for (const auto& p : it->second.pairings)
    pairings.push_back({{"id", p.id}, {"blob", p.blob}, {"claimed", p.claimed}});
  base::Json recovery = nullptr;
  if (it->second.recovery) recovery = *it->second.recovery;
  // Starts as an object so that a team without recordings shows {} and not null.
  base::Json items = base::Json::object();
  for (const auto& [id, item] : it->second.items) {
    items[id] = {{"kind", item.kind},
                 {"shared", item.shared},
                 {"keyId", item.key_id},
                 {"data", item.data},
                 {"uploads", item.uploads}};
  }
  reply_json(call.response, 200,
             {{"teamId", it->first},
              {"name", it->second.name},
              {"enabled", it->second.enabled},
              {"keyId", it->second.key_id},
              {"recovery", recovery},
              {"pairings", pairings},
              {"items", items},
              {"mail", it->second.mail},
              {"slack", it->second.slack ? base::Json(*it->second.slack) : base::Json(nullptr)}});
}

}  // namespace

// Patterns are matched against the whole path, so /v1/archive/pair does not catch
// /v1/archive/pair/claim.
void register_archive_routes(Routes& routes) {
  routes.add("GET", "/v1/archive", get_archive);
  routes.add("POST", "/v1/archive/setup", setup);
  routes.add("GET", "/v1/archive/recovery", recovery);
  routes.add("POST", "/v1/archive/pair", offer_pairing);
  routes.add("POST", "/v1/archive/pair/claim", claim_pairing);
  // The group takes exactly one path segment, and put_item reads it as captures.at(0), the
  // recording id.
  routes.add("PUT", "/v1/archive/items/([^/]+)", put_item);
  routes.add("PUT", "/v1/archive/notify", put_notify);
  routes.add("PUT", "/v1/archive/slack", put_team_slack);
  routes.add("POST", "/services/.*", chat_webhook);
  routes.add("POST", "/_standin/team", control_team);
  routes.add("GET", "/_standin/archive", control_archive);
}

}  // namespace wendrova::standin
