// One thin wrapper per command the interface invokes, with the exact argument keys it sends.
import { CUR_VERSION } from "../version";
import { invoke } from "./bridge";
import type {
  Announcement,
  AppConfigSnapshot,
  DiscoverAnswer,
  OnlineEntry,
  PcAlert,
  PcUpdate,
  ProxyMode,
  ProxySelection,
  UpdatePlatform,
  UserInfo,
} from "./records";

const UPDATE_PLATFORMS: readonly UpdatePlatform[] = ["windows-amd64", "macos-arm64", "macos-amd64", "unsupported"];

export const commands = {
  discover_and_bootstrap: () => invoke<DiscoverAnswer>("discover_and_bootstrap"),
  me: () => invoke<UserInfo | null>("me"),
  login: (username: string, password: string) => invoke<UserInfo>("login", { username, password }),
  logout: () => invoke<null>("logout"),
  refresh_userinfo: () => invoke<UserInfo>("refresh_userinfo"),
  fetch_anno: () => invoke<Announcement[]>("fetch_anno"),
  fetch_online: () => invoke<Record<string, OnlineEntry>>("fetch_online"),
  fetch_pc_alert: () => invoke<PcAlert>("fetch_pc_alert"),
  fetch_pc_update: () => invoke<PcUpdate>("fetch_pc_update", { curVersion: CUR_VERSION }),
  get_update_platform: async (): Promise<UpdatePlatform> => {
    const answer = await invoke<unknown>("get_update_platform");
    if (typeof answer === "string" && (UPDATE_PLATFORMS as readonly string[]).includes(answer)) {
      return answer as UpdatePlatform;
    }
    throw new Error("Unable to identify the update platform");
  },
  open_panel: () => invoke<null>("open_panel", { path: "user" }),
  open_external: (url: string) => invoke<null>("open_external", { url }),
  is_running: () => invoke<boolean>("is_running"),
  get_app_config: () => invoke<AppConfigSnapshot>("get_app_config"),
  is_auto_launch_enabled: () => invoke<boolean>("is_auto_launch_enabled"),
  set_auto_launch: (enabled: boolean) => invoke<null>("set_auto_launch", { enabled }),
  set_auto_connect: (enabled: boolean) => invoke<null>("set_auto_connect", { enabled }),
  set_allow_lan: (enabled: boolean) => invoke<null>("set_allow_lan", { enabled }),
  set_keep_alive: (enabled: boolean) => invoke<null>("set_keep_alive", { enabled }),
  is_traffic_display_enabled: () => invoke<boolean>("is_traffic_display_enabled"),
  set_traffic_display: (enabled: boolean) => invoke<null>("set_traffic_display", { enabled }),
  get_clash_config: () => invoke<Record<string, unknown>>("get_clash_config"),
  get_clash_version: () => invoke<string>("get_clash_version"),
  get_proxies: () => invoke<{ proxies: Record<string, unknown> }>("get_proxies"),
  set_system_proxy: (enabled: boolean) => invoke<null>("set_system_proxy", { enabled }),
  start_clash: () => invoke<null>("start_clash"),
  restart_clash: () => invoke<null>("restart_clash"),
  // Ends the program (the page's Quit, for desktops without a tray).
  quit_app: () => invoke<null>("quit_app"),
  get_proxy_selection: () => invoke<ProxySelection>("get_proxy_selection"),
  set_proxy_mode: (mode: ProxyMode) => invoke<ProxySelection>("set_proxy_mode", { mode }),
  select_home_proxy: (proxy: string, closeConnections = true) =>
    invoke<ProxySelection>("select_home_proxy", { proxy, closeConnections }),
  select_proxy: (selector: string, proxy: string) =>
    invoke<ProxySelection>("select_proxy", { selector, proxy, closeConnections: true }),
  // A rejected test counts as a failed one.
  test_delay: (name: string) => invoke<number>("test_delay", { name }).catch(() => -1),
  // "url" stays undefined and so is not sent.
  update_subscription: (force = true) => invoke<unknown>("update_subscription", { url: undefined, force }),
};

export type Commands = typeof commands;
