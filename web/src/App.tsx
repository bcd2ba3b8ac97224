import { AppShell } from "./app/AppShell";
import { ErrorBoundary } from "./app/ErrorBoundary";
import { CoreErrorDialog } from "./shell/CoreErrorDialog";

// The interface's root: the shell and, beside it in every sign-in state, the core failure dialog.
export default function App() {
  return (
    <ErrorBoundary>
      <AppShell />
      <CoreErrorDialog />
    </ErrorBoundary>
  );
}
