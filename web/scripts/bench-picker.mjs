// Figures of the node picker with 2,000 nodes in Chromium, beside the same list as plain unstyled
// buttons in the same run: from the press on the trigger to the popup, and from one keystroke in
// the filter to the narrowed list. Each is given two ways: the work (the event, the render and
// commit, then the style and layout the browser needs to draw it, forced at once) and the time to
// the next painted frame. The second waits for the display's next frame whatever the work, so
// its floor is a frame interval; that floor is printed as a row of its own (a frame with no event).
// Usage (after `vite build --mode harness`): node scripts/bench-picker.mjs [rounds]
import { launch, openPage } from "../tests/browser/harness.mjs";

const rounds = Number(process.argv[2] ?? 7);

// Runs in the page: `trigger` opens the list, `search` is the filter field once open.
async function measure({ trigger, search, list, rounds }) {
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const setValue = (input, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  // The event's work: its handlers, the render (flushed by the end of the event's microtasks)
  // and the style and layout of the result, forced here instead of in the next frame.
  const work = async (act) => {
    const t0 = performance.now();
    act();
    await Promise.resolve();
    const committed = performance.now() - t0;
    document.body.getBoundingClientRect();
    void document.body.offsetHeight;
    return [committed, performance.now() - t0];
  };
  const times = { open: [], openCommit: [], openWork: [], filter: [], filterCommit: [], filterWork: [], floor: [] };
  let shown = 0;
  let narrowed = 0;
  for (let i = 0; i < rounds; i++) {
    await frame();
    let t0 = performance.now();
    await frame();
    times.floor.push(performance.now() - t0);

    await frame();
    t0 = performance.now();
    const [openCommit, openWork] = await work(() => document.querySelector(trigger).click());
    times.openCommit.push(openCommit);
    times.openWork.push(openWork);
    await frame();
    times.open.push(performance.now() - t0);
    shown = document.querySelectorAll(list).length;
    const input = document.querySelector(search);
    const rows = () => [...document.querySelectorAll(list)].map((b) => b.textContent).join("\n");
    const before = rows();

    await frame();
    t0 = performance.now();
    const [filterCommit, filterWork] = await work(() => setValue(input, "7"));
    times.filterCommit.push(filterCommit);
    times.filterWork.push(filterWork);
    if (rows() === before) throw new Error("the keystroke's work ended before the list changed");
    await frame();
    times.filter.push(performance.now() - t0);
    narrowed = document.querySelectorAll(list).length;

    setValue(input, "");
    await frame();
    document.querySelector(trigger).click();
    await frame();
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  return { ...Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)])), shown, narrowed };
}

const browser = await launch();
try {
  const cases = [
    ["node picker", "picker-bench", { trigger: "[data-testid=node-picker-trigger]", search: "[data-testid=node-picker-popup] input", list: "button[data-node-option]" }],
    ["plain buttons", "plain-bench", { trigger: "[data-testid=plain-trigger]", search: "#plain-search", list: "[data-testid=plain-popup] button" }],
  ];
  console.log(`2,000 nodes, median of ${rounds} rounds, ms: event to commit / the whole work (with style and layout) / to the next painted frame`);
  console.log("list".padEnd(16), "open".padStart(22), "filter".padStart(22), "rows".padStart(6), "after '7'".padStart(10));
  const figures = {};
  const floors = [];
  for (const [label, hash, selectors] of cases) {
    const opened = await openPage(browser, { dist: "dist-harness", hash });
    await opened.page.locator(selectors.trigger).waitFor();
    const r = await opened.page.evaluate(measure, { ...selectors, rounds });
    figures[label] = r;
    floors.push(r.floor);
    const three = (c, w, f) => `${c.toFixed(1)} / ${w.toFixed(1)} / ${f.toFixed(1)}`.padStart(22);
    console.log(label.padEnd(16), three(r.openCommit, r.openWork, r.open), three(r.filterCommit, r.filterWork, r.filter), String(r.shown).padStart(6), String(r.narrowed).padStart(10));
    await opened.context.close();
  }
  console.log(`a frame with no event (the floor of "to the next painted frame"): ${floors.map((f) => f.toFixed(1)).join(" / ")} ms`);
  const picker = figures["node picker"];
  const plain = figures["plain buttons"];
  console.log(`open: ${(picker.open / plain.open).toFixed(2)}x plain buttons to the next frame, ${(picker.openWork / plain.openWork).toFixed(2)}x by the work (goal <= 2x)`);
  console.log(`filter keystroke: work ${picker.filterWork.toFixed(1)} ms, to the next frame ${picker.filter.toFixed(1)} ms (goal <= 16 ms; plain buttons ${plain.filterWork.toFixed(1)} / ${plain.filter.toFixed(1)} ms)`);
} finally {
  await browser.close();
}
