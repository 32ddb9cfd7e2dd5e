// Runs browser tests for ctest. A file's tests are split into a few entries, so that no entry
// holds a whole file and a slow machine brings none near its limit; each entry pays the start of
// node and of the browser once, which is why it is not one entry per test.
//
//   node run.mjs <file> <names> <shard> <shards>
//       runs the shard-th of <shards> runs of consecutive tests named in the file <names> (one
//       name a line, as the build found them in <file>), and fails when a name is no test of the
//       file or a test ran that was not asked for
//   node run.mjs --check <file> <names>
//       runs none, and fails when <file> holds a test that <names> does not list (it would never
//       run) or <names> lists one that is not in it
import { run } from "node:test";
import { spec } from "node:test/reporters";
import { readFileSync } from "node:fs";
import path from "node:path";

// A pattern that matches exactly this name, whatever characters it holds.
function exactly(name) {
  return new RegExp("^" + name.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&") + "$");
}

// Runs <file> with the name patterns; resolves to the top-level tests it reported, each with
// its name and whether it ran, passed or was left out.
async function runFile(file, patterns, { quiet }) {
  const tests = [];
  const stream = run({ files: [path.resolve(file)], testNamePatterns: patterns, concurrency: 1 });
  stream.on("test:pass", (e) => {
    if (e.nesting === 0) tests.push({ name: e.name, ran: !e.skip && !e.todo, passed: true });
  });
  stream.on("test:fail", (e) => {
    if (e.nesting === 0) tests.push({ name: e.name, ran: true, passed: false });
  });
  if (quiet) {
    stream.on("data", () => {});
  } else {
    stream.compose(spec).pipe(process.stdout);
  }
  await new Promise((done, fail) => {
    stream.on("end", done);
    stream.on("error", fail);
  });
  return tests;
}

function fail(message) {
  console.error(message);
  process.exitCode = 1;
}

async function runNamed(file, names) {
  const tests = await runFile(file, names.map(exactly), { quiet: false });
  const ran = tests.filter((t) => t.ran);
  for (const name of names) {
    if (!ran.some((t) => t.name === name)) fail(`${file} has no test named "${name}"`);
  }
  for (const t of ran) {
    if (!names.includes(t.name)) fail(`"${t.name}" of ${file} ran, though it was not asked for`);
    if (!t.passed) process.exitCode = 1;
  }
}

async function check(file, names) {
  // A pattern no name matches: the file only declares its tests, and the runner reports each
  // as left out.
  const tests = await runFile(file, [/(?!)/], { quiet: true });
  for (const t of tests) {
    if (t.ran) fail(`"${t.name}" of ${file} ran during the check`);
    if (!names.includes(t.name)) {
      fail(`"${t.name}" of ${file} has no ctest entry: the build finds a test by its line, which starts with test("<name>",`);
    }
  }
  for (const name of names) {
    if (!tests.some((t) => t.name === name)) fail(`${file} has no test named "${name}"`);
  }
}

function readNames(file) {
  return readFileSync(file, "utf8").split("\n").filter((line) => line !== "");
}

// The shard-th (from 1) of <shards> runs of consecutive names, whose lengths differ by one at most.
function shardOf(names, shard, shards) {
  const begin = Math.floor(((shard - 1) * names.length) / shards);
  const end = Math.floor((shard * names.length) / shards);
  return names.slice(begin, end);
}

const args = process.argv.slice(2);
if (args[0] === "--check") {
  if (args.length !== 3) throw new Error("usage: run.mjs --check <file> <names>");
  await check(args[1], readNames(args[2]));
} else {
  const [file, namesFile, shard, shards] = [args[0], args[1], Number(args[2]), Number(args[3])];
  if (args.length !== 4 || !(shard >= 1 && shard <= shards)) {
    throw new Error("usage: run.mjs <file> <names> <shard> <shards>");
  }
  const names = shardOf(readNames(namesFile), shard, shards);
  if (names.length === 0) fail(`shard ${shard} of ${shards} of ${file} holds no test`);
  else await runNamed(file, names);
}
