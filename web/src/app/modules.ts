// What the sign-in page does not show is loaded apart from the start page's bundle: the main
// layout, the first-run introduction, each view with its libraries and the core failure dialog. Each loads when first
// drawn; once a user has signed in, `preloadSignedIn` fetches them all ahead without drawing.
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

// The layout first, then the view shown first, then the rest; a failure is left to the first use.
export function preloadSignedIn(): void {
  const order = [MainLayoutModule, OnboardingModule, ...Object.values(ViewModules), CoreErrorBodyModule];
  void order.reduce<Promise<unknown>>((previous, module) => previous.then(() => module.preload().catch(() => {})), Promise.resolve());
}
