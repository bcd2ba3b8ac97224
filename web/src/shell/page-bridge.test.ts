import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

// The script the program puts into its page (the page's end of the command channel), run here
// against a stand-in for the program's channel object.
const script = readFileSync(new URL("../../../src/framework/qt/web/page/bridge.js", import.meta.url), "utf8");

type Call = { load: number; id: number; name: string; held: number };
type Velquarrine = { invoke(name: string, args?: unknown): Promise<unknown> };

// The program's side: every page load opens with a new number; the signals reach only the
// page now shown, as they do in the web view.
class Program {
  loads = 0;
  calls: Call[] = [];
  private answered: (load: number, id: number, reply: string) => void = () => {};

  // A new document: the script runs again from the start.
  load(): Velquarrine {
    const window: Record<string, unknown> = {};
    const channelClass = this.channelClass();
    new Function("window", "document", "qt", "QWebChannel", script)(
      window,
      { addEventListener: () => {} },
      { webChannelTransport: {} },
      channelClass,
    );
    return window.velquarrine as Velquarrine;
  }

  answer(load: number, id: number, reply: string) {
    this.answered(load, id, reply);
  }

  private channelClass() {
    const program = this;
    const signal = (set: (fn: never) => void) => ({ connect: set });
    const velqBridge = {
      answered: signal((fn: (load: number, id: number, reply: string) => void) => {
        program.answered = fn;
      }),
      event: signal(() => {}),
      open_load: (done: (load: number) => void) => queueMicrotask(() => done(++program.loads)),
      invoke: (load: number, id: number, name: string, _args: string, held: number, done: (now: string) => void) => {
        program.calls.push({ load, id, name, held });
        queueMicrotask(() => done(""));
      },
    };
    return function QWebChannel(_transport: unknown, ready: (channel: unknown) => void) {
      ready({ objects: { velqBridge } });
    };
  }
}

const settled = (p: Promise<unknown>) =>
  p.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );
const turn = () => new Promise((r) => setTimeout(r, 0));

describe("page bridge across reloads", () => {
  it("never settles a call with a reply to the same id of the page before the reload", async () => {
    const big = JSON.stringify(["x".repeat(100)]);
    const stale = [
      { what: "a value", reply: '+"old"' },
      { what: "a value kept under a tag", reply: "*1 " + big },
      { what: "the bare tag the old page held", reply: "=" },
      { what: "an error", reply: "-old failure" },
    ];
    for (const { what, reply } of stale) {
      const program = new Program();
      const before = program.load();
      void before.invoke("nodes");
      await turn();
      const after = program.load();
      const mine = settled(after.invoke("nodes"));
      await turn();
      const [oldCall, newCall] = program.calls;
      expect(newCall.id, what).toBe(oldCall.id);
      expect(newCall.load, what).not.toBe(oldCall.load);

      program.answer(oldCall.load, oldCall.id, reply);
      program.answer(newCall.load, newCall.id, '+"mine"');
      expect(await mine, what).toEqual({ ok: true, value: "mine" });
      // Nothing of the old reply was kept: the next call holds no tag.
      void after.invoke("nodes");
      await turn();
      expect(program.calls[2], what).toMatchObject({ load: newCall.load, held: 0 });
    }
  });
});
