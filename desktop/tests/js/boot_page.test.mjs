// The desktop's own pages, run in a DOM (jsdom) with a hand-driven clock and a fake
// command bridge. Fails when jsdom, which scripts/setup installs here, is missing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const boot = join(here, "..", "..", "boot");
if (!existsSync(join(here, "node_modules", "jsdom"))) {
  console.error("jsdom is not installed in desktop/tests/js: scripts/setup installs it with `npm install` there");
  process.exit(1);
}
const { JSDOM } = await import("jsdom");

// A clock that moves only when the test says so.
function fakeClock(window) {
  let now = 0;
  let next = 1;
  const timers = new Map();
  window.setTimeout = (fn, ms) => { timers.set(next, { at: now + ms, fn, every: 0 }); return next++; };
  window.setInterval = (fn, ms) => { timers.set(next, { at: now + ms, fn, every: ms }); return next++; };
  window.clearTimeout = window.clearInterval = (id) => { timers.delete(id); };
  return {
    intervals: () => [...timers.values()].filter((t) => t.every).map((t) => t.every),
    // Runs every timer due up to now + ms, in time order.
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let id = null;
        let due = null;
        for (const [k, t] of timers) if (t.at <= end && (due === null || t.at < due.at)) { id = k; due = t; }
        if (due === null) break;
        now = due.at;
        if (due.every) due.at += due.every; else timers.delete(id);
        due.fn();
      }
      now = end;
    },
  };
}

// Lets the mutation observer and promise callbacks run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

function openPage(page, script, bridge) {
  const dom = new JSDOM(readFileSync(join(boot, page), "utf8"), { runScripts: "outside-only" });
  const { window } = dom;
  Object.defineProperty(window.HTMLImageElement.prototype, "complete", { get: () => false });
  const clock = fakeClock(window);
  if (bridge) window.pelk = bridge;
  window.eval(readFileSync(join(boot, script), "utf8"));
  const $ = (id) => window.document.getElementById(id);
  return { window, clock, $, body: window.document.body };
}

// A bridge that records calls and answers from a table (a string rejects).
function fakeBridge(answers = {}) {
  const calls = [];
  return {
    calls,
    invoke(command, args) {
      calls.push([command, JSON.stringify(args)]);
      const a = answers[command];
      return typeof a === "string" ? Promise.reject(a) : Promise.resolve(a ?? null);
    },
  };
}

test("status lines change every 1400 ms and wrap around", () => {
  const { clock, $, body } = openPage("index.html", "boot.js", fakeBridge());
  assert.deepEqual(clock.intervals(), [1400]);
  assert.equal($("msg").textContent, "Waking the squad…");
  clock.advance(1399);
  assert.equal($("msg").textContent, "Waking the squad…");
  const seen = [];
  for (let i = 0; i < 4; i++) {
    clock.advance(i === 0 ? 1 : 1400);
    seen.push($("msg").textContent);
  }
  assert.deepEqual(seen, [
    "Checking the perimeter…", "Loading weapons…", "Listening to the trees…", "Waking the squad…",
  ]);
  assert.ok(!body.classList.contains("err"));
});

test("a failure text before the first tick switches to the error state for good", async () => {
  const { clock, $, body } = openPage("index.html", "boot.js", fakeBridge());
  const text = "The engine wouldn't start.\n\nThe engine didn't come up. See /tmp/engine.log";
  $("msg").textContent = text;
  await settle();
  assert.ok(body.classList.contains("err"));
  assert.deepEqual(clock.intervals(), []);
  clock.advance(10 * 1400);
  assert.equal($("msg").textContent, text, "line breaks kept, no status line after a failure");
});

test("a failure text written as child nodes is seen too", async () => {
  const { $, body, window } = openPage("index.html", "boot.js", fakeBridge());
  $("msg").replaceChildren(window.document.createTextNode("The engine"), window.document.createTextNode(" stopped."));
  await settle();
  assert.ok(body.classList.contains("err"));
});

test("text that only mentions the engine is not a failure", async () => {
  const { clock, $, body } = openPage("index.html", "boot.js", fakeBridge());
  $("msg").textContent = "Starting the engine again…";
  await settle();
  assert.ok(!body.classList.contains("err"));
  clock.advance(1400);
  assert.equal($("msg").textContent, "Checking the perimeter…");
});

test("Try again: retries, stays still, and stays disabled for 3000 ms", async () => {
  const bridge = fakeBridge({ engine_retry: "The shell is busy." });
  const { clock, $, body } = openPage("index.html", "boot.js", bridge);
  $("msg").textContent = "The engine didn't come up.";
  await settle();
  $("retry").click();
  await settle();
  assert.equal($("retry").disabled, true);
  assert.ok(!body.classList.contains("err"));
  assert.equal($("msg").textContent, "Starting the engine again…");
  assert.deepEqual(bridge.calls, [["engine_retry", "{}"]]);

  clock.advance(1000);
  assert.equal($("msg").textContent, "Starting the engine again…", "no status lines after a retry");
  $("msg").textContent = "The engine didn't come up again.";
  await settle();
  assert.ok(body.classList.contains("err"));
  clock.advance(1999);
  assert.equal($("retry").disabled, true, "still disabled 2999 ms after the click");
  clock.advance(1);
  assert.equal($("retry").disabled, false);
  assert.equal($("msg").textContent, "The engine didn't come up again.");
});

test("Open the log: a failure is shown and keeps the error state", async () => {
  const bridge = fakeBridge({ open_log: "There is no engine log yet." });
  const { $, body } = openPage("index.html", "boot.js", bridge);
  $("msg").textContent = "The engine wouldn't start.";
  await settle();
  $("log").click();
  await settle();
  assert.deepEqual(bridge.calls, [["open_log", "{}"]]);
  assert.equal($("msg").textContent, "The engine log couldn't be opened: There is no engine log yet.");
  assert.ok(body.classList.contains("err"));
});

test("Open the log: success leaves the page as it is", async () => {
  const { $, body } = openPage("index.html", "boot.js", fakeBridge());
  $("msg").textContent = "The engine wouldn't start.";
  await settle();
  $("log").click();
  await settle();
  assert.equal($("msg").textContent, "The engine wouldn't start.");
  assert.ok(body.classList.contains("err"));
});

test("without a bridge the buttons change only the page", async () => {
  const { $, body } = openPage("index.html", "boot.js", null);
  $("msg").textContent = "The engine wouldn't start.";
  await settle();
  $("retry").click();
  await settle();
  assert.equal($("msg").textContent, "Starting the engine again…");
  $("log").click();
  await settle();
  assert.match($("msg").textContent, /^The engine log couldn't be opened: /);
  assert.ok(body.classList.contains("err"));
});

test("a broken picture gives way to the dots", () => {
  const boot = openPage("index.html", "boot.js", fakeBridge());
  boot.$("pic").dispatchEvent(new boot.window.Event("error"));
  assert.ok(boot.$("pic").classList.contains("missing"));

  const splash = openPage("splash.html", "splash.js", null);
  assert.ok(!splash.body.classList.contains("bare"));
  splash.$("pic").dispatchEvent(new splash.window.Event("error"));
  assert.ok(splash.body.classList.contains("bare"));
});

test("the pages' fixed texts and ids", () => {
  const { $, window } = openPage("index.html", "boot.js", fakeBridge());
  const doc = window.document;
  assert.equal(doc.title, "Pelk");
  assert.equal(doc.documentElement.lang, "en");
  assert.equal($("retry").textContent, "Try again");
  assert.equal($("log").textContent, "Open the log");
  assert.equal(doc.querySelector(".tag").textContent, "Your AI agents are the squad. The bugs are the hunter.");
  assert.equal(doc.querySelector("[role=progressbar]").getAttribute("aria-label"), "Starting");
  assert.equal($("msg").getAttribute("role"), "status");
  assert.equal(doc.querySelectorAll("style").length, 1, "one style element, for the nonce");
  assert.equal(doc.querySelectorAll("script:not([src])").length, 0, "no inline script");
  assert.equal(doc.querySelectorAll("[style]").length, 0, "no style attributes");
  doc.documentElement.classList.add("shown");
  assert.equal($("msg").textContent, "Waking the squad…");
});
