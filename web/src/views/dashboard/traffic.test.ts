import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { manualVisibility } from "../../shell/visibility";
import {
  coreReadyEvents,
  format_rate,
  rateTexts,
  reopenDelay,
  TrafficLineReader,
  TRAFFIC_URL,
  watch_traffic,
  ZERO_TEXTS,
  type FetchLike,
  type ListenFn,
  type Rates,
} from "./traffic";

const bytes = (text: string) => new TextEncoder().encode(text);

describe("format_rate", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.00 MB"],
    [5 * 1024 * 1024 * 1024, "5120.00 MB"],
  ])("%d bytes read %s", (n, text) => {
    expect(format_rate(n)).toBe(text);
  });
});

describe("rateTexts", () => {
  // The dashboard redraws only when a reading shows other texts than the last one.
  it.each<[string, Rates, boolean, string, string]>([
    ["the same idle reading", { up: 0, down: 0 }, false, "0 B/s", "0 B/s"],
    ["other bytes that show the same texts", { up: 1024 * 3 + 10, down: 1024 * 3 + 20 }, false, "3.0 KB/s", "3.0 KB/s"],
    ["a change in one rate", { up: 1024 * 3 + 10, down: 512 }, true, "3.0 KB/s", "512 B/s"],
  ])("%s", (_, reading, changed, up, down) => {
    const before = { up: "3.0 KB/s", down: "3.0 KB/s" };
    const start = reading.up === 0 ? ZERO_TEXTS : before;
    const next = rateTexts(start, reading);
    expect(next !== start).toBe(changed);
    expect(next).toEqual({ up, down });
  });
});

describe("TrafficLineReader", () => {
  it("reads a line split inside a multi-byte character once its line feed arrives", () => {
    const whole = bytes('{"up":7,"down":9,"note":"速"}\n{"up":1');
    const cut = whole.indexOf(0xe9) + 1; // inside the three bytes of the character
    const reader = new TrafficLineReader();
    expect(reader.push(whole.slice(0, cut))).toEqual([]);
    expect(reader.push(whole.slice(cut))).toEqual([{ up: 7, down: 9 }]);
    expect(reader.push(bytes(',"down":2}\n'))).toEqual([{ up: 1, down: 2 }]);
  });

  it.each<[string, string, Rates[]]>([
    ["a line that is not JSON is skipped, the next still counts", 'oops{\n{"up":3,"down":4}\n', [{ up: 3, down: 4 }]],
    ["missing or null fields read 0", '{"message":"Unauthorized"}\n{"up":5,"down":null}\n', [{ up: 0, down: 0 }, { up: 5, down: 0 }]],
    ["blank lines and null are skipped", '\n   \nnull\n{"up":1,"down":1}\n', [{ up: 1, down: 1 }]],
    ["a value that is not a number reads 0", '{"up":"9","down":2}\n', [{ up: 0, down: 2 }]],
    ["a trailing partial line is held back", '{"up":1,"down":1}\n{"up":2', [{ up: 1, down: 1 }]],
  ])("%s", (_, text, expected) => {
    expect(new TrafficLineReader().push(bytes(text))).toEqual(expected);
  });
});

// A body whose chunks the test hands out one by one.
function controlledBody() {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
  return {
    body,
    send: (text: string) => controller.enqueue(bytes(text)),
    end: () => controller.close(),
    break: () => controller.error(new TypeError("network error")),
  };
}

// Lets the promises of the stream run; the fake clock stands still.
const settle = () => vi.advanceTimersByTimeAsync(0);

// A controller whose answers the test plays: each request takes the next answer, and once they
// are used up every request fails as a refused connection does. Records when each request came.
function playedController(answers: (() => Promise<Response>)[] = []) {
  const asked: { at: number; signal: AbortSignal }[] = [];
  const fetchImpl: FetchLike = (_url, init) => {
    asked.push({ at: Date.now(), signal: init.signal });
    const next = answers.shift();
    return next ? next() : Promise.reject(new TypeError("Failed to fetch"));
  };
  return { asked, fetchImpl, times: () => asked.map((a) => a.at - START) };
}

const START = 1_000_000;

describe("watch_traffic", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(START);
  });
  afterEach(() => vi.useRealTimers());

  it("asks the controller with the bearer secret and hands on readings until stopped", async () => {
    const stream = controlledBody();
    const asked: { url: string; headers: Record<string, string>; signal: AbortSignal; cache: RequestCache }[] = [];
    const fetchImpl: FetchLike = async (url, init) => {
      asked.push({ url, ...init });
      return new Response(stream.body, { status: 500 }); // the status is not examined
    };
    const seen: Rates[] = [];
    const stop = watch_traffic("s3cret", (r) => seen.push(r), { fetchImpl, visibility: null });
    stream.send('{"up":10,"down":20}\n');
    await settle();
    // Past the browser's HTTP cache: a stream that never ends would be written to disk line by line.
    expect(asked.map((a) => [a.url, a.headers.Authorization, a.cache])).toEqual([[TRAFFIC_URL, "Bearer s3cret", "no-store"]]);
    expect(seen).toEqual([{ up: 10, down: 20 }]);

    stop();
    expect(asked[0].signal.aborted).toBe(true);
    stream.send('{"up":99,"down":99}\n');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(seen).toEqual([{ up: 10, down: 20 }]);
    expect(asked).toHaveLength(1);
  });

  it("reopens a stream that cannot be opened after 1, 2, 4 … 30 s, and says it is down until a reading comes", async () => {
    const stream = controlledBody();
    const answers = Array.from({ length: 7 }, () => () => Promise.reject(new TypeError("Failed to fetch")));
    const played = playedController([...answers, async () => new Response(stream.body)]);
    const seen: Rates[] = [];
    const states: string[] = [];
    const stop = watch_traffic("s", (r) => seen.push(r), { fetchImpl: played.fetchImpl, onState: (s) => states.push(s), visibility: null });
    await settle();
    expect(states).toEqual(["down"]);
    await vi.advanceTimersByTimeAsync(1000 + 2000 + 4000 + 8000 + 16000 + 30000 + 30000);
    expect(played.times()).toEqual([0, 1000, 3000, 7000, 15000, 31000, 61000, 91000]);
    expect(states).toEqual(["down"]);

    // The eighth request answers; its first reading shows the feed up again.
    stream.send('{"up":1,"down":2}\n');
    await settle();
    expect(seen).toEqual([{ up: 1, down: 2 }]);
    expect(states).toEqual(["down", "streaming"]);

    // A stream that breaks later starts the pauses over.
    stream.break();
    await settle();
    expect(states).toEqual(["down", "streaming", "down"]);
    await vi.advanceTimersByTimeAsync(999);
    expect(played.asked).toHaveLength(8);
    await vi.advanceTimersByTimeAsync(1);
    expect(played.times().at(-1)).toBe(91000 + 1000);
    stop();
  });

  it("treats an answer without a body as a failure, and a body that ends in good order as the end", async () => {
    const ended = controlledBody();
    const played = playedController([async () => new Response(null, { status: 204 }), async () => new Response(ended.body)]);
    const states: string[] = [];
    const stop = watch_traffic("s", () => {}, { fetchImpl: played.fetchImpl, onState: (s) => states.push(s), visibility: null });
    await settle();
    expect(states).toEqual(["down"]);
    await vi.advanceTimersByTimeAsync(1000);
    ended.send('{"up":1,"down":1}\n');
    ended.end();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(played.times()).toEqual([0, 1000]);
    expect(states).toEqual(["down", "streaming"]);
    stop();
  });

  it("asks nothing while the window is hidden and opens at once when it is shown", async () => {
    const visibility = manualVisibility(true);
    const stream = controlledBody();
    const played = playedController();
    const stop = watch_traffic("s", () => {}, { fetchImpl: played.fetchImpl, visibility });
    await vi.advanceTimersByTimeAsync(1000 + 2000);
    expect(played.times()).toEqual([0, 1000, 3000]);

    // Hidden during the pause: the reopen waits for the window.
    visibility.set(false);
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(played.asked).toHaveLength(3);
    visibility.set(true);
    expect(played.times().at(-1)).toBe(3000 + 10 * 60_000);

    // Hidden while streaming: the stream is closed, and its end is not counted as a failure.
    const shown = START + 3000 + 10 * 60_000;
    const answered = playedController([async () => new Response(stream.body)]);
    const states: string[] = [];
    const stopAnswered = watch_traffic("s", () => {}, { fetchImpl: answered.fetchImpl, onState: (s) => states.push(s), visibility });
    await settle();
    visibility.set(false);
    expect(answered.asked[0].signal.aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(answered.asked).toHaveLength(1);
    expect(states).toEqual([]);
    visibility.set(true);
    expect(answered.asked.map((a) => a.at)).toEqual([shown, shown + 60_000]);
    stop();
    stopAnswered();
  });

  // The core restarted: its old stream broke, or ended, and the new core is ready. The stream opens
  // at once instead of after its pause; a stream that is up is left alone.
  it.each<[string, (s: ReturnType<typeof controlledBody>) => void, boolean]>([
    ["a stream that broke", (s) => s.break(), true],
    ["a stream that ended", (s) => s.end(), true],
    ["a stream that is up", () => {}, false],
  ])("reopens %s at once when the core is ready", async (_, fault, reopens) => {
    const first = controlledBody();
    const second = controlledBody();
    const played = playedController([async () => new Response(first.body), async () => new Response(second.body)]);
    let ready: () => void = () => {};
    let subscribed = 0;
    const seen: Rates[] = [];
    const states: string[] = [];
    const stop = watch_traffic("s", (r) => seen.push(r), {
      fetchImpl: played.fetchImpl,
      onState: (s) => states.push(s),
      visibility: null,
      onCoreReady: (r) => {
        ready = r;
        subscribed += 1;
        return () => (subscribed -= 1);
      },
    });
    first.send('{"up":1,"down":1}\n');
    await settle();
    fault(first);
    await settle();
    await vi.advanceTimersByTimeAsync(500);
    ready();
    await settle();
    expect(played.times()).toEqual(reopens ? [0, 500] : [0]);
    if (reopens) {
      second.send('{"up":7,"down":8}\n');
      await settle();
      expect(seen.at(-1)).toEqual({ up: 7, down: 8 });
      // Down, if it was, until the new core's first reading.
      expect(states.at(-1) ?? "streaming").toBe("streaming");
    }
    stop();
    expect(subscribed).toBe(0);
  });

  it("stops trying once stopped during a pause", async () => {
    const played = playedController();
    const stop = watch_traffic("s", () => {}, { fetchImpl: played.fetchImpl, visibility: null });
    await vi.advanceTimersByTimeAsync(1000);
    expect(played.asked).toHaveLength(2);
    stop();
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(played.asked).toHaveLength(2);
  });
});

describe("reopenDelay", () => {
  it("doubles from 1 s up to 30 s", () => {
    expect([1, 2, 3, 4, 5, 6, 7, 50].map(reopenDelay)).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });
});

describe("coreReadyEvents", () => {
  it.each<[string, string, unknown, boolean]>([
    ["the ready event", "mihomo-ready", true, true],
    ["a status that says ready", "mihomo-status", { ready: true, starting: false, error: null }, true],
    ["a status of a starting core", "mihomo-status", { ready: false, starting: true, error: null }, false],
    ["a status without a body", "mihomo-status", null, false],
  ])("%s", (_, event, payload, counts) => {
    const handlers = new Map<string, (payload: unknown) => void>();
    const removed: string[] = [];
    const listen: ListenFn = (name, onPayload) => {
      handlers.set(name, onPayload);
      return () => removed.push(name);
    };
    let calls = 0;
    const off = coreReadyEvents(() => (calls += 1), listen);
    handlers.get(event)?.(payload);
    expect(calls).toBe(counts ? 1 : 0);
    off();
    expect(removed.sort()).toEqual(["mihomo-ready", "mihomo-status"]);
  });
});
