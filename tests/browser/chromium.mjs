// What the browser checks share: headless Chromium driven over its DevTools
// protocol through a pipe (--remote-debugging-pipe), so that nothing beyond
// Node's standard library is needed and nothing is downloaded; pages opened
// with their console, exceptions and network requests recorded; and the
// ok/FAIL lines every check prints.

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import process from "node:process";

// Counts and prints checks as "ok   what" or "FAIL what: detail".
export class Checks {
  constructor() {
    this.passed = 0;
    this.failed = 0;
  }

  check(condition, what, detail = "") {
    if (condition) {
      ++this.passed;
      console.log("ok   " + what);
      return;
    }
    ++this.failed;
    console.log("FAIL " + what + (detail ? ": " + detail : ""));
  }

  // Prints the totals and ends the process: status 0 only when nothing failed.
  finish() {
    console.log(`${this.passed} passed, ${this.failed} failed`);
    process.exit(this.failed === 0 ? 0 : 1);
  }
}

// Command-line options `--name value` (or `--name` for a boolean) over defaults.
export function parseOptions(defaults) {
  const options = { ...defaults };
  for (let i = 2; i < process.argv.length; ++i) {
    const name = process.argv[i].replace(/^--/, "");
    if (!(name in options)) throw new Error("unknown option " + process.argv[i]);
    if (typeof options[name] === "boolean") options[name] = true;
    else options[name] = process.argv[++i];
  }
  return options;
}

// ---- A minimal DevTools protocol client over the debugging pipe -------------

export class Browser {
  // `work` holds the browser's throw-away profile.
  constructor(executable, work) {
    const profile = fs.mkdtempSync(path.join(work, "profile-"));
    this.profile = profile;
    const args = [
      "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
      "--remote-debugging-pipe", "--window-size=1400,900", "about:blank",
    ];
    // The sandbox cannot start as root.
    if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
    this.child = spawn(executable, args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
    this.child.stderr.on("data", () => {});  // chromium's own logging, not the page's
    this.toBrowser = this.child.stdio[3];
    this.fromBrowser = this.child.stdio[4];
    this.nextId = 1;
    this.waiting = new Map();
    this.listeners = [];
    let buffer = Buffer.alloc(0);
    this.fromBrowser.on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (let end = buffer.indexOf(0); end >= 0; end = buffer.indexOf(0)) {
        const message = JSON.parse(buffer.subarray(0, end).toString("utf8"));
        buffer = buffer.subarray(end + 1);
        this.dispatch(message);
      }
    });
    this.exited = new Promise((resolve) => this.child.on("exit", resolve));
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const waiter = this.waiting.get(message.id);
      this.waiting.delete(message.id);
      if (!waiter) return;
      if (message.error) waiter.reject(new Error(JSON.stringify(message.error)));
      else waiter.resolve(message.result);
      return;
    }
    for (const listener of this.listeners.slice()) listener(message);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    this.toBrowser.write(JSON.stringify(message) + "\0");
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      setTimeout(() => {
        if (!this.waiting.has(id)) return;
        this.waiting.delete(id);
        reject(new Error("no answer to " + method));
      }, 60000);
    });
  }

  on(listener) { this.listeners.push(listener); }

  waitFor(predicate, what, timeout = 60000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("timed out waiting for " + what)), timeout);
      const listener = (message) => {
        if (!predicate(message)) return;
        clearTimeout(timer);
        this.listeners.splice(this.listeners.indexOf(listener), 1);
        resolve(message);
      };
      this.listeners.push(listener);
    });
  }

  async close() {
    try { await this.send("Browser.close"); } catch { this.child.kill(); }
    await this.exited;
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

// One page with the console, exceptions and network requests recorded. After
// the load event it waits until the expression `ready` (when given) is true,
// then for two frames, so that drawing requested during start-up has happened.
export async function openPage(browser, url, ready = "") {
  const { targetId } = await browser.send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await browser.send("Target.attachToTarget", { targetId, flatten: true });
  const page = {
    sessionId, errors: [], requests: [],
    send: (method, params) => browser.send(method, params, sessionId),
  };
  browser.on((message) => {
    if (message.sessionId !== sessionId) return;
    const p = message.params;
    if (message.method === "Runtime.consoleAPICalled" && (p.type === "error" || p.type === "assert"))
      page.errors.push("console." + p.type + ": " + p.args.map((a) => a.value ?? a.description).join(" "));
    if (message.method === "Runtime.exceptionThrown")
      page.errors.push("exception: " + (p.exceptionDetails.exception?.description ?? p.exceptionDetails.text));
    if (message.method === "Log.entryAdded" && p.entry.level === "error")
      page.errors.push("log: " + p.entry.text + (p.entry.url ? " (" + p.entry.url + ")" : ""));
    if (message.method === "Network.requestWillBeSent") page.requests.push(p.request.url);
  });
  await page.send("Runtime.enable");
  await page.send("Log.enable");
  await page.send("Network.enable");
  await page.send("Page.enable");
  await page.send("Emulation.setDeviceMetricsOverride",
                  { width: 1400, height: 900, deviceScaleFactor: 1, mobile: false });
  const loaded = browser.waitFor((m) => m.sessionId === sessionId &&
                                       m.method === "Page.loadEventFired", "page load");
  const started = Date.now();
  await page.send("Page.navigate", { url });
  await loaded;
  page.evaluate = async (expression) => {
    const { result, exceptionDetails } =
        await page.send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
    if (exceptionDetails) throw new Error("evaluate failed: " + JSON.stringify(exceptionDetails));
    return result.value;
  };
  while (ready) {
    if (await page.evaluate(ready)) break;
    if (Date.now() - started > 60000) throw new Error("the page never became ready");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  page.readyMs = Date.now() - started;
  page.frame = () => page.evaluate(
      "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
  await page.frame();
  page.mouse = (type, x, y, extra = {}) =>
      page.send("Input.dispatchMouseEvent", { type, x, y, button: "left", ...extra });
  return page;
}
