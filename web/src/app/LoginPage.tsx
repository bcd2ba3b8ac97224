// The sign-in page: e-mail, password, remember me; the service may supply a background picture
// and a description for the decorative left half, shown on windows at least 64rem wide.
import { Loader2, Lock, Mail } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import logo from "../assets/logo-icon.svg?no-inline";
import { Button } from "../components/ui/button";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "../components/ui/card";
import { Checkbox } from "../components/ui/checkbox";
import { Input } from "../components/ui/input";
import { Label } from "../components/ui/label";
import { heldProps } from "../lib/focus";
import { credentialStore, readRememberedForm, rememberedPassword, storeCredentials } from "./remembered";
import { LanguageToggle, ThemeToggle } from "./toggles";

export interface LoginPageProps {
  onLogin: (email: string, password: string) => Promise<void>;
  error: string | null;
  bgImg?: string | null;
  bgDesc?: string | null;
}

// The content policy lets images come from the app and from https addresses only.
export function backgroundImage(bgImg: string | null | undefined): string | null {
  return typeof bgImg === "string" && /^https:\/\//i.test(bgImg) ? bgImg : null;
}

export function LoginPage({ onLogin, error, bgImg, bgDesc }: LoginPageProps) {
  const { t } = useTranslation();
  const [initial] = useState(() => readRememberedForm(window.localStorage));
  const [email, setEmail] = useState(initial.email);
  const [password, setPassword] = useState("");
  const [remember, setRemember] = useState(initial.remember);
  const [submitting, setSubmitting] = useState(false);
  const typed = useRef(false);
  const background = backgroundImage(bgImg);

  // The remembered password comes from the credential store, unless the user typed first.
  useEffect(() => {
    let live = true;
    void rememberedPassword(credentialStore, initial.email).then((saved) => {
      if (live && saved !== null && !typed.current) setPassword(saved);
    });
    return () => {
      live = false;
    };
  }, [initial.email]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (submitting) return;
    setSubmitting(true);
    try {
      await storeCredentials(window.localStorage, credentialStore, email, password, remember);
      await onLogin(email, password);
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <div data-testid="login-page" className="relative flex min-h-screen w-full bg-background text-foreground">
      <div className="absolute right-4 top-4 z-20 flex items-center gap-1">
        <ThemeToggle />
        <LanguageToggle />
      </div>

      <section data-testid="login-hero" className="relative hidden w-1/2 overflow-hidden lg:flex">
        {background ? (
          <img src={background} alt="" className="absolute inset-0 size-full object-cover object-center" />
        ) : (
          <div className="absolute inset-0 flex items-center justify-center bg-muted">
            <img src={logo} alt="" aria-hidden="true" className="w-[min(34vw,28rem)] opacity-20" />
          </div>
        )}
        <div className="absolute inset-0 bg-gradient-to-br from-background/80 via-background/60 to-primary/40 backdrop-blur-sm" />
        <div className="relative z-10 flex w-full flex-col justify-between p-12">
          <div className="flex items-center gap-3">
            <img src={logo} alt="Velquarrine" className="h-8 w-auto" />
            <span className="text-xl font-semibold">{t("app.title")}</span>
          </div>
          <div className="flex flex-col gap-4">
            <h2 className="text-4xl font-bold leading-tight tracking-tight">
              {t("app.subtitle")}
              <br />
              <span className="text-primary">{t("app.tagline")}</span>
            </h2>
            <p className="max-w-md text-base text-muted-foreground">{bgDesc ? bgDesc : t("login.subtitle")}</p>
          </div>
          <div className="flex items-center gap-2 text-sm text-muted-foreground">
            <span className="size-2 rounded-full bg-accent" />
            <span>{t("login.secure")}</span>
          </div>
        </div>
      </section>

      <section className="flex w-full items-center justify-center p-6 lg:w-1/2">
        {/* Only the flat page colour lies behind the card, so a backdrop blur would change no
            pixel yet cost the first frame a render pass of its own. */}
        <Card data-testid="login-card" className="w-full max-w-md bg-card/80">
          <CardHeader className="items-center text-center">
            <img src={logo} alt="Velquarrine" className="mb-2 h-12 w-auto lg:hidden" />
            <CardTitle level={1} className="text-2xl">{t("login.title")}</CardTitle>
            <CardDescription>{t("login.subtitle")}</CardDescription>
          </CardHeader>
          <CardContent>
            <form className="flex flex-col gap-4" onSubmit={(e) => void submit(e)}>
              <div className="flex flex-col gap-2">
                <Label htmlFor="email">{t("login.email")}</Label>
                <div className="relative">
                  <Mail className="pointer-events-none absolute left-3 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
                  <Input
                    id="email"
                    type="email"
                    placeholder="name@example.com"
                    required
                    autoFocus
                    autoComplete="username"
                    className="pl-9"
                    value={email}
                    onChange={(e) => setEmail(e.target.value)}
                  />
                </div>
              </div>
              <div className="flex flex-col gap-2">
                <Label htmlFor="password">{t("login.password")}</Label>
                <div className="relative">
                  <Lock className="pointer-events-none absolute left-3 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
                  <Input
                    id="password"
                    type="password"
                    required
                    autoComplete="current-password"
                    className="pl-9"
                    value={password}
                    onChange={(e) => {
                      typed.current = true;
                      setPassword(e.target.value);
                    }}
                  />
                </div>
              </div>
              <div className="flex items-center gap-2">
                <Checkbox id="remember" checked={remember} onCheckedChange={(v) => setRemember(v === true)} />
                <Label htmlFor="remember" className="cursor-pointer font-normal">
                  {t("login.remember")}
                </Label>
              </div>
              {error ? (
                <div
                  role="alert"
                  data-testid="login-error"
                  className="whitespace-pre-wrap break-words rounded-md border border-destructive/30 bg-destructive/5 px-3 py-2 text-sm text-destructive"
                >
                  {error}
                </div>
              ) : null}
              <Button
                type="submit"
                size="lg"
                className="w-full"
                disabled={!submitting && (email === "" || password === "")}
                {...heldProps(submitting, submitting)}
              >
                {submitting ? (
                  <>
                    <Loader2 className="animate-spin" />
                    {t("login.submitting")}
                  </>
                ) : (
                  t("login.submit")
                )}
              </Button>
            </form>
          </CardContent>
        </Card>
      </section>
    </div>
  );
}
