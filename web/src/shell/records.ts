// The program's records as the interface reads them.

export type ProxyMode = "smart" | "global" | "advanced";

export interface Traffic {
  total: number;
  used: number;
}

export interface UserInfo {
  username: string;
  true_name: string;
  traffic: Traffic;
  last_checkin?: unknown;
  reg_date?: unknown;
  balance: string;
  class: number;
  class_expire: string;
  node_speedlimit?: unknown;
  node_connector?: unknown;
  pc_sub?: string;
  android_sub?: string[];
  defaultProxy?: unknown;
}

export interface LoginPageConfig {
  bgImg?: string | null;
  bgDesc?: string | null;
}

export interface BootstrapConfig {
  bootstrap: { width: number; height: number } | null;
  login: LoginPageConfig | null;
  nav: { desc: string; color: string; link: string }[] | null;
  levelDesc: Record<string, string> | null;
}

export interface DiscoverAnswer {
  base?: string;
  loggedIn?: boolean;
  bootstrap: BootstrapConfig | null;
}

export interface PcAlert {
  show: boolean;
  title: string | null;
  content: string | null;
}

export interface PcUpdate {
  update: boolean;
  desc: string | null;
  pc: string | null;
  mac: string | null;
  "mac-intel": string | null;
  download: string | null;
}

export interface Announcement {
  date: string;
  markdown: string;
}

export interface OnlineEntry {
  text: string;
  color: string;
}

export interface PortConflict {
  service: string;
  address: string;
  protocol: string;
  pid: number | null;
  processName: string;
}

export interface CoreStatus {
  ready: boolean;
  starting: boolean;
  error: string | null;
  conflicts: PortConflict[];
  errorId: number;
}

// The settings snapshot; keys of the settings file may add to these.
export interface AppConfigSnapshot {
  controllerPort?: string;
  secret?: string;
  currentProfile?: string;
  currentProxy?: string;
  currentSelector?: string;
  systemProxy?: boolean;
  autoConnect?: boolean;
  socksPort?: number;
  httpPort?: number;
  startWithSystem?: boolean;
  holdProxy?: boolean;
  launchMinimized?: boolean;
  subscriptionUpdatedAt?: number | null;
  subscriptionAvailable?: boolean;
  subscriptionNotice?: string | null;
  proxyMode?: ProxyMode;
  homeProxy?: string;
  // LAN access of the running core; absent while the core is not ready.
  allowLan?: boolean;
  core?: CoreStatus;
  [key: string]: unknown;
}

export interface ProxyNode {
  name: string;
  history?: { time: string; delay: number }[];
  [key: string]: unknown;
}

export interface ProxySelection {
  mode: ProxyMode;
  mainGroup: string | null;
  selector: string | null;
  selected: string | null;
  nodes: ProxyNode[];
}

export type UpdatePlatform = "windows-amd64" | "macos-arm64" | "macos-amd64" | "unsupported";
