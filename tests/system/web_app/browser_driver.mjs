// Drives one headless Chromium page at a phone's screen size for the web app's
// end-to-end tests, through playwright-core and the system's own Chromium (no
// browser download).
//
//   node browser_driver.mjs --playwright DIR [--chromium PATH]
//
// Reads one JSON command a line on standard input and answers each with one
// JSON line on standard output, in order:
//   {"id", "cmd": "open", "url"}            {"id", "cmd": "reload"}
//   {"id", "cmd": "click", "selector"}      {"id", "cmd": "fill", "selector", "text"}
//   {"id", "cmd": "waitFor", "selector"[, "text"][, "state"]}   (text: contained)
//   {"id", "cmd": "text", "selector"}       {"id", "cmd": "count", "selector"}
//   {"id", "cmd": "screenshot", "path"}     {"id", "cmd": "evaluate", "expression"}
//   {"id", "cmd": "setOffline", "offline"}  {"id", "cmd": "close"}
// Every command may carry "timeout" in milliseconds (default 10000). Answers
// are {"id", "ok": true[, "value"]} or {"id", "ok": false, "error", "log"},
// where "log" holds the page's latest console lines, errors, failed requests
// and HTTP error answers. The first line, before any command, is {"ready": true,
// "browserPid"} or {"ready": false, "error"}. Everything the page logs also
// goes to standard error, one stamped line each.
//
// Chromium and every process it started are stopped when standard input ends,
// on "close", and on SIGTERM, SIGINT or SIGHUP.

import { readFileSync, readdirSync } from "node:fs";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";
import path from "node:path";

const kDefaultTimeoutMs = 10000;
const kKeptLogLines = 300;
const kCloseWaitMs = 5000;

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

function answer(record) {
  process.stdout.write(JSON.stringify(record) + "\n");
}

const recent = [];
function note(line) {
  const stamped = `${new Date().toISOString()} ${line}`;
  recent.push(stamped);
  if (recent.length > kKeptLogLines) recent.shift();
  process.stderr.write(stamped + "\n");
}

// This process's descendants as [pid, start time, parent], read from /proc, so that
// whatever is left of them after Chromium was asked to close can be ended
// without touching any other process (a recycled pid has another start time).
function descendants() {
  const parents = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(entry), { parent: Number(fields[1]), start: fields[19] });
    } catch {
      // the process ended while the table was read
    }
  }
  const found = [];
  const wanted = new Set([process.pid]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, { parent, start }] of parents) {
      if (wanted.has(parent) && !wanted.has(pid)) {
        wanted.add(pid);
        found.push([pid, start, parent]);
        grew = true;
      }
    }
  }
  return found;
}

function startTime(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19];
  } catch {
    return undefined;
  }
}

let browser;
let context;
let page;
let closing;

// Asks Chromium to close, then ends by force whatever it left running.
async function shutDown(exitCode) {
  if (!closing) {
    closing = (async () => {
      const started = descendants();
      if (browser) {
        await Promise.race([browser.close().catch(() => {}), new Promise((r) => setTimeout(r, kCloseWaitMs))]);
      }
      for (const [pid, start] of started) {
        if (startTime(pid) === start) {
          try {
            process.kill(pid, "SIGKILL");
          } catch {
            // already gone
          }
        }
      }
    })();
  }
  await closing;
  process.exit(exitCode);
}

for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(signal, () => shutDown(0));

function watchPage(p) {
  p.on("console", (m) => note(`console.${m.type()}: ${m.text()}`));
  p.on("pageerror", (e) => note(`page error: ${e.message}`));
  p.on("response", (r) => {
    if (r.status() >= 400) note(`HTTP ${r.status()}: ${r.request().method()} ${r.url()}`);
  });
  p.on("requestfailed", (r) => note(`request failed: ${r.method()} ${r.url()} (${r.failure()?.errorText ?? "?"})`));
  p.on("websocket", (ws) => {
    note(`websocket opened: ${ws.url()}`);
    ws.on("close", () => note(`websocket closed: ${ws.url()}`));
    ws.on("socketerror", (e) => note(`websocket error: ${ws.url()}: ${e}`));
  });
  p.on("crash", () => note("page crashed"));
}

// After a failed load Chromium goes on to its error page, a navigation that
// may cut the next one short: the failed page is replaced by a new one.
async function settle() {
  const failed = page;
  page = await context.newPage();
  watchPage(page);
  await failed.close().catch(() => {});
}

function locate(command) {
  if (typeof command.selector !== "string" || command.selector === "") throw new Error("no selector given");
  let locator = page.locator(command.selector);
  if (typeof command.text === "string" && command.cmd === "waitFor") locator = locator.filter({ hasText: command.text });
  return locator.first();
}

async function run(command) {
  const timeout = Number.isFinite(command.timeout) ? command.timeout : kDefaultTimeoutMs;
  switch (command.cmd) {
    case "open":
      try {
        await page.goto(command.url, { timeout, waitUntil: "load" });
      } catch (e) {
        await settle();
        throw e;
      }
      return page.url();
    case "reload":
      await page.reload({ timeout, waitUntil: "load" });
      return page.url();
    case "click":
      await locate(command).click({ timeout });
      return undefined;
    case "fill":
      await locate(command).fill(String(command.text ?? ""), { timeout });
      return undefined;
    case "waitFor": {
      const state = command.state ?? "visible";
      const locator = locate(command);
      await locator.waitFor({ state, timeout });
      return state === "visible" || state === "attached" ? await locator.textContent({ timeout }) : undefined;
    }
    case "text":
      return await locate(command).textContent({ timeout });
    case "count":
      return await page.locator(command.selector).count();
    case "screenshot":
      if (typeof command.path !== "string" || command.path === "") throw new Error("no path given");
      await page.screenshot({ path: command.path, timeout });
      return command.path;
    case "evaluate":
      return await page.evaluate(String(command.expression ?? "undefined"));
    case "setOffline":
      await context.setOffline(Boolean(command.offline));
      return Boolean(command.offline);
    default:
      throw new Error(`unknown command "${command.cmd}"`);
  }
}

async function main() {
  const playwrightDir = option("--playwright");
  const chromiumPath = option("--chromium", "/usr/bin/chromium");
  try {
    if (!playwrightDir) throw new Error("--playwright DIR is needed");
    const { chromium } = await import(pathToFileURL(path.join(playwrightDir, "index.mjs")).href);
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      // A new empty profile each time (Playwright makes and removes it); no
      // connection leaves the machine on the browser's own account.
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
      handleSIGTERM: false,
      handleSIGINT: false,
      handleSIGHUP: false,
    });
    context = await browser.newContext({
      viewport: { width: 390, height: 844 },
      deviceScaleFactor: 2,
      isMobile: true,
      hasTouch: true,
    });
    page = await context.newPage();
    watchPage(page);
  } catch (e) {
    answer({ ready: false, error: String(e?.message ?? e) });
    await shutDown(1);
    return;
  }
  // The browser is this process's one child (its own helpers are below it).
  const chromiumPid = descendants().find(([, , parent]) => parent === process.pid);
  answer({ ready: true, browserPid: chromiumPid ? chromiumPid[0] : 0 });

  const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of lines) {
    if (line.trim() === "") continue;
    let command;
    try {
      command = JSON.parse(line);
    } catch (e) {
      answer({ ok: false, error: `not a JSON command: ${e.message}`, log: recent.slice(-50) });
      continue;
    }
    if (command.cmd === "close") {
      answer({ id: command.id, ok: true });
      break;
    }
    try {
      const value = await run(command);
      answer(value === undefined ? { id: command.id, ok: true } : { id: command.id, ok: true, value });
    } catch (e) {
      const error = String(e?.message ?? e).split("\n")[0];
      note(`command ${command.cmd} failed: ${error}`);
      answer({ id: command.id, ok: false, error, log: recent.slice(-50) });
    }
  }
  await shutDown(0);
}

main();
