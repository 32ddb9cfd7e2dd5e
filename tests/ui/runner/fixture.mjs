// Tests for run.test.mjs to select: each notes its name in the file RUNNER_LOG names.
import test from "node:test";
import { appendFileSync } from "node:fs";

const ran = (t) => appendFileSync(process.env.RUNNER_LOG, t.name + "\n");

test("a page (dark) costs 1.5 s?", (t) => ran(t));
test("a page (dark) costs 1.5 s? twice", (t) => ran(t));
test("Später: „Verstanden“ [x]; and more", (t) => ran(t));
test("a failing one", (t) => {
  ran(t);
  throw new Error("as it should");
});
