// The runner that splits a file's browser tests into ctest entries: each entry runs exactly its
// share of the names, the shares together run every named test once, a name that is no test fails,
// and the check finds a test that no entry runs.
import test from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);
const RUNNER = path.join(here, "..", "run.mjs");
const FIXTURE = path.join(here, "fixture.mjs");
const PASSING = ["a page (dark) costs 1.5 s?", "a page (dark) costs 1.5 s? twice",
  "Später: „Verstanden“ [x]; and more"];
const ALL = [...PASSING, "a failing one"];

// Runs the runner as ctest does, with a names file of these names; returns its status, stderr
// and the names of the tests that ran.
function runner(t, names, ...args) {
  const dir = mkdtempSync(path.join(tmpdir(), "wendrova-runner-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const log = path.join(dir, "log");
  const namesFile = path.join(dir, "names");
  writeFileSync(namesFile, names.map((n) => n + "\n").join(""));
  // Not as a test of this file's own run.
  const env = { ...process.env, RUNNER_LOG: log };
  delete env.NODE_TEST_CONTEXT;
  const argv = args[0] === "--check" ? ["--check", FIXTURE, namesFile] : [FIXTURE, namesFile, ...args];
  const r = spawnSync(process.execPath, [RUNNER, ...argv], { env, encoding: "utf8" });
  let ran = [];
  try {
    ran = readFileSync(log, "utf8").split("\n").filter(Boolean);
  } catch (_) {}
  return { status: r.status, ran, stderr: r.stderr };
}

test("the shards of a file run each named test once, whatever characters the names hold", (t) => {
  for (const shards of [1, 2, 3]) {
    const ran = [];
    for (let shard = 1; shard <= shards; ++shard) {
      const r = runner(t, PASSING, String(shard), String(shards));
      assert.equal(r.status, 0, `${shard}/${shards}: ${r.stderr}`);
      assert.ok(r.ran.length >= 1 && r.ran.length <= Math.ceil(PASSING.length / shards), `${shard}/${shards}`);
      ran.push(...r.ran);
    }
    assert.deepEqual(ran.sort(), [...PASSING].sort(), `${shards} shards`);
  }
  const failing = runner(t, ALL, "1", "1");
  assert.equal(failing.status, 1);
  assert.deepEqual(failing.ran.sort(), [...ALL].sort());
});

test("a shard fails for a name that is no test of the file, part of a name, or for no name", (t) => {
  for (const name of ["no such test", "a page (dark)", "a page .dark. costs 1.5 s."]) {
    const r = runner(t, ["a page (dark) costs 1.5 s? twice", name], "1", "1");
    assert.equal(r.status, 1, name);
    assert.match(r.stderr, /has no test named/, name);
    assert.deepEqual(r.ran, ["a page (dark) costs 1.5 s? twice"], name);
  }
  const empty = runner(t, ["a page (dark) costs 1.5 s?"], "1", "2");
  assert.equal(empty.status, 1);
  assert.match(empty.stderr, /holds no test/);
  assert.deepEqual(empty.ran, []);
});

test("the check runs no test and fails for a test without an entry or an entry without a test", (t) => {
  const whole = runner(t, ALL, "--check");
  assert.equal(whole.status, 0, whole.stderr);
  assert.deepEqual(whole.ran, []);

  const missing = runner(t, ALL.filter((n) => !n.startsWith("Später")), "--check");
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /"Später: „Verstanden“ \[x\]; and more" of .* has no ctest entry/);
  assert.deepEqual(missing.ran, []);

  const extra = runner(t, [...ALL, "a page"], "--check");
  assert.equal(extra.status, 1);
  assert.match(extra.stderr, /has no test named "a page"/);
});
