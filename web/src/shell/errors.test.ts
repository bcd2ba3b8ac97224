import { describe, expect, it } from "vitest";
import { classify_command_error, humanize_error, is_missing_core } from "./errors";

describe("humanize_error", () => {
  it.each([
    ["mihomo is not ready", "Proxy program is not ready"],
    ["mihomo has no available subscription nodes", "No proxy nodes are currently available"],
    ["mihomo rejected the subscription configuration", "Proxy program rejected the node list configuration"],
    ["Mihomo exited", "proxy program exited"],
    ["MIHOMO IS NOT READY", "Proxy program is not ready"],
    ["clash-configs not found", "proxy-configs not found"],
    ["clash groups", "proxy groups"],
    ["proxy groups and one proxy group", "node groups and one node group"],
    ["subscriptions and a subscription", "node lists and a node list"],
    ["mihomomo", "mihomomo"],
    ["mihomo_x and x_clash and clash2", "mihomo_x and x_clash and clash2"],
    ["mihomo未就绪", "proxy program未就绪"],
    ["启动mihomo失败", "启动proxy program失败"],
    ["write config: mihomo, mihomo.", "write config: proxy program, proxy program."],
    ["网络连接异常", "网络连接异常"],
    ["", ""],
  ])("rewords %j as %j", (input, expected) => {
    expect(humanize_error(input)).toBe(expected);
  });

  it.each([
    ["write config: /home/u/.local/share/velquarrine/clash-configs/config.yaml: Permission denied",
     "write config: /home/u/.local/share/velquarrine/clash-configs/config.yaml: Permission denied"],
    ["clash failed to read /home/u/clash-configs/config.yaml.",
     "proxy failed to read /home/u/clash-configs/config.yaml."],
    ["Looked for /usr/lib/velquarrine/binaries/mihomo, then for mihomo on PATH",
     "Looked for /usr/lib/velquarrine/binaries/mihomo, then for proxy program on PATH"],
    ["subscription download from https://sub.example/clash/subscription?mihomo=1 failed",
     "node list download from https://sub.example/clash/subscription?mihomo=1 failed"],
    ["cannot open C:\\Users\\u\\clash-configs\\mihomo.exe: subscription locked",
     "cannot open C:\\Users\\u\\clash-configs\\mihomo.exe: node list locked"],
    ["(/opt/mihomo/bin, /usr/bin) hold no mihomo", "(/opt/mihomo/bin, /usr/bin) hold no proxy program"],
    ['Install "mihomo" as ~/.local/lib/velquarrine/mihomo, not mihomo-alpha',
     'Install "mihomo" as ~/.local/lib/velquarrine/mihomo, not proxy program-alpha'],
    ["group \u201cclash subscription\u201d and \u2018mihomo\u2019 and `proxy group` stay",
     "group \u201cclash subscription\u201d and \u2018mihomo\u2019 and `proxy group` stay"],
    ["the group 'proxy groups' of mihomo", "the group 'proxy groups' of proxy program"],
    ["the core's subscription isn't mihomo's", "the core's node list isn't proxy program's"],
    ['an unclosed " leaves the subscription', 'an unclosed " leaves the node list'],
    ["订阅/mihomo 路径 /a/clash 与 mihomo", "订阅/mihomo 路径 /a/clash 与 proxy program"],
  ])("rewords the words of %j and leaves its paths, URLs and quoted names", (input, expected) => {
    expect(humanize_error(input)).toBe(expected);
  });

  it("reads the message of error objects and of plain objects with a text message", () => {
    expect(humanize_error(new Error("clash is down"))).toBe("proxy is down");
    expect(humanize_error({ message: "subscription expired" })).toBe("node list expired");
  });

  it.each([[null], [undefined], [42], [{}], [{ message: 7 }], [["mihomo"]]])("answers Command failed for %j", (value) => {
    expect(humanize_error(value)).toBe("Command failed");
  });
});

describe("classify_command_error", () => {
  it.each([
    ["CODE:401:mihomo", { kind: "mihomo", message: "CODE:401:mihomo" }],
    ["GET /proxies: connection refused", { kind: "mihomo", message: "GET /proxies: connection refused" }],
    ["request to 127.0.0.1:4788 failed", { kind: "mihomo", message: "request to 127.0.0.1:4788 failed" }],
    ["Mihomo down", { kind: "network", message: "Mihomo down" }],
    ["CODE:401:expired", { kind: "auth401" }],
    ["CODE:0403:x", { kind: "auth403", message: "x" }],
    ["CODE:403:账号已被禁用", { kind: "auth403", message: "账号已被禁用" }],
    ["CODE:401:", { kind: "network", message: "CODE:401:" }],
    ["CODE:500:服务器解析错误", { kind: "network", message: "服务器解析错误" }],
    ["CODE:403:a\nb", { kind: "network", message: "CODE:403:a\nb" }],
    ["CODE:-403:x", { kind: "network", message: "CODE:-403:x" }],
    [" CODE:403:x", { kind: "network", message: " CODE:403:x" }],
    ["CODE:403:x:y", { kind: "auth403", message: "x:y" }],
    ["网络连接异常", { kind: "network", message: "网络连接异常" }],
  ])("sorts %j", (text, expected) => {
    expect(classify_command_error(text)).toEqual(expected);
  });

  it("sorts error objects by their message", () => {
    expect(classify_command_error(new Error("CODE:401:gone"))).toEqual({ kind: "auth401" });
  });
});

describe("is_missing_core", () => {
  it.each([
    ["The mihomo core is not installed.\nLooked for /b/binaries/mihomo.\nInstall the mihomo core as /b/binaries/mihomo, then retry.", true],
    ["The mihomo core is not installed, and Debian does not package it.\nLooked for /usr/local/lib/velquarrine/mihomo", true],
    [new Error("The mihomo core is not installed."), true],
    ["mihomo failed to start after 3 attempts: The mihomo core is not installed", false],
    ["The proxy program core is not installed", false],
    ["sidecar lookup failed: executable not found", false],
    [null, false],
  ])("tells %j: %j", (error, expected) => {
    expect(is_missing_core(error)).toBe(expected);
  });
});
