import { describe, expect, it } from "vitest";
import { format_rate, rateTexts, TrafficLineReader, TRAFFIC_URL, watch_traffic, ZERO_TEXTS, type FetchLike, type Rates } from "./traffic";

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
  return { body, send: (text: string) => controller.enqueue(bytes(text)), end: () => controller.close() };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("watch_traffic", () => {
  it("asks the controller with the bearer secret and hands on readings until stopped", async () => {
    const stream = controlledBody();
    const asked: { url: string; headers: Record<string, string>; signal: AbortSignal; cache: RequestCache }[] = [];
    const fetchImpl: FetchLike = async (url, init) => {
      asked.push({ url, ...init });
      return new Response(stream.body, { status: 500 }); // the status is not examined
    };
    const seen: Rates[] = [];
    const stop = watch_traffic("s3cret", (r) => seen.push(r), fetchImpl);
    stream.send('{"up":10,"down":20}\n');
    await settle();
    // Past the browser's HTTP cache: a stream that never ends would be written to disk line by line.
    expect(asked.map((a) => [a.url, a.headers.Authorization, a.cache])).toEqual([[TRAFFIC_URL, "Bearer s3cret", "no-store"]]);
    expect(seen).toEqual([{ up: 10, down: 20 }]);

    stop();
    expect(asked[0].signal.aborted).toBe(true);
    stream.send('{"up":99,"down":99}\n');
    await settle();
    expect(seen).toEqual([{ up: 10, down: 20 }]);
  });

  it("stops silently when the request fails", async () => {
    const seen: Rates[] = [];
    const stop = watch_traffic("s", (r) => seen.push(r), () => Promise.reject(new TypeError("Failed to fetch")));
    await settle();
    expect(seen).toEqual([]);
    stop();
  });
});
