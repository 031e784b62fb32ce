// The bare Vite React page the front end is measured against. Like the app it
// asks the shell for the backend and waits for the settings (the first answer
// the app needs before it draws a page), then draws and marks the frame.
import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";

interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
}

async function firstAnswer(): Promise<string> {
  const bridge = (window as unknown as { __KELVARY__?: Bridge }).__KELVARY__;
  if (!bridge) throw new Error("no shell bridge");
  const { url, token } = (await bridge.invoke("backend")) as { url: string; token: string };
  const response = await fetch(`${url.replace(/\/+$/, "")}/v1/settings`, { headers: { Authorization: `Bearer ${token}` } });
  if (!response.ok) throw new Error(`settings: HTTP ${response.status}`);
  const settings = (await response.json()) as { onboarded?: boolean };
  return settings.onboarded ? "Hello" : "Welcome";
}

function App({ greeting }: { greeting: string }) {
  useEffect(() => {
    (window as unknown as { __firstFrame: number }).__firstFrame = performance.now();
  }, []);
  return <h1>{greeting}</h1>;
}

const root = createRoot(document.getElementById("root")!);
firstAnswer().then(
  (greeting) =>
    root.render(
      <StrictMode>
        <App greeting={greeting} />
      </StrictMode>,
    ),
  (error: unknown) => {
    console.error(error);
    root.render(<h1>{String(error)}</h1>);
  },
);
