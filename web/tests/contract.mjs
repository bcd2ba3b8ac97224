// What the program itself says about the page, as the build writes it (tools/web-contract): every
// command with the argument keys it reads, and the content policy of its pages. ctest names the
// file in VELQ_WEB_CONTRACT; run by hand, the suites read the one in the repository's build folder.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const BUILT = fileURLToPath(new URL("../../build/web-contract.json", import.meta.url));

export function programContract(path = process.env.VELQ_WEB_CONTRACT || BUILT) {
  let text;
  try {
    text = readFileSync(path, "utf8");
  } catch (e) {
    throw new Error(`the program's contract ${path} cannot be read (build the program first): ${e.message}`);
  }
  const contract = JSON.parse(text);
  const commands = contract?.commands;
  if (commands === null || typeof commands !== "object" || typeof contract.contentPolicy !== "string") {
    throw new Error(`${path} holds no commands and content policy`);
  }
  return { commands: new Map(Object.entries(commands)), contentPolicy: contract.contentPolicy };
}

// The policy a page is served with: the program adds the hashes of the page's inline scripts to
// its script directive.
export function pagePolicy(policy, html) {
  const hashes = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map(
    (m) => `'sha256-${createHash("sha256").update(m[1]).digest("base64")}'`,
  );
  const directives = policy.split(";").map((d) => d.trim());
  const script = directives.findIndex((d) => d.split(" ")[0] === "script-src");
  if (script < 0) throw new Error(`no script-src in ${policy}`);
  directives[script] = [directives[script], ...hashes].join(" ");
  return directives.join("; ");
}
