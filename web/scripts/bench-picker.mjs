// Figures of the node picker with 2,000 nodes in Chromium: time from the press on the trigger to
// the first frame with the popup, and from one keystroke in the filter to the first frame with
// the narrowed list; beside the same list as plain unstyled buttons in the same run.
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
  const open = [];
  const filter = [];
  let shown = 0;
  let narrowed = 0;
  for (let i = 0; i < rounds; i++) {
    await frame();
    let t0 = performance.now();
    document.querySelector(trigger).click();
    await frame();
    open.push(performance.now() - t0);
    shown = document.querySelectorAll(list).length;
    const input = document.querySelector(search);
    t0 = performance.now();
    setValue(input, "7");
    await frame();
    filter.push(performance.now() - t0);
    narrowed = document.querySelectorAll(list).length;
    setValue(input, "");
    await frame();
    document.querySelector(trigger).click();
    await frame();
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  return { open: median(open), filter: median(filter), shown, narrowed };
}

const browser = await launch();
try {
  const cases = [
    ["node picker", "picker-bench", { trigger: "[data-testid=node-picker-trigger]", search: "[data-testid=node-picker-popup] input", list: "button[data-node-option]" }],
    ["plain buttons", "plain-bench", { trigger: "[data-testid=plain-trigger]", search: "#plain-search", list: "[data-testid=plain-popup] button" }],
  ];
  console.log(`2,000 nodes, median of ${rounds} rounds, ms (press or keystroke to the next frame)`);
  console.log("list".padEnd(16), "open".padStart(8), "filter".padStart(8), "rows".padStart(6), "after '7'".padStart(10));
  const figures = {};
  for (const [label, hash, selectors] of cases) {
    const opened = await openPage(browser, { dist: "dist-harness", hash });
    await opened.page.locator(selectors.trigger).waitFor();
    const r = await opened.page.evaluate(measure, { ...selectors, rounds });
    figures[label] = r;
    console.log(label.padEnd(16), r.open.toFixed(1).padStart(8), r.filter.toFixed(1).padStart(8), String(r.shown).padStart(6), String(r.narrowed).padStart(10));
    await opened.context.close();
  }
  const picker = figures["node picker"];
  const ratio = picker.open / figures["plain buttons"].open;
  console.log(`open: ${ratio.toFixed(2)}x plain buttons (goal <= 2x); filter keystroke: ${picker.filter.toFixed(1)} ms (goal <= 16 ms)`);
} finally {
  await browser.close();
}
