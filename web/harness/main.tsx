// Pages for the browser tests of single components, chosen by the address's fragment. The
// program's command channel is played by the test's mock, put into the page before it loads.
import "../src/index.css";
import { type ComponentType, type ReactNode, StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { AlertDialog, AlertDialogAction, AlertDialogCancel, AlertDialogContent, AlertDialogDescription, AlertDialogFooter, AlertDialogHeader, AlertDialogTitle, AlertDialogTrigger } from "../src/components/ui/alert-dialog";
import { Badge } from "../src/components/ui/badge";
import { Button } from "../src/components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../src/components/ui/card";
import { Checkbox } from "../src/components/ui/checkbox";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle, DialogTrigger } from "../src/components/ui/dialog";
import { Input } from "../src/components/ui/input";
import { Label } from "../src/components/ui/label";
import { ScrollArea } from "../src/components/ui/scroll-area";
import { SegmentedControl } from "../src/components/ui/segmented-control";
import { Switch } from "../src/components/ui/switch";
import { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "../src/components/ui/tooltip";
import { setupI18n } from "../src/i18n";
import { Flag } from "../src/views/nodes/Flag";
import { CoreErrorDialog } from "../src/shell/CoreErrorDialog";
import { watch_account, watch_app_status } from "../src/shell/pollers";
import { toast, ToastArea } from "../src/shell/toasts";
import { connectFixtures } from "./connect";
import { viewFixtures } from "./views";

type Parts = Record<"Root" | "Header", ComponentType<{ children?: ReactNode }>> & {
  Trigger: ComponentType<{ asChild?: boolean; children?: ReactNode }>;
  Content: ComponentType<{ "data-testid"?: string; children?: ReactNode }>;
  Title: ComponentType<{ children?: ReactNode }>;
  Description: ComponentType<{ children?: ReactNode }>;
};

// The two dialog kinds of the kit: the same shape, the alert with its answer buttons.
const DIALOG_KINDS: { id: string; label: string; parts: Parts; footer?: ReactNode }[] = [
  {
    id: "dialog",
    label: "Dialog",
    parts: { Root: Dialog, Trigger: DialogTrigger, Content: DialogContent, Header: DialogHeader, Title: DialogTitle, Description: DialogDescription },
  },
  {
    id: "alert",
    label: "Alert",
    parts: {
      Root: AlertDialog,
      Trigger: AlertDialogTrigger,
      Content: AlertDialogContent,
      Header: AlertDialogHeader,
      Title: AlertDialogTitle,
      Description: AlertDialogDescription,
    },
    footer: (
      <AlertDialogFooter>
        <AlertDialogCancel>Cancel</AlertDialogCancel>
        <AlertDialogAction>Continue</AlertDialogAction>
      </AlertDialogFooter>
    ),
  },
];

function Kit() {
  const [mode, setMode] = useState<"smart" | "global" | "advanced">("smart");
  const [on, setOn] = useState(false);
  return (
    <TooltipProvider delayDuration={0}>
      <main className="flex min-h-screen flex-col gap-4 bg-background p-6 text-foreground">
        <Card data-testid="card">
          <CardHeader>
            <CardTitle>Card</CardTitle>
            <CardDescription>Muted text</CardDescription>
          </CardHeader>
          <CardContent className="flex flex-wrap items-center gap-2">
            <Button data-testid="primary">Primary</Button>
            <Button variant="outline">Outline</Button>
            <Button variant="destructive">Destructive</Button>
            <Badge>Badge</Badge>
            <Badge variant="success">OK</Badge>
            <span data-testid="flag-known">
              <Flag node="台湾 01" className="h-4 w-[22px]" />
            </span>
            <span data-testid="flag-unknown">
              <Flag node="Somewhere 01" className="h-4 w-[22px]" />
            </span>
          </CardContent>
        </Card>
        <div className="flex items-center gap-2">
          <Checkbox id="remember" data-testid="checkbox" />
          <Label htmlFor="remember">Remember me</Label>
          <Switch data-testid="switch" checked={on} onCheckedChange={setOn} />
          <Input data-testid="input" placeholder="Email" className="w-48" />
        </div>
        <SegmentedControl
          aria-label="mode"
          value={mode}
          onValueChange={setMode}
          options={[
            { value: "smart", label: "Smart" },
            { value: "global", label: "Global" },
            { value: "advanced", label: "Advanced" },
          ]}
        />
        <p data-testid="mode">{mode}</p>
        <pre data-testid="code">
          <code className="hljs">
            <span className="hljs-keyword">class</span> <span className="hljs-title class_">Node</span>{" "}
            <span className="hljs-comment">// note</span> <span className="hljs-title">plain</span>
          </code>
        </pre>
        <ScrollArea className="h-24 rounded-md border" data-testid="scroll">
          <div className="p-2">{Array.from({ length: 30 }, (_, i) => <div key={i}>Line {i}</div>)}</div>
        </ScrollArea>
        <div className="flex gap-2">
          <Tooltip>
            <TooltipTrigger asChild>
              <Button variant="ghost" data-testid="tooltip-trigger">Hover</Button>
            </TooltipTrigger>
            <TooltipContent>Tooltip text</TooltipContent>
          </Tooltip>
          {DIALOG_KINDS.map(({ id, label, footer, parts: { Root, Trigger, Content, Header, Title, Description } }) => (
            <Root key={id}>
              <Trigger asChild>
                <Button data-testid={`open-${id}`}>{label}</Button>
              </Trigger>
              <Content data-testid={id}>
                <Header>
                  <Title>{label} title</Title>
                  <Description>{label} body</Description>
                </Header>
                {footer}
              </Content>
            </Root>
          ))}
          <Button data-testid="toast" onClick={() => toast.success("Saved")}>Toast</Button>
          <Button data-testid="neutral-toast" onClick={() => toast("Noted")}>Neutral toast</Button>
        </div>
      </main>
      <ToastArea />
    </TooltipProvider>
  );
}

function CoreError() {
  return (
    <>
      <main className="min-h-screen bg-background" />
      <CoreErrorDialog />
      <ToastArea />
    </>
  );
}

function StatusView() {
  const status = watch_app_status();
  return <pre data-testid="status">{JSON.stringify({ ...status, config: undefined })}</pre>;
}

function AccountView({ enabled }: { enabled: boolean }) {
  const account = watch_account(enabled, { updatesEnabled: true });
  return (
    <div>
      <pre data-testid="account">
        {JSON.stringify({ user: account.user?.username ?? null, authError: account.authError, error: account.error, alert: account.pcAlert?.title ?? null, annos: account.annos.length, updates: account.updatesEnabled })}
      </pre>
      <Button data-testid="dismiss" onClick={account.dismissAlert}>Dismiss</Button>
      <Button data-testid="refresh-account" onClick={() => void account.refresh()}>Refresh</Button>
    </div>
  );
}

function Pollers() {
  const [status, setStatus] = useState(true);
  const [enabled, setEnabled] = useState(false);
  return (
    <main className="flex flex-col gap-2 p-4">
      <Button data-testid="toggle-status" onClick={() => setStatus((v) => !v)}>Status</Button>
      <Button data-testid="toggle-account" onClick={() => setEnabled((v) => !v)}>Account</Button>
      {status && <StatusView />}
      <AccountView enabled={enabled} />
    </main>
  );
}

const fixtures: Record<string, () => JSX.Element> = {
  kit: Kit,
  "core-error": CoreError,
  pollers: Pollers,
  ...connectFixtures,
  ...viewFixtures,
};
const Fixture = fixtures[location.hash.slice(1)] ?? (() => <p>unknown fixture</p>);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nextProvider i18n={setupI18n()}>
      <Fixture />
    </I18nextProvider>
  </StrictMode>,
);
