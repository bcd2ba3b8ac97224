// The user's lasting preferences as switches, each changed through one command, and the update
// panel. A switch always shows what the program last reported: clicking it does not move it; the
// refresh after a confirmed change does.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Power } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../../components/ui/card";
import { Label } from "../../components/ui/label";
import { Switch } from "../../components/ui/switch";
import { heldProps } from "../../lib/focus";
import { UpdatePanel } from "../../notices/UpdatePanel";
import type { UpdateBinding } from "../../notices/use-update-check";
import { commands } from "../../shell/commands";
import { watch_app_status } from "../../shell/pollers";
import { useRounds } from "../../shell/rounds";
import { toast, toastError } from "../../shell/toasts";

export type SettingKey = "autoConnect" | "allowLan" | "autoLaunch" | "keepAlive" | "trafficDisplay";

const COMMAND: Record<SettingKey, (enabled: boolean) => Promise<unknown>> = {
  autoConnect: commands.set_auto_connect,
  allowLan: commands.set_allow_lan,
  autoLaunch: commands.set_auto_launch,
  keepAlive: commands.set_keep_alive,
  trafficDisplay: commands.set_traffic_display,
};

const ELEMENT_ID: Record<SettingKey, string> = {
  autoConnect: "set-auto-connect",
  allowLan: "set-allow-lan",
  autoLaunch: "set-auto-launch",
  keepAlive: "set-keep-alive",
  trafficDisplay: "set-traffic-display",
};

const MAC_PLATFORMS = new Set(["macos-arm64", "macos-amd64"]);

function Row({
  rowKey,
  checked,
  pending,
  onChange,
}: {
  rowKey: SettingKey;
  checked: boolean;
  pending: boolean;
  onChange: (key: SettingKey, value: boolean) => void;
}) {
  const { t } = useTranslation();
  const id = ELEMENT_ID[rowKey];
  return (
    <div className="flex items-center justify-between gap-4 rounded-lg border p-4" data-row={rowKey}>
      <div className="flex min-w-0 flex-col gap-1">
        <Label htmlFor={id}>{t(`settings.${rowKey}`)}</Label>
        <p className="text-xs text-muted-foreground">{t(`settings.${rowKey}Desc`)}</p>
      </div>
      <Switch
        id={id}
        checked={checked}
        {...heldProps(pending, pending)}
        onCheckedChange={(value) => {
          if (!pending) onChange(rowKey, value);
        }}
      />
    </div>
  );
}

export function SettingsView({ updates }: { updates: UpdateBinding }) {
  const { t, i18n } = useTranslation();
  const status = watch_app_status();
  const { refresh } = status;
  const [pending, setPending] = useState<SettingKey | null>(null);
  const [trafficDisplay, setTrafficDisplay] = useState(true);
  const reads = useRounds();

  useEffect(() => {
    const current = reads.begin();
    commands.is_traffic_display_enabled().then(
      (on) => {
        if (current() && typeof on === "boolean") setTrafficDisplay(on);
      },
      () => {},
    );
  }, [reads]);

  const change = async (key: SettingKey, value: boolean) => {
    setPending(key);
    try {
      await COMMAND[key](value);
      if (key === "trafficDisplay") setTrafficDisplay(value);
      toast.success(i18n.t("settings.settingUpdated"));
      void refresh();
    } catch (e) {
      toastError(e);
    } finally {
      setPending(null);
    }
  };

  const shown: Record<SettingKey, boolean> = {
    autoConnect: status.autoConnect,
    allowLan: status.allowLan,
    autoLaunch: status.autoLaunch,
    keepAlive: status.keepAlive,
    trafficDisplay,
  };
  const row = (key: SettingKey) => <Row key={key} rowKey={key} checked={shown[key]} pending={pending === key} onChange={(k, v) => void change(k, v)} />;

  return (
    <section className="flex flex-col gap-6 p-6" data-testid="settings-view">
      <header className="flex flex-col gap-1">
        <h1 className="text-2xl font-semibold tracking-tight">{t("settings.title")}</h1>
        <p className="text-sm text-muted-foreground">{t("settings.subtitle")}</p>
      </header>
      <Card>
        <CardHeader>
          <CardTitle>{t("settings.proxyNetwork")}</CardTitle>
          <CardDescription>{t("settings.proxyNetworkDesc")}</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-3">
          {row("autoConnect")}
          {row("allowLan")}
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle>{t("settings.appBehavior")}</CardTitle>
          <CardDescription>{t("settings.appBehaviorDesc")}</CardDescription>
        </CardHeader>
        <CardContent className="flex flex-col gap-3" data-testid="app-behavior">
          {row("autoLaunch")}
          {row("keepAlive")}
          {updates.platform !== null && MAC_PLATFORMS.has(updates.platform) && row("trafficDisplay")}
          {/* Desktops without a tray have no other way to end the program. */}
          <div className="flex items-center justify-between gap-4 rounded-lg border p-4">
            <div className="flex min-w-0 flex-col gap-1">
              <Label htmlFor="quit-app">{t("settings.quit")}</Label>
              <p className="text-xs text-muted-foreground">{t("settings.quitDesc")}</p>
            </div>
            <Button
              id="quit-app"
              data-testid="quit-app"
              variant="outline"
              size="sm"
              onClick={() => void commands.quit_app().catch((e: unknown) => toastError(e))}
            >
              <Power />
              {t("settings.quit")}
            </Button>
          </div>
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle>{t("settings.appUpdates")}</CardTitle>
        </CardHeader>
        <CardContent>
          <UpdatePanel updates={updates} showCheck />
        </CardContent>
      </Card>
    </section>
  );
}
