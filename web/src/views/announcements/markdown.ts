// Announcement bodies: CommonMark without extensions, raw HTML shown as text, every produced URL
// through the scheme filter, and code highlighted only for a named language of the common set.
import hljs from "highlight.js/lib/common";
import arduino from "highlight.js/lib/languages/arduino";
import MarkdownIt from "markdown-it";

hljs.registerLanguage("arduino", arduino);

const SAFE_SCHEMES = new Set(["http", "https", "irc", "ircs", "mailto", "xmpp"]);

// A URL without a scheme (no colon, or a "/", "?" or "#" before the first colon) passes, as does
// one of the six schemes; any other becomes "".
export function url_filter(url: string): string {
  const colon = url.indexOf(":");
  if (colon === -1) return url;
  const slash = url.search(/[/?#]/);
  if (slash !== -1 && slash < colon) return url;
  return SAFE_SCHEMES.has(url.slice(0, colon).toLowerCase()) ? url : "";
}

const PREVIEW_MARKS = /[#*`>\-_~]/g;

// The folded card's text: markup characters dropped wherever they stand, 100 UTF-16 units, "...".
export function anno_preview(markdown: string): string {
  return `${markdown.replace(PREVIEW_MARKS, "").trim().slice(0, 100)}...`;
}

function language(name: string): string | null {
  const bare = name.startsWith("lang-") ? name.slice(5) : name;
  return bare !== "" && hljs.getLanguage(bare) ? bare : null;
}

const md: MarkdownIt = new MarkdownIt("commonmark", {
  html: false,
  highlight(code: string, lang: string): string {
    const name = language(lang);
    if (name === null) return "";
    const out = hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
    return `<pre><code class="hljs language-${md.utils.escapeHtml(lang)}">${out}</code></pre>`;
  },
});

// Every destination is turned into a link or an image, and the filter decides what it keeps.
const normalize = md.normalizeLink.bind(md);
md.validateLink = () => true;
md.normalizeLink = (url: string) => url_filter(normalize(url));

export function render_markdown(markdown: string): string {
  return md.render(markdown);
}
