import { describe, expect, it } from "vitest";
import { anno_preview, render_markdown, url_filter } from "./markdown";

describe("url_filter", () => {
  it.each([
    ["page.html", "page.html"],
    ["/docs/a:b", "/docs/a:b"],
    ["?q=a:b", "?q=a:b"],
    ["#top:1", "#top:1"],
    ["https://example.test/x", "https://example.test/x"],
    ["HTTP://EXAMPLE.TEST", "HTTP://EXAMPLE.TEST"],
    ["mailto:help@example.test", "mailto:help@example.test"],
    ["ircs://irc.example.test", "ircs://irc.example.test"],
    ["xmpp:a@example.test", "xmpp:a@example.test"],
    ["ftp://example.test/file", ""],
    ["javascript:alert(1)", ""],
    ["data:text/html;base64,AAAA", ""],
    ["velquarrine://index.html", ""],
    ["a/b:c", "a/b:c"],
  ])("%s -> %j", (url, out) => {
    expect(url_filter(url)).toBe(out);
  });
});

describe("anno_preview", () => {
  const letters = (n: number) => "abcdefghij".repeat(15).slice(0, n);
  it.each([
    ["markers dropped wherever they stand", "# Title\n> **well-known** `code` ~x~ snake_case", "Title\n wellknown code x snakecase..."],
    ["150 letters keep their first 100", letters(150), `${letters(100)}...`],
    ["a short body still gets the dots", letters(10), `${letters(10)}...`],
    ["white space trimmed after the markers go", "  --- \n text \n", "text..."],
    ["a character outside the BMP counts as two units", `${"a".repeat(99)}😀b`, `${"a".repeat(99)}\ud83d...`],
  ])("%s", (_, markdown, preview) => {
    expect(anno_preview(markdown)).toBe(preview);
  });
});

describe("render_markdown", () => {
  it.each([
    ["raw HTML shows as text", "Hi <b onclick=x>there</b>\n\n<div>block</div>", ["&lt;b onclick=x&gt;there&lt;/b&gt;", "<p>&lt;div&gt;block&lt;/div&gt;</p>"], ["<b", "<div"]],
    ["a relative target stays as written", "[doc](guide/setup.html)", ['<a href="guide/setup.html">doc</a>'], []],
    ["an ftp target is emptied", "[file](ftp://example.test/a)", ['<a href="">file</a>'], ["ftp:"]],
    ["a script target is emptied", "[x](javascript:alert(1)) <javascript:alert(2)>", ['<a href="">x</a>', '<a href="">javascript:alert(2)</a>'], ['href="javascript']],
    ["a mailto target stays", "[mail](mailto:help@example.test)", ['<a href="mailto:help@example.test">mail</a>'], []],
    ["an image source outside the schemes is emptied", "![pic](data:image/png;base64,AAAA)", ['<img src="" alt="pic"'], ["data:"]],
    ["a pipe table stays paragraphs", "| a | b |\n|---|---|\n| 1 | 2 |", ["<p>| a | b |"], ["<table"]],
    ["no strikethrough and no bare links", "~~old~~ https://example.test", ["<p>~~old~~ https://example.test</p>"], ["<a", "<s>", "<del>"]],
  ])("%s", (_, markdown, present, absent) => {
    const html = render_markdown(markdown);
    for (const text of present) expect(html).toContain(text);
    for (const text of absent) expect(html).not.toContain(text);
  });

  it("highlights a fence in a known language only", () => {
    const yaml = render_markdown("```yaml\nkey: value\n```");
    expect(yaml).toContain('<code class="hljs language-yaml">');
    expect(yaml).toContain('<span class="hljs-attr">key:</span>');
    for (const fence of ["```brainfudge\nkey: value\n```", "```\nkey: value\n```", "    key: value"]) {
      const html = render_markdown(fence);
      expect(html).not.toContain("hljs");
      expect(html).toContain("key: value");
    }
  });
});
