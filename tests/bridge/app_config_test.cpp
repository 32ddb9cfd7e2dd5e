/*
 * Covers what the bridge gives the shell: the program's fixed identity, the list of operations its
 * pages may use, and the serving of packed assets. build_app_context turns an asset table into a
 * context, which page_may_use and serve_asset then consult. Identity and access tests use the
 * builtin table, while most serving tests use a small one whose contents are known byte for byte.
 * One test runs the access list inside a headless shell, to show that calls really pass through
 * it.
 */
#include "bridge/app_config.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/encoding.h"
#include "platform/headless/headless.h"
#include "shell/app.h"

namespace wendrova::bridge {
namespace {

// The buffer starts at the encoder's upper bound; size goes in as that capacity and comes back as
// the number of bytes written, to which the vector is then cut.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// A small table as the build would make it: a page with a styled element, one without, a
// script and a sheet.
struct Fixture {
  // Members are initialized in the order they are declared, so the plain texts must stay ahead of
  // their compressed forms, and the table and context must stay last.
  std::string bar = "<html><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                    "\">p{}</style><body></body></html>";
  std::string main = "<html><body><script src=\"a.js\"></script></body></html>";
  std::vector<std::uint8_t> a = brotli("let a;"), css = brotli("p{}"), bar_c = brotli(bar),
                            main_c = brotli(main);
  std::string_view hashes[2] = {"'sha256-AAA'", "'sha256-BBB'"};
  std::string_view inline_main[1] = {"'sha256-INL'"};
  // The last value of each entry is the length before compression: 6 for "let a;" and 3 for "p{}".
  AssetFile files[4] = {{"/a.js", a, 6},
                        {"/bar.html", bar_c, bar.size()},
                        {"/main.html", main_c, main.size()},
                        {"/x.css", css, 3}};
  // Only the main page has a script hash of its own; the bar page gets just the shared ones.
  PageScriptHashes pages[2] = {{"/bar.html", {}}, {"/main.html", inline_main}};
  AssetTable table{files, hashes, pages};
  AppContext context = build_app_context(table);
};

TEST(AppContext, HoldsTheProgramsIdentityAndFixedValues) {
  auto c = build_app_context(builtin_assets());
  EXPECT_EQ(c.product_name, "Wendrova");
  EXPECT_EQ(c.identifier, "one.lenticorva.parlendo.desktop");
  EXPECT_EQ(c.package.version, (SemanticVersion{1, 3, 4}));
  EXPECT_EQ(c.package.package_name, "parlendo-desktop");
  EXPECT_EQ(c.package.description, "Wendrova: sprechen statt tippen, auf dem Computer");
  EXPECT_TRUE(c.page_bridge);
  EXPECT_FALSE(c.default_window_icon);
  EXPECT_EQ(c.bundle_icons.front(), "icons/32x32.png");
  EXPECT_EQ(c.bundle_icons.size(), 5u);
  // The addresses are compared: the context points at the table it was given and holds no copy, so
  // the table must outlive it.
  EXPECT_EQ(c.assets, &builtin_assets());
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "connect-src wendrova: http://127.0.0.1:*");
}

TEST(AppContext, UpdaterKeyIsAMinisignPublicKeyFile) {
  auto c = build_app_context(builtin_assets());
  EXPECT_EQ(c.updater["windows"]["installMode"], "passive");
  ASSERT_EQ(c.updater["endpoints"].size(), 1u);
  EXPECT_TRUE(c.updater["endpoints"][0].get<std::string>().ends_with("/download/{{target}}.json"));
  std::string key = c.updater["pubkey"];
  // The lengths fit together: a 55-byte comment line, its line break and 56 characters of key make
  // 112 bytes, which Base64 turns into 152 characters.
  ASSERT_EQ(key.size(), 152u);
  auto file = base::base64_decode(key);
  ASSERT_TRUE(file);
  auto newline = file->find('\n');
  ASSERT_EQ(newline, 55u);
  EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key "));
  // The rest must hold the key alone, since the strict decoder refuses a trailing line break. Its
  // 56 characters give 42 bytes: a two-byte algorithm mark, an eight-byte key id and the 32-byte
  // key.
  auto raw = base::base64_decode(file->substr(newline + 1));
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 42u);
  EXPECT_EQ(raw->substr(0, 2), "Ed");
}

TEST(AccessList, GrantsTheFourEventOperationsToBothWindowsOwnPagesOnly) {
  auto c = build_app_context(builtin_assets());
  for (const char* op : {"emit", "emit_to", "listen", "unlisten"}) {
    for (const char* window : {"main", "overlay"}) {
      // The last argument says whether the call comes from one of the program's own pages; a known
      // window label is not enough without it.
      EXPECT_TRUE(page_may_use(c, window, op, true)) << op << " " << window;
      EXPECT_FALSE(page_may_use(c, window, op, false)) << op << " " << window;
    }
    EXPECT_FALSE(page_may_use(c, "third", op, true)) << op;
  }
  for (const char* op : {"dialog_open", "register_shortcut", "open_url", "update_check"})
    EXPECT_FALSE(page_may_use(c, "main", op, true)) << op;
}

// The shell asks the program's list on every call of one of its own operations, before any
// command could run; the program's own commands need no grant.
TEST(AccessList, TheShellRefusesEveryOperationTheListDoesNotGrant) {
  auto& hl = platform::headless::install();
  // The access check captures this pointer by value, so the context lives at least as long as the
  // closure the builder keeps.
  auto context = std::make_shared<AppContext>(build_app_context(builtin_assets()));
  std::atomic<int> commands{0};
  shell::Builder builder;
  builder.page_access(
      [context](const std::string& window, const std::string& operation, bool own_page) {
        return page_may_use(*context, window, operation, own_page);
      });
  // The handler counts what reaches it and answers with the command's name, so a call that gets
  // past the access check without being a shell operation becomes visible.
  builder.invoke_handler([&](shell::AppHandle&, shell::Invoke& call) {
    ++commands;
    call.reply.ok(call.command);
    return true;
  });
  auto app = builder.build();
  ASSERT_TRUE(app) << app.error();
  platform::WindowOptions bar;
  bar.label = "overlay";
  ASSERT_TRUE(hl.windows_.create(bar));
  const std::string own = hl.windows_.own_origin();
  struct Case {
    std::string window, command, args, origin;
    // An answer is the exact JSON text expected, so "null" is a success with no value, unlike
    // std::nullopt.
    std::optional<std::string> answer;  // none: refused
  };
  const Case cases[] = {
      {"main", "shell:listen", R"({"event":"changed"})", own, "null"},
      {"overlay", "shell:listen", R"({"event":"overlay"})", own, "null"},
      {"main", "shell:unlisten", R"({"event":"tab"})", own, "null"},
      {"main", "shell:emit_to", R"({"target":"overlay","event":"overlay","payload":{"b":1,"a":2}})",
       own, "null"},
      {"main", "shell:dialog_open", R"({"event":"changed"})", own, std::nullopt},
      {"main", "shell:open_url", R"({"url":"https://example.org"})", own, std::nullopt},
      {"overlay", "shell:register_shortcut", "{}", own, std::nullopt},
      {"main", "shell:update_check", "{}", own, std::nullopt},
      {"settings", "shell:listen", R"({"event":"changed"})", own, std::nullopt},
      {"main", "shell:listen", R"({"event":"changed"})", "https://evil.example", std::nullopt},
      {"main", "get_state", "{}", own, R"("get_state")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + " " + c.command + " " + c.origin);
    // get() blocks until the shell has answered, so the cases run strictly one after another.
    auto reply = hl.windows_.call_page(c.window, c.command, c.args, c.origin)->get_future().get();
    EXPECT_EQ(reply.ok, c.answer.has_value()) << reply.json_or_error;
    if (c.answer) {
      EXPECT_EQ(reply.json_or_error, *c.answer);
    } else {
      // The error is itself a JSON string, hence the quotation mark before the first word.
      EXPECT_TRUE(reply.json_or_error.starts_with("\"Operation ")) << reply.json_or_error;
    }
  }
  // Of the eleven calls only get_state reaches the handler; shell operations, whether granted or
  // refused, stop before it.
  EXPECT_EQ(commands, 1);
  auto sent = hl.windows_.events_for("overlay", "overlay");
  // The single granted emit_to must arrive once, with the payload's keys still in the order sent,
  // "b" before "a".
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload_json, R"({"b":1,"a":2})");
}

TEST(Serving, APageWithAStyleElementGetsAFreshNonceInItAndInItsPolicy) {
  Fixture f;
  auto first = serve_asset(f.context, "/bar.html");
  auto second = serve_asset(f.context, "/bar.html");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->mime_type, "text/html; charset=utf-8");
  auto nonce_of = [](const std::string& body) {
    // The 7 is the length of the searched text up to and including the opening quotation mark, so
    // the nonce runs from there to the next one.
    auto at = body.find("nonce=\"") + 7;
    return body.substr(at, body.find('"', at) - at);
  };
  std::string n1 = nonce_of(first->body), n2 = nonce_of(second->body);
  EXPECT_EQ(n1.size(), 32u);
  // Two loads of the same page must differ, so a served page with its nonce cannot be kept and
  // handed out again.
  EXPECT_NE(n1, n2);
  EXPECT_EQ(first->body.find(kStyleNoncePlaceholder), std::string::npos);
  // The nonce joins style-src and the shared hashes join script-src; the nonce must equal the one
  // in the body, or the browser would not apply the style element.
  EXPECT_EQ(first->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" + n1 +
                "'; script-src 'self' 'sha256-AAA' 'sha256-BBB'; connect-src wendrova: "
                "http://127.0.0.1:*");
}

TEST(Serving, APageWithoutPlaceholderKeepsItsStylePolicyAndGetsItsOwnScriptHashes) {
  Fixture f;
  // The query is ignored when the file is looked up. The nonce "abc" is passed but must appear
  // nowhere, as this page has no placeholder for it.
  auto page = serve_asset(f.context, "/main.html?x=1", "abc");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, f.main);
  // Browsers that know nonces ignore 'unsafe-inline' once a nonce stands beside it, so adding one
  // here would block the page's inline styles. The page's own script hash follows the shared ones.
  EXPECT_EQ(page->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
            "'sha256-AAA' 'sha256-BBB' 'sha256-INL'; connect-src wendrova: http://127.0.0.1:*");
}

TEST(Serving, OtherFilesComeAsStoredWithTheirTypeAndNoPolicy) {
  Fixture f;
  // A fragment is cut off before the lookup, but the leading slash is required and "/" does not
  // stand for a start page.
  struct Case {
    const char* path;
    std::optional<std::string> body;
    const char* type;
  } cases[] = {
      {"/a.js", "let a;", "text/javascript; charset=utf-8"},
      {"/x.css#top", "p{}", "text/css; charset=utf-8"},
      {"/missing.js", std::nullopt, ""},
      {"a.js", std::nullopt, ""},
      {"/", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = serve_asset(f.context, c.path, "n");
    // A missing file gives an empty result, which the loop must skip before it reads any fields.
    ASSERT_EQ(file.has_value(), c.body.has_value());
    if (!file) continue;
    EXPECT_EQ(file->body, *c.body);
    EXPECT_EQ(file->mime_type, c.type);
    EXPECT_EQ(file->content_security_policy, "");
  }
}

TEST(Serving, TheBarPagesOneStyleElementCarriesTheNonceOfThatLoad) {
  auto c = build_app_context(builtin_assets());
  // With a nonce handed in, the result is predictable and can be searched for literally in both
  // the body and the policy.
  auto page = serve_asset(c, "/overlay.html", "0123abcd");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<style nonce=\"0123abcd\">"), std::string::npos);
  EXPECT_NE(page->content_security_policy.find("style-src 'self' 'unsafe-inline' 'nonce-0123abcd'"),
            std::string::npos);
  // Only the start of a hash is checked, so the builtin scripts may change without breaking this
  // test.
  EXPECT_NE(page->content_security_policy.find("script-src 'self' 'sha256-"), std::string::npos);
}

}  // namespace
}  // namespace wendrova::bridge
