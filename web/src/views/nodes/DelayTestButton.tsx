// Measures one node's latency through the core. The running mark is kept apart from what is
// drawn, so a second press before the next render starts nothing.
import { Loader2, Zap } from "lucide-react";
import { useRef, useState, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { cn } from "../../lib/cn";
import { heldProps } from "../../lib/focus";
import { commands } from "../../shell/commands";

export type DelayResult = (name: string, delay: number) => void;

export interface TestLabels {
  test: string;
  testing: string;
}

interface DelayTestButtonProps {
  name: string;
  onResult: DelayResult;
  disabled?: boolean;
  className?: string;
}

export function DelayTestButton(props: DelayTestButtonProps) {
  const { t } = useTranslation();
  return <DelayTestButtonLabelled {...props} labels={{ test: t("proxies.testDelay"), testing: t("proxies.testing") }} />;
}

// The button with its words given, for long lists that look them up once.
export function DelayTestButtonLabelled({
  name,
  onResult,
  disabled = false,
  className,
  labels,
}: DelayTestButtonProps & { labels: TestLabels }) {
  const running = useRef(false);
  const [testing, setTesting] = useState(false);

  const run = async () => {
    if (running.current || disabled) return;
    running.current = true;
    setTesting(true);
    let delay: number;
    try {
      delay = await commands.test_delay(name);
    } catch {
      delay = -1;
    }
    // Handed on even when the button is gone by now.
    onResult(name, delay);
    running.current = false;
    setTesting(false);
  };

  const onClick = (e: MouseEvent<HTMLButtonElement>) => {
    // Never the row's own action.
    e.preventDefault();
    e.stopPropagation();
    void run();
  };

  const label = `${testing ? labels.testing : labels.test}: ${name}`;
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      {...heldProps(testing || disabled, testing)}
      onClick={onClick}
      className={cn(
        "inline-flex size-7 shrink-0 items-center justify-center rounded-md text-muted-foreground transition-colors hover:bg-secondary hover:text-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring aria-disabled:pointer-events-none aria-disabled:opacity-50",
        className,
      )}
    >
      {testing ? <Loader2 className="size-4 animate-spin" /> : <Zap className="size-4" />}
    </button>
  );
}
