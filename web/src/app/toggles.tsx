// The theme and language buttons of the sidebar and the sign-in page.
import { Globe, Moon, Sun } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/ui/button";
import { languageButtonLabel, switchLanguage } from "../i18n";
import { KEYS, writeKey } from "../lib/storage";
import { applyTheme, readStoredTheme, type Theme } from "../theme";

export function ThemeToggle() {
  const { t } = useTranslation();
  const [theme, setTheme] = useState<Theme>(() => readStoredTheme(window.localStorage));
  useEffect(() => {
    applyTheme(document.documentElement, theme);
    writeKey(window.localStorage, KEYS.theme, theme);
  }, [theme]);
  const dark = theme === "dark";
  return (
    <Button
      variant="ghost"
      size="icon"
      className="size-8"
      data-testid="theme-toggle"
      aria-label={t(dark ? "common.switchToLight" : "common.switchToDark")}
      onClick={() => setTheme(dark ? "light" : "dark")}
    >
      {dark ? <Sun /> : <Moon />}
    </Button>
  );
}

export function LanguageToggle() {
  const { t, i18n } = useTranslation();
  const [language, setLanguage] = useState(() => i18n.language);
  return (
    <Button
      variant="ghost"
      size="sm"
      className="h-8 gap-1 px-2"
      data-testid="language-toggle"
      // The visible label stays part of the name.
      aria-label={`${t("common.toggleLanguage")} ${languageButtonLabel(language)}`}
      onClick={() => void switchLanguage(i18n).then(setLanguage)}
    >
      <Globe />
      <span className="font-language-label">{languageButtonLabel(language)}</span>
    </Button>
  );
}
