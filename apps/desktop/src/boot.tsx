// Start-up of one window: shell document, backend connection, menu hookup,
// event stream, then the application or the start-up failure screen.

import { StrictMode, useEffect, useLayoutEffect } from "react";
import { createRoot } from "react-dom/client";
import { focusManager, QueryClientProvider } from "@tanstack/react-query";
import { errorMessage, startApi } from "./api/client";
import { connectEvents } from "./state/events";
import { hookUpMenu } from "./features/shortcuts/hotkeys";
import { App } from "./frame/root";
import { pageFor } from "./app/routes";
import { Toaster } from "./components/toaster";
import { BackupsDialog } from "./components/backups-dialog";
import { getRouter, RouterProvider } from "./router/router";
import { inShell } from "./shell/bridge";
import { setupShellDocument, signalReady } from "./shell/document";
import { trackInputModality } from "./lib/modality";
import { queryClient } from "./state/query-client";
import { sendWaitingChangesOnPageHide } from "./state/mutations";
import "./state/stores";

function FocusForwarder() {
  useEffect(() => {
    const onFocus = () => focusManager.setFocused(true);
    const onBlur = () => focusManager.setFocused(false);
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
    };
  }, []);
  return null;
}

function FailureScreen({ error }: { error: unknown }) {
  useLayoutEffect(() => signalReady(), []);
  return (
    <div className="fail-screen" data-kelvary-drag-region="deep">
      <h1>Kelvary 启动失败</h1>
      <p className="selectable">{errorMessage(error)}</p>
      <BackupsDialog recovery />
    </div>
  );
}

export async function boot(): Promise<void> {
  const element = document.getElementById("root");
  if (!element) throw new Error("index.html 中缺少 #root");
  setupShellDocument();
  trackInputModality();
  const root = createRoot(element);
  try {
    await startApi();
    if (inShell()) hookUpMenu();
    connectEvents(queryClient);
    sendWaitingChangesOnPageHide(queryClient);
  } catch (error) {
    root.render(
      <StrictMode>
        <FailureScreen error={error} />
      </StrictMode>,
    );
    return;
  }
  const router = getRouter();
  const stop = router.onRendered(() => {
    stop();
    signalReady();
  });
  root.render(
    <StrictMode>
      <FocusForwarder />
      <QueryClientProvider client={queryClient}>
        <RouterProvider router={router}>
          <App pageFor={pageFor} />
        </RouterProvider>
      </QueryClientProvider>
      <Toaster />
    </StrictMode>,
  );
}
