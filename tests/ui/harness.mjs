// Runs the real program on the headless desktop against the stand-in server and shows its
// windows in Debian's chromium. Each test gets its own data folder, ports and browser profile.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const BUILD = process.env.WENDROVA_BUILD_DIR || path.resolve("../../build/default");
export const SHOTS = path.join(BUILD, "ui-shots");
const APP_ID = "one.lenticorva.parlendo.desktop";

// One browser per test file (playwright gives it a fresh profile folder); each window gets a
// context of its own, so storage never carries over between tests.
let browser = null;
async function sharedBrowser() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: [
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
      ],
    });
  }
  return browser;
}
export async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// How long the harness and the tests wait for the program, the stand-in or a page to get somewhere:
// a safety net far above a start under the sanitizers on a loaded machine.
const PROGRAM_LIMIT_MS = 180000;

async function waitFor(what, check, limitMs = PROGRAM_LIMIT_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}

function startProcess(file, args, env) {
  const child = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  return child;
}

// files: names in the data folder and their contents (objects are written as JSON).
// me: the stand-in's reply to GET /v1/me, set before the program starts and asks for it.
// news: the website's news feed the stand-in serves (the program then reads the website there).
export async function startApp(t, { files = {}, me, news } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), "wendrova-ui-"));
  const data = path.join(root, "local", APP_ID);
  mkdirSync(data, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    const target = path.join(data, name);
    mkdirSync(path.dirname(target), { recursive: true });
    writeFileSync(target, typeof content === "string" ? content : JSON.stringify(content));
  }

  const standin = startProcess(path.join(BUILD, "wendrova-standin"), ["--port", "0"], process.env);
  const standinPort = await waitFor("the stand-in", () => {
    const line = standin.output.split("\n")[0];
    return /^\d+$/.test(line) ? line : null;
  });
  if (me !== undefined) {
    const r = await fetch("http://127.0.0.1:" + standinPort + "/_standin/me", {
      method: "POST",
      body: JSON.stringify(me),
    });
    if (!r.ok) throw new Error("the stand-in refused the /v1/me reply: " + r.status);
  }
  if (news !== undefined) {
    const r = await fetch("http://127.0.0.1:" + standinPort + "/_standin/news", {
      method: "POST",
      body: JSON.stringify(news),
    });
    if (!r.ok) throw new Error("the stand-in refused the news feed: " + r.status);
  }

  const urlFile = path.join(root, "windows-url");
  const env = {
    PATH: process.env.PATH,
    HOME: path.join(root, "home"),
    LOCALAPPDATA: path.join(root, "local"),
    XDG_DOWNLOAD_DIR: path.join(root, "downloads"),
    // Its own instance socket, so two page tests at once do not hand over to each other.
    XDG_RUNTIME_DIR: path.join(root, "run"),
    WENDROVA_PLATFORM: "headless",
    WENDROVA_WINDOW_SERVICE: urlFile,
    PARLENDO_API: "http://127.0.0.1:" + standinPort,
    // Nothing of the tests goes out to the maker's website or update hosts.
    WENDROVA_WEBSITE: "http://127.0.0.1:" + standinPort,
    WENDROVA_UPDATE_HOST: "http://127.0.0.1:" + standinPort,
    WENDROVA_UPDATE_HOST_OLD: "http://127.0.0.1:" + standinPort,
    TZ: "Europe/Berlin",
  };
  mkdirSync(env.HOME, { recursive: true });
  mkdirSync(env.XDG_DOWNLOAD_DIR, { recursive: true });
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const started = Date.now();
  const app = startProcess(path.join(BUILD, "wendrova"), [], env);
  const base = await waitFor("the window service", () =>
    existsSync(urlFile) ? readFileSync(urlFile, "utf8").trim() || null : null);
  await waitFor("the main window", async () => {
    try {
      return (await fetch(base + "main/index.html")).ok;
    } catch (_) {
      return false;
    }
  });

  if (process.env.WENDROVA_UI_TIMING) console.log("app ready after", Date.now() - started, "ms");
  const browsers = [];
  const handle = {
    base,
    data,
    root,
    standin: "http://127.0.0.1:" + standinPort,
    // The headless desktop's own scripting: "tray", "emit", "press", "release", "microphone",
    // "speak", "dialog", "events".
    async desktop(action, body = {}) {
      const r = await fetch(base + "_desktop/" + action, { method: "POST", body: JSON.stringify(body) });
      return r.json();
    },
    async invoke(command, args = {}) {
      const r = await fetch(base + "main/_bridge/invoke", {
        method: "POST",
        body: JSON.stringify({ command, args }),
      });
      return r.json();
    },
    // A browser window on one of the program's windows; dark: the system's dark mode.
    // before(tab) runs ahead of the page's load (a clock to install, say). The page's commands
    // are kept in tab.calls as {command, args}.
    async open(label, page, { dark = false, width = 760, height = 900, before, after } = {}) {
      const context = await (await sharedBrowser()).newContext({
        colorScheme: dark ? "dark" : "light",
        viewport: { width, height },
        locale: "de-DE",
        timezoneId: "Europe/Berlin",
      });
      browsers.push(context);
      // Playwright's own 30 s for a wait in the page is less than a loaded machine needs.
      context.setDefaultTimeout(PROGRAM_LIMIT_MS);
      const tab = await context.newPage();
      tab.problems = [];
      tab.on("pageerror", (e) => tab.problems.push(String(e)));
      tab.on("response", (r) => {
        if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) tab.problems.push(r.status() + " " + r.url());
      });
      tab.calls = [];
      tab.on("request", (r) => {
        if (r.url().endsWith("/_bridge/invoke")) tab.calls.push(r.postDataJSON());
      });
      if (before) await before(tab);
      await tab.goto(base + label + "/" + page);
      if (after) await after(tab);
      return tab;
    },
  };

  t.after(async () => {
    for (const b of browsers) await b.close().catch(() => {});
    app.kill("SIGKILL");
    standin.kill("SIGKILL");
    rmSync(root, { recursive: true, force: true });
  });
  return handle;
}

export async function shot(tab, name) {
  mkdirSync(SHOTS, { recursive: true });
  await tab.screenshot({ path: path.join(SHOTS, name + ".png"), fullPage: true });
}

// Waits in the test rather than in the page: for what the page sent (tab.calls lives here), and
// while the page's clock is paused (waitForFunction polls on the page's timers).
export const until = (what, check, limitMs = PROGRAM_LIMIT_MS) => waitFor(what, check, limitMs);

// The main window once its first view state is drawn, with the helpers the page tests share.
export async function openMain(t, { files, me, news, dark = false, before } = {}) {
  const app = await startApp(t, { files, me, news });
  const main = await app.open("main", "index.html", { dark, before });
  await main.waitForFunction(() => document.getElementById("version").textContent !== "");
  return {
    app,
    main,
    calls: (command) => main.calls.filter((c) => c.command === command),
    toast: () => main.textContent("#toast"),
    waitToast: (text) => main.waitForFunction((t) => document.getElementById("toast").textContent === t, text),
    // The toast has faded out completely, so it covers nothing in a screenshot.
    toastGone: () => main.waitForFunction(() => {
      const toast = document.getElementById("toast");
      return !toast.classList.contains("show") && getComputedStyle(toast).opacity === "0";
    }),
    visible: (id) => main.waitForFunction((i) => !document.getElementById(i).hidden, id),
    settings: async () => (await app.invoke("get_state")).value.settings,
    // The page's next call of command has its answer.
    answered: (command) => main.waitForResponse((r) =>
      r.url().endsWith("/_bridge/invoke") && r.request().postDataJSON().command === command),
  };
}

// A control or service path of the stand-in; its JSON answer.
export async function standin(app, method, path, body) {
  const r = await fetch(app.standin + path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  return r.json();
}

// Signs the installation in as the page does, through the core's commands and the mailed code.
export async function signIn(app, email) {
  const requestId = (await app.invoke("account_login", { email })).value;
  const { code } = await standin(app, "GET", "/_standin/mail");
  const verified = await app.invoke("account_verify", { requestId, code });
  if (!verified.ok) throw new Error("sign-in failed: " + JSON.stringify(verified));
}
