import { useStore } from "zustand";
import { dismissToast, holdToasts, releaseToasts, toastStore, type ToastKind } from "../state/toasts";
import { Icon } from "./icons";
import { Spinner } from "./button";

const marks: Record<ToastKind, string> = { success: "check", info: "info", warning: "alert", error: "alert", loading: "" };

export function Toaster() {
  const toasts = useStore(toastStore, (s) => s.toasts);
  return (
    <div
      className="toaster"
      role="region"
      aria-label="通知"
      onPointerEnter={holdToasts}
      onPointerLeave={(e) => {
        if (!e.currentTarget.contains(document.activeElement)) releaseToasts();
      }}
      onFocus={holdToasts}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null) && !e.currentTarget.matches(":hover")) releaseToasts();
      }}
    >
      {toasts.map((t) => (
        <div key={t.key} className="toast" data-kind={t.kind} role={t.kind === "error" ? "alert" : "status"}>
          <span className="mark">{t.kind === "loading" ? <Spinner /> : <Icon name={marks[t.kind]} />}</span>
          <span className="text">
            {t.text}
            {t.description ? <span className="toast-description">{t.description}</span> : null}
          </span>
          {t.action ? (
            <button
              type="button"
              className="btn btn-outline"
              onClick={() => {
                dismissToast(t.key);
                t.action?.run();
              }}
            >
              {t.action.label}
            </button>
          ) : null}
        </div>
      ))}
    </div>
  );
}
