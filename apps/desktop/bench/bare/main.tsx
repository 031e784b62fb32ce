// The bare Vite React page the front end is measured against.
import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";

function App() {
  useEffect(() => {
    (window as unknown as { __firstFrame: number }).__firstFrame = performance.now();
  }, []);
  return <h1>Hello</h1>;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
