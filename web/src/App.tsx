import { APP_VERSION } from "./version";

export default function App() {
  return (
    <main className="flex min-h-screen flex-col items-center justify-center gap-2 bg-white text-gray-900 dark:bg-slate-900 dark:text-white">
      <h1 className="text-2xl font-semibold">Velquarrine</h1>
      <p className="text-sm text-gray-500 dark:text-gray-400">v{APP_VERSION}</p>
    </main>
  );
}
