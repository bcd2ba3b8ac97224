// The frame of a view's harness page: the view, the shell's toast area, and a button that
// removes the view, to see what it leaves behind, and brings it back.
import { useState } from "react";
import { Button } from "../src/components/ui/button";
import { ToastArea } from "../src/shell/toasts";

export function Removable({ children }: { children: JSX.Element }) {
  const [shown, setShown] = useState(true);
  return (
    <div className="flex min-h-screen flex-col bg-background text-foreground">
      <div className="flex-1">{shown && children}</div>
      <Button variant="ghost" size="sm" className="fixed bottom-2 left-2 opacity-0" data-testid="remove-view" onClick={() => setShown((v) => !v)}>
        remove
      </Button>
      <ToastArea />
    </div>
  );
}
