// Renders the page of `vexa-bench history --format html` for three commits in
// headless Chromium and checks it the way a person would read it: the page
// loads without console errors or network requests; every timing chart shows
// one point per commit, each with its interval; the commit that changed
// outputs carries the one red marker of the charts it concerns; the commit
// built with other flags carries a dashed marker and no line joins its point
// to the one before; and the table lists the three commits.
//
// The repository, results and page come from history_fixture.py, which files
// the results with the built vexa-bench itself.
//
//   node tests/browser/history_browser_test.mjs --build build \
//        [--chromium /usr/bin/chromium] [--python /usr/bin/python3]

import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { Browser, Checks, openPage, parseOptions } from "./chromium.mjs";

const options = parseOptions({
  build: "build",
  chromium: "/usr/bin/chromium",
  // The system's python3: the one the build runs vexa-bench's scripts with.
  python: "/usr/bin/python3",
});

const work = path.resolve(options.build, "browser-test");
fs.mkdirSync(work, { recursive: true });
const checks = new Checks();
const check = checks.check.bind(checks);

function makePage() {
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), "history_fixture.py");
  const out = execFileSync(options.python, [
    script, "--vexa-bench", path.resolve(options.build, "src/bench/vexa-bench"),
    "--folder", path.join(work, "history"),
  ], { encoding: "utf8", stdio: ["ignore", "pipe", "inherit"] });
  return JSON.parse(out);
}

// Everything the checks look at, read off the rendered page in screen pixels.
const READ_PAGE = `(() => {
  const box = (e) => { const r = e.getBoundingClientRect();
                       return { left: r.left, right: r.right, top: r.top, bottom: r.bottom,
                                x: (r.left + r.right) / 2, y: (r.top + r.bottom) / 2 }; };
  const lines = (svg, selector) => [...svg.querySelectorAll(selector)].map(
      (e) => ({ commit: e.dataset.commit ?? null, ...box(e) }));
  const figures = [...document.querySelectorAll("figure.history")].map((figure) => ({
    title: figure.dataset.title,
    charts: [...figure.querySelectorAll("svg.trend")].map((svg) => ({
      label: svg.getAttribute("aria-label"),
      frame: box(svg.querySelector("rect")),
      points: lines(svg, "circle.point"),
      intervals: lines(svg, "line.interval"),
      outputsChanged: lines(svg, "line.outputs-changed"),
      buildChanges: lines(svg, "line.build-change"),
      joins: lines(svg, "polyline"),
    })),
  }));
  const table = document.querySelector("table");
  const headers = [...table.querySelectorAll("thead th")].map((th) => th.textContent);
  const rows = [...table.querySelectorAll("tbody tr")].map(
      (tr) => [...tr.cells].map((td) => td.textContent));
  return { figures, headers, rows, title: document.title };
})()`;

const near = (a, b) => Math.abs(a - b) < 0.75;

async function checkHistory(browser) {
  const expected = makePage();
  const { commits, subjects } = expected;
  const url = pathToFileURL(expected.page).href;
  const page = await openPage(browser, url);
  const seen = await page.evaluate(READ_PAGE);
  check(seen.title === "vexa-bench history", "the page is the history report", seen.title);

  // The table: the three commits in git order, with their subjects and notes.
  const column = (name) => seen.headers.indexOf(name);
  check(JSON.stringify(seen.rows.map((r) => [r[0], r[1]])) ===
        JSON.stringify(commits.map((c, i) => [c, subjects[i]])),
        "the table lists the three commits in git order with their subjects",
        JSON.stringify(seen.rows));
  check(seen.rows.map((r) => r[column("outputs")]).join(",") === "-,1,0",
        "the table counts the changed outputs at the second commit only",
        JSON.stringify(seen.rows.map((r) => r[column("outputs")])));
  check(seen.rows[expected.build_change]?.[column("note")] === expected.build_note,
        "the table notes the build change at the third commit",
        seen.rows[expected.build_change]?.[column("note")]);

  // The corpus, then one figure per phase, each a timing and a horizon chart.
  const corpus = seen.figures[0];
  check(seen.figures.length > 2 && corpus.title.startsWith("corpus ") &&
        seen.figures.every((f) => f.charts.length === 2 &&
                                  f.charts[0].label.startsWith("schedule+codegen ms") &&
                                  f.charts[1].label.startsWith("horizon")),
        `${seen.figures.length} figures: the corpus, then each phase, each with a timing and ` +
        "a horizon chart", JSON.stringify(seen.figures.map((f) => [f.title, f.charts.map((c) => c.label)])));

  const problems = { points: [], intervals: [], outputs: [], builds: [], joins: [], joined: [] };
  for (const f of seen.figures) {
    for (const [index, c] of f.charts.entries()) {
      const where = `${f.title} / ${c.label}`;
      // One point per commit, left to right, inside the chart's frame.
      const p = c.points;
      const inside = p.every((q) => q.x > c.frame.left && q.x < c.frame.right &&
                                    q.y >= c.frame.top - 1 && q.y <= c.frame.bottom + 1);
      if (p.map((q) => q.commit).join() !== commits.join() || !inside ||
          !(p[0].x < p[1].x && p[1].x < p[2].x))
        problems.points.push(where);
      // A phase's timing shows each median's interval through its point.
      if (f !== corpus && index === 0 &&
          (c.intervals.length !== commits.length ||
           !c.intervals.every((l, i) => near(l.x, p[i].x) && l.top <= p[i].y + 0.5 &&
                                        l.bottom >= p[i].y - 0.5)))
        problems.intervals.push(where);
      // Outputs changed: on the corpus's charts and on the changed phase's.
      const concerned = f === corpus || f.title === expected.changed_figure;
      const marks = c.outputsChanged;
      if (concerned ? !(marks.length === 1 && marks[0].commit === commits[expected.outputs_changed] &&
                        near(marks[0].x, p[expected.outputs_changed].x))
                    : marks.length !== 0)
        problems.outputs.push(`${where}: ${JSON.stringify(marks)}`);
      // The build change: one dashed marker between the second and third points...
      const b = c.buildChanges;
      const at = b[0]?.x;
      if (b.length !== 1 || b[0].commit !== commits[expected.build_change] ||
          !(p[expected.build_change - 1].x < at && at < p[expected.build_change].x))
        problems.builds.push(`${where}: ${JSON.stringify(b)}`);
      // ...that no line crosses, while the first two points, of one build, are joined.
      if (c.joins.some((l) => l.left < at && l.right > at))
        problems.joins.push(where);
      if (!c.joins.some((l) => near(l.left, p[0].x) && near(l.right, p[1].x)))
        problems.joined.push(where);
    }
  }
  const charts = seen.figures.length * 2;
  check(problems.points.length === 0, `each of the ${charts} charts has one point per commit, ` +
        "left to right inside its frame", problems.points.join("; "));
  check(problems.intervals.length === 0,
        "each phase's timing chart draws an interval through every point",
        problems.intervals.join("; "));
  check(problems.outputs.length === 0,
        `exactly one outputs-changed marker, at ${commits[expected.outputs_changed]}, on the ` +
        `corpus's charts and on ${expected.changed_figure}'s; none elsewhere`,
        problems.outputs.join("; "));
  check(problems.builds.length === 0,
        `every chart has one build-change marker, before ${commits[expected.build_change]}`,
        problems.builds.join("; "));
  check(problems.joins.length === 0, "no line joins the points across the build change",
        problems.joins.join("; "));
  check(problems.joined.length === 0, "the points before it, of one build, are joined",
        problems.joined.join("; "));

  check(page.errors.length === 0, "no console errors", page.errors.join("; "));
  check(page.requests.length === 1 && page.requests[0] === url,
        "the page fetches nothing but itself", page.requests.join(", "));
}

const browser = new Browser(options.chromium, work);
try {
  const { product } = await browser.send("Browser.getVersion");
  console.log("browser: " + product);
  await checkHistory(browser);
} catch (error) {
  check(false, error.message);
} finally {
  await browser.close();
}
checks.finish();
