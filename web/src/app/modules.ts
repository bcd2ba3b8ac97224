// What the sign-in page does not show is loaded apart from the start page's bundle: the main
// layout, the first-run introduction, each view with its libraries and the core failure dialog. Each loads and runs when
// first drawn; once a user has signed in, `preloadSignedIn` fetches them all ahead without running them, so a view
// opened later starts at once while the code of one never opened takes no room in the page's heap.
import { preloadable } from "./preloadable";

export const MainLayoutModule = preloadable(() => import("./MainLayout"), (m) => m.MainLayout);
export const OnboardingModule = preloadable(() => import("./OnboardingFlow"), (m) => m.OnboardingFlow);
// Drawn only when the core fails, in any sign-in state.
export const CoreErrorBodyModule = preloadable(() => import("../shell/CoreErrorBody"), (m) => m.CoreErrorBody);

export const ViewModules = {
  connect: preloadable(() => import("../views/connect/ConnectView"), (m) => m.ConnectView),
  announcements: preloadable(() => import("../views/announcements/AnnouncementsView"), (m) => m.AnnouncementsView),
  proxies: preloadable(() => import("../views/routing"), (m) => m.AdvancedRoutingView),
  settings: preloadable(() => import("../views/settings"), (m) => m.SettingsView),
  logs: preloadable(() => import("../views/logs/LogsView"), (m) => m.LogsView),
  dashboard: preloadable(() => import("../views/dashboard/DashboardView"), (m) => m.DashboardView),
};

// The build writes here the files of the modules above and of the chunks they need that the
// start page has not loaded, comma-separated, in the order of the imports above (vite.config.ts).
const FETCH_AHEAD = "__VELQ_FETCH_AHEAD__";

// The files to fetch ahead, as addresses; none where the build wrote no list (tests, dev server).
export function fetchAheadUrls(list: string = FETCH_AHEAD, base: string = import.meta.url): string[] {
  return list
    .split(",")
    .filter((name) => /^[\w.-]+\.js$/.test(name))
    .map((name) => new URL(name, base).href);
}

let fetched = false;

// Each file once: the engine keeps a module fetched by a modulepreload link parsed but not run,
// and the import() of a first use takes it from there.
export function preloadSignedIn(doc: Document = document, urls: string[] = fetchAheadUrls()): void {
  if (fetched) return;
  fetched = true;
  for (const href of urls) {
    const link = doc.createElement("link");
    link.rel = "modulepreload";
    link.href = href;
    doc.head.append(link);
  }
}
