// The shell: the sign-in state decides between the start-up screen, the sign-in page, the
// first-run introduction and the main layout of sidebar and one view.
import { Loader2 } from "lucide-react";
import { memo, Suspense, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { listen } from "../shell/bridge";
import { watch_account, watch_app_status } from "../shell/pollers";
import { toast, toastError, ToastArea } from "../shell/toasts";
import { humanize_error, is_missing_core } from "../shell/errors";
import { planLabel as planOf } from "./account-card";
import { LoginPage } from "./LoginPage";
import { MainLayoutModule, OnboardingModule, preloadSignedIn } from "./modules";
import { useCheckFailedToast } from "../notices/check-failed-toast";
import { appSession, useSession, type SessionFlow } from "./session";
import { KEYS, readKey, writeKey } from "../lib/storage";
import { useFragmentView } from "./view-fragment";
import { shownView } from "./views";

// The loader starts turning once the start-up has taken long enough to be seen waiting: a turn
// begun at once makes the window redraw every frame while the sign-in page is being built.
export const BOOT_SPIN = "animate-[spin_1s_linear_400ms_infinite] motion-reduce:animate-none";

function Booting() {
  const { t } = useTranslation();
  return (
    <main data-testid="start-page" className="flex min-h-screen items-center justify-center gap-2 bg-background text-foreground">
      <Loader2 data-testid="start-spinner" className={`size-5 text-primary ${BOOT_SPIN}`} />
      <span>{t("app.connecting")}</span>
    </main>
  );
}

// A desktop whose programs do not follow a proxy setting the program can change: what to set by
// hand, said once, with the shell lines to copy; it stays until it is closed. The addresses and
// the lines come with the event, in the program's one form of them. The tray's copy item asks
// for it again where the desktop lets only a click in this window copy ("asked"): the one
// notice is shown again.
export type ManualProxyNotice = { http: string; socks: string; lines: string; asked: boolean };
function manualProxyNotice(payload: unknown): ManualProxyNotice | null {
  const p = payload as Partial<ManualProxyNotice> | null;
  if (!p || typeof p.http !== "string" || typeof p.socks !== "string" || typeof p.lines !== "string") return null;
  return { http: p.http, socks: p.socks, lines: p.lines, asked: p.asked === true };
}
let manualProxySaid = false;
function sayManualProxy(notice: ManualProxyNotice, text: string, copyLabel: string) {
  if (manualProxySaid && !notice.asked) return;
  manualProxySaid = true;
  const copy = () => void navigator.clipboard.writeText(notice.lines).catch(() => {});
  toast(text, { id: "manual-proxy", duration: Infinity, action: { label: copyLabel, onClick: copy } });
}

// The shell redraws with every status answer; the sign-in page, whose props those answers leave
// alone, is not drawn again for them (the first answers come while its first frame is built).
const SignInPage = memo(LoginPage);

export function AppShell({ flow = appSession() }: { flow?: SessionFlow }) {
  const { t } = useTranslation();
  const session = useSession(flow);
  // Kept in the address's fragment, so the window's next process opens on the view shown last.
  const [active, setActive] = useFragmentView();
  const [onboarded, setOnboarded] = useState(() => readKey(window.localStorage, KEYS.onboarded) === "true");
  const status = watch_app_status();
  const ready = session.state === "ready";
  const account = watch_account(ready, { updatesEnabled: true, whileHidden: "run" });

  useEffect(() => void flow.refresh(), [flow]);
  // Signed in: what the next screens need is fetched while this one is read.
  useEffect(() => {
    if (ready) preloadSignedIn();
  }, [ready]);
  // A connect from the tray without an installed core is told as the page's own connect tells
  // it: once, by the connect view's notice, which the status read brings; never as a failure.
  const refreshStatus = status.refresh;
  useEffect(
    () =>
      listen<unknown>("proxy-mode-error", (payload) => {
        if (!is_missing_core(payload)) return toastError(payload);
        setActive("connect");
        void refreshStatus();
      }),
    [refreshStatus],
  );
  useEffect(
    () =>
      listen<unknown>("system-proxy-manual", (payload) => {
        const notice = manualProxyNotice(payload);
        if (notice) sayManualProxy(notice, t("connect.manualProxy", notice), t("connect.copyProxyLines"));
      }),
    [t],
  );

  const advanced = status.proxyMode === "advanced";
  const user = account.user ?? session.user;
  const plan = planOf(user, session.bootConfig);

  // Each authorisation error the poller reports is acted on once.
  const seenAuth = useRef(account.authError);
  useEffect(() => {
    const auth = account.authError;
    if (auth === seenAuth.current) return;
    seenAuth.current = auth;
    if (auth?.kind === "auth401" && ready) {
      toast.error(t("common.sessionExpired"));
      void flow.logout();
    }
  }, [account.authError, ready, flow, t]);

  useEffect(() => {
    if (account.error && !account.user && !session.user) toast.error(humanize_error(account.error));
  }, [account.error]); // only a new error is told

  useCheckFailedToast(account.updates.checkError);

  // Left once the status says advanced mode is off (not before: a page opened on routing keeps it).
  const statusKnown = status.config !== null;
  useEffect(() => {
    if (statusKnown && !advanced && active === "proxies") setActive("connect");
  }, [statusKnown, advanced, active]);
  // Signed out, the next sign-in starts on the default view.
  useEffect(() => {
    if (session.state === "login") setActive("connect");
  }, [session.state]);

  if (session.state === "booting") return <Booting />;
  if (session.state === "login") {
    const login = session.bootConfig?.login ?? null;
    return (
      <>
        <SignInPage onLogin={flow.login} error={session.error} bgImg={login?.bgImg} bgDesc={login?.bgDesc} />
        <ToastArea />
      </>
    );
  }
  if (!onboarded) {
    return (
      <Suspense fallback={null}>
        <OnboardingModule.Component
          user={user}
          planLabel={plan}
          onComplete={() => {
            writeKey(window.localStorage, KEYS.onboarded, "true");
            setOnboarded(true);
          }}
        />
      </Suspense>
    );
  }

  return (
    <Suspense fallback={null}>
      <MainLayoutModule.Component
        view={shownView(active, advanced)}
        onNavigate={setActive}
        onStatusChanged={status.refresh}
        onSignOut={() => void flow.logout()}
        account={account}
        user={user}
        planLabel={plan}
        advanced={advanced}
      />
    </Suspense>
  );
}
