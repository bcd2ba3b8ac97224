// Catches a render error anywhere inside; "Try again" renders the content again.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button } from "../components/ui/button";

interface State {
  error: Error | null;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(_error: Error, _info: ErrorInfo): void {}

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div role="alert" className="flex min-h-screen flex-col items-center justify-center gap-4 bg-background p-8 text-foreground">
        <h1 className="text-xl font-semibold">Something went wrong</h1>
        <p className="max-w-xl text-center text-sm text-muted-foreground">{error.message}</p>
        <pre className="max-h-64 w-full max-w-3xl overflow-auto rounded-md border bg-muted p-3 font-mono text-xs">{error.stack}</pre>
        <Button onClick={() => this.setState({ error: null })}>Try again</Button>
      </div>
    );
  }
}
