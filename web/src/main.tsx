import "./index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import App from "./App";
import { appSession } from "./app/session";
import { setupI18n } from "./i18n";

// The start-up asks the program at once: its answers travel while the first frame is built.
void appSession().refresh();

// The language is chosen before anything is drawn.
const i18n = setupI18n();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nextProvider i18n={i18n}>
      <App />
    </I18nextProvider>
  </StrictMode>,
);
