// The first-run introduction: four cards, once per web view storage.
import { ArrowRight, Check, CheckCircle2, Globe, Rocket, ShieldCheck } from "lucide-react";
import { useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/ui/button";
import { Card, CardContent, CardHeader } from "../components/ui/card";
import type { UserInfo } from "../shell/records";
import { gigabytes } from "./account-card";
import { KEYS, writeKey } from "../lib/storage";

type Step = "welcome" | "login" | "subscription" | "proxy" | "done";

export interface OnboardingProps {
  user: UserInfo | null;
  planLabel: string | null;
  onComplete: () => void;
}

function Frame({ icon, title, children, action }: { icon: ReactNode; title: string; children: ReactNode; action: ReactNode }) {
  return (
    <div data-testid="onboarding" className="flex min-h-screen items-center justify-center bg-background p-6 text-foreground">
      <Card className="w-full max-w-lg">
        <CardHeader className="items-center gap-3 text-center">
          {icon}
          <h1 className="text-2xl font-semibold tracking-tight">{title}</h1>
        </CardHeader>
        <CardContent className="flex flex-col gap-5">
          {children}
          {action}
        </CardContent>
      </Card>
    </div>
  );
}

export function OnboardingFlow({ user, planLabel, onComplete }: OnboardingProps) {
  const { t } = useTranslation();
  const [step, setStep] = useState<Step>("welcome");
  const next = (label: string, to: Step) => (
    // Each card's one action holds the focus, from the sign-in page on (the cards share it).
    <Button size="lg" className="w-full" autoFocus onClick={() => setStep(to)}>
      {label}
      <ArrowRight />
    </Button>
  );

  switch (step) {
    case "welcome":
      return (
        <Frame
          icon={
            <div className="flex size-14 items-center justify-center rounded-xl bg-primary text-primary-foreground">
              <Rocket className="size-7" />
            </div>
          }
          title={t("onboarding.welcome")}
          action={next(t("onboarding.getStarted"), "login")}
        >
          <p className="text-center text-muted-foreground">{t("onboarding.welcomeDesc")}</p>
          <div className="grid grid-cols-3 gap-3">
            {[
              [Globe, t("onboarding.autoSubscription")],
              [ShieldCheck, t("onboarding.systemProxyTitle")],
              [Check, t("onboarding.zeroConfig")],
            ].map(([Icon, label]) => {
              const I = Icon as typeof Globe;
              return (
                <div key={label as string} className="flex flex-col items-center gap-2 rounded-lg border p-3 text-center text-sm">
                  <I className="size-5 text-primary" />
                  <span>{label as string}</span>
                </div>
              );
            })}
          </div>
        </Frame>
      );
    case "login": {
      const traffic = user?.traffic;
      return (
        <Frame
          icon={<CheckCircle2 className="size-12 text-accent" />}
          title={`${t("onboarding.signedInAs")} ${user?.true_name ?? ""}`}
          action={next(t("onboarding.continue"), "subscription")}
        >
          <div data-testid="onboarding-account" className="flex flex-col gap-2 rounded-lg bg-muted p-4 text-sm">
            <p className="font-medium">{t("onboarding.yourSubscription")}</p>
            <p className="text-muted-foreground">
              {`${t("onboarding.plan")}: ${planLabel ?? "—"} · ${t("dashboard.expires")}: ${user?.class_expire ?? ""}`}
            </p>
            <p className="text-muted-foreground">
              {`${t("onboarding.traffic")}: ${gigabytes(traffic?.used ?? 0)} / ${gigabytes(traffic?.total ?? 0)} GB`}
            </p>
          </div>
        </Frame>
      );
    }
    case "subscription":
      return (
        <Frame
          icon={<Globe className="size-12 text-primary" />}
          title={t("onboarding.subscriptionManaged")}
          action={next(t("onboarding.continue"), "proxy")}
        >
          <div className="flex flex-col gap-2 rounded-lg bg-muted p-4 text-sm text-muted-foreground">
            <p>{t("onboarding.subscriptionDesc")}</p>
            <p>{t("onboarding.nodesAppear")}</p>
          </div>
        </Frame>
      );
    case "proxy":
      return (
        <Frame
          icon={<ShieldCheck className="size-12 text-accent" />}
          title={t("onboarding.systemProxyTitle")}
          action={
            <Button
              size="lg"
              className="w-full"
              autoFocus
              onClick={() => {
                writeKey(window.localStorage, KEYS.onboarded, "true");
                setStep("done");
                onComplete();
              }}
            >
              <Check />
              {t("onboarding.startUsing")}
            </Button>
          }
        >
          <div className="rounded-lg bg-muted p-4 text-sm text-muted-foreground">
            {`${t("settings.autoConnect")}: ${t("onboarding.offByDefault")}`}
          </div>
        </Frame>
      );
    case "done":
      return null;
  }
}
