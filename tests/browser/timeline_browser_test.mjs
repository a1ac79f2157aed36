// Renders the timeline page of one phase in headless Chromium and checks it the
// way a person would use it: the page loads without console errors or network
// requests, shows one row per active tile and one bar per activity (counted
// independently from the tile dumps of vexa-tests), shows the right tooltip
// when a bar is hovered, highlights every activity of a transfer when the bar
// is clicked, zooms, and stays quick on a phase of the full C600 layout.
//
// Chromium is driven over its DevTools protocol through a pipe (chromium.mjs),
// so nothing beyond Node's standard library is needed and nothing is downloaded.
//
//   node tests/browser/timeline_browser_test.mjs --build build \
//        [--snapshot examples/example.json] [--phase 5] [--screenshot docs/timeline.png]
//        [--large] [--chromium /usr/bin/chromium]

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

import { Browser, Checks, openPage, parseOptions } from "./chromium.mjs";

const options = parseOptions({
  build: "build",
  snapshot: "examples/example.json",
  phase: "5",
  screenshot: "",
  large: false,
  chromium: "/usr/bin/chromium",
});

const work = path.resolve(options.build, "browser-test");
const vexaTests = path.resolve(options.build, "src/driver/vexa-tests");
const vexaTimeline = path.resolve(options.build, "src/timeline/vexa-timeline");
const generator = path.resolve(options.build, "src/generator/vexa-snapshot-gen");
fs.mkdirSync(work, { recursive: true });

const checks = new Checks();
const check = checks.check.bind(checks);

// The timeline page is ready once its script has laid out the rows.
async function openTimeline(browser, url) {
  const page = await openPage(browser, url,
                              "document.getElementById('timeline')?.dataset.ready === 'true'");
  page.dataset = () => page.evaluate("Object.assign({}, document.getElementById('timeline').dataset)");
  return page;
}

function run(executable, args) {
  return execFileSync(executable, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

// The activities of every tile, from the tile dumps of vexa-tests: the
// reference the page's rows and bars are counted against.
function dumpedActivities(snapshot, phase, tileCount) {
  const pattern = new RegExp("^phase=" + phase + " logicalTile=(\\d+) transfer=(\\d+) " +
      "(Send|Receive|PartnerBusy) cycles=(\\d+)\\.\\.(\\d+) memoryEnd=(\\d+) " +
      "address=0x([0-9a-f]+) words=(\\d+)$");
  const tiles = [];
  for (let tile = 0; tile < tileCount; ++tile) {
    const out = run(vexaTests, [snapshot, "--phase", phase, "--dump-tile", String(tile)]);
    const activities = [];
    for (const line of out.split("\n")) {
      const m = pattern.exec(line);
      if (!m) continue;
      activities.push({ tile: +m[1], transfer: +m[2], kind: m[3], start: +m[4], end: +m[5],
                        memoryEnd: +m[6], address: m[7], words: +m[8] });
    }
    tiles.push(activities);
  }
  return tiles;
}

async function checkExample(browser) {
  // As typed: the page header shows the path the way the command got it.
  const snapshot = options.snapshot;
  const html = path.join(work, "timeline.html");
  const printed = run(vexaTimeline, [snapshot, "--phase", options.phase, "-o", html]);
  const fingerprint = /rowFingerprint=([0-9a-f]{16})/.exec(printed)?.[1];
  const report = run(vexaTests, [snapshot, "--phase", options.phase]);
  check(fingerprint && report.includes("rowFingerprint=" + fingerprint),
        "vexa-timeline prints the fingerprint vexa-tests reports", printed);

  const problem = JSON.parse(fs.readFileSync(snapshot, "utf8"));
  const phase = problem.phases.find((p) => String(p.phase) === options.phase);
  const tiles = dumpedActivities(snapshot, options.phase, problem.tile_count);
  const activeTiles = tiles.filter((list) => list.length > 0);
  const bars = activeTiles.reduce((n, list) => n + list.length, 0);

  const page = await openTimeline(browser, pathToFileURL(html).href);
  let d = await page.dataset();
  check(+d.rowCount === activeTiles.length, "one row per tile with activity",
        `page ${d.rowCount}, expected ${activeTiles.length}`);
  check(+d.barCount === bars, "one bar per activity", `page ${d.barCount}, expected ${bars}`);
  check(+d.drawnBars === bars && +d.drawnRows === activeTiles.length,
        "the fitted view draws every bar of every row", JSON.stringify(d));
  const labels = await page.evaluate(
      "Array.from({length: vexaTimeline.data.rows.length / 4}, (_, r) => vexaTimeline.data.rows[r * 4])");
  check(JSON.stringify(labels) === JSON.stringify(activeTiles.map((list) => list[0].tile)),
        "rows are the active tiles in tile order", JSON.stringify(labels));

  // Hover the first bar of the first row: its tooltip describes that activity.
  const a = activeTiles[0][0];
  const transfer = phase.transfers[a.transfer];
  const centre = await page.evaluate("vexaTimeline.barCenter(0, 0)");
  await page.mouse("mouseMoved", centre.x, centre.y);
  await page.frame();
  const tip = await page.evaluate(
      "({hidden: document.getElementById('tooltip').hidden, text: document.getElementById('tooltip').textContent})");
  const expected = [
    `transfer ${a.transfer} ${a.kind}`,
    `cycles ${a.start}..${a.end}`,
    `memory end ${a.memoryEnd}`,
    `address 0x${a.address}`,
    `words ${a.words}`,
    `destinations ${transfer.destinations.length}`,
    `width ${transfer.width}`,
  ];
  const lines = tip.text.split("\n");
  check(!tip.hidden && lines[0] === expected[0] && lines[1].startsWith(`tile ${a.tile} (physical `) &&
        expected.slice(1).every((line, i) => lines[i + 2] === line),
        "hovering a bar shows its transfer, kind, cycles, memory end, address, words, " +
        "destinations and width", JSON.stringify(tip.text));
  if (options.screenshot) {
    const shot = await page.send("Page.captureScreenshot", { format: "png" });
    fs.mkdirSync(path.dirname(path.resolve(options.screenshot)), { recursive: true });
    fs.writeFileSync(options.screenshot, Buffer.from(shot.data, "base64"));
    check(fs.statSync(options.screenshot).size > 10000, "screenshot saved as " + options.screenshot);
  }

  // Click it: every activity of that transfer, on every tile, is highlighted.
  await page.mouse("mousePressed", centre.x, centre.y, { clickCount: 1 });
  await page.mouse("mouseReleased", centre.x, centre.y, { clickCount: 1 });
  await page.frame();
  d = await page.dataset();
  const ofTransfer = tiles.flat().filter((x) => x.transfer === a.transfer).length;
  check(d.selectedTransfer === String(a.transfer) && +d.highlightedBars === ofTransfer,
        `clicking highlights the ${ofTransfer} activities of transfer ${a.transfer}`,
        JSON.stringify(d));
  const panel = await page.evaluate("document.getElementById('selection').textContent");
  check(panel.startsWith(`Transfer ${a.transfer}:`) && panel.includes(`${ofTransfer} activities`),
        "the selection panel names the transfer", panel);
  await page.evaluate("document.getElementById('scroller').focus()");
  await page.send("Input.dispatchKeyEvent", { type: "keyDown", key: "Escape", code: "Escape" });
  await page.frame();
  d = await page.dataset();
  check(d.selectedTransfer === "" && d.highlightedBars === "0", "Escape clears the highlight");

  // Zoom in around the middle with the button, then back out with Fit.
  const before = await page.evaluate("vexaTimeline.view()");
  await page.evaluate("document.getElementById('zoom-in').click()");
  await page.frame();
  const after = await page.evaluate("vexaTimeline.view()");
  const ratio = (before.end - before.start) / (after.end - after.start);
  check(Math.abs(ratio - 1.5) < 0.01, "the zoom button narrows the cycle range by 1.5",
        JSON.stringify({ before, after }));
  // Ctrl+wheel zooms in further; a drag pans.
  await page.mouse("mouseWheel", 700, 400, { deltaX: 0, deltaY: -400, modifiers: 2 });
  await page.frame();
  const wheeled = await page.evaluate("vexaTimeline.view()");
  check(wheeled.scale > after.scale * 2, "Ctrl+wheel zooms in", JSON.stringify(wheeled));
  await page.mouse("mousePressed", 800, 300, { clickCount: 1 });
  await page.mouse("mouseMoved", 700, 300);
  await page.mouse("mouseReleased", 700, 300, { clickCount: 1 });
  await page.frame();
  const panned = await page.evaluate("vexaTimeline.view()");
  check(Math.abs((panned.start - wheeled.start) * wheeled.scale - 100) < 1,
        "dragging 100 pixels pans the cycle axis by 100 pixels", JSON.stringify(panned));
  d = await page.dataset();
  check(+d.drawnBars < bars, "a zoomed view draws only the bars it shows", d.drawnBars);
  await page.evaluate("document.getElementById('zoom-fit').click()");
  await page.frame();
  d = await page.dataset();
  check(+d.drawnBars === bars && +d.viewStart === 0, "Fit shows the whole phase again");

  check(page.errors.length === 0, "no console errors", page.errors.join("; "));
  const foreign = page.requests.filter((url) => url !== pathToFileURL(html).href);
  check(foreign.length === 0 && page.requests.length === 1,
        "the page fetches nothing but itself", page.requests.join(", "));
  // The recorder itself works: a logged error is seen.
  await page.evaluate("console.error('canary')");
  await page.frame();
  check(page.errors.some((e) => e.includes("canary")), "console errors are recorded");
}

// A phase of the full C600 layout with 20,000 transfers: the page must open
// quickly and every redraw must stay well inside an interactive budget.
async function checkLarge(browser) {
  const snapshot = path.join(work, "c600-large.json");
  run(generator, ["--seed", "1", "--tiles", "1472", "--phases", "1", "--transfers", "20000",
                  "--pattern", "multicast", "-o", snapshot]);
  const html = path.join(work, "timeline-large.html");
  run(vexaTimeline, [snapshot, "--phase", "1", "-o", html]);
  const page = await openTimeline(browser, pathToFileURL(html).href);
  const d = await page.dataset();
  check(+d.rowCount === 1472 && +d.transferCount === 20000,
        `large phase: ${d.rowCount} rows, ${d.transferCount} transfers, ${d.barCount} bars ` +
        `(${(fs.statSync(html).size / 1e6).toFixed(1)} MB) ready in ${page.readyMs} ms`);
  check(page.readyMs < 15000, "the large page is ready within 15 s", String(page.readyMs));
  const timing = await page.evaluate(`(() => {
    const t = [];
    const time = (f) => { const s = performance.now(); f(); vexaTimeline.draw(); t.push(performance.now() - s); };
    time(() => {});
    time(() => vexaTimeline.zoom(8));
    time(() => { document.getElementById('scroller').scrollTop = 15000; });
    time(() => vexaTimeline.zoom(1 / 8));
    time(() => vexaTimeline.select(vexaTimeline.data.criticalPath[0] ?? 0));
    return t;
  })()`);
  const worst = Math.max(...timing);
  check(worst < 250, `large phase redraws in at most ${worst.toFixed(1)} ms`,
        timing.map((t) => t.toFixed(1)).join(", "));
  const centre = await page.evaluate("vexaTimeline.barCenter(700, 0)");
  await page.mouse("mouseMoved", centre.x, centre.y);
  await page.frame();
  const shown = await page.evaluate("!document.getElementById('tooltip').hidden");
  check(shown, "hovering a bar deep in the large phase shows its tooltip");
  check(page.errors.length === 0, "no console errors on the large page", page.errors.join("; "));
}

const browser = new Browser(options.chromium, work);
try {
  const { product } = await browser.send("Browser.getVersion");
  console.log("browser: " + product);
  await checkExample(browser);
  if (options.large) await checkLarge(browser);
} catch (error) {
  check(false, error.message);
} finally {
  await browser.close();
}
checks.finish();
