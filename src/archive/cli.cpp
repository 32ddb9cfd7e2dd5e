/*
 * Runs one archive subcommand and turns its outcome into text and an exit code. run_archive_cli
 * fills a ToolContext with the process's stores and streams, archive_cli picks the handler by the
 * first argument, and print_cli_result writes what the handler returned. Handlers reach streams
 * and stores through the context alone and report through CliResult; the one thing written earlier
 * is the prompt of sign_in.
 */
#include "archive/cli.h"

#include <iostream>
#include <istream>
#include <ostream>

#include "archive/pairing.h"
#include "archive/upload.h"
#include "audio/recordings.h"
#include "base/json.h"
#include "base/utf8.h"
#include "storage/data_dir.h"
#include "storage/protected_store.h"

namespace wendrova::archive {
namespace {

using api::HttpMethod;

// A code given as this argument is read from standard input instead, so that a secret need
// not stand on the command line.
constexpr std::string_view kFromStdin = "-";
constexpr std::string_view kReadFailed = "Die Eingabe ließ sich nicht lesen.";
constexpr std::string_view kNotUtf8 = "Die Eingabe ist kein gültiges UTF-8.";

// ok and failed each fill one side of the result; a handler that has to report both sets the other
// one itself.
CliResult ok(std::string text) { return {std::move(text), std::nullopt}; }
CliResult failed(std::string text) { return {std::nullopt, std::move(text)}; }

// Sends with the context's client and credentials and reduces an error to its text, which is all
// that the handlers using it pass on.
std::expected<base::Json, std::string> request(ToolContext& ctx, HttpMethod method,
                                               std::string path,
                                               std::optional<base::Json> body = std::nullopt) {
  auto reply =
      api::api_request(ctx.client, ctx.credentials, {method, std::move(path), std::move(body)});
  if (!reply) return std::unexpected(api::api_error_text(reply.error()));
  return std::move(*reply);
}

// One line of standard input without the white space around it; end of input is the empty line.
std::expected<std::string, std::string> read_line(ToolContext& ctx) {
  // Without an input stream the line counts as empty, just as at end of input.
  if (!ctx.in) return {};
  std::string line;
  std::getline(*ctx.in, line);
  // Only bad() is a read error. getline also sets the fail bit when the input ends before any
  // character, and that has to pass as an empty line.
  if (ctx.in->bad()) return std::unexpected(std::string(kReadFailed));
  // Checked before the trimming, so that malformed bytes reach neither trim nor a request body.
  if (!base::is_valid_utf8(line)) return std::unexpected(std::string(kNotUtf8));
  return std::string(base::trim(line));
}

// Keys in byte order: the plain nlohmann map sorts them that way.
std::string sorted_compact(const base::Json& value) {
  // Writing the value out and parsing it again moves it into that map: {"b":1,"a":2} comes out as
  // {"a":2,"b":1}.
  return nlohmann::json::parse(base::to_compact_json(value)).dump();
}

// Signs in with two requests: login sends the mail address and returns a request id, and verify
// sends that id back with the code the user typed.
CliResult sign_in(ToolContext& ctx) {
  auto login = request(ctx, HttpMethod::Post, "/v1/account/login",
                       base::Json{{"email", second_arg(ctx.args)}});
  if (!login) return failed(login.error());
  // Stays empty when the reply holds no textual requestId. The verify request still goes out then,
  // and its answer decides the outcome.
  std::string request_id;
  if (login->is_object()) {
    auto it = login->find("requestId");
    if (it != login->end() && it->is_string()) request_id = it->get<std::string>();
  }
  // The prompt has no line break at its end, so it is flushed before the read blocks.
  if (ctx.prompt) *ctx.prompt << kCodePrompt << std::flush;
  auto code = read_line(ctx);
  if (!code) return failed(code.error());
  auto verified = request(ctx, HttpMethod::Post, "/v1/account/verify",
                          base::Json{{"requestId", request_id}, {"code", *code}});
  if (!verified) return failed(verified.error());
  return ok("angemeldet");
}

// The output has two lines, the server's answer as JSON and then the pairing state.
CliResult status(ToolContext& ctx) {
  auto answer = request(ctx, HttpMethod::Get, "/v1/archive");
  if (!answer) return failed(answer.error());
  auto state = storage::load_archive_state(ctx.store);
  // Looks only at the local record: it must exist and yield a key. The team in the server's answer
  // is not compared.
  const bool joined = state && storage::archive_key(*state);
  return ok(sorted_compact(*answer) + "\ngekoppelt: " + (joined ? "true" : "false"));
}

CliResult switch_on(ToolContext& ctx) {
  // Read before the request, so the time passed on is the start of the command and not the arrival
  // of the reply.
  const std::uint64_t since = api::now_millis();
  auto enabled = enable_archive(ctx.client, ctx.credentials, ctx.store, since);
  if (!enabled) return failed(enabled.error());
  constexpr std::string_view kRecoveryLabel = "Wiederherstellungsschlüssel: ";
  // The server already keeps the archive, so the key must not be lost with the record: it
  // goes into the one failure line.
  if (enabled->save_error) {
    return failed(*enabled->save_error + " " + std::string(kRecoveryLabel) + enabled->recovery_key);
  }
  return ok(std::string(kRecoveryLabel) + enabled->recovery_key);
}

CliResult pairing_code(ToolContext& ctx) {
  auto code = issue_pairing_code(ctx.client, ctx.credentials, ctx.store);
  if (!code) return failed(code.error());
  return ok("Code: " + *code);
}

CliResult join(ToolContext& ctx) {
  // Taken before the code is read, so waiting for the user to type it does not move this time.
  const std::uint64_t since = api::now_millis();
  std::string code = second_arg(ctx.args);
  // A missing argument is not the same as "-": it leaves the code empty, and join_archive gets it
  // that way without any read.
  if (code == kFromStdin) {
    auto line = read_line(ctx);
    if (!line) return failed(line.error());
    code = std::move(*line);
  }
  auto joined = join_archive(ctx.client, ctx.credentials, ctx.store, code, since);
  if (!joined) return failed(joined.error());
  return ok("gekoppelt");
}

CliResult upload(ToolContext& ctx) {
  auto recordings = audio::list_recordings(ctx.data_dir / kCliRecordingsFolder);
  // Filled through the pointer, so the number survives a failure. If three recordings go up and
  // the fourth fails, the result holds "3 hochgeladen" together with the error text.
  std::uint32_t uploaded = 0;
  auto count = upload_pending(ctx.store, recordings, ctx.client, ctx.credentials, &uploaded);
  const std::string done = std::to_string(uploaded) + " hochgeladen";
  if (!count) {
    // A script sees what went up before the failure that stopped the rest.
    CliResult result = failed(api::api_error_text(count.error()));
    result.output = done;
    return result;
  }
  return ok(done);
}

}  // namespace

// Lets handlers read their argument without checking the count: `koppeln` alone gives an empty
// code.
std::string second_arg(const std::vector<std::string>& args) {
  return args.size() >= 2 ? args[1] : std::string();
}

// Command words must match exactly. A missing or unknown one returns the usage text as a failure,
// so the exit code is 1.
CliResult archive_cli(ToolContext& ctx) {
  const std::string command = ctx.args.empty() ? std::string() : ctx.args[0];
  if (command == "anmelden") return sign_in(ctx);
  if (command == "status") return status(ctx);
  if (command == "einschalten") return switch_on(ctx);
  if (command == "code") return pairing_code(ctx);
  if (command == "koppeln") return join(ctx);
  if (command == "hochladen") return upload(ctx);
  return failed(std::string(kCliUsage));
}

// The two texts are independent and both may be printed. The exit code follows the failure alone,
// so a partly finished upload still returns 1.
int print_cli_result(const CliResult& result, std::ostream& out, std::ostream& err) {
  if (result.output) out << *result.output << '\n' << std::flush;
  if (result.failure) err << "archiv: " << *result.failure << '\n' << std::flush;
  return result.failure ? 1 : 0;
}

int run_archive_cli(const std::vector<std::string>& args) {
  ToolContext ctx;
  ctx.args = args;
  ctx.data_dir = storage::data_dir();
  ctx.credentials = api::install_cli_store(ctx.data_dir);
  auto client = api::build_api_client();
  // Without a client no subcommand runs, and the error takes the same way out as a handler's
  // failure.
  if (!client) return print_cli_result(failed(client.error()), std::cout, std::cerr);
  ctx.client = std::move(*client);
  ctx.store = storage::ArchiveStore{storage::protected_store(ctx.data_dir),
                                    std::string(storage::kArchiveCliRecord)};
  ctx.in = &std::cin;
  // Prompting on standard error keeps standard output to the result, so it can be piped or
  // redirected.
  ctx.prompt = &std::cerr;
  return print_cli_result(archive_cli(ctx), std::cout, std::cerr);
}

}  // namespace wendrova::archive
