// Markup from the account service (alert bodies, update descriptions), shown inside the page that
// holds the command channel and the controller secret. Only formatting survives: no script,
// style, frame, form, image or event attribute, and links keep an http or https address only.
// Links open in the system browser through the program, never in the main window.
import createDOMPurify, { type Config } from "dompurify";
import { useMemo, type MouseEvent } from "react";
import { cn } from "../lib/cn";
import { commands } from "../shell/commands";

const FORMATTING_TAGS = [
  "a", "b", "strong", "i", "em", "u", "s", "del", "ins", "mark", "small", "sub", "sup", "br", "hr", "p", "div", "span",
  "ul", "ol", "li", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "pre", "code",
  "table", "thead", "tbody", "tr", "th", "td",
];

const CONFIG: Config = {
  ALLOWED_TAGS: FORMATTING_TAGS,
  ALLOWED_ATTR: ["href"],
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ALLOWED_URI_REGEXP: /^https?:/i,
};

export function webAddress(href: string | null | undefined): string | null {
  if (!href) return null;
  try {
    const url = new URL(href);
    return url.protocol === "http:" || url.protocol === "https:" ? href : null;
  } catch {
    return null;
  }
}

let purifier: ReturnType<typeof createDOMPurify> | null = null;

function instance() {
  if (purifier) return purifier;
  purifier = createDOMPurify(window);
  purifier.addHook("afterSanitizeAttributes", (node) => {
    if (!node.hasAttribute("href")) return;
    if (node.tagName !== "A" || webAddress(node.getAttribute("href")) === null) node.removeAttribute("href");
  });
  return purifier;
}

export function sanitizeServiceHtml(markup: string): string {
  return instance().sanitize(markup, CONFIG) as string;
}

function openLink(event: MouseEvent<HTMLElement>) {
  const target = event.target as Element | null;
  const anchor = target?.closest?.("a");
  if (!anchor || !event.currentTarget.contains(anchor)) return;
  event.preventDefault();
  const url = webAddress(anchor.getAttribute("href"));
  if (url !== null) void commands.open_external(url).catch(() => {});
}

// Lists, links and headings regain the looks the base style sheet takes away.
const FORMATTING_LOOKS =
  "break-words [&_a[href]]:text-primary [&_a[href]]:underline [&_a[href]]:underline-offset-2 [&_ul]:list-disc [&_ol]:list-decimal [&_ul]:pl-5 [&_ol]:pl-5 [&_p]:my-1 [&_li]:my-0.5 [&_h1]:font-semibold [&_h2]:font-semibold [&_h3]:font-semibold [&_blockquote]:border-l-2 [&_blockquote]:pl-3 [&_code]:font-mono";

function suppressLink(event: MouseEvent<HTMLElement>) {
  if ((event.target as Element | null)?.closest?.("a")) event.preventDefault();
}

// For a container of service text: its links never navigate the page; a click on an http or https
// link opens it in the system browser, any other link does nothing.
export const externalLinks = { onClick: openLink, onAuxClick: suppressLink } as const;

// A container that scrolls names itself (`scrollLabel`) and takes the focus, so the keyboard can
// scroll it in engines that do not make scroll areas focusable.
export const SCROLL_AREA_FOCUS = "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring";

export function ServiceHtml({
  markup,
  className,
  scrollLabel,
  ...rest
}: {
  markup: string;
  className?: string;
  scrollLabel?: string;
  "data-testid"?: string;
}) {
  const html = useMemo(() => sanitizeServiceHtml(markup), [markup]);
  const scroll = scrollLabel === undefined ? {} : { tabIndex: 0, role: "region", "aria-label": scrollLabel };
  return (
    <div
      {...scroll}
      className={cn(FORMATTING_LOOKS, scrollLabel !== undefined && SCROLL_AREA_FOCUS, className)}
      {...externalLinks}
      dangerouslySetInnerHTML={{ __html: html }}
      {...rest}
    />
  );
}
