// axe-core in a page under test: the WCAG 2.1 A and AA rules, and a failure that names every
// serious or critical violation with the elements it was found on.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
export const WCAG_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

// The serious and critical violations on the page as it is now, each with its elements; `within`
// (a selector) narrows the check to a dialog or popup over a page already checked.
export async function seriousViolations(page, within) {
  // Put in through the debugging channel, which the page's content policy does not govern.
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async ([tags, include]) => {
    const context = include ? { include: [[include]] } : document;
    const { violations } = await window.axe.run(context, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] });
    return violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({
        rule: v.id,
        impact: v.impact,
        help: v.help,
        nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${(n.failureSummary ?? "").replace(/\s+/g, " ").trim()}`),
      }));
  }, [WCAG_TAGS, within ?? null]);
}

export function describeViolations(violations) {
  return violations
    .map((v) => [`  ${v.rule} (${v.impact}): ${v.help}`, ...v.nodes.map((n) => `    - ${n}`)].join("\n"))
    .join("\n");
}

export async function assertAccessible(page, where, within) {
  const violations = await seriousViolations(page, within);
  assert.ok(violations.length === 0, `${where}: ${violations.length} serious or critical axe violation(s)\n${describeViolations(violations)}`);
}
